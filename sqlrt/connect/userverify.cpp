// The server side's check of a client's login when accepting: the password
// against the account store of the registry library, and, for a client that
// gave none, trust in a local peer only when the transport proves it (the
// kernel's credentials of a local socket) and the setting SQLTRUSTLOCAL
// allows it. Names sent by the client are never trusted.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ntshim/hivecfg_accounts.h"
#include "transport_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/connect.h"
#include "sqlrt/trust.h"

extern "C" {

int32_t nt_user_verify(const char* user, int32_t, const char* password, int32_t* uid) {
  if (!user || !*user || !password) return -1;
  int32_t id = -1;
  if (hivecfg_account_verify(user, password, &id) != 0) return -1;
  if (uid) *uid = id;
  return 0;
}

namespace {

int32_t verify_account(const char* user, const char* password, int32_t* uid) {
  if (!password || !*password) return -1;
  return nt_user_verify(user, 0, password, uid);
}

}  // namespace

// 0 admitted; -951 a password was refused; -956 not trusted. The trust
// check of the accepting side: the password against the account store, then
// the host rules for the host the transport reports (never a name the
// client sent), where "localhost" and this machine's own name admit a user
// only when the transport proves him (a local socket's credentials) and
// SQLTRUSTLOCAL=1 allows it.
int32_t srv_trust_check(asf_assoc_t* a, const char* user, const char* password, uint32_t optword) {
  if (!user || !*user) return ASF_E_UNTRUSTED;
  asf_peerid_t id{};
  bool local = asf_peer_identity(a, &id) == 0 && id.kind == 1;  // a local socket
  bool proven = false;
  const char* on = dlx_getenv("SQLTRUSTLOCAL");
  if (local && on && std::strcmp(on, "1") == 0) {
    passwd pw{}, *res = nullptr;
    char buf[1024];
    proven = id.uid >= 0 && getpwnam_r(user, &pw, buf, sizeof buf, &res) == 0 && res &&
             static_cast<int64_t>(res->pw_uid) == id.uid;
  }
  // The client's host as the transport knows it; a local socket's peer is
  // on this machine.
  srv_state_t* s = srv_state_of(a);
  const char* host = s && s->tphost[0] ? s->tphost : (local ? "localhost" : nullptr);
  int32_t rc = trust_check(user, password, host, optword, nullptr, nullptr, nullptr, verify_account, proven);
  if (rc == 0) return 0;
  return rc == TRUST_E_PASSWORD ? ASF_E_NOUSER : ASF_E_UNTRUSTED;
}

}  // extern "C"
