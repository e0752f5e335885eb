// BSAInit and BSATerminate against the stand-in cbxd and port mapper, in a
// private network namespace: identification, authentication (procedures
// 122 and 120), busy retries through the replaceable delay, refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../../resadmin/tests/keys_helper.h"
#include "ntest/child.h"
#include "ntest/peer.h"
#include "callnet/clnt.h"
#include "cbbsa.h"
#include "cbx/session.h"
#include "hostbase/killevent.h"
#include "ntshim/testroot.h"
#include "qevgen.h"
#include "rawpeer.h"

using namespace qevtest;
using ntest::Peer;

namespace {

bool in_netns() { return std::getenv("CBX_NETNS") != nullptr; }

std::vector<uint32_t> g_delays;
uint32_t record_delay(uint32_t ms) {
  g_delays.push_back(ms);
  if (g_delays.size() > 200) {
    ADD_FAILURE() << "endless retries";
    Quit = 1;
  }
  return 0;
}

const struct timeval kTmo = {5, 0};

class XbsaNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only";
    keys_ = write_keys(root_.dir());
    // The application key is the client key cbxd knows for application 10000.
    app_key_ = root_.dir() + "/app.key";
    int fd = open(app_key_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = hex(client_key()) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    setenv("XBSA_APP_KEYFILE", app_key_.c_str(), 1);
    const char* pm = std::getenv("CBX_PMAP_PORT");
    ASSERT_TRUE(pmap_.start({XBSA_PMAP, "--addr", "127.0.0.1", "--port", pm ? pm : "111", "390103=7002"}));
    control_ = root_.dir() + "/cbxd.control";
    ASSERT_TRUE(cbxd_.start({XBSA_CBXD, "--addr", "127.0.0.1", "--port", "7002", "--name", "127.0.0.1", "--keys",
                             keys_, "--control", control_}));
    hb_set_delay_func(record_delay);
    g_delays.clear();
    trace_ = root_.dir() + "/xbsa.log";
    entries_ = {"TYR_SERVER=127.0.0.1", "TYR_DEBUG_FILE=" + trace_, "TYR_DEBUG_LEVEL=9"};
  }
  void TearDown() override {
    hb_set_delay_func(nullptr);
    unsetenv("XBSA_APP_KEYFILE");
  }
  void knobs(int busy) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7002);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, 390199, 1, &s, 0, 0);
    ASSERT_NE(c, nullptr);
    g_knobs k{0, busy, 33032, 0, 0, 0};
    ASSERT_EQ(CLNT_CALL(c, 1, reinterpret_cast<xdrproc_t>(xdr_g_knobs), reinterpret_cast<char*>(&k),
                        reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)), nullptr, kTmo),
              RPC_SUCCESS);
    CLNT_DESTROY(c);
  }
  // What the stand-in cbxd saw.
  g_counts counts() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7002);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int s = -1;
    g_counts c{};
    CLIENT* cl = cn_clnttcp_create(&a, 390199, 1, &s, 0, 0);
    EXPECT_NE(cl, nullptr);
    if (!cl) return c;
    EXPECT_EQ(CLNT_CALL(cl, 2, reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)), nullptr,
                        reinterpret_cast<xdrproc_t>(xdr_g_counts), reinterpret_cast<char*>(&c), kTmo),
              RPC_SUCCESS);
    CLNT_DESTROY(cl);
    return c;
  }
  int32_t init(BSA_Handle* h, const char* bsa_owner, std::vector<std::string> extra = {}) {
    ObjectOwner o{};
    strcpy(o.appObjectOwner, "vtyvl");
    strcpy(o.bsaObjectOwner, bsa_owner);
    // The first matching entry wins: the extra ones go first.
    std::vector<std::string> e = extra;
    e.insert(e.end(), entries_.begin(), entries_.end());
    std::vector<char*> v;
    for (auto& x : e) v.push_back(x.data());
    v.push_back(nullptr);
    return BSAInit(h, nullptr, &o, v.data());
  }
  std::string trace_text() {
    std::ifstream in(trace_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ntshim::TempRoot root_;
  // Switches the stand-in cbxd takes at its next call.
  void control(const std::string& text) { std::ofstream(control_) << text; }

  std::string keys_, app_key_, trace_, control_;
  std::vector<std::string> entries_;
  Peer pmap_, cbxd_;
};

TEST_F(XbsaNet, InitAuthenticatesAndTerminateEnds) {
  BSA_Handle h = 0;
  ASSERT_EQ(init(&h, "DALTRIX"), 0);
  ASSERT_NE(h, 0);
  cbbsa_session_t* s = cbbsa::sess(h);
  EXPECT_EQ(s->authenticated, 1);
  EXPECT_EQ(s->application_id, 10000);
  // One call each of procedures 122 and 120.
  g_counts c = counts();
  EXPECT_EQ(c.calls, 2);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_counts), reinterpret_cast<char*>(&c));
  ObjectOwner owner{};
  char** env = nullptr;
  ASSERT_EQ(BSAGetEnvironment(h, &owner, &env), 0);
  bool sm = false;
  for (char** p = env; *p; ++p) sm |= strcmp(*p, "SM_ID=127.0.0.1") == 0;
  EXPECT_TRUE(sm);
  EXPECT_STREQ(owner.bsaObjectOwner, "DALTRIX");
  for (char** p = env; *p; ++p) free(*p);
  free(env);
  EXPECT_EQ(BSATerminate(h), 0);
  EXPECT_TRUE(g_delays.empty());
  // The application key never reaches the trace.
  EXPECT_EQ(trace_text().find(hex(client_key())), std::string::npos);
}

TEST_F(XbsaNet, BusyServerIsRetriedUnlessBusyErrorsAreWanted) {
  knobs(5);  // four refused attempts inside one credential request, then ours
  BSA_Handle h = 0;
  ASSERT_EQ(init(&h, "DALTRIX"), 0);
  EXPECT_NE(std::find(g_delays.begin(), g_delays.end(), 30000u), g_delays.end());
  EXPECT_EQ(BSATerminate(h), 0);
  knobs(5);
  g_delays.clear();
  h = 0;
  EXPECT_EQ(init(&h, "DALTRIX", {"TYR_NO_BUSY_ERRORS=true"}), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(std::find(g_delays.begin(), g_delays.end(), 30000u), g_delays.end());
  EXPECT_NE(trace_text().find("received a network error (Severity 3"), std::string::npos);
  knobs(0);
}

// BSATerminate closes the calling thread's connection to the server.
TEST_F(XbsaNet, TerminateClosesTheThreadsServerConnection) {
  BSA_Handle h = 0;
  ASSERT_EQ(init(&h, "DALTRIX"), 0);
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  errinfo* again = cbx_init("127.0.0.1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(std::string(again->text).find("Connection already initiated"), std::string::npos);
  EXPECT_EQ(BSATerminate(h), 0);
  EXPECT_EQ(cbx_init("127.0.0.1"), nullptr) << "the connection stayed open";
  cbx_exit();
}

TEST_F(XbsaNet, RefusedCredentialFailsAtOnce) {
  control("refuse 1\n");
  BSA_Handle h = 0;
  EXPECT_EQ(init(&h, "DALTRIX"), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(h, 0);
  // Not a busy answer: no wait of either library.
  EXPECT_TRUE(g_delays.empty());
  const std::string t = trace_text();
  EXPECT_NE(t.find("received a network error (Severity 2 Number 161): user is not permitted"), std::string::npos);
  EXPECT_NE(t.find("CBBSA_RC_NETWORK_ERROR"), std::string::npos);
  control("refuse 0\n");
  EXPECT_EQ(init(&h, "DALTRIX"), 0);
  EXPECT_EQ(BSATerminate(h), 0);
}

TEST_F(XbsaNet, RefusedCallers) {
  BSA_Handle h = 0;
  EXPECT_EQ(init(&h, "daltrix"), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(h, 0);
  // Without the application key the database tool is not recognised.
  unsetenv("XBSA_APP_KEYFILE");
  EXPECT_EQ(init(&h, "DALTRIX"), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(h, 0);
  setenv("XBSA_APP_KEYFILE", app_key_.c_str(), 1);
  EXPECT_EQ(init(&h, "DALTRIX", {"TYR_SERVER=no.such.host.invalid"}), BSA_RC_INVALID_KEYWORD);
  EXPECT_EQ(h, 0);
}

// Against an authentication server that stalls, answers other calls,
// announces a 2 GB record, streams empty fragments, or answers with garbage,
// a truncated reply or an authentication error, BSAInit ends with 3 in a
// bounded time: each call has a time-out for its whole exchange (short
// here), busy answers are retried (each in the trace) until the retry bound
// (short here), and a refused or undecodable answer is not retried at all.
// BSAInit runs in a child, so that one that never returns fails the
// deadline instead of hanging the test.
TEST_F(XbsaNet, HostileAuthenticationServersEndBsaInit) {
  using rawpeer::Fault;
  struct Case {
    const char* what;
    Fault fault;
    bool busy;  // retried as a busy server
  } cases[] = {
      {"stall", Fault::Silent, true},
      {"wrong xids", Fault::StaleXidFlood, true},
      {"2 GB record", Fault::HugeRecord, true},
      {"empty fragments", Fault::EmptyFragments, true},
      {"garbage", Fault::NotAReply, false},
      {"truncated", Fault::TruncatedReply, false},
      {"AUTH_ERROR", Fault::BadCred, false},
  };
  // The port mapper names the hostile server's port for procedures 120-122.
  pmap_.stop();
  const char* pm = std::getenv("CBX_PMAP_PORT");
  ASSERT_TRUE(pmap_.start({XBSA_PMAP, "--addr", "127.0.0.1", "--port", pm ? pm : "111", "390103=7003"}));
  setenv("CBX_VRDN_TIMEOUT_MS", "150", 1);
  setenv("XBSA_RETRY_LIMIT_SECS", "60", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawpeer::Peer server(c.fault, false, 7003);
    ASSERT_EQ(server.port(), 7003);
    unlink(trace_.c_str());
    ntest::Forked r = ntest::run_forked(
        [&] {
          g_delays.clear();
          BSA_Handle h = 0;
          const int32_t rc = init(&h, "DALTRIX");
          const bool waited = std::find(g_delays.begin(), g_delays.end(), 30000u) != g_delays.end();
          return rc + (waited ? 100 : 0) + (h != 0 ? 1000 : 0);
        },
        60);
    ASSERT_TRUE(r.ended) << "BSAInit did not return";
    EXPECT_EQ(r.exit_code(), BSA_RC_ABORT_SYSTEM_ERROR + (c.busy ? 100 : 0));
    EXPECT_GE(server.requests(), 1);
    const std::string t = trace_text();
    if (c.busy) {
      EXPECT_NE(t.find("received a retryable network error"), std::string::npos);
      EXPECT_NE(t.find("retries stopped after 60 seconds"), std::string::npos);
    } else {
      EXPECT_EQ(t.find("received a retryable network error"), std::string::npos);
    }
  }
  unsetenv("CBX_VRDN_TIMEOUT_MS");
  unsetenv("XBSA_RETRY_LIMIT_SECS");
}

}  // namespace
