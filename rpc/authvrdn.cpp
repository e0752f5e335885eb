// Client side of the authentication flavour 30013: the handle that sends
// the full credential until the server hands back a short handle in its
// verifier, the thread's refresh callout, and the fall-back chain to
// weaker flavours.
#include <rpc/rpc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "callnet/clnt.h"
#include "cn_rpc.h"

namespace {

// A handle keeps two forms of its credential, the full one and the server's short one, and ah_cred
// is a shallow copy of the form being sent. It starts with the full form; v_validate moves to the
// short one when a verifier supplies it, and v_refresh goes back or renews the full one through
// the registered callout. Since ah_cred owns nothing, the bodies are released through VrdnPriv.
// auth_refresh_fallback instead replaces the whole handle with one of a weaker flavour.
struct VrdnPriv {
  struct opaque_auth full;    // flavour 30013, body {0, credential}
  struct opaque_auth shortc;  // the server's kind-1 verifier; no body when none
  char* server;
};

const struct opaque_auth kNull = {AUTH_NONE, nullptr, 0};

VrdnPriv* priv(AUTH* a) { return static_cast<VrdnPriv*>(a->ah_private); }

// Encodes {kind 0, cred} into a new buffer of (server + len + 14) bytes.
bool encode_full(const char* server, const char* cred, uint32_t len, struct opaque_auth* out) {
  // Kind and length take 8 bytes and padding at most 3, so 14 spare bytes are enough: a credential
  // of 101 bytes encodes to 4 + 4 + 101 + 3 = 112.
  size_t room = std::strlen(server) + len + 14;
  char* buf = static_cast<char*>(std::malloc(room));
  if (buf == nullptr) {
    errno = cn::kENOMEM;
    return false;
  }
  XDR x;
  xdrmem_create(&x, buf, static_cast<u_int>(room), XDR_ENCODE);
  authvrdn_cred body{};
  body.kind = 0;
  body.u.cred.len = len;
  body.u.cred.val = const_cast<char*>(cred);
  if (!xdr_authvrdn_cred(&x, &body)) {
    std::free(buf);
    return false;
  }
  out->oa_flavor = AUTH_VRDN;
  out->oa_base = buf;
  out->oa_length = xdr_getpos(&x);
  xdr_destroy(&x);
  return true;
}

bool decode_body(const struct opaque_auth* oa, authvrdn_cred* body) {
  // Null pointers make the codec allocate the credential, so after a true result the caller has to
  // free the body.
  std::memset(body, 0, sizeof *body);
  XDR x;
  xdrmem_create(&x, oa->oa_base, oa->oa_length, XDR_DECODE);
  bool ok = xdr_authvrdn_cred(&x, body);
  xdr_destroy(&x);
  if (!ok) {
    XDR f;
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_authvrdn_cred(&f, body);
  }
  return ok;
}

void free_body(authvrdn_cred* body) {
  XDR f;
  xdrmem_create(&f, nullptr, 0, XDR_FREE);
  xdr_authvrdn_cred(&f, body);
}

void v_nextverf(AUTH*) {}

int v_marshal(AUTH* a, XDR* x) {
  u_int len = a->ah_cred.oa_length;
  char* body = a->ah_cred.oa_base;
  // xdr_opaque_auth stops at 400 bytes and a full credential can be longer, so flavour and body
  // are written separately, with the credential's own length as the limit.
  return xdr_enum(x, &a->ah_cred.oa_flavor) && xdr_bytes(x, &body, &len, len) &&
         xdr_opaque_auth(x, &a->ah_verf);
}

int v_validate(AUTH* a, struct opaque_auth* verf) {
  if (verf == nullptr || verf->oa_flavor != AUTH_VRDN) return 1;
  authvrdn_cred body;
  if (!decode_body(verf, &body)) return 0;
  VrdnPriv* p = priv(a);
  if (body.kind == 1) {
    if (p->shortc.oa_base == nullptr) {
      // The verifier's buffer is taken over, not copied; clearing *verf then tells d_call that
      // nothing is left to free. Further kind-1 bodies are ignored until v_refresh has renewed the
      // credential and dropped this one.
      p->shortc = *verf;
      *verf = kNull;
      a->ah_cred = p->shortc;
    }
  } else if (body.kind == 2) {
    a->ah_cred = p->full;
  }
  free_body(&body);
  return 1;
}

// Prepares the handle for another attempt and returns 1 when the call should be sent again.
// Without a callout the full credential simply takes the place of the short one.
int v_refresh(AUTH* a, void*) {
  VrdnPriv* p = priv(a);
  // When the full credential was the one sent, repeating it would change nothing. This also ends
  // the cycle if a renewed credential is refused in turn.
  if (a->ah_cred.oa_base == p->full.oa_base && a->ah_cred.oa_flavor == AUTH_VRDN) return 0;
  authvrdn_callout fn = cn::thread_rpc()->callout;
  if (fn == nullptr) {
    a->ah_cred = p->full;
    return 1;
  }
  // The handle carries no credential during the renewal, and stays that way if it fails.
  a->ah_cred = kNull;
  authvrdn_cred body;
  if (!decode_body(&p->full, &body)) return 0;
  char* cred = body.u.cred.val;
  uint32_t len = body.u.cred.len;
  if (fn(p->server, nullptr, &cred, &len) == 0) {
    // The callout left the pointer to us: it may still be the decoded one.
    if (cred != body.u.cred.val) std::free(cred);
    free_body(&body);
    return 0;
  }
  // On success the callout freed the credential it was given.
  struct opaque_auth nf {};
  bool ok = encode_full(p->server, cred, len, &nf);
  std::free(cred);
  if (!ok) return 0;
  // The old body is released only after the new one has been encoded, so a failure above leaves
  // p->full intact.
  std::free(p->full.oa_base);
  p->full = nf;
  a->ah_cred = p->full;
  // The short form stood for the old credential; once it is gone, v_validate can take a new one.
  std::free(p->shortc.oa_base);
  p->shortc = kNull;
  return 1;
}

// ah_cred is not freed, because it shares its buffer with the full or the short form and that
// would be released twice.
void v_destroy(AUTH* a) {
  VrdnPriv* p = priv(a);
  std::free(p->full.oa_base);
  std::free(p->shortc.oa_base);
  std::free(p->server);
  std::free(p);
  std::free(a->ah_verf.oa_base);
  std::free(a);
}

__auth::auth_ops g_ops = {v_nextverf, v_marshal, v_validate, v_refresh, v_destroy, nullptr, nullptr};

void destroy_auth(CLIENT* c) {
  if (c != nullptr && c->cl_auth != nullptr) {
    AUTH_DESTROY(c->cl_auth);
    c->cl_auth = nullptr;
  }
}

}  // namespace

extern "C" {

// The same routine encodes, decodes and frees, with the kind choosing the union member. An unknown
// kind fails, since its layout is not known.
CN_EXPORT bool_t xdr_authvrdn_cred(XDR* x, authvrdn_cred* b) {
  if (!xdr_u_int32_t(x, &b->kind)) return FALSE;
  switch (b->kind) {
    case 0:
      return xdr_bytes(x, &b->u.cred.val, &b->u.cred.len, ~0u);
    case 1:
      return xdr_u_int32_t(x, &b->u.handle);
    case 2:
      return xdr_u_int32_t(x, &b->u.number);
    default:
      return FALSE;
  }
}

// Reads the issuer's name behind the first 16 bytes. With no buffer in *out the name is allocated
// and the caller frees it. A buffer supplied there must hold 256 bytes, the 255 allowed and the
// terminator, and is left alone on failure.
CN_EXPORT char* authvrdn_get_server(const char* cred, uint32_t len, char** out) {
  if (cred == nullptr || len <= 16) return nullptr;
  char* s = out != nullptr ? *out : nullptr;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(cred) + 16, len - 16, XDR_DECODE);
  bool ok = xdr_string(&x, &s, 255);
  xdr_destroy(&x);
  if (!ok) {
    if (out == nullptr || *out == nullptr) std::free(s);
    return nullptr;
  }
  if (out != nullptr) *out = s;
  return s;
}

CN_EXPORT void set_authvrdn_callout(authvrdn_callout fn) { cn::thread_rpc()->callout = fn; }

// Without a credential the registered callout supplies one, and that buffer is freed here once
// encode_full has copied it. A non-empty `cred` stays the caller's.
CN_EXPORT AUTH* authvrdn_create(CLIENT* clnt, const char* name, const char* cred, uint32_t len) {
  char* got = nullptr;
  if (cred == nullptr || len == 0) {
    authvrdn_callout fn = cn::thread_rpc()->callout;
    uint32_t glen = len;
    got = const_cast<char*>(cred);
    if (fn == nullptr || fn(name, clnt, &got, &glen) == 0) return nullptr;
    cred = got;
    len = glen;
  }
  AUTH* a = nullptr;
  VrdnPriv* p = nullptr;
  char* server = authvrdn_get_server(cred, len, nullptr);
  if (server == nullptr) goto fail;
  a = static_cast<AUTH*>(std::calloc(1, sizeof(AUTH)));
  p = static_cast<VrdnPriv*>(std::calloc(1, sizeof(VrdnPriv)));
  if (a == nullptr || p == nullptr) {
    errno = cn::kENOMEM;
    goto fail;
  }
  p->server = server;
  p->shortc = kNull;
  // Encoding is the last step that can fail, so the clean-up below has no encoded body to release.
  if (!encode_full(server, cred, len, &p->full)) goto fail;
  a->ah_cred = p->full;
  a->ah_verf = kNull;
  a->ah_ops = &g_ops;
  a->ah_private = p;
  std::free(got);
  return a;
fail:
  std::free(got);
  std::free(server);
  std::free(p);
  std::free(a);
  return nullptr;
}

CN_EXPORT AUTH* auth_create_default(CLIENT* clnt, const char* name, const char* cred, uint32_t len) {
  destroy_auth(clnt);
  CLNT_CONTROL(clnt, CLSET_AUTH_CONFIRMED, nullptr);
  AUTH* a = authvrdn_create(clnt, name, cred, len);
  if (a == nullptr) a = authunix_create_default();
  if (a == nullptr) a = authnone_create();
  clnt->cl_auth = a;
  return a;
}

// Steps the client down the chain and returns 1 when it has another flavour to try; a step that
// cannot be created falls through to the next. The chain is never climbed again, so the restarts
// in d_call end at AUTH_NONE, where the result is 0.
CN_EXPORT int32_t auth_refresh_fallback(CLIENT* clnt) {
  int flavour = clnt->cl_auth != nullptr ? clnt->cl_auth->ah_cred.oa_flavor : 0;
  // Handles on the short form report the short body's flavour: 30013 too.
  switch (flavour) {
    case 30001:
    case 30002:
      destroy_auth(clnt);
      if ((clnt->cl_auth = authvrdn_create(nullptr, nullptr, nullptr, 0)) != nullptr) return 1;
      [[fallthrough]];
    case AUTH_VRDN:
      destroy_auth(clnt);
      if ((clnt->cl_auth = authunix_create_default()) != nullptr) return 1;
      [[fallthrough]];
    case AUTH_UNIX:
      destroy_auth(clnt);
      if ((clnt->cl_auth = authnone_create()) != nullptr) return 1;
      return 0;
    default:
      return 0;
  }
}

}  // extern "C"
