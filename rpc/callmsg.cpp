// Codec of the header of an ONC RPC call message, with a fast path over
// inline areas. Decoded credentials may be up to 32744 bytes long (room for
// the flavour-30013 credential); verifiers and everything encoded stay at
// 400 bytes.
#include <rpc/rpc.h>

#include <cstdlib>
#include <cstring>

#include "callnet/callmsg.h"

namespace {

// Encodes, decodes and frees the header of a call, including its credential and verifier.
// cn_xdr_callmsg first tries a fast path that works on words directly in the stream's buffer, and
// turns to the ordinary XDR routines if the stream offers no such area. That change of path is
// possible only while the fast path has not yet moved the stream. Both paths keep the same size
// limits.
constexpr u_int kMaxAuth = MAX_AUTH_BYTES;  // 400
// XDR pads bodies to whole four-byte units: 5 becomes 8, and 400 stays 400.
constexpr u_int rndup(u_int n) { return (n + 3) & ~3u; }

bool alloc_body(struct opaque_auth* oa) {
  // A buffer already in oa_base is used as it is, so it must have room for the length just
  // decoded. A null one is allocated here and belongs to the message, even if decoding fails
  // later.
  if (oa->oa_base == nullptr) oa->oa_base = static_cast<caddr_t>(std::malloc(oa->oa_length));
  return oa->oa_base != nullptr;
}

// Body bytes from an inline area when the stream gives one, else through
// xdr_opaque.
bool get_body(XDR* x, struct opaque_auth* oa) {
  if (!alloc_body(oa)) return false;
  int32_t* buf = XDR_INLINE(x, rndup(oa->oa_length));
  if (buf != nullptr) {
    // The stream has moved past the padded size, but only the real bytes are copied, so a buffer
    // of oa_length bytes is enough.
    std::memcpy(oa->oa_base, buf, oa->oa_length);
    return true;
  }
  return xdr_opaque(x, oa->oa_base, oa->oa_length);
}

char* put_body(char* p, const struct opaque_auth* oa) {
  if (oa->oa_length > 0) std::memcpy(p, oa->oa_base, oa->oa_length);
  u_int pad = rndup(oa->oa_length) - oa->oa_length;
  // Zeroed so that old buffer contents are not sent as padding.
  if (pad > 0) std::memset(p + oa->oa_length, 0, pad);
  return p + rndup(oa->oa_length);
}

bool encode_fast(XDR* x, struct rpc_msg* m) {
  const struct opaque_auth& cred = m->rm_call.cb_cred;
  const struct opaque_auth& verf = m->rm_call.cb_verf;
  // Ten words: six for the header, then flavour and length for both credential and verifier. A
  // 20-byte credential with an empty verifier needs 40 + 20 = 60 bytes. The area is claimed in one
  // piece, so a null result means nothing has been written.
  int32_t* buf = XDR_INLINE(x, 10 * BYTES_PER_XDR_UNIT + rndup(cred.oa_length) + rndup(verf.oa_length));
  if (buf == nullptr) return false;
  IXDR_PUT_INT32(buf, m->rm_xid);
  IXDR_PUT_ENUM(buf, m->rm_direction);
  IXDR_PUT_INT32(buf, m->rm_call.cb_rpcvers);
  IXDR_PUT_INT32(buf, m->rm_call.cb_prog);
  IXDR_PUT_INT32(buf, m->rm_call.cb_vers);
  IXDR_PUT_INT32(buf, m->rm_call.cb_proc);
  IXDR_PUT_ENUM(buf, cred.oa_flavor);
  IXDR_PUT_INT32(buf, cred.oa_length);
  char* p = put_body(reinterpret_cast<char*>(buf), &cred);
  buf = reinterpret_cast<int32_t*>(p);
  IXDR_PUT_ENUM(buf, verf.oa_flavor);
  IXDR_PUT_INT32(buf, verf.oa_length);
  put_body(reinterpret_cast<char*>(buf), &verf);
  return true;
}

// 1 done, 0 failed, -1 no inline area: take the generic path.
int decode_fast(XDR* x, struct rpc_msg* m) {
  // Eight words reach up to the credential's length; the body needs a request of its own, as its
  // size is not known before that.
  int32_t* buf = XDR_INLINE(x, 8 * BYTES_PER_XDR_UNIT);
  if (buf == nullptr) return -1;
  m->rm_xid = IXDR_GET_U_INT32(buf);
  // The peer's word is checked before it becomes an enumeration value.
  if (static_cast<int32_t>(IXDR_GET_INT32(buf)) != CALL) return 0;
  m->rm_direction = CALL;
  m->rm_call.cb_rpcvers = IXDR_GET_U_INT32(buf);
  if (m->rm_call.cb_rpcvers != RPC_MSG_VERSION) return 0;
  m->rm_call.cb_prog = IXDR_GET_U_INT32(buf);
  m->rm_call.cb_vers = IXDR_GET_U_INT32(buf);
  m->rm_call.cb_proc = IXDR_GET_U_INT32(buf);
  struct opaque_auth* oa = &m->rm_call.cb_cred;
  oa->oa_flavor = IXDR_GET_ENUM(buf, enum_t);
  oa->oa_length = IXDR_GET_U_INT32(buf);
  if (oa->oa_length != 0) {
    // The length comes from the peer, so it is checked before get_body allocates that much.
    if (oa->oa_length > CN_MAX_CRED_DECODE) return 0;
    if (!get_body(x, oa)) return 0;
  }
  oa = &m->rm_call.cb_verf;
  // Part of the message has been consumed by now, so without an inline area the two words are read
  // singly instead of returning -1.
  buf = XDR_INLINE(x, 2 * BYTES_PER_XDR_UNIT);
  if (buf != nullptr) {
    oa->oa_flavor = IXDR_GET_ENUM(buf, enum_t);
    oa->oa_length = IXDR_GET_U_INT32(buf);
  } else if (!xdr_enum(x, &oa->oa_flavor) || !xdr_u_int(x, &oa->oa_length)) {
    return 0;
  }
  if (oa->oa_length != 0) {
    if (oa->oa_length > kMaxAuth) return 0;
    if (!get_body(x, oa)) return 0;
  }
  return 1;
}

}  // namespace

extern "C" bool_t cn_xdr_callmsg(XDR* x, struct rpc_msg* m) {
  struct opaque_auth* cred = &m->rm_call.cb_cred;
  if (x->x_op == XDR_ENCODE) {
    // Oversized bodies are refused before anything is written, so the stream is left as it was.
    if (cred->oa_length > kMaxAuth || m->rm_call.cb_verf.oa_length > kMaxAuth) return FALSE;
    if (m->rm_direction != CALL || m->rm_call.cb_rpcvers != RPC_MSG_VERSION) return FALSE;
    if (encode_fast(x, m)) return TRUE;
  } else if (x->x_op == XDR_DECODE) {
    int r = decode_fast(x, m);
    // A result of 0 is final: the stream may have moved past words already read, and the generic
    // path could not start over.
    if (r >= 0) return r == 1;
  }
  // Generic path.
  if (x->x_op == XDR_DECODE) {
    int32_t dir = 0;
    if (!xdr_u_int32_t(x, &m->rm_xid) || !xdr_int32_t(x, &dir) || dir != CALL) return FALSE;
    m->rm_direction = CALL;
  } else if (!xdr_u_int32_t(x, &m->rm_xid) || !xdr_enum(x, reinterpret_cast<enum_t*>(&m->rm_direction)) ||
             m->rm_direction != CALL) {
    return FALSE;
  }
  // Freeing comes this way as well, so a message must still hold CALL and the right version for
  // its bodies to be released.
  if (!xdr_u_int32_t(x, &m->rm_call.cb_rpcvers) || m->rm_call.cb_rpcvers != RPC_MSG_VERSION) return FALSE;
  if (!xdr_u_int32_t(x, &m->rm_call.cb_prog) || !xdr_u_int32_t(x, &m->rm_call.cb_vers) ||
      !xdr_u_int32_t(x, &m->rm_call.cb_proc))
    return FALSE;
  // The credential: flavour, then counted bytes (up to 32744 when decoding).
  u_int cred_max = x->x_op == XDR_DECODE ? CN_MAX_CRED_DECODE : kMaxAuth;
  if (!xdr_enum(x, &cred->oa_flavor) ||
      !xdr_bytes(x, reinterpret_cast<char**>(&cred->oa_base), &cred->oa_length, cred_max))
    return FALSE;
  return xdr_opaque_auth(x, &m->rm_call.cb_verf);
}
