// Error texts of calls and client creation, and the client side of
// flavour 30013: wire bodies byte for byte, the verifier's switch between
// full and short credential, refresh, default authentication and the
// fall-back chain.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "hostbase/errinfo.h"
#include "ntest/callnet/svc_fixture.h"

using namespace cntest;

namespace {

// A handle whose last call ended with a given error.
struct rpc_err g_err;
// Hands back whatever g_err holds, so a test chooses the error without making a call.
void fake_geterr(CLIENT*, struct rpc_err* e) { *e = g_err; }
// Just the geterr slot is filled; calling through one of the others would jump to null.
__rpc_client::clnt_ops g_fake_ops = {nullptr, nullptr, fake_geterr, nullptr, nullptr, nullptr};

// The details of rpc_err share a union, so a and b written through re_lb are also read as errno,
// as the rejection reason or as the low and high version. For status 9 with 2 and 5 that gives low
// 2, high 5.
std::string sperror(enum clnt_stat st, int32_t a, int32_t b, const char* prefix = "prog") {
  g_err = {};
  g_err.re_status = st;
  g_err.re_lb.s1 = a;
  g_err.re_lb.s2 = b;
  CLIENT c{};
  c.cl_ops = &g_fake_ops;
  return cn_clnt_sperror(&c, prefix);
}

// Takes a plain int so that numbers without an enumerator, such as 30, can be tried as well.
std::string txt(int st) { return cn_clnt_sperrno(static_cast<enum clnt_stat>(st)); }

TEST(CnErrorTexts, CallErrors) {
  EXPECT_EQ(txt(5), "Timed out");
  EXPECT_EQ(txt(27), "Cancelled");
  EXPECT_EQ(txt(18), "Call interrupted");
  EXPECT_EQ(txt(30), "Unknown error code");
  struct Case {
    int st, a, b;
    std::string want;
  };
  // The status text comes from txt(), so most rows check what follows it. Statuses 26, 27 and 15
  // get 7 and 8 as details and must not print them, whereas 20 and the unknown 30 show both raw
  // values. Reason 9 has no text of its own and is printed as a number.
  std::vector<Case> cases = {
      {5, 0, 0, "prog: " + txt(5) + "\n"},
      {9, 2, 5, "prog: " + txt(9) + "; low version = 2, high version = 5\n"},
      {6, 1, 3, "prog: " + txt(6) + "; low version = 1, high version = 3\n"},
      {7, 2, 0, "prog: " + txt(7) + "; why = Server rejected credential\n"},
      {7, 5, 0, "prog: " + txt(7) + "; why = Client credential too weak\n"},
      {7, 7, 0, "prog: " + txt(7) + "; why = Failed (unspecified error)\n"},
      {7, 9, 0, "prog: " + txt(7) + "; why = (unknown authentication error - 9)\n"},
      {4, 154, 0, "prog: " + txt(4) + "; errno = " + vrdn_strerror(154) + "\n"},
      {3, 12, 0, "prog: " + txt(3) + "; errno = " + vrdn_strerror(12) + "\n"},
      {30, 1, 2, "prog: Unknown error code; s1 = 1, s2 = 2\n"},
      {20, 7, 8, "prog: " + txt(20) + "; s1 = 7, s2 = 8\n"},
      {26, 7, 8, "prog: " + txt(26) + "\n"},
      {27, 7, 8, "prog: Cancelled\n"},
      {15, 7, 8, "prog: " + txt(15) + "\n"},
  };
  for (auto& c : cases) EXPECT_EQ(sperror(static_cast<enum clnt_stat>(c.st), c.a, c.b), c.want) << c.st;
}

// The 300-character prefix alone exceeds the limit. The result is cut to 131 characters, and the
// last one must still be the newline.
TEST(CnErrorTexts, LongTextsStayInTheBuffer) {
  std::string prefix(300, 'p');
  std::string s = sperror(RPC_TIMEDOUT, 0, 0, prefix.c_str());
  EXPECT_EQ(s.size(), 131u);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(s.substr(0, 10), std::string(10, 'p'));
}

TEST(CnErrorTexts, CreationErrors) {
  // cn_clnt_spcreateerror() gets just the prefix and reads the rest from this shared record, so
  // the record is cleared before the first case.
  cn_createerr& ce = cn_rpc_createerr;
  ce = {};
  ce.cf_stat = RPC_PMAPFAILURE;
  ce.cf_error.re_status = RPC_TIMEDOUT;
  EXPECT_EQ(std::string(cn_clnt_spcreateerror("c")), "c: " + txt(14) + " - " + txt(5) + "\n");
  // cf_error still holds the timeout from the case above; the expected text shows that it is not
  // appended for this status.
  ce.cf_stat = RPC_PROGNOTREGISTERED;
  EXPECT_EQ(std::string(cn_clnt_spcreateerror("c")), "c: " + txt(15) + "\n");
  ce.cf_stat = RPC_SYSTEMERROR;
  ce.cf_error.re_errno = 146;
  EXPECT_EQ(std::string(cn_clnt_spcreateerror("c")), "c: " + txt(12) + " - " + vrdn_strerror(146) + "\n");
}

// --- flavour 30013 ----------------------------------------------------------

std::vector<char> make_cred(const std::string& server, size_t payload) {
  // Builds 16 filler bytes, the big-endian name length, the name padded to four bytes, then the
  // payload. The payload is not padded: make_cred("s", 3) has 16 + 4 + 4 + 3 = 27 bytes, which
  // forces the enclosing encoding to add a pad byte.
  std::vector<char> c(16, '\x33');
  for (int s : {24, 16, 8, 0}) c.push_back(static_cast<char>((server.size() >> s) & 0xFF));
  c.insert(c.end(), server.begin(), server.end());
  while (c.size() % 4 != 0) c.push_back(0);
  for (size_t i = 0; i < payload; ++i) c.push_back(static_cast<char>(0x40 + i));
  return c;
}

std::vector<uint8_t> encode(authvrdn_cred* b) {
  std::vector<uint8_t> buf(256);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), 256, XDR_ENCODE);
  EXPECT_TRUE(xdr_authvrdn_cred(&x, b));
  buf.resize(xdr_getpos(&x));
  return buf;
}

// The first word selects the form of the body. Kind 0 carries a counted byte string, here 5 bytes
// plus 3 of padding; kinds 1 and 2 carry a single word. Kind 3 must be refused even though its
// eight bytes are complete.
TEST(CnFlavour30013, WireBodies) {
  char bytes[5] = {'a', 'b', 'c', 'd', 'e'};
  authvrdn_cred b{};
  b.kind = 0;
  b.u.cred.len = 5;
  b.u.cred.val = bytes;
  EXPECT_EQ(encode(&b), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
  b = {};
  b.kind = 1;
  b.u.handle = 0x01020304;
  EXPECT_EQ(encode(&b), (std::vector<uint8_t>{0, 0, 0, 1, 1, 2, 3, 4}));
  b.kind = 2;
  b.u.number = 9;
  EXPECT_EQ(encode(&b), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 9}));
  uint8_t bad[8] = {0, 0, 0, 3, 0, 0, 0, 0};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bad), 8, XDR_DECODE);
  authvrdn_cred d{};
  EXPECT_FALSE(xdr_authvrdn_cred(&x, &d));
}

TEST(CnFlavour30013, ServerNameAndCreation) {
  auto cred = make_cred("vaultsrv", 10);
  char* name = authvrdn_get_server(cred.data(), static_cast<uint32_t>(cred.size()), nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "vaultsrv");
  free(name);
  // A size of 16 ends right before the name length, so there is no name to read.
  EXPECT_EQ(authvrdn_get_server(cred.data(), 16, nullptr), nullptr);
  EXPECT_EQ(authvrdn_create(nullptr, nullptr, cred.data(), 16), nullptr) << "16 bytes hold no server name";
  // The callout is process-wide state that other tests set, so it is cleared before relying on its
  // absence.
  set_authvrdn_callout(nullptr);
  EXPECT_EQ(authvrdn_create(nullptr, nullptr, nullptr, 0), nullptr) << "no credential, no callout";
}

const uint8_t* body(AUTH* a) { return reinterpret_cast<const uint8_t*>(a->ah_cred.oa_base); }

// The body is allocated with malloc because validating may hand it to the auth handle. If oa_base
// is still set afterwards, the caller keeps the body and has to free it.
struct opaque_auth verifier(uint32_t kind, uint32_t v) {
  char* b = static_cast<char*>(malloc(8));
  uint32_t w[2] = {htonl(kind), htonl(v)};
  std::memcpy(b, w, 8);
  return {AUTH_VRDN, b, 8};
}

TEST(CnFlavour30013, MarshalAndVerifierSwitches) {
  auto cred = make_cred("s", 3);
  AUTH* a = authvrdn_create(nullptr, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  ASSERT_NE(a, nullptr);
  // Marshalled: flavour, body length, body {0, len, credential, pad}, null verifier.
  std::vector<uint8_t> out(512);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), 512, XDR_ENCODE);
  ASSERT_TRUE(AUTH_MARSHALL(a, &x));
  out.resize(xdr_getpos(&x));
  // The 27-byte credential is padded to 28, and the kind and length words add 8, so blen is 36.
  // With the flavour and length words in front and the null verifier behind, 52 bytes are
  // expected.
  size_t blen = 8 + ((cred.size() + 3) & ~3u);
  ASSERT_EQ(out.size(), 8 + blen + 8);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0x75, 0x3D, 0, 0, 0, static_cast<uint8_t>(blen)}));
  EXPECT_EQ(out[8 + 7], cred.size());
  EXPECT_EQ(std::memcmp(out.data() + 16, cred.data(), cred.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 8, out.end()), (std::vector<uint8_t>(8, 0)));

  // Kept to compare addresses later: the full body must survive while the short one is in use, not
  // be rebuilt.
  const char* full = a->ah_cred.oa_base;
  struct opaque_auth v = verifier(1, 0xABCD);
  ASSERT_TRUE(AUTH_VALIDATE(a, &v));
  EXPECT_EQ(v.oa_base, nullptr) << "the handle took the verifier's body";
  EXPECT_EQ(a->ah_cred.oa_length, 8u);
  EXPECT_EQ(std::vector<uint8_t>(body(a), body(a) + 8), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0xAB, 0xCD}));
  struct opaque_auth v2 = verifier(1, 0x1111);
  ASSERT_TRUE(AUTH_VALIDATE(a, &v2));
  EXPECT_EQ(body(a)[7], 0xCD) << "a second kind-1 verifier changes nothing";
  // This verifier was accepted but its body was not taken over, so it is released here; the same
  // goes for v3 below.
  free(v2.oa_base);
  struct opaque_auth v3 = verifier(2, 0);
  ASSERT_TRUE(AUTH_VALIDATE(a, &v3));
  EXPECT_EQ(a->ah_cred.oa_base, full) << "kind 2: the full credential again";
  free(v3.oa_base);
  struct opaque_auth other = {AUTH_NONE, nullptr, 0};
  EXPECT_TRUE(AUTH_VALIDATE(a, &other));
  // Four bytes hold a kind word but no value, and 9 is not a known kind. The array is on the
  // stack, which is fine because a refused body stays with the caller.
  char junk[4] = {0, 0, 0, 9};
  struct opaque_auth badv = {AUTH_VRDN, junk, 4};
  EXPECT_FALSE(AUTH_VALIDATE(a, &badv));
  AUTH_DESTROY(a);
}

int g_callouts = 0;
// Stands in for the application's credential source and counts its calls. It replaces *cred with a
// 33-byte credential, so the incoming pointer must be null or come from malloc, and the new buffer
// is from malloc as well.
int32_t callout(const char* name, CLIENT*, char** cred, uint32_t* len) {
  ++g_callouts;
  if (name != nullptr) {
    EXPECT_STREQ(name, "s");
  }
  free(*cred);
  auto c = make_cred("s", 9);
  *cred = static_cast<char*>(malloc(c.size()));
  std::memcpy(*cred, c.data(), c.size());
  *len = static_cast<uint32_t>(c.size());
  return 1;
}

TEST(CnFlavour30013, Refresh) {
  auto cred = make_cred("s", 3);
  set_authvrdn_callout(nullptr);
  AUTH* a = authvrdn_create(nullptr, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  const char* full = a->ah_cred.oa_base;
  g_callouts = 0;
  set_authvrdn_callout(callout);
  // The handle still uses its full credential here, so refreshing fails before the callout is
  // consulted, as the zero count confirms.
  EXPECT_FALSE(AUTH_REFRESH(a, nullptr)) << "a rejected full credential is final";
  EXPECT_EQ(g_callouts, 0);
  set_authvrdn_callout(nullptr);
  struct opaque_auth v = verifier(1, 5);
  // Moves the handle to the short credential, the state in which a refresh can succeed.
  AUTH_VALIDATE(a, &v);
  ASSERT_TRUE(AUTH_REFRESH(a, nullptr));
  EXPECT_EQ(a->ah_cred.oa_base, full) << "without a callout: back to the full credential";
  AUTH_DESTROY(a);

  // With a callout: a new full credential, and the short one is forgotten.
  a = authvrdn_create(nullptr, nullptr, cred.data(), static_cast<uint32_t>(cred.size()));
  v = verifier(1, 5);
  AUTH_VALIDATE(a, &v);
  ASSERT_EQ(a->ah_cred.oa_length, 8u);
  set_authvrdn_callout(callout);
  g_callouts = 0;
  ASSERT_TRUE(AUTH_REFRESH(a, nullptr));
  EXPECT_EQ(g_callouts, 1);
  // Rounds the 33-byte credential up to 36 and adds the kind and length words, 44 in total. A
  // larger length than 8 also shows that the short form is gone.
  EXPECT_EQ(a->ah_cred.oa_length, 8 + make_cred("s", 9).size() + 3 - (make_cred("s", 9).size() + 3) % 4);
  v = verifier(1, 6);
  AUTH_VALIDATE(a, &v);
  EXPECT_EQ(body(a)[7], 6) << "the next kind-1 verifier is taken again";
  set_authvrdn_callout(nullptr);
  AUTH_DESTROY(a);
}

// No call is made through this client, so nothing has to listen on the port. The choice goes from
// AUTH_UNIX, with neither credential nor callout, to flavour 30013 once either one supplies a
// credential.
TEST(CnFlavour30013, DefaultAuthenticationAndFallBack) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  CLIENT* c = cn_clntudp_create(&addr, kProg, 1, {1, 0}, &s);
  ASSERT_NE(c, nullptr);
  set_authvrdn_callout(nullptr);
  EXPECT_EQ(auth_create_default(c, nullptr, nullptr, 0)->ah_cred.oa_flavor, AUTH_UNIX);
  auto cred = make_cred("s", 3);
  EXPECT_EQ(auth_create_default(c, nullptr, cred.data(), static_cast<uint32_t>(cred.size()))->ah_cred.oa_flavor,
            AUTH_VRDN);
  set_authvrdn_callout(callout);
  g_callouts = 0;
  EXPECT_EQ(auth_create_default(c, nullptr, nullptr, 0)->ah_cred.oa_flavor, AUTH_VRDN);
  EXPECT_EQ(g_callouts, 1) << "the callout supplies the credential";
  set_authvrdn_callout(nullptr);
  // 30013 -> AUTH_UNIX -> AUTH_NONE -> nothing weaker.
  EXPECT_EQ(auth_refresh_fallback(c), 1);
  EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);
  EXPECT_EQ(auth_refresh_fallback(c), 1);
  EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_NONE);
  EXPECT_EQ(auth_refresh_fallback(c), 0);
  // The auth handle is reached through c, so it has to be destroyed before the client.
  AUTH_DESTROY(c->cl_auth);
  CLNT_DESTROY(c);
}

}  // namespace
