// The bucket stream, which wraps what a codec writes into counted blocks of
// at most 8192 bytes on another stream, the in-place block decoder and the
// save request of an indirect save.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

#define CBX_BUCKET_SIZE 8192
#define CBX_BUCKET_READ_MAX 9000

// Runs codec(wrapping stream, record); 1 when it succeeded and, encoding,
// the last bucket was written.
CBX_EXPORT bool_t xdr_wrapbucket(XDR* under, void* record, xdrproc_t codec);
// Decoding only: reads a byte count (at most *count) and the bytes; the
// bytes inside the stream's buffer when it can lend them, else copied into
// buf. *count becomes the count read. NULL on failure (count 0 when the
// stream does not decode).
CBX_EXPORT char* xdr_fastbytes(XDR* xdrs, char* buf, uint32_t* count);

typedef bool_t (*save_writer_fn)(XDR* xdrs);

typedef struct save_request {
  uint32_t session_id;
  save_writer_fn writer;  // in memory only
} save_request;

typedef save_request* CBX_SAVE_args;

CBX_EXPORT bool_t xdr_save_request(XDR* xdrs, save_request* req);
CBX_EXPORT bool_t xdr_CBX_SAVE_args(XDR* xdrs, CBX_SAVE_args* args);
CBX_EXPORT bool_t cbx_dosave(XDR* xdrs, save_request* req);

CBX_END_DECLS
