// The bucket stream and the save request.
#include "cbx/bucket.h"

#include <arpa/inet.h>

#include <algorithm>

#include <hostbase/output.h>

#include "cbx_internal.h"

namespace {

// Carries one record through an XDR stream cut into counted buckets. xdr_wrapbucket lays a second
// XDR over the real one and runs the record's codec on it: put_bytes fills the bucket and sends it
// once more bytes come, get_bytes draws from it and calls refill when it is used up. A flag stands
// between two buckets, and none is written after the last. xdr_save_request is separate: it codes
// the session id and leaves the rest to the request's writer.
struct Wrap {
  XDR* under;
  uint32_t cur_len;  // reading: length of the current bucket
  int first;         // no refill yet
  char* bucket;      // buffer of CBX_BUCKET_READ_MAX bytes
  uint32_t pos;
  char room[CBX_BUCKET_READ_MAX];
};

Wrap* W(XDR* x) { return static_cast<Wrap*>(x->x_private); }

bool_t put_bytes(XDR* x, const char* p, u_int n) {
  Wrap* w = W(x);
  while (n > 0) {
    // A full bucket goes out only when another byte is due, followed by the flag 1 that announces
    // the next one. A record that just fills a bucket leaves it for xdr_wrapbucket to send.
    if (w->pos >= CBX_BUCKET_SIZE) {
      u_int len = w->pos;
      u_int one = 1;
      if (!xdr_bytes(w->under, &w->bucket, &len, CBX_BUCKET_SIZE) || !xdr_u_int(w->under, &one)) return FALSE;
      w->pos = 0;
    }
    u_int k = std::min<u_int>(n, CBX_BUCKET_SIZE - w->pos);
    memcpy(w->bucket + w->pos, p, k);
    w->pos += k;
    p += k;
    n -= k;
  }
  return TRUE;
}

bool refill(Wrap* w) {
  if (!w->first) {
    u_int more;
    if (!xdr_u_int(w->under, &more) || more == 0) return false;
  }
  w->first = 0;
  uint32_t count = CBX_BUCKET_READ_MAX;
  char* p = xdr_fastbytes(w->under, w->room, &count);
  if (!p) return false;
  w->bucket = p;
  w->cur_len = count;
  w->pos = 0;
  return true;
}

bool_t get_bytes(XDR* x, char* p, u_int n) {
  Wrap* w = W(x);
  while (n > 0) {
    if (w->pos >= w->cur_len && !refill(w)) return FALSE;
    u_int k = std::min<u_int>(n, w->cur_len - w->pos);
    memcpy(p, w->bucket + w->pos, k);
    w->pos += k;
    p += k;
    n -= k;
  }
  return TRUE;
}

bool_t get_long(XDR* x, long* v) {
  // The signed step keeps negative values on a 64-bit long: 0xFFFFFFFF becomes -1, not 4294967295.
  uint32_t n;
  if (!get_bytes(x, reinterpret_cast<char*>(&n), 4)) return FALSE;
  *v = static_cast<long>(static_cast<int32_t>(ntohl(n)));
  return TRUE;
}

bool_t put_long(XDR* x, const long* v) {
  uint32_t n = htonl(static_cast<uint32_t>(*v));
  return put_bytes(x, reinterpret_cast<const char*>(&n), 4);
}

u_int get_pos(XDR* x) { return W(x)->pos; }
bool_t set_pos(XDR*, u_int) { return FALSE; }

int32_t* inline_buf(XDR* x, u_int len) {
  Wrap* w = W(x);
  // The position is tested first because the unsigned difference would wrap. With 8 bytes left, 4
  // are lent but 8 are refused.
  if (x->x_op != XDR_DECODE || w->pos > w->cur_len || len >= w->cur_len - w->pos) return nullptr;
  // Lent only when 4-aligned, as callers read words through it.
  char* p = w->bucket + w->pos;
  if (reinterpret_cast<uintptr_t>(p) % 4) return nullptr;
  w->pos += len;
  return reinterpret_cast<int32_t*>(p);
}

void destroy(XDR*) {}

const XDR::xdr_ops wrap_ops = {get_long, put_long, get_bytes, put_bytes, get_pos, set_pos, inline_buf, destroy, nullptr};

}  // namespace

extern "C" {

CBX_EXPORT char* xdr_fastbytes(XDR* xdrs, char* buf, uint32_t* count) {
  if (xdrs->x_op != XDR_DECODE) {
    *count = 0;
    return nullptr;
  }
  uint32_t max = *count;
  u_int n;
  // On return count holds the length found in the stream, even when it exceeds the caller's room
  // and the call fails.
  if (!xdr_u_int(xdrs, &n)) return nullptr;
  *count = n;
  if (n > max) return nullptr;
  // XDR pads to whole words: 5 bytes occupy 8, and 8 stay 8.
  u_int rounded = (n + 3) & ~3u;
  // An empty value still returns a non-null pointer, since null means failure.
  if (rounded == 0) return buf;
  // The result may lie in the stream's own buffer with buf untouched, so callers must use the
  // returned pointer.
  if (int32_t* p = XDR_INLINE(xdrs, static_cast<int>(rounded))) return reinterpret_cast<char*>(p);
  // The padding goes into bytes of our own, not the RPC library's shared
  // scratch buffer that xdr_opaque would use.
  char pad[4];
  if (!XDR_GETBYTES(xdrs, buf, n) || (rounded > n && !XDR_GETBYTES(xdrs, pad, rounded - n))) return nullptr;
  return buf;
}

CBX_EXPORT bool_t xdr_wrapbucket(XDR* under, void* record, xdrproc_t codec) {
  auto* w = static_cast<Wrap*>(calloc(1, sizeof(Wrap)));
  if (!w) return FALSE;
  w->under = under;
  w->first = 1;
  w->bucket = w->room;
  XDR x{};
  x.x_op = under->x_op;
  x.x_public = under->x_public;
  x.x_ops = &wrap_ops;
  x.x_private = w;
  bool_t ok = codec(&x, record);
  // The last bucket is sent here, even when it is empty.
  if (ok && under->x_op == XDR_ENCODE) {
    u_int len = w->pos;
    char* b = w->bucket;
    ok = xdr_bytes(under, &b, &len, CBX_BUCKET_SIZE);
  } else if (ok && under->x_op == XDR_DECODE && w->first) {
    // A record that read nothing still takes its (empty) bucket off the
    // stream, so that the next record starts where the writer put it.
    ok = refill(w);
  }
  free(w);
  return ok;
}

CBX_EXPORT bool_t cbx_dosave(XDR*, save_request*) {
  printerr("%s", cbx::cat(24, "Internal error -- cbx_dosave unexpected called\n"));
  return FALSE;
}

CBX_EXPORT bool_t xdr_save_request(XDR* xdrs, save_request* req) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!xdr_u_int(xdrs, &req->session_id)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) return cbx_dosave(xdrs, req);
  return req->writer ? req->writer(xdrs) : FALSE;
}

CBX_EXPORT bool_t xdr_CBX_SAVE_args(XDR* xdrs, CBX_SAVE_args* args) {
  return xdr_reference(xdrs, reinterpret_cast<char**>(args), sizeof(save_request),
                       reinterpret_cast<xdrproc_t>(xdr_save_request));
}

}  // extern "C"
