// Private parts of libcallnet's XDR streams shared between its files.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include <atomic>

#include "callnet/xdrfr.h"
#include "callnet/xdrrec.h"

namespace cn {

// The operations table type of libtirpc's XDR handle.
using XdrOps = __rpc_xdr::xdr_ops;

// State of a record-marking stream.
struct xdrrec2_state {
  int32_t sendkind;
  int32_t recvkind;
  void* handle;
  uint32_t* counter;
  xdrrec_iofn writefn;
  char* out_alloc;
  char* out_base;
  char* out_pos;
  char* out_limit;
  char* frag_hdr;  // header slot of the fragment being built
  uint32_t sendsize;
  int32_t frag_sent;  // part of the current record went to the write function
  uint32_t out_count;
  uint32_t out_count_saved;
  xdrrec_iofn readfn;
  uint32_t recvsize;
  char* in_alloc;
  char* in_base;
  char* in_pos;
  char* in_limit;
  uint32_t frag_left;  // bytes of the current fragment still to consume
  int32_t last_frag;
  uint32_t in_count;
  uint32_t in_count_saved;
  uint32_t fraglimit;
  xdrrec_limit_fn limit_fn;
  void* limit_arg;
  uint32_t reclimit;   // bytes of a received record, headers included; 0 none
  uint64_t rec_bytes;  // of the record being received
};

// State of a framed (buffer-exchange) or descriptor stream.
struct xdrfr_state {
  int32_t direct;
  int32_t fd_kind;  // descriptor stream: -1 not yet known, 1 a socket, 0 not one
  xdrfr_writefn write;
  xdrfr_write2fn write2;
  int32_t out_len;
  char* out_base;
  char* out_pos;
  xdrfr_readfn read;
  int32_t in_len;
  char* in_base;
  char* in_pos;
  int fd;
  int32_t bufsize;
  char* buf;
  uint32_t* counter;
};

bool is_xdrrec(const XDR* x);
// Limits the records the stream receives (0: none): a record whose
// fragments and headers come to more fails the read.
void xdrrec_set_reclimit(XDR* x, uint32_t limit);
bool is_xdrfr(const XDR* x);

// Reads up to `want` bytes with the two-part read function `rd` straight
// into the output buffer of the framed encoding stream `out`, offering
// `spare` (*spare_len bytes) as the second buffer where alignment allows.
// Returns the bytes placed in `out` (0 or less: none); *spare_len receives
// the surplus placed in `spare`.
int32_t xdrfr_direct_read(XDR* out, int32_t want, xdrrec_iov_read rd, void* handle, char* spare,
                          int32_t* spare_len);

// Delayed end of record allowed ("nodelayeor" absent).
extern std::atomic<bool> delayed_eor;

}  // namespace cn
