// ASDF sections: typed, length-prefixed runs of bytes inside a save file,
// written plain or cut into pieces, and read back into aligned buffers.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

typedef struct asdf_hdr {
  uint32_t type;
  uint32_t length;  // data bytes
} asdf_hdr;

#define ASDF_PIECE_SIZE 8192
#define ASDF_HEADER_ROOM 56
// Largest section length a reader accepts.
#define ASDF_MAX_SECTION (256u * 1024u * 1024u)
// asdf_write_section's data argument for a section already in the
// immediate-save buffer.
#define ASDF_IMMEDIATE ((void*)1)

// Smallest data room of a read buffer (writable: the engine sets it from
// TYR_READ_SIZE), alignment of read buffers, immediate-save chunk header.
CBX_EXPORT extern uint32_t Cbx_read_size;
CBX_EXPORT extern const uint32_t Cbx_read_align;
CBX_EXPORT extern uint32_t Cbx_ichunk_headersz;

// allowance 0: plain framing; else chunked with that first-piece
// allowance (a multiple of 4; 8 writable bytes must precede the section).
// data: NULL (data follows the header), ASDF_IMMEDIATE, or the data.
// The header is turned big-endian in place. 1 written, 0 failed.
CBX_EXPORT int32_t asdf_write_section(XDR* xdrs, uint32_t allowance, asdf_hdr* section, const void* data);
// plain 1: plain framing, 0: chunked. *hdr points into the buffer on
// success, the data after it. 1 read, 0 failed.
CBX_EXPORT int32_t asdf_read_section(XDR* xdrs, int32_t plain, asdf_hdr** hdr, char** raw, char** aligned,
                                     uint32_t* size);
CBX_EXPORT bool_t xdr_asdf_hdr(XDR* xdrs, asdf_hdr* h);
// raw == aligned (same variable): no alignment. 1 or 0 (errno ENOMEM).
CBX_EXPORT int32_t alloc_buffer(uint32_t size, char** raw, char** aligned, uint32_t* sizep);
CBX_EXPORT int32_t check_ss_cutoff(XDR* xdrs);

CBX_END_DECLS
