// Flavour-30013 credentials: the caller's parameters, obtaining, renewing
// and decoding credentials, and handles that carry them.
//
// No key or credential byte is written to a trace, debug line or error
// text: messages name services and servers only.
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/rpcstate.h"
#include "callnet/xdrfr.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "hostbase/sysdesc.h"
#include "ntshim/identity.h"
#include "qev_internal.h"

namespace {

// Obtains flavour-30013 credentials from a server or a local callout, renews them, decodes them
// into parameters and attaches them to client handles. vrdn_auth and vrdn_parms build the caller's
// parameters and pass them to auth_loop, which makes the remote call and can move from the
// caller's handle to one of its own. Defaults and callouts sit in the state behind get_qev_p().
// vrdn_authinit also registers vrdn_reauth with the RPC layer, so a handle that needs a fresh
// credential comes back here. Credentials and parameters are heap blocks that change hands, and
// who frees them differs between the functions.
void wipe(void* p, size_t n) {
  // The volatile pointer keeps the compiler from dropping these stores as dead when the buffer is
  // freed right afterwards, as in vrdn_reauth and vrdn_auth_decode.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

errinfo* auth_err(const char* why) { return err_setstr(ERRT_RPC, 7, "%s", why); }

// The status is read from the handle, so this has to run before the handle is destroyed; auth_loop
// calls it straight after the failed call.
errinfo* call_error(CLIENT* c) {
  struct rpc_err re {};
  CLNT_GETERR(c, &re);
  return err_setall(ERRT_RPC, 0, static_cast<int32_t>(re.re_status), nullptr);
}

// A null server yields the stored default, which may itself be null. The first server a caller
// names becomes that default; later ones serve their own call but do not replace it, which takes
// vrdn_authinit.
const char* settle_server(const char* server) {
  qev_p* p = get_qev_p();
  if (server == nullptr) return p->auth_server;
  if (p->auth_server == nullptr) p->auth_server = xstrdup(server);
  return server;
}

// Decides whether auth_loop goes round again. Severities 3 and 4 earn another attempt on either
// kind of handle; the two codes at the end count only on the caller's handle, where going on can
// mean changing to a new one.
bool retryable(const errinfo* e, bool callers) {
  int32_t sev = ERR_SEVERITY(e->number);
  int32_t type = ERR_TYPE(e->number), code = ERR_CODE(e->number);
  // The server refusing our credential answers the same to every attempt
  // (on the caller's handle the library's own is still tried).
  if (type == ERRT_RPC && code == RPC_AUTHERROR && !callers) return false;
  if (sev == 3 || sev == 4) return true;
  if (!callers) return false;
  return (type == ERRT_RPC && code == 10) || (type == ERRT_QEV && code == 1);
}

// The time-out of one call to the authentication server, for the whole
// exchange: the setting CBX_VRDN_TIMEOUT_MS, else the 30 seconds of a new
// client handle.
void set_call_timeout(CLIENT* c) { cn_clnt_timeout_setting(c, "CBX_VRDN_TIMEOUT_MS", 30000); }

// The retry loop of procedures 120-122. `call` makes one call into the
// reply (freed and cleared between attempts); null: success.
template <typename R, typename Call>
errinfo* auth_loop(const char* server, CLIENT* given, const char* what, bool parms_style,
                   bool_t (*codec)(XDR*, R*), R* reply, Call call) {
  // The loop stops when the counter reaches 4. Starting at 1 without a caller's handle allows four
  // calls; starting at 0 with one allows five, so a caller's handle that is given up at once still
  // leaves four calls for the library's own.
  int counter = given != nullptr ? 0 : 1;
  CLIENT* own = nullptr;
  CLIENT* h = given;
  errinfo* e = nullptr;
  for (;;) {
    if (h == nullptr) {
      own = cn_clnt_create(server, CBXDPROG, CBXDVERS, nullptr);
      if (own == nullptr) {
        // A handle that cannot be created ends the loop without a retry. The reason comes from
        // cn_rpc_createerr, as there is no handle to ask.
        e = err_setall(ERRT_RPC, 0, static_cast<int32_t>(cn_rpc_createerr.cf_stat), nullptr);
        break;
      }
      set_call_timeout(own);
      h = own;
    }
    e = nullptr;
    if (call(h, reply) == nullptr) {
      e = call_error(h);
    } else if (reply->status == QEV_ERROR) {
      // The error lives inside the reply, which is released a few lines below, so it is copied
      // first.
      e = err_dup(&reply->err);
    } else {
      break;
    }
    codec(&__xdr, reply);
    // Zeroing drops the pointers just released, so the next decode allocates afresh and the caller
    // can run the codec over the reply again after an error.
    std::memset(reply, 0, sizeof *reply);
    bool on_callers = h == given;
    if (!retryable(e, on_callers) || counter >= 4 || Quit != 0) break;
    ++counter;
    if (!on_callers) {
      hb_dprintf(3, "%s\n", e->text != nullptr ? e->text : "");
      hb_dprintf(3, "retrying %s\n", what);
      // The own handle is given up before the wait; the next round creates another and sets its
      // time-out again.
      qev::destroy_client(own);
      own = h = nullptr;
      delay(10000);
    } else if (!parms_style && ERR_SEVERITY(e->number) == 3) {
      // Severity 3 gets a wait and another attempt on the caller's handle for vrdn_auth only;
      // vrdn_parms passes parms_style and goes straight to the fall-back.
      hb_dprintf(3, "%s\n", e->text != nullptr ? e->text : "");
      hb_dprintf(3, "%s retry\n", what);
      delay(10000);
    } else {
      hb_dprintf(3, "%s\n", e->text != nullptr ? e->text : "");
      hb_dprintf(3, "%s falling back\n", what);
      // A null h makes the next round create the library's own handle. The caller's handle is not
      // destroyed: only `own` is passed to destroy_client.
      h = nullptr;
    }
  }
  qev::destroy_client(own);
  return e;
}

char* dup_or_null(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// The caller's parameters, with `attrs` (owned) and `next` behind them.
errinfo* caller_parms(int32_t application, attrlist attrs, vrdnauth_parms* next, vrdnauth_parms** out) {
  *out = nullptr;
  auto* p = static_cast<vrdnauth_parms*>(std::calloc(1, sizeof(vrdnauth_parms)));
  if (p == nullptr) return qev::nomem_err();
  if (errinfo* e = build_vrdnauth_parms(application, p)) {
    std::free(p);
    return e;
  }
  // Ownership passes here and not before: after either error return above, `attrs` and `next`
  // still belong to the caller, which has to free them.
  p->attributes = attrs;
  p->next = next;
  *out = p;
  return nullptr;
}

// Frees the caller's parameters; the chain behind them is detached first
// unless `with_next`.
void drop_parms(vrdnauth_parms* p, bool with_next) {
  if (p == nullptr) return;
  if (!with_next) p->next = nullptr;
  xdr_vrdnauth_parms(&__xdr, p);
  // The codec frees what the structure points to, not the structure itself, so p has to be a heap
  // block.
  std::free(p);
}

}  // namespace

extern "C" {

// XORs the buffer in place with the key, which repeats after VRDN_KEYLEN bytes. A second pass with
// the same key restores the input, which is why decoding is the same call. The key position counts
// from `buf`, so data must be processed from the same starting byte as when it was encoded. A null
// buffer or key changes nothing.
QEV_EXPORT void vrdn_encode_ocred(char* buf, uint32_t len, const unsigned char* key) {
  if (buf == nullptr || key == nullptr) return;
  for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<char>(buf[i] ^ key[i % VRDN_KEYLEN]);
}

QEV_EXPORT void vrdn_decode_ocred(char* buf, uint32_t len, const unsigned char* key) {
  vrdn_encode_ocred(buf, len, key);
}

// A callout set here replaces the remote call: vrdn_auth then needs no client key and takes the
// returned credential as it comes, without decoding it. Setting null brings the server path back.
QEV_EXPORT void set_vrdn_auth_callout(vrdn_auth_callout_fn fn) { get_qev_p()->auth_callout = fn; }
QEV_EXPORT void set_vrdn_reauth_callout(vrdn_reauth_callout_fn fn) { get_qev_p()->reauth_callout = fn; }
QEV_EXPORT void set_vrdn_parms_callout(vrdn_parms_callout_fn fn) { get_qev_p()->parms_callout = fn; }

// Null pointers and an application of -1 leave the stored setting alone, so a later call can
// change a single value. `key` must hold VRDN_KEYLEN bytes, which are copied. The result is always
// null.
QEV_EXPORT errinfo* vrdn_authinit(const char* server, const char* service, int32_t application,
                                  const unsigned char* key) {
  qev_p* p = get_qev_p();
  if (server != nullptr) {
    std::free(p->auth_server);
    p->auth_server = xstrdup(server);
  }
  if (service != nullptr) {
    qev_t* t = get_qev_t();
    std::free(t->service);
    t->service = xstrdup(service);
  }
  if (application != -1) p->application = application;
  if (key != nullptr) {
    std::memcpy(p->client_key, key, VRDN_KEYLEN);
    p->client_key_set = 1;
  }
  // authvrdn_create uses this callout when it is given no credential, and v_refresh uses it to
  // renew one.
  set_authvrdn_callout(vrdn_reauth);
  return nullptr;
}

QEV_EXPORT void vrdnauth_parms_clear(vrdnauth_parms* p) {
  if (p != nullptr) xdr_vrdnauth_parms(&__xdr, p);
}

// Fills in the current user, host and group names. `out` is overwritten without being freed, so it
// must own nothing on entry. After an error it is all zero; after success vrdnauth_parms_clear
// releases its strings.
QEV_EXPORT errinfo* build_vrdnauth_parms(int32_t application, vrdnauth_parms* out) {
  std::memset(out, 0, sizeof *out);
  // Groups of the process token (the security shim's view of them): at
  // most the first 32 are considered.
  std::vector<gid_t> gids = ntshim::security::process_groups();
  // The cut comes before the filter below, so skipped names use up places: of 40 groups with LOCAL
  // and INTERACTIVE among the first 32, at most 30 names remain.
  if (gids.size() > 32) gids.resize(32);
  std::vector<char*> names;
  bool failed = false;
  for (gid_t g : gids) {
    if (failed) break;
    std::string name = ntshim::security::group_name(g);
    if (name.empty() || name == "LOCAL" || name == "INTERACTIVE") continue;
    char* c = strdup(name.c_str());
    if (c == nullptr)
      failed = true;
    else
      names.push_back(c);
  }
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  char pbuf[1024];
  const char* user = "Guest";
  // A failed or empty lookup keeps "Guest". pw_name points into the local pbuf, so the name is
  // duplicated before it is stored.
  if (getpwuid_r(geteuid(), &pw, pbuf, sizeof pbuf, &pwp) == 0 && pwp != nullptr) user = pwp->pw_name;
  out->user = dup_or_null(user);
  const char* host = getlocalhost();
  out->machname = dup_or_null(host != nullptr ? host : "localhost");
  if (!names.empty()) {
    out->groups = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
    if (out->groups == nullptr) failed = true;
  }
  if (failed || out->user == nullptr || out->machname == nullptr) {
    // The array has not been filled yet, so the names are still held by the vector and are freed
    // from there; the array is then freed on its own.
    for (char* c : names) std::free(c);
    std::free(out->groups);
    std::free(out->user);
    std::free(out->machname);
    std::memset(out, 0, sizeof *out);
    return qev::nomem_err();
  }
  for (size_t i = 0; i < names.size(); ++i) out->groups[i] = names[i];
  out->groups_len = static_cast<uint32_t>(names.size());
  int32_t now = static_cast<int32_t>(std::time(nullptr));
  out->time = out->exptime = now;
  out->canonclient = 0;
  out->application = application;
  return nullptr;
}

// Obtains a new credential for `service`. On success *bytes is a heap buffer that the caller
// frees; on an error *bytes and *len are not touched. `attrs` is copied and `passon` only
// borrowed, unlike in vrdn_parms. An application of -1 and a null key stand for the stored values.
QEV_EXPORT errinfo* vrdn_auth(const char* server, CLIENT* clnt, const char* service, const attr* attrs,
                              int32_t application, const unsigned char* key, vrdnauth_parms* passon,
                              char** bytes, uint32_t* len, vrdnsvc_parms** svc) {
  if (svc != nullptr) *svc = nullptr;
  // With a null second argument setlocale only reports the current locale. The text is copied
  // because its storage belongs to the C library and a later call may overwrite it.
  std::string locale = std::setlocale(LC_ALL, nullptr) != nullptr ? std::setlocale(LC_ALL, nullptr) : "C";
  qev_p* p = get_qev_p();
  server = settle_server(server);
  if (application == -1) application = p->application;
  errinfo* e = nullptr;
  bool local = p->auth_callout != nullptr;
  if (application == -1) {
    e = auth_err("no application number for the credential");
  } else if (key == nullptr && !local && p->client_key_set == 0) {
    e = auth_err("no client credential key is set (CBX_VRDN_KEYFILE)");
  }
  if (key == nullptr) key = p->client_key;
  vrdnauth_parms* mine = nullptr;
  if (e == nullptr) {
    attrlist a = attrlist_dup(attrs);
    attrlist_set(&a, "locale", locale.c_str());
    e = caller_parms(application, a, passon, &mine);
    if (e != nullptr) attrlist_free(a);
  }
  vrdnauth_reply reply{};
  if (e == nullptr) {
    char* svcname = const_cast<char*>(service);
    if (local) {
      if (p->auth_callout(service, mine, nullptr, &reply) == nullptr) e = auth_err("the authentication callout failed");
    } else {
      e = auth_loop(server, clnt, "vrdn_auth", false, xdr_vrdnauth_reply, &reply,
                    [&](CLIENT* h, vrdnauth_reply* r) { return clntvrdn_auth_3(svcname, mine, h, r); });
    }
  }
  if (e == nullptr && reply.status == QEV_ERROR) e = err_dup(&reply.err);
  // A reply can report success and still carry no credential. Treating that as an error lets the
  // hand-over below rely on a non-empty buffer.
  if (e == nullptr && (reply.cred == nullptr || reply.cred->bytes == nullptr || reply.cred->length == 0))
    e = auth_err("the authentication server sent no credential");
  if (e == nullptr) {
    *bytes = reply.cred->bytes;
    *len = reply.cred->length;
    // The buffer now belongs to the caller; clearing the pointer keeps the codec call below from
    // freeing it too.
    reply.cred->bytes = nullptr;
    reply.cred->length = 0;
    if (svc != nullptr) {
      *svc = reply.svc;
      reply.svc = nullptr;
    }
    // A server's credential arrives encoded with the client key and is decoded in the buffer the
    // caller receives.
    if (!local) vrdn_decode_ocred(*bytes, *len, key);
  }
  xdr_vrdnauth_reply(&__xdr, &reply);
  // The copied attributes go with `mine`, while false leaves the `passon` chain to the caller.
  drop_parms(mine, false);
  if (e != nullptr)
    hb_dprintf(1, "vrdn_auth for `%s' failed: %s\n", service != nullptr ? service : "", e->text ? e->text : "");
  else
    hb_dprintf(2, "vrdn_auth for `%s' succeeded\n", service != nullptr ? service : "");
  return e;
}

// Serves as the RPC layer's callout, hence the plain 1 or 0. A credential in *bytes is renewed;
// without one, vrdn_auth obtains a new one. A failed renewal leaves *bytes untouched and still the
// caller's, which v_refresh relies on. A successful one frees the old buffer, so that has to come
// from malloc.
QEV_EXPORT int32_t vrdn_reauth(const char* server, CLIENT*, char** bytes, uint32_t* len) {
  qev_p* p = get_qev_p();
  server = settle_server(server);
  if (*bytes != nullptr && *len != 0) {
    // The credential names its own issuer, and the renewal goes there rather than to `server`.
    // Without a readable name the result is 0.
    char* issuer = authvrdn_get_server(*bytes, *len, nullptr);
    if (issuer == nullptr) return 0;
    vrdnauth_ocred old{*len, *bytes};
    vrdnauth_reply reply{};
    errinfo* e = nullptr;
    bool local = p->reauth_callout != nullptr;
    if (!local && p->client_key_set == 0) {
      e = auth_err("no client credential key is set (CBX_VRDN_KEYFILE)");
    } else if (local) {
      if (p->reauth_callout(&old, nullptr, &reply) == nullptr) e = auth_err("the renewal callout failed");
    } else {
      e = auth_loop(issuer, nullptr, "vrdn_reauth", false, xdr_vrdnauth_reply, &reply,
                    [&](CLIENT* h, vrdnauth_reply* r) { return clntvrdn_reauth_3(&old, h, r); });
    }
    std::free(issuer);
    if (e == nullptr && reply.status == QEV_ERROR) e = err_dup(&reply.err);
    if (e == nullptr && (reply.cred == nullptr || reply.cred->bytes == nullptr || reply.cred->length == 0))
      e = auth_err("the authentication server sent no credential");
    if (e == nullptr) {
      // The old credential is given up only now that a new one is known to be there, and it is
      // cleared so that its bytes do not linger in freed memory.
      wipe(*bytes, *len);
      std::free(*bytes);
      *bytes = reply.cred->bytes;
      *len = reply.cred->length;
      reply.cred->bytes = nullptr;
      reply.cred->length = 0;
      if (!local) vrdn_decode_ocred(*bytes, *len, p->client_key);
    }
    xdr_vrdnauth_reply(&__xdr, &reply);
    if (e != nullptr) {
      hb_dprintf(1, "vrdn_reauth fail: %s\n", e->text != nullptr ? e->text : "");
      return 0;
    }
    return 1;
  }
  if (*bytes != nullptr) {
    // A buffer of length zero holds no credential. It is released here because vrdn_auth
    // overwrites the pointer.
    std::free(*bytes);
    *bytes = nullptr;
    *len = 0;
  }
  qev_t* t = get_qev_t();
  const char* service = t->service != nullptr ? t->service : "cbxstat";
  vrdnsvc_parms* svc = nullptr;
  errinfo* e = vrdn_auth(server, nullptr, service, nullptr, p->application, nullptr, nullptr, bytes, len, &svc);
  if (e != nullptr) {
    hb_dprintf(1, "%s\n", e->text != nullptr ? e->text : "");
    hb_dprintf(1, "vrdn_reauth auth call failed\n");
    return 0;
  }
  // Only the credential is wanted here, so the service parameters that came with it are dropped.
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
  return 1;
}

// `attrs` and `passon` are taken over and freed on every path, errors included, so the caller must
// not use them again and `passon` must be a heap block. `out` is overwritten without being freed
// on success and stays untouched on an error.
QEV_EXPORT errinfo* vrdn_parms(const char* server, CLIENT* clnt, const char* service, attrlist attrs,
                               int32_t application, vrdnauth_parms* passon, vrdnauth_parms* out) {
  qev_p* p = get_qev_p();
  server = settle_server(server);
  if (application == -1) application = p->application;
  if (application == -1) {
    attrlist_free(attrs);
    if (passon != nullptr) drop_parms(passon, true);
    return auth_err("no application number for the parameters");
  }
  vrdnauth_parms* mine = nullptr;
  errinfo* e = caller_parms(application, attrs, passon, &mine);
  if (e != nullptr) {
    attrlist_free(attrs);
    if (passon != nullptr) drop_parms(passon, true);
    return e;
  }
  vrdnparms_reply reply{};
  char* svcname = const_cast<char*>(service);
  if (p->parms_callout != nullptr) {
    if (p->parms_callout(service, mine, nullptr, &reply) == nullptr) e = auth_err("the parameters callout failed");
  } else {
    e = auth_loop(server, clnt, "vrdn_parms", true, xdr_vrdnparms_reply, &reply,
                  [&](CLIENT* h, vrdnparms_reply* r) { return clntvrdn_parms_3(svcname, mine, h, r); });
  }
  if (e == nullptr && reply.status == QEV_ERROR) e = err_dup(&reply.err);
  if (e == nullptr && out != nullptr) {
    *out = reply.parms;
    // The members were copied shallowly into `out`; clearing them here leaves the codec below
    // nothing of theirs to free.
    std::memset(&reply.parms, 0, sizeof reply.parms);
  }
  xdr_vrdnparms_reply(&__xdr, &reply);
  drop_parms(mine, true);
  if (e != nullptr) hb_dprintf(1, "vrdn_parms fails: %s\n", e->text != nullptr ? e->text : "");
  return e;
}

// Splits a credential into its issuer's name and its parameters: 16 bytes skipped here, a counted
// name, then the parameters XORed with the server key. Both results are optional; with both null
// the call just tells whether the credential decodes. What it returns is heap memory owned by the
// caller.
QEV_EXPORT errinfo* vrdn_auth_decode(const char* bytes, uint32_t len, const unsigned char* key, char** server,
                                     vrdnauth_parms** out) {
  if (server != nullptr) *server = nullptr;
  if (out != nullptr) *out = nullptr;
  if (bytes == nullptr || len <= 16) return auth_err("credential too short");
  qev_p* p = get_qev_p();
  if (key == nullptr) {
    if (p->server_key_set == 0) return auth_err("no server key is set (CBX_VRDN_KEYFILE)");
    key = p->server_key;
  }
  if (len > QEV_OCRED_MAX) return auth_err("credential too long");
  XDR x;
  xdrmem_create(&x, const_cast<char*>(bytes) + 16, len - 16, XDR_DECODE);
  uint32_t nlen = 0;
  // The same limit of 255 as in authvrdn_get_server; it is checked before the length is used for
  // an allocation.
  if (!xdr_u_int(&x, &nlen) || nlen > 255) {
    xdr_destroy(&x);
    return auth_err("credential without a server name");
  }
  char* name = static_cast<char*>(std::malloc(nlen + 1));
  if (name == nullptr) {
    xdr_destroy(&x);
    return qev::nomem_err();
  }
  bool ok = xdr_opaque(&x, name, nlen);
  name[nlen] = 0;
  // The stream began at byte 16, so its position is relative to that. A 5-byte name takes 4 bytes
  // for the count and 8 with padding, 12 in all, and the parameters start at byte 28.
  uint32_t pos = 16 + xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok || pos >= len) {
    std::free(name);
    return auth_err(ok ? "credential without parameters" : "credential without a server name");
  }
  uint32_t rest = len - pos;
  char* copy = static_cast<char*>(std::malloc(rest));
  auto* parms = static_cast<vrdnauth_parms*>(std::calloc(1, sizeof(vrdnauth_parms)));
  if (copy == nullptr || parms == nullptr) {
    std::free(copy);
    std::free(parms);
    std::free(name);
    return qev::nomem_err();
  }
  // Decoding works in place and the input is const, so it is done on a copy, whose first byte is
  // also where the key starts.
  std::memcpy(copy, bytes + pos, rest);
  vrdn_decode_ocred(copy, rest, key);
  xdrmem_create(&x, copy, rest, XDR_DECODE);
  ok = xdr_vrdnauth_parms(&x, parms);
  xdr_destroy(&x);
  // The copy holds decoded parameters by now, so it is cleared whether or not they could be read.
  wipe(copy, rest);
  std::free(copy);
  if (!ok) {
    // A decode that stops half way may already have allocated members; calloc zeroed the rest, so
    // the codec frees just those.
    drop_parms(parms, true);
    std::free(name);
    return auth_err("credential parameters do not decode");
  }
  if (server != nullptr)
    *server = name;
  else
    std::free(name);
  if (out != nullptr)
    *out = parms;
  else
    drop_parms(parms, true);
  return nullptr;
}

// Builds parameters from a Unix credential, making names from the numbers: uid 501 becomes
// "uid501" and gid 20 "gid20". Uid 0 takes the administrator's name, and uids above 32000 become
// "Guest".
QEV_EXPORT errinfo* vrdn_auth_authunix(const struct authunix_parms* au, vrdnauth_parms** out) {
  *out = nullptr;
  auto* p = static_cast<vrdnauth_parms*>(std::calloc(1, sizeof(vrdnauth_parms)));
  if (p == nullptr) return qev::nomem_err();
  p->time = static_cast<int32_t>(au->aup_time);
  // The largest int32_t value, as a Unix credential carries no expiry time.
  p->exptime = 2147483647;
  p->machname = dup_or_null(au->aup_machname != nullptr ? au->aup_machname : "");
  char buf[32];
  int32_t uid = static_cast<int32_t>(au->aup_uid);
  if (uid == 0) {
    const char* admin = getadminname();
    p->user = dup_or_null(admin != nullptr ? admin : "Administrators");
  } else if (uid > 32000) {
    p->user = dup_or_null("Guest");
  } else {
    std::snprintf(buf, sizeof buf, "uid%u", static_cast<unsigned>(au->aup_uid));
    p->user = dup_or_null(buf);
  }
  uint32_t n = au->aup_len;
  if (n > 0) {
    p->groups = static_cast<char**>(std::calloc(n, sizeof(char*)));
    if (p->groups == nullptr) {
      drop_parms(p, true);
      return qev::nomem_err();
    }
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "gid%u", static_cast<unsigned>(au->aup_gids[i]));
      p->groups[i] = dup_or_null(buf);
      if (p->groups[i] == nullptr) break;
      // The count grows only after a name is stored, so it never covers a null entry when a
      // duplication fails.
      p->groups_len = i + 1;
    }
  }
  *out = p;
  return nullptr;
}

// Creates a handle that sends `cred`. A failed creation is repeated after a pause: with `retries`
// at 2 there are up to three attempts, fewer once Quit is set. *out stays null on an error.
QEV_EXPORT errinfo* clnt_authvrdn_create(const vrdn_target* target, const vrdnauth_ocred* cred, uint32_t sendsz,
                                         uint32_t recvsz, int32_t retries, CLIENT** out) {
  *out = nullptr;
  CLIENT* c = nullptr;
  for (int32_t failures = 0;;) {
    c = clnt_buf_create(target->host, target->program, target->version, target->transport, sendsz, recvsz);
    if (c != nullptr) break;
    if (++failures > retries || Quit != 0)
      return err_setall(ERRT_RPC, 0, static_cast<int32_t>(cn_rpc_createerr.cf_stat), nullptr);
    hb_dprintf(2, "create client handle for %s, %lu, %lu, %s failed, sleeping...\n",
               target->host != nullptr ? target->host : "NULL", static_cast<unsigned long>(target->program),
               static_cast<unsigned long>(target->version), target->transport != nullptr ? target->transport : "NULL");
    delay(10000);
  }
  // A null `cred` fails here, whereas one without bytes makes authvrdn_create ask the registered
  // callout.
  AUTH* a = cred != nullptr ? authvrdn_create(c, nullptr, cred->bytes, cred->length) : nullptr;
  if (a == nullptr) {
    CLNT_DESTROY(c);
    hb_dprintf(1, "authvrdn create failed for %s, %lu, %lu, %s\n", target->host != nullptr ? target->host : "NULL",
               static_cast<unsigned long>(target->program), static_cast<unsigned long>(target->version),
               target->transport != nullptr ? target->transport : "NULL");
    return auth_err("the credential cannot be attached");
  }
  if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
  c->cl_auth = a;
  static char confirmed = 1;
  // Marks the credential as accepted, so a datagram client does not drop to a weaker flavour when
  // it is refused. d_control turns down a null argument, hence the pointer to a real byte.
  CLNT_CONTROL(c, CLSET_AUTH_CONFIRMED, &confirmed);
  *out = c;
  return nullptr;
}

}  // extern "C"
