// Buffer-exchange (framed), descriptor and counting XDR streams, the
// generic flush and free operations and codec aliases.
//
// cn_xdr_free stands for xdr_free, which libtirpc also exports.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "callnet/export.h"

CN_BEGIN_DECLS

// Takes the filled buffer (*len bytes, NULL and 0 at first) and returns the
// next empty buffer with its capacity in *len, or NULL on failure.
typedef char* (*xdrfr_writefn)(XDR* xdrs, char* buf, int32_t* len);
// Writes the filled buffer and then the block; otherwise as xdrfr_writefn.
typedef char* (*xdrfr_write2fn)(XDR* xdrs, char* buf, int32_t* len, char* block, int32_t blocklen);
// Takes back the previous buffer (NULL at first) and returns one holding
// the next data with its length in *len, or NULL at the end or on failure.
typedef char* (*xdrfr_readfn)(XDR* xdrs, char* prev, int32_t* len);

// The stream starts in encoding mode with no buffers. 1, or 0 with errno
// ENOMEM.
CN_EXPORT int32_t xdrfr_create(XDR* xdrs, xdrfr_readfn readfn, xdrfr_writefn writefn, int32_t direct);
CN_EXPORT int32_t xdrfrw2_create(XDR* xdrs, xdrfr_readfn readfn, xdrfr_write2fn writefn);
// A framed stream over a descriptor with one 10240-byte buffer.
CN_EXPORT int32_t xdrfd_create(XDR* xdrs, int fd, enum xdr_op op);
// Hands over the output buffer: the new capacity, or -1 (also for other streams).
CN_EXPORT int32_t xdrfr_flush(XDR* xdrs);
// Asks for the next input buffer at once: its length, or -1.
CN_EXPORT int32_t xdrfr_refill(XDR* xdrs);
// Encoding: room left in the output buffer; decoding: unread input bytes.
CN_EXPORT int32_t xdrfr_remaining(XDR* xdrs);
CN_EXPORT void xdrfr_count(XDR* xdrs, uint32_t* counter);

// A counting stream in encoding mode that adds to *count.
CN_EXPORT XDR* xdrcount_create(XDR* xdrs, uint32_t* count);

// Flushes a framed, record-marking or stdio stream: 1 or 0.
CN_EXPORT int32_t xdr_flush(XDR* xdrs);
// Runs the codec in free mode on `obj` when it is not NULL.
CN_EXPORT void cn_xdr_free(xdrproc_t proc, void* obj);
// As cn_xdr_free, then frees `obj` itself.
CN_EXPORT void xdr_free_pointer(xdrproc_t proc, void* obj);

// A handle in XDR_FREE mode for freeing decoded data.
CN_EXPORT extern XDR __xdr;

// 32-bit codecs of the storage protocols.
CN_EXPORT bool_t xxdr_u_long(XDR* xdrs, uint32_t* v);
CN_EXPORT bool_t xdr_nlong_t(XDR* xdrs, int32_t* v);
CN_EXPORT bool_t xdr_nulong_t(XDR* xdrs, uint32_t* v);

CN_END_DECLS
