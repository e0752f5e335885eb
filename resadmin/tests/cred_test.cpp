// Flavour-30013 credentials without a network: scrambling, decoding of
// received credentials (bounded), a credential made by an independent
// script, AUTH_UNIX parameters, the key file setting, the local callouts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/xdrfr.h"
#include "hostbase/sysdesc.h"
#include "keys_helper.h"
#include "ntshim/testroot.h"
#include "qev/qev.h"
#include "ntest/command.h"

using namespace qevtest;

namespace {

// Exercises the credential calls with the two fixed keys of keys_helper.h. The decoding tests pass
// raw bytes and expect either a server name with parameters, or code 2007 with both outputs null.
// Key loading is state of the whole process, so KeyFileSetting starts this program again through
// fresh_process and learns from the exit status what KeyFileChild saw. The last test puts local
// functions in place of the authentication server and removes them when it is done. Output of
// helper scripts loses its trailing newlines here, so that it can go straight to unhex.
std::string run(const std::string& cmd) {
  std::string out = ntest::run(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<char> unhex(const std::string& h) {
  std::vector<char> b;
  // Takes two digits at a time; a single digit left over at the end is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Folds an error number into the form the tests compare: 20007 gives 2 * 1000 + 7 = 2007. The
// thousands digit is dropped, and no error gives 0.
int code_of(const errinfo* e) { return e == nullptr ? 0 : e->number / 10000 * 1000 + e->number % 1000; }

TEST(QevCredentials, ScramblingIsItsOwnInverse) {
  // Longer than the 32-byte key, so that the key has to start over: byte 32 is combined with key
  // byte 0 again.
  char buf[40];
  for (int i = 0; i < 40; ++i) buf[i] = static_cast<char>(i);
  vrdn_encode_ocred(buf, 40, client_key());
  // The result is 0x20 ^ 0xA0 = 0x80, which would be negative in a signed char and never equal the
  // int on the right.
  EXPECT_EQ(static_cast<unsigned char>(buf[32]), 32 ^ client_key()[0]);
  EXPECT_EQ(static_cast<unsigned char>(buf[1]), 1 ^ client_key()[1]);
  vrdn_decode_ocred(buf, 40, client_key());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], i);
  // A length of 0 must leave the buffer alone; a scrambled first byte would now be 0xA0.
  vrdn_encode_ocred(buf, 0, client_key());
  EXPECT_EQ(buf[0], 0);
}

TEST(QevCredentials, ScriptMadeCredentialDecodes) {
  ntshim::TempRoot root;
  std::string keys = write_keys(root.dir());
  std::string held = run(std::string("python3 ") + QEV_VRDNCRED + " make " + keys + " authhost joe staff wheel");
  // Stops here if the script failed, before an empty credential could fail for a less obvious
  // reason.
  ASSERT_FALSE(held.empty());
  std::vector<char> b = unhex(held);
  char* server = nullptr;
  vrdnauth_parms* p = nullptr;
  ASSERT_EQ(vrdn_auth_decode(b.data(), static_cast<uint32_t>(b.size()), server_key(), &server, &p), nullptr);
  EXPECT_STREQ(server, "authhost");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->user, "joe");
  EXPECT_STREQ(p->machname, "pyhost");
  EXPECT_EQ(p->application, 42);
  EXPECT_EQ(p->time, 1700000000);
  ASSERT_EQ(p->groups_len, 2u);
  EXPECT_STREQ(p->groups[1], "wheel");
  ASSERT_NE(attrlist_find(p->attributes, "locale"), nullptr);
  EXPECT_EQ(p->next, nullptr);
  char* issuer = authvrdn_get_server(b.data(), static_cast<uint32_t>(b.size()), nullptr);
  EXPECT_STREQ(issuer, "authhost");
  free(issuer);
  // The decoder's name and parameters are the caller's to release.
  free(server);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
  // The wrong key gives a decoding failure, not garbage.
  EXPECT_EQ(code_of(vrdn_auth_decode(b.data(), static_cast<uint32_t>(b.size()), client_key(), &server, &p)), 2007);
  // server and p still held the released addresses before the failing call, so these checks show
  // that a failure clears both outputs.
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(p, nullptr);
}

TEST(QevCredentials, MalformedCredentialsAreRefused) {
  std::vector<char> h16(16, 'h');
  char* server = nullptr;
  vrdnauth_parms* p = nullptr;
  EXPECT_EQ(code_of(vrdn_auth_decode(h16.data(), 16, server_key(), &server, &p)), 2007) << "exactly 16 bytes";
  struct Case {
    // What follows the 16 filler bytes: a name as a 4-byte big-endian length, its characters and
    // padding to a multiple of 4, then the parameters. {0, 0, 1, 0} thus announces 256 characters,
    // one over the limit.
    std::vector<unsigned char> tail;
    const char* why;
  } cases[] = {
      {{0, 0, 1, 0}, "a name over 255 bytes"},
      {{0xff, 0xff, 0xff, 0xff}, "a huge name length"},
      {{0, 0, 0, 1, 'a', 0, 0, 0}, "nothing after the name"},
      {{0, 0, 0, 1, 'a', 0, 0, 0, 1, 2, 3}, "parameters that do not decode"},
      {{0, 0, 0, 9, 'a'}, "a name cut short"},
  };
  for (const Case& c : cases) {
    std::vector<char> b(16, 'h');
    for (unsigned char ch : c.tail) b.push_back(static_cast<char>(ch));
    EXPECT_EQ(code_of(vrdn_auth_decode(b.data(), static_cast<uint32_t>(b.size()), server_key(), &server, &p)), 2007)
        << c.why;
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(p, nullptr);
  }
}

TEST(QevCredentials, AuthUnixParameters) {
  // 70000 does not fit in 16 bits, so a shortened group id would show in the name "gid70000".
  gid_t gids[2] = {5, 70000};
  struct authunix_parms au {};
  au.aup_time = 1234;
  au.aup_machname = const_cast<char*>("m1");
  au.aup_gids = gids;
  au.aup_len = 2;
  struct Case {
    // Two ids have names of their own, 0 and 32001; 32000, right beside the second, must come out
    // as plain "uid32000".
    uint32_t uid;
    std::string user;
  } cases[] = {{0, getadminname() ? getadminname() : "Administrators"}, {32001, "Guest"}, {32000, "uid32000"}, {5, "uid5"}};
  for (const Case& c : cases) {
    au.aup_uid = c.uid;
    vrdnauth_parms* p = nullptr;
    ASSERT_EQ(vrdn_auth_authunix(&au, &p), nullptr);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->time, 1234);
    // The largest 32-bit signed value.
    EXPECT_EQ(p->exptime, 2147483647);
    EXPECT_STREQ(p->machname, "m1");
    ASSERT_EQ(p->groups_len, 2u);
    EXPECT_STREQ(p->groups[1], "gid70000");
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
  }
}

TEST(QevCredentials, CallerParameters) {
  vrdnauth_parms p{};
  ASSERT_EQ(build_vrdnauth_parms(9, &p), nullptr);
  EXPECT_EQ(p.application, 9);
  EXPECT_EQ(p.time, p.exptime);
  EXPECT_EQ(p.canonclient, 0);
  EXPECT_EQ(p.domaintype, nullptr);
  ASSERT_NE(p.user, nullptr);
  EXPECT_NE(p.machname, nullptr);
  EXPECT_LE(p.groups_len, 32u);
  // The record itself is on the stack, so only its contents are released, unlike the decoded
  // records that go to xdr_free_pointer.
  vrdnauth_parms_clear(&p);
}

// The key file is read once per process: each case runs in a new process
// (this program again, on the case below) with the setting in its
// environment; the exit status tells what it found.
int fresh_process(const char* keyfile, const char* expect) {
  // Without a key file the variable is removed explicitly, as the child would otherwise inherit
  // one set for this run.
  std::string cmd = "env ";
  cmd += keyfile != nullptr ? std::string("CBX_VRDN_KEYFILE=") + keyfile : std::string("-u CBX_VRDN_KEYFILE");
  // The process id is filled in here because /proc/self/exe would name the env program by the time
  // it is opened.
  cmd += std::string(" QEV_KEYCHILD=") + expect + " /proc/" + std::to_string(getpid()) +
         "/exe --gtest_filter=QevCredentials.KeyFileChild >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  // A child that was killed or never started yields 100, which the callers' comparison with 0
  // turns into a failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST(QevCredentials, KeyFileChild) {
  const char* expect = std::getenv("QEV_KEYCHILD");
  // In an ordinary run of all tests the variable is absent and there is nothing to check.
  if (expect == nullptr) GTEST_SKIP() << "runs in the processes of KeyFileSetting only";
  int loaded = std::strcmp(expect, "1") == 0 ? 1 : 0;
  qev_p* p = get_qev_p();
  // Both keys are loaded or neither is; a file that is refused must not leave one of them set.
  ASSERT_EQ(p->client_key_set, loaded);
  ASSERT_EQ(p->server_key_set, loaded);
  if (loaded) {
    EXPECT_EQ(std::memcmp(p->client_key, client_key(), 32), 0);
    EXPECT_EQ(std::memcmp(p->server_key, server_key(), 32), 0);
    return;
  }
  // Without keys a credential cannot be had: no built-in key stands in.
  char* b = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(code_of(vrdn_auth("127.0.0.1", nullptr, "cbxstat", nullptr, 1, nullptr, nullptr, &b, &n, nullptr)),
            2007);
  std::vector<char> c(40, 'c');
  char* s = nullptr;
  vrdnauth_parms* pp = nullptr;
  EXPECT_EQ(code_of(vrdn_auth_decode(c.data(), 40, nullptr, &s, &pp)), 2007);
}

TEST(QevCredentials, KeyFileSetting) {
  ntshim::TempRoot root;
  std::string good = write_keys(root.dir());
  std::string loose = write_keys(root.dir(), 0640, "loose");
  std::string link = root.dir() + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string bad = root.dir() + "/bad";
  FILE* f = fopen(bad.c_str(), "w");
  fputs("client 1234\n", f);
  fclose(f);
  // Gives the file the accepted mode, so that its content is the only reason to refuse it.
  chmod(bad.c_str(), 0600);
  struct Case {
    std::string path;
    const char* loaded;
  } cases[] = {{good, "1"}, {loose, "0"}, {link, "0"}, {bad, "0"}, {root.dir() + "/none", "0"}};
  for (const Case& c : cases) EXPECT_EQ(fresh_process(c.path.c_str(), c.loaded), 0) << c.path;
  EXPECT_EQ(fresh_process(nullptr, "0"), 0) << "no setting";
  // Errors name the file, never a key byte.
  errinfo* e = vrdn_load_keys(loose.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code_of(e), 2007);
  // Searches for the first four key bytes as hex digits, "a0a3a6a9".
  EXPECT_EQ(std::string(e->text).find(hex(client_key()).substr(0, 8)), std::string::npos);
  EXPECT_NE(std::string(e->text).find("loose"), std::string::npos);
}

// Local callouts: the process is the authentication server itself.
vrdnauth_reply* local_auth(const char* service, vrdnauth_parms* parms, struct cn_svc_req* rq, vrdnauth_reply* r) {
  // Accepts only a local call, which has no request, for the expected service; a null return makes
  // vrdn_auth in LocalCallouts fail.
  if (rq != nullptr || parms == nullptr || std::strcmp(service, "cbxmmd") != 0) return nullptr;
  // The test passes no "locale" itself, so finding it shows that the library added it to the
  // parameters.
  if (attrlist_find(parms->attributes, "locale") == nullptr) return nullptr;
  r->status = 0;
  r->cred = static_cast<vrdnauth_ocred*>(calloc(1, sizeof(vrdnauth_ocred)));
  // 16 filler bytes, the length 1, "s" with three bytes of padding and 4 bytes of parameters: 16 +
  // 4 + 4 + 4 = 28.
  static const char c_bytes[] = "HHHHHHHHHHHHHHHH\0\0\0\1s\0\0\0PPPP";
  std::vector<char> c(c_bytes, c_bytes + 28);
  r->cred->length = static_cast<uint32_t>(c.size());
  // Allocated with malloc because the test releases the credential with free.
  r->cred->bytes = static_cast<char*>(malloc(c.size()));
  std::memcpy(r->cred->bytes, c.data(), c.size());
  return r;
}

vrdnauth_reply* local_reauth(vrdnauth_ocred* cred, struct cn_svc_req*, vrdnauth_reply* r) {
  r->status = 0;
  r->cred = static_cast<vrdnauth_ocred*>(calloc(1, sizeof(vrdnauth_ocred)));
  // Four zero bytes more than the old credential, so a length of 32 instead of 28 proves that this
  // function ran.
  r->cred->length = cred->length + 4;
  r->cred->bytes = static_cast<char*>(calloc(1, r->cred->length));
  std::memcpy(r->cred->bytes, cred->bytes, cred->length);
  return r;
}

vrdnparms_reply* local_parms(const char*, vrdnauth_parms* parms, struct cn_svc_req*, vrdnparms_reply* r) {
  r->status = 0;
  r->parms.user = strdup(parms->user);
  // A value that differs from the 5 given to vrdn_authinit, so the result can only come from here.
  r->parms.application = 77;
  return r;
}

TEST(QevCredentials, LocalCallouts) {
  set_vrdn_auth_callout(local_auth);
  set_vrdn_reauth_callout(local_reauth);
  set_vrdn_parms_callout(local_parms);
  vrdn_authinit(nullptr, "cbxmmd", 5, client_key());
  char* b = nullptr;
  uint32_t n = 0;
  attrlist extra = attrlist_build("x", "1", nullptr, nullptr);
  ASSERT_EQ(vrdn_auth(nullptr, nullptr, "cbxmmd", extra, -1, nullptr, nullptr, &b, &n, nullptr), nullptr);
  EXPECT_EQ(n, 28u);
  EXPECT_EQ(b[0], 'H') << "a credential from the callout is not descrambled";
  EXPECT_NE(attrlist_find(extra, "x"), nullptr) << "the attributes stay the caller's";
  // The library's addition went into a copy and not into the caller's list.
  EXPECT_EQ(attrlist_find(extra, "locale"), nullptr);
  ASSERT_EQ(vrdn_reauth(nullptr, nullptr, &b, &n), 1);
  EXPECT_EQ(n, 32u);
  free(b);
  // With no old credential the call has to go through local_auth, hence 28 bytes below and not 32.
  b = nullptr;
  n = 0;
  ASSERT_EQ(vrdn_reauth(nullptr, nullptr, &b, &n), 1) << "no credential: a first one for the thread's service";
  EXPECT_EQ(n, 28u);
  free(b);
  vrdnauth_parms out{};
  ASSERT_EQ(vrdn_parms(nullptr, nullptr, "cbxmmd", attrlist_build("a", nullptr, nullptr), -1, nullptr, &out), nullptr);
  EXPECT_EQ(out.application, 77);
  vrdnauth_parms_clear(&out);
  // The callouts outlast the test and would otherwise answer for later ones in the same process.
  set_vrdn_auth_callout(nullptr);
  set_vrdn_reauth_callout(nullptr);
  set_vrdn_parms_callout(nullptr);
  attrlist_free(extra);
}

}  // namespace
