// cbx_authenticate on requests made by hand: the local process, flavours
// that are not adequate, AUTH_UNIX under the resource administration's
// rule (settings read once per process: tested in children), and
// credentials that do not decode.
#include <arpa/inet.h>
#include <callnet/clnt.h>
#include <callnet/svc.h>
#include <callnet/xdrfr.h>
#include <cbx/authn.h>
#include <gtest/gtest.h>
#include <hostbase/sysdesc.h>
#include <netinet/in.h>
#include <stdlib.h>

#include "cbx_test_util.h"

namespace {

// A request from addr:port with the given flavour and client credential.
struct Request {
  Request(uint32_t flavor, const char* addr, uint16_t port, void* cred) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, addr, &in.sin_addr);
    memcpy(xprt.xp_raddr, &in, sizeof in);
    xprt.xp_addrlen = sizeof in;
    rq.rq_cred.oa_flavor = static_cast<int>(flavor);
    rq.rq_clntcred = cred;
    rq.rq_xprt = &xprt;
  }
  CN_SVCXPRT xprt{};
  cn_svc_req rq{};
};

struct authunix_parms unix_cred(uint32_t uid, const char* mach) {
  struct authunix_parms au{};
  au.aup_machname = const_cast<char*>(mach);
  au.aup_uid = uid;
  au.aup_gid = uid;
  return au;
}

void free_parms(vrdnauth_parms* p) { xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p); }

TEST(Authenticate, TheLocalProcessWithoutARequest) {
  vrdnauth_parms* p = nullptr;
  char host[256];
  ASSERT_EQ(cbx_authenticate(host, &p, nullptr, nullptr, 0), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->user, nullptr);
  EXPECT_NE(p->machname, nullptr);
  free_parms(p);
  EXPECT_EQ(cbx_authenticate(nullptr, nullptr, nullptr, nullptr, 0), nullptr);
}

TEST(Authenticate, FlavoursThatProveNothing) {
  Request none(AUTH_NONE, "127.0.0.1", 700, nullptr);
  vrdnauth_parms* p = nullptr;
  errinfo* e = cbx_authenticate(nullptr, &p, &none.rq, nullptr, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 1);
  EXPECT_EQ(ERR_CODE(e->number), 13);
  EXPECT_STREQ(e->text, "authentication type 0 not adequate");
  EXPECT_EQ(p, nullptr);
  // Without parameters wanted a request of another flavour passes.
  EXPECT_EQ(cbx_authenticate(nullptr, nullptr, &none.rq, nullptr, 1), nullptr);
  // A flavour-30013 credential that does not decode.
  char junk[40] = "not a credential";
  svcauth_vrdn_cred c{0, sizeof junk, junk, 0};
  Request vrdn(AUTH_VRDN, "127.0.0.1", 700, &c);
  EXPECT_NE(cbx_authenticate(nullptr, &p, &vrdn.rq, nullptr, 0), nullptr);
  EXPECT_EQ(p, nullptr);
  svcauth_vrdn_cred shorthand{2, 5, nullptr, 0};
  Request vshort(AUTH_VRDN, "127.0.0.1", 700, &shorthand);
  EXPECT_NE(cbx_authenticate(nullptr, &p, &vshort.rq, nullptr, 0), nullptr);
}

TEST(Authenticate, UnixCredentialsAreRefusedUnlessChangesAreAllowed) {
  std::string me = getlocalhost();
  struct authunix_parms au = unix_cred(1000, me.c_str());
  Request r(AUTH_UNIX, "127.0.0.1", 700, &au);
  vrdnauth_parms* p = nullptr;
  EXPECT_EQ(cbxtest::in_child([&] {
              unsetenv("QEV_UNIX_CHANGES");
              return cbx_authenticate(nullptr, &p, &r.rq, nullptr, 0) != nullptr && p == nullptr &&
                     cbx_authenticate(nullptr, nullptr, &r.rq, nullptr, 0) != nullptr;
            }),
            0);
}

TEST(Authenticate, UnixCredentialsWhereTheSettingAllowsChanges) {
  std::string me = getlocalhost();
  struct Case {
    uint32_t uid;
    const char* addr;
    uint16_t port;
    const char* mach;
    bool believed;
  };
  const Case cases[] = {
      {1000, "127.0.0.1", 40000, me.c_str(), true},   // a user from any port
      {0, "127.0.0.1", 600, me.c_str(), true},        // uid 0 from a reserved port
      {0, "127.0.0.1", 40000, me.c_str(), false},     // uid 0 from an unreserved one
      {1000, "127.0.0.1", 40000, "elsewhere.invalid", false},  // names another machine
      {1000, "192.0.2.7", 600, me.c_str(), false},    // not from this machine
  };
  EXPECT_EQ(cbxtest::in_child([&] {
              setenv("QEV_UNIX_CHANGES", "1", 1);
              bool ok = true;
              for (const Case& c : cases) {
                struct authunix_parms au = unix_cred(c.uid, c.mach);
                Request r(AUTH_UNIX, c.addr, c.port, &au);
                vrdnauth_parms* p = nullptr;
                errinfo* e = cbx_authenticate(nullptr, &p, &r.rq, nullptr, 1);
                bool believed = e == nullptr && p != nullptr;
                if (believed != c.believed) {
                  fprintf(stderr, "uid %u from %s:%u (%s): %s\n", c.uid, c.addr, c.port, c.mach,
                          believed ? "believed" : "refused");
                  ok = false;
                }
                if (p) free_parms(p);
              }
              return ok;
            }),
            0);
}

}  // namespace
