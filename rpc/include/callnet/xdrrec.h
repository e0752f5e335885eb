// Record-marking XDR stream (ONC RPC record marking over byte streams):
// records are sent as fragments, each behind a 4-byte big-endian header
// whose top bit marks the last fragment of the record and whose low 31
// bits give the fragment's length.
//
// Names that libtirpc also exports carry the prefix cn_:
//   cn_xdrrec_create      stands for xdrrec_create
//   cn_xdrrec_endofrecord stands for xdrrec_endofrecord
//   cn_xdrrec_skiprecord  stands for xdrrec_skiprecord
//   cn_xdrrec_eof         stands for xdrrec_eof
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "callnet/export.h"

CN_BEGIN_DECLS

// Buffer kinds of a side of a stream.
#define XDRREC_BUF_PLAIN 0     // stream's buffer; write(h, buf, len) / read(h, buf, len)
#define XDRREC_BUF_IOV 1       // stream's buffer; two-part write and read
#define XDRREC_BUF_EXTERNAL 2  // caller's buffers through fn(op, h, &buf, len)

// Operations of an XDRREC_BUF_EXTERNAL function.
#define XDRREC_OP_INIT 0     // store the initial buffer (4-aligned); anything but -1
#define XDRREC_OP_RELEASE 1  // take a buffer back (len -1)
#define XDRREC_OP_FILL 2     // store a buffer holding data, return its length or -1
#define XDRREC_OP_SEND 3     // send len bytes, may store a new buffer; return len

// Returns the bytes written (all of them) or -1.
typedef int (*xdrrec_plain_write)(void* handle, void* buf, int len);
// Returns the bytes read (0 to len) or -1.
typedef int (*xdrrec_plain_read)(void* handle, void* buf, int len);
// Writes buf then block; returns the total written or -1.
typedef int (*xdrrec_iov_write)(void* handle, void* buf, int len, void* block, int blocklen);
// Fills buf then buf2; returns the total read or -1.
typedef int (*xdrrec_iov_read)(void* handle, void* buf, int len, void* buf2, int len2);
typedef int (*xdrrec_ext_fn)(int op, void* handle, char** bufp, int len);

typedef union xdrrec_iofn {
  xdrrec_plain_write plain_write;
  xdrrec_plain_read plain_read;
  xdrrec_iov_write iov_write;
  xdrrec_iov_read iov_read;
  xdrrec_ext_fn ext;
} xdrrec_iofn;

// Creation arguments.
typedef struct xdrrec2_args {
  void* handle;
  int32_t sendkind;
  uint32_t sendsize;
  xdrrec_iofn writefn;
  int32_t recvkind;
  uint32_t recvsize;
  xdrrec_iofn readfn;
} xdrrec2_args;

// Called with the callback argument and the length of an incoming fragment
// above the limit.
typedef void (*xdrrec_limit_fn)(void* arg, uint32_t fraglen);

// Sizes of kinds 0 and 1 below 100 become 4000, then round up to 4; a kind-2
// size must be a multiple of 4 and at least 100. 1 on success; 0 on failure
// (errno ENOMEM when memory is short).
CN_EXPORT int32_t xdrrec2_create(XDR* xdrs, const xdrrec2_args* args);
CN_EXPORT int32_t cn_xdrrec_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                                   xdrrec_plain_read readfn, xdrrec_plain_write writefn);
CN_EXPORT int32_t xdrrecw2_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                                  xdrrec_iov_read readfn, xdrrec_iov_write writefn);

// Ends the record; without sendnow short records may wait in the buffer
// and leave together with later ones.
CN_EXPORT int32_t cn_xdrrec_endofrecord(XDR* xdrs, int32_t sendnow);
// Moves to the start of the next record; call before decoding each record.
CN_EXPORT int32_t cn_xdrrec_skiprecord(XDR* xdrs);
// 1 when no complete record waits in the buffer, 0 when one does.
CN_EXPORT int32_t cn_xdrrec_eof(XDR* xdrs);
// Sends the buffer as a fragment that is not the last.
CN_EXPORT int32_t xdrrec_flush(XDR* xdrs);
CN_EXPORT int32_t xdrrec_outputbufempty(XDR* xdrs);
// Attaches (or with NULL detaches) a counter of the bytes moved.
CN_EXPORT void xdrrec_count(XDR* xdrs, uint32_t* counter);
// The creation handle of a record-marking stream, else NULL.
CN_EXPORT void* xdrrec_get_handle(XDR* xdrs);
// Moves `size` bytes (rounded up to 4) of the current record into `out`.
CN_EXPORT int32_t xdrrec_splice(XDR* in, XDR* out, uint32_t size);
// As xdrrec_splice, without waiting on a connection that has gone quiet;
// *size is rewritten with the bytes moved.
CN_EXPORT int32_t xdrrec_splice2(XDR* in, XDR* out, uint32_t* size);
// Limit on incoming fragments (0: none); ignored for other streams.
CN_EXPORT void xdrrec_set_fraglimit(XDR* xdrs, uint32_t limit, xdrrec_limit_fn fn, void* arg);

CN_END_DECLS
