// What the engine needs of the storage client library (save-file header,
// ASDF section framing, aligned section buffers, immediate-save queries),
// in its least form until libcbx provides them. Nothing here is exported:
// the engine's own copies are replaced by libcbx's when both are linked.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFER_HIDDEN __attribute__((visibility("hidden")))

// Section header {type word, data length}, host order in memory.
typedef struct asdf_hdr {
  uint32_t type;
  uint32_t length;
} asdf_hdr;

// Name-list node.
typedef struct id {
  char* name;
  struct id* next;
} id;

// Module record node: module names, optional argument, next.
typedef struct asmrec {
  id* names;
  char** arg;
  struct asmrec* next;
} asmrec;

typedef struct cbx_bytes {
  uint32_t len;
  char* val;
} cbx_bytes;

// Save record (the fields the engine reads).
typedef struct saverec {
  uint32_t offset;
  uint32_t length;
  uint32_t savetime;
  uint32_t appid;
  char* name;
  cbx_bytes fileid;
  asmrec* modules;
  uint32_t attrkind;
  cbx_bytes attrs;
} saverec;

// Save-file header.
typedef struct sfhead {
  uint32_t more;
  uint32_t magic;
  uint32_t word3;
  saverec rec;
} sfhead;

#define SFHEAD_MAGIC_CLEAR 0x03175800u
#define SFHEAD_MAGIC_WRAPPED 0x09265900u

XFER_HIDDEN extern uint32_t Cbx_read_size;
XFER_HIDDEN extern uint32_t Cbx_read_align;
XFER_HIDDEN extern uint32_t Cbx_ichunk_headersz;

// Grows the buffer {raw, start, size} to hold size bytes (rounded up to 4);
// with raw and start different the start lies 56 bytes below a multiple of
// Cbx_read_align. 1, or 0 (start null, size 0, errno ENOMEM).
XFER_HIDDEN int32_t alloc_buffer(uint32_t size, char** raw, char** start, uint32_t* sizew);

// Writes one section (host-order header then data; the header is turned
// big-endian in place). piecehdr 0: whole; else pieces {1, length}.
// source: 0 data in place, 1 immediate-save buffer, else the data.
XFER_HIDDEN int32_t asdf_write_section(XDR* xdrs, uint32_t piecehdr, asdf_hdr* sec, const void* source);

// Reads one section into the buffer; *sec points at start + 56.
XFER_HIDDEN int32_t asdf_read_section(XDR* xdrs, int32_t whole, asdf_hdr** sec, char** raw, char** start,
                                      uint32_t* size);

XFER_HIDDEN bool_t xdr_asdf_hdr(XDR* xdrs, asdf_hdr* h);
XFER_HIDDEN int32_t check_ss_cutoff(XDR* xdrs);
// End section {0, 0} (writing) and the checksum word.
XFER_HIDDEN int32_t savefile_fini(XDR* xdrs, int32_t writing, uint32_t* checksum);

XFER_HIDDEN int32_t is_immediate_save(void);
XFER_HIDDEN int32_t get_immediate_buf(char** buf, uint32_t* size, uint32_t headroom, uint32_t align);
// The installation's debug directory (marker files).
XFER_HIDDEN const char* find_cbxdebugdir(char sep);

// Largest section length the reader accepts (bounds its buffer growth).
#define CBX_MAX_SECTION (64u << 20)

#ifdef __cplusplus
}
#endif
