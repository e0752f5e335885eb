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

// 0 admitted; -951 a password was refused; -956 not trusted.
int32_t srv_trust_check(asf_assoc_t* a, const char* user, const char* password, uint32_t optword) {
  if (!user || !*user) return ASF_E_UNTRUSTED;
  if (password && *password) return nt_user_verify(user, 0, password, nullptr) == 0 ? 0 : ASF_E_NOUSER;
  // Without a password: a local peer the kernel vouches for, when allowed.
  const char* on = dlx_getenv("SQLTRUSTLOCAL");
  if (on && std::strcmp(on, "1") == 0) {
    asf_peerid_t id{};
    passwd pw{}, *res = nullptr;
    char buf[1024];
    if (asf_peer_identity(a, &id) == 0 && id.kind == 1 && id.uid >= 0 &&
        getpwnam_r(user, &pw, buf, sizeof buf, &res) == 0 && res && static_cast<int64_t>(res->pw_uid) == id.uid)
      return 0;
  }
  // Then hosts.equiv, for the host the transport reports (never a name the
  // client sent).
  srv_state_t* s = srv_state_of(a);
  if (s && s->tphost[0] && hosts_equiv_check(user, 1, "", s->tphost, optword)) return 0;
  return ASF_E_UNTRUSTED;
}

}  // extern "C"
