// libqev against the stand-in peers over loopback TCP, inside a private
// network namespace (run_in_netns.sh) with two hosts: 127.0.0.1 (QEV agent,
// cbxd, port mapper) and 127.0.0.2 (the "default host": a second agent and
// its own port mapper). Covers the agent handle and its cache, time-outs,
// busy retries, fall-back to the default host, the errors of a failing
// agent, and the credential road: obtaining (120), presenting, renewing
// (121) when the agent refuses the short handle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../keys_helper.h"
#include "callnet/clnt.h"
#include "callnet/rpcstate.h"
#include "callnet/xdrfr.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "ntshim/testroot.h"
#include "ntest/peer.h"
#include "qev/qev.h"
#include "qevgen.h"
#include "ntest/command.h"

using namespace qevtest;

namespace {

bool in_netns() { return std::getenv("CBX_NETNS") != nullptr; }
#define NEED_NETNS() \
  if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only"

const struct timeval kTmo = {5, 0};

xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)); }

std::vector<uint32_t> g_delays;
// Records the pauses instead of sleeping; a loop that would pause for
// ever is stopped through the kill flag (and fails the test).
uint32_t record_delay(uint32_t ms) {
  g_delays.push_back(ms);
  if (g_delays.size() > 200) {
    ADD_FAILURE() << "endless retries";
    Quit = 1;
  }
  return 0;
}

// Caps every timed wait of libcallnet, so that call time-outs pass in
// milliseconds while a peer stalls.
int short_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  struct timeval cap = {0, 300000};
  if (limit != nullptr && (limit->tv_sec > 0 || limit->tv_usec > 300000)) limit = &cap;
  return select(n, r, w, e, limit);
}

std::string pmap_port() { return std::getenv("CBX_PMAP_PORT") != nullptr ? std::getenv("CBX_PMAP_PORT") : "111"; }

class QevNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only";
    keys_ = write_keys(root_.dir());
    ASSERT_EQ(vrdn_load_keys(keys_.c_str()), nullptr);
    std::string pm = pmap_port();
    ASSERT_TRUE(pmap_a_.start({QEV_PMAP, "--addr", "127.0.0.1", "--port", pm, "390101=7001", "390199=7001",
                               "390103=7002", "390198=7002"}));
    ASSERT_TRUE(pmap_b_.start({QEV_PMAP, "--addr", "127.0.0.2", "--port", pm, "390101=7101", "390199=7101"}));
    ASSERT_TRUE(agent_a_.start({QEV_AGENT, "--addr", "127.0.0.1", "--port", "7001", "--keys", keys_}));
    ASSERT_TRUE(agent_b_.start({QEV_AGENT, "--addr", "127.0.0.2", "--port", "7101", "--keys", keys_}));
    ASSERT_TRUE(cbxd_.start({QEV_CBXD, "--addr", "127.0.0.1", "--port", "7002", "--name", "127.0.0.1", "--keys", keys_}));
    g_delays.clear();
    hb_set_delay_func(record_delay);
    qev_default_host("");
    vrdn_authinit("127.0.0.1", "cbxstat", 1, nullptr);
  }
  void TearDown() override {
    hb_set_delay_func(nullptr);
    cn_set_wait(nullptr);
    qev_t* t = get_qev_t();
    qev_clnt_destroy(t->agent);
    t->agent = nullptr;
  }

  // Switches and counters of a peer (program 390199 there).
  CLIENT* test_client(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    int s = -1;
    return cn_clnttcp_create(&a, 390199, 1, &s, 0, 0);
  }
  void knobs(const char* host, int port, g_knobs k) {
    CLIENT* c = test_client(host, port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(CLNT_CALL(c, 1, reinterpret_cast<xdrproc_t>(xdr_g_knobs), reinterpret_cast<char*>(&k),
                        void_codec(), nullptr, kTmo),
              RPC_SUCCESS);
    CLNT_DESTROY(c);
  }
  g_counts counts(const char* host, int port) {
    g_counts r{};
    CLIENT* c = test_client(host, port);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return r;
    EXPECT_EQ(CLNT_CALL(c, 2, void_codec(), nullptr,
                        reinterpret_cast<xdrproc_t>(xdr_g_counts), reinterpret_cast<char*>(&r), kTmo),
              RPC_SUCCESS);
    CLNT_DESTROY(c);
    free(r.last_user);
    r.last_user = nullptr;
    return r;
  }

  resource* new_resource(const char* name) {
    attrlist l = attrlist_build("type", "NSR client", nullptr, "name", name, nullptr, "comment", "first", nullptr,
                                nullptr);
    return res_new(nullptr, l);
  }

  ntshim::TempRoot root_;
  std::string keys_;
  ntest::Peer pmap_a_, pmap_b_, agent_a_, agent_b_, cbxd_;
};

TEST_F(QevNet, AgentHandleIsKeptAndCallsWork) {
  CLIENT* h = qev_client(QEV_TCP, nullptr, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get_qev_t()->agent_uses, 0) << "a handle to the local host";
  for (int i = 0; i < 30; ++i) EXPECT_EQ(qev_client(QEV_TCP, nullptr, 1), h) << "kept without limit";
  resource* r = new_resource("one");
  ASSERT_EQ(qev_create(r, QEV_TO_SERVER, nullptr), nullptr);
  EXPECT_EQ(r->rid.seq, 1u);
  EXPECT_EQ(r->rid.id[0], 7) << "the agent's id";
  resid first = r->rid;
  attrlist_set(&r->attrs, "comment", "second");
  ASSERT_EQ(qev_update(r, QEV_TO_SERVER, nullptr), nullptr);
  EXPECT_EQ(r->rid.seq, 2u);
  EXPECT_EQ(resnum_cmp(r->rid.id, first.id), 0);

  attrlist q = attrlist_build("type", "NSR client", nullptr, nullptr);
  residlist* ids = nullptr;
  int32_t mod = 0;
  ASSERT_EQ(qev_getids(100, q, nullptr, &mod, &ids), nullptr);
  ASSERT_NE(ids, nullptr);
  EXPECT_GT(mod, 0);
  attrlist wanted = attrlist_build("comment", nullptr, nullptr);
  reslist* got = nullptr;
  ASSERT_EQ(qev_retrieve(ids, wanted, nullptr, &got), nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(attrlist_find(got->attrs, "name"), nullptr) << "only the wanted attributes";
  EXPECT_STREQ(attrlist_find(got->attrs, "comment")->values->text, "second");
  reslist_free(got);
  ASSERT_EQ(qev_retrieve(ids, nullptr, nullptr, &got), nullptr);
  EXPECT_NE(attrlist_find(got->attrs, "name"), nullptr) << "all attributes when none is named";
  reslist_free(got);
  ASSERT_EQ(qev_query(q, nullptr, 10, &got), nullptr);
  ASSERT_NE(got, nullptr);
  reslist_free(got);

  ASSERT_EQ(qev_delete(r, QEV_TO_SERVER, nullptr), nullptr);
  ASSERT_EQ(qev_delete(r, QEV_TO_SERVER, nullptr), nullptr) << "a missing resource is no error";
  residlist_free(ids);
  ids = nullptr;
  ASSERT_EQ(qev_getids(100, q, nullptr, nullptr, &ids), nullptr);
  EXPECT_EQ(ids, nullptr);
  errinfo* nq = qev_getids(100, nullptr, nullptr, nullptr, &ids);
  ASSERT_NE(nq, nullptr);
  EXPECT_EQ(ERR_TYPE(nq->number), ERRT_QEV);
  EXPECT_EQ(ERR_CODE(nq->number), 17);
  EXPECT_STREQ(nq->text, "Null query");
  attrlist_free(q);
  attrlist_free(wanted);
  res_free(r);
}

TEST_F(QevNet, WarningsSucceedErrorsAreReturned) {
  resource* r = new_resource("w");
  ASSERT_EQ(qev_create(r, 0, nullptr), nullptr);
  knobs("127.0.0.1", 7001, {1, 0, 0, 0, 0, 0});
  ASSERT_EQ(qev_update(r, 0, nullptr), nullptr) << "status 1 is a success";
  EXPECT_EQ(r->rid.seq, 2u) << "and updates the caller's id";
  knobs("127.0.0.1", 7001, {2, 0, 0, 0, 0, 0});
  errinfo* e = qev_update(r, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 35005);
  EXPECT_STREQ(e->text, "stand-in error");
  EXPECT_EQ(r->rid.seq, 2u);
  e = qev_delete(r, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 35005);
  res_free(r);
}

TEST_F(QevNet, BusyRepliesAreRetriedWithGrowingPauses) {
  attrlist q = attrlist_build("type", nullptr, nullptr);
  residlist* ids = nullptr;
  knobs("127.0.0.1", 7001, {0, 9, 0, 0, 0, 0});
  ASSERT_EQ(qev_getids(10, q, nullptr, nullptr, &ids), nullptr);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 7000, 7000}));
  EXPECT_EQ(counts("127.0.0.1", 7001).busy_sent, 9);
  // The storage client's busy number -13 is busy too, also on a given handle.
  g_delays.clear();
  CLIENT* h = cn_clnt_create("127.0.0.1", QEVPROG, QEVVERS, "tcp");
  ASSERT_NE(h, nullptr);
  knobs("127.0.0.1", 7001, {0, 2, -13, 0, 0, 0});
  ASSERT_EQ(qev_getids(10, q, h, nullptr, &ids), nullptr);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{1000, 2000}));
  qev_clnt_destroy(h);
  attrlist_free(q);
}

TEST_F(QevNet, TimeOutIsRetriedOnANewAgentHandle) {
  cn_set_wait(short_wait);
  attrlist q = attrlist_build("type", nullptr, nullptr);
  residlist* ids = nullptr;
  ASSERT_NE(qev_client(0, nullptr, 1), nullptr);
  knobs("127.0.0.1", 7001, {0, 0, 0, 700, 0, 0});
  ASSERT_EQ(qev_getids(10, q, nullptr, nullptr, &ids), nullptr) << "a new handle after the time-out";
  // On a handle of the caller's, a time-out is returned as an RPC error.
  CLIENT* h = cn_clnt_create("127.0.0.1", QEVPROG, QEVVERS, "tcp");
  ASSERT_NE(h, nullptr);
  knobs("127.0.0.1", 7001, {0, 0, 0, 700, 0, 0});
  errinfo* e = qev_getids(10, q, h, nullptr, &ids);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 2 * 10000 + 3 * 1000 + RPC_TIMEDOUT);
  qev_clnt_destroy(h);
  attrlist_free(q);
}

// Caps the waits as short_wait does and raises the kill flag at the first.
int quitting_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  Quit = 1;
  return short_wait(n, r, w, e, limit);
}

// Busy answers and the agent handle's time-outs are retried within
// QEV_RETRY_LIMIT_SECS and never past the kill flag: the last error is
// returned then. A watchdog raises the kill flag (and fails) when a loop
// has no bound.
TEST_F(QevNet, RetriesStopAtTheBoundAndAtTheKillFlag) {
  struct Case {
    const char* what;
    g_knobs knobs;
    bool quit;
    int32_t number;
    std::vector<uint32_t> delays;
  };
  const int32_t timedout = 2 * 10000 + 3 * 1000 + RPC_TIMEDOUT;
  const Case cases[] = {
      {"busy at the bound", {0, 50, 0, 0, 0, 0}, false, 33032, {1000, 2000, 3000, 4000, 5000, 6000}},
      {"time-outs at the bound", {0, 0, 0, -700, 0, 0}, false, timedout, {}},
      {"time-outs at the kill flag", {0, 0, 0, -700, 0, 0}, true, timedout, {}},
  };
  setenv("QEV_RETRY_LIMIT_SECS", "180", 1);
  attrlist q = attrlist_build("type", nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.knobs.busy) setenv("QEV_RETRY_LIMIT_SECS", "20", 1);
    ASSERT_NE(qev_client(0, nullptr, 1), nullptr);
    knobs("127.0.0.1", 7001, c.knobs);
    g_delays.clear();
    cn_set_wait(c.quit ? quitting_wait : short_wait);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return done; })) {
        ADD_FAILURE() << "endless retries";
        Quit = 1;
      }
    });
    residlist* ids = nullptr;
    errinfo* e = qev_getids(10, q, nullptr, nullptr, &ids);
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    cn_set_wait(nullptr);
    Quit = 0;
    knobs("127.0.0.1", 7001, {0, 0, 0, 0, 0, 0});
    setenv("QEV_RETRY_LIMIT_SECS", "180", 1);
    EXPECT_EQ(e ? e->number : 0, c.number);
    EXPECT_EQ(g_delays, c.delays);
    residlist_free(ids);
  }
  attrlist_free(q);
  unsetenv("QEV_RETRY_LIMIT_SECS");
}

// Without any agent, waiting for one (2 s a time) stops at the bound.
TEST_F(QevNet, WaitingForAnAgentStopsAtTheBound) {
  ASSERT_TRUE(agent_a_.stop());
  setenv("QEV_RETRY_LIMIT_SECS", "10", 1);
  EXPECT_EQ(qev_client(QEV_TCP, nullptr, 0), nullptr);
  unsetenv("QEV_RETRY_LIMIT_SECS");
  EXPECT_EQ(g_delays, std::vector<uint32_t>(5, 2000));
  Quit = 0;
}

TEST_F(QevNet, FallBackToTheDefaultHost) {
  qev_default_host("127.0.0.2");
  ASSERT_TRUE(agent_a_.stop());
  CLIENT* h = qev_client(QEV_TCP, nullptr, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get_qev_t()->agent_uses, 1) << "a fall-back handle";
  for (int i = 0; i < 19; ++i) EXPECT_EQ(qev_client(QEV_TCP, nullptr, 1), h);
  EXPECT_EQ(get_qev_t()->agent_uses, 20);
  EXPECT_EQ(qev_client(QEV_TCP, nullptr, 1), h) << "the local host tried again, still down: the held handle";
  EXPECT_EQ(get_qev_t()->agent_uses, 1);
  EXPECT_EQ(qev_client(QEV_SPX, nullptr, 1), h) << "another kind while the local host cannot be reached";
  EXPECT_EQ(get_qev_t()->agent_uses, 1);
  resource* r = new_resource("fallback");
  ASSERT_EQ(qev_create(r, 0, nullptr), nullptr);
  EXPECT_EQ(counts("127.0.0.2", 7101).calls, 1) << "the default host answered";
  res_free(r);
  // Neither host: nowait gives up, the waiting form sleeps 2000 ms a round.
  qev_t* t = get_qev_t();
  qev_clnt_destroy(t->agent);
  t->agent = nullptr;
  ASSERT_TRUE(agent_b_.stop());
  EXPECT_EQ(qev_client(QEV_TCP, nullptr, 1), nullptr);
  EXPECT_TRUE(g_delays.empty());
}

TEST_F(QevNet, FailingAgentGivesRpcErrors) {
  CLIENT* h = cn_clnt_create("127.0.0.1", QEVPROG, QEVVERS, "tcp");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(agent_a_.stop());
  attrlist q = attrlist_build("type", nullptr, nullptr);
  residlist* ids = nullptr;
  errinfo* e = qev_getids(10, q, h, nullptr, &ids);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_RPC);
  struct rpc_err re {};
  CLNT_GETERR(h, &re);
  EXPECT_EQ(ERR_CODE(e->number), static_cast<int>(re.re_status)) << "the handle's call status";
  qev_clnt_destroy(h);
  attrlist_free(q);
}

TEST_F(QevNet, LocateTheControllingService) {
  resource r{};
  CLIENT* c = nullptr;
  errinfo* e = qev_locate_service(&r, &c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 7);
  EXPECT_NE(std::strstr(e->text, "hostname, ONC program number, and ONC version number"), nullptr) << e->text;
  r.attrs = attrlist_build("hostname", "127.0.0.1", nullptr, "ONC program number", "390101", nullptr,
                           "ONC version number", "3", nullptr, "ONC transport", "tcp", nullptr, nullptr);
  ASSERT_EQ(qev_locate_service(&r, &c), nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CLNT_CALL(c, 0, void_codec(), nullptr, void_codec(),
                      nullptr, kTmo),
            RPC_SUCCESS);
  qev_clnt_destroy(c);
  attrlist_set(&r.attrs, "hostname", nullptr);
  r.rid.seq = 0;
  e = qev_locate_service(&r, &c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 7);
  attrlist_free(r.attrs);
}

TEST_F(QevNet, CredentialRetriesAgainstABusyServer) {
  char* b = nullptr;
  uint32_t n = 0;
  knobs("127.0.0.1", 7002, {0, 2, 0, 0, 0, 0});
  ASSERT_EQ(vrdn_auth(nullptr, nullptr, "cbxstat", nullptr, -1, nullptr, nullptr, &b, &n, nullptr), nullptr);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{10000, 10000}));
  free(b);
  b = nullptr;
  g_delays.clear();
  knobs("127.0.0.1", 7002, {0, 9, 0, 0, 0, 0});
  errinfo* e = vrdn_auth(nullptr, nullptr, "cbxstat", nullptr, -1, nullptr, nullptr, &b, &n, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 33032);
  EXPECT_EQ(g_delays.size(), 3u) << "four attempts without a handle of the caller's";
  EXPECT_EQ(b, nullptr);
}

TEST_F(QevNet, CredentialProcedureFallBacksAndParameters) {
  // A handle of the caller's that does not serve 120 (the agent's program):
  // procedure unavailable moves at once to a handle of the library's own.
  CLIENT* agent = cn_clnt_create("127.0.0.1", QEVPROG, QEVVERS, "tcp");
  ASSERT_NE(agent, nullptr);
  char* b = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vrdn_auth(nullptr, agent, "cbxindexd", nullptr, -1, nullptr, nullptr, &b, &n, nullptr), nullptr);
  EXPECT_TRUE(g_delays.empty()) << "no pause before falling back";
  EXPECT_EQ(counts("127.0.0.1", 7002).calls, 1);
  free(b);
  qev_clnt_destroy(agent);
  // 122: the parameters behind a name (the stand-in echoes the caller's).
  vrdnauth_parms out{};
  ASSERT_EQ(vrdn_parms(nullptr, nullptr, "cbxmmd", attrlist_build("k", "v", nullptr, nullptr), -1, nullptr, &out),
            nullptr);
  ASSERT_NE(out.user, nullptr);
  EXPECT_NE(attrlist_find(out.attributes, "k"), nullptr);
  vrdnauth_parms_clear(&out);
  // A handle that cannot be made is retried 10 s apart, n + 1 times.
  ASSERT_TRUE(agent_b_.stop());
  vrdn_target t{"127.0.0.2", QEVPROG, QEVVERS, "tcp"};
  vrdnauth_ocred oc{0, nullptr};
  CLIENT* h = nullptr;
  errinfo* e = clnt_authvrdn_create(&t, &oc, 0, 0, 2, &h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{10000, 10000}));
}

TEST_F(QevNet, AgentRegistrationHandleAndFilledAttributes) {
  // Resources registered at the agent by a service, withdrawn and purged
  // through the process's registration handle.
  resource* keep = new_resource("keep");
  resource* gone = new_resource("gone");
  attrlist_set(&keep->attrs, "hostname", "127.0.0.1");
  attrlist_set(&keep->attrs, "ONC program number", "390101");
  attrlist_set(&keep->attrs, "ONC version number", "3");
  CLIENT* reg = qev_agent_client(1);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(qev_agent_client(1), reg);
  ASSERT_EQ(qev_create(keep, 0, reg), nullptr);
  ASSERT_EQ(qev_create(gone, 0, reg), nullptr);
  // A resource with attributes that carry no value: they are filled in
  // from the service its attributes name (here the agent itself).
  resource probe{};
  probe.rid = keep->rid;
  probe.attrs = attrlist_build("hostname", "127.0.0.1", nullptr, "ONC program number", "390101", nullptr,
                               "ONC version number", "3", nullptr, "comment", nullptr, nullptr);
  qev_fill_attrs(&probe);
  ASSERT_NE(attrlist_find(probe.attrs, "comment")->values, nullptr);
  EXPECT_STREQ(attrlist_find(probe.attrs, "comment")->values->text, "first");
  attrlist_free(probe.attrs);
  // Location from the agent's copy when the resource lacks the attributes.
  resource bare{};
  bare.rid = keep->rid;
  CLIENT* c = nullptr;
  ASSERT_EQ(qev_locate_service(&bare, &c), nullptr);
  qev_clnt_destroy(c);

  reslist* db = reslist_new(&keep->rid, nullptr);
  attrlist q = attrlist_build("type", "NSR client", nullptr, nullptr);
  qev_agent_purge(db, q);
  residlist* ids = nullptr;
  ASSERT_EQ(qev_getids(10, q, nullptr, nullptr, &ids), nullptr);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->next, nullptr) << "only the database's resource is left";
  EXPECT_EQ(resnum_cmp(ids->rid.id, keep->rid.id), 0);
  residlist_free(ids);
  ASSERT_EQ(qev_agent_withdraw(keep), nullptr);
  ids = nullptr;
  ASSERT_EQ(qev_getids(10, q, nullptr, nullptr, &ids), nullptr);
  EXPECT_EQ(ids, nullptr);
  // A withdrawal that meets an RPC failure counts as done and makes a new
  // handle next time.
  ASSERT_TRUE(agent_a_.stop());
  EXPECT_EQ(qev_agent_withdraw(gone), nullptr);
  reslist_free(db);
  attrlist_free(q);
  res_free(keep);
  res_free(gone);
  qev_agent_client(0);
}

// The road the storage manager takes: a credential from cbxd, the agent
// called with it, renewal when the agent refuses the short handle, busy
// replies, and the default host when the first agent is down.
TEST_F(QevNet, DoneWhen) {
  // Debug lines go to a file we read back: no key or credential byte.
  std::string log = root_.dir() + "/stderr";
  int saved = dup(2);
  int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(lf, 2);
  int32_t old_debug = Debug;
  Debug = 3;

  char* cred = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  attrlist extra = attrlist_build("role", "tester", nullptr, nullptr);
  errinfo* e = vrdn_auth(nullptr, nullptr, "cbxstat", extra, -1, nullptr, nullptr, &cred, &len, &svc);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(svc, nullptr);
  EXPECT_STREQ(svc->text1, "cbxstat");
  EXPECT_LT(len, 400u);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
  // The credential reads back here and in the independent script.
  char* server = nullptr;
  vrdnauth_parms* p = nullptr;
  ASSERT_EQ(vrdn_auth_decode(cred, len, nullptr, &server, &p), nullptr);
  EXPECT_STREQ(server, "127.0.0.1");
  ASSERT_NE(attrlist_find(p->attributes, "locale"), nullptr);
  ASSERT_NE(attrlist_find(p->attributes, "role"), nullptr);
  std::string user = p->user;
  free(server);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
  std::string held = hex(reinterpret_cast<unsigned char*>(cred), static_cast<int>(len));
  std::string cmd = std::string("python3 ") + QEV_VRDNCRED + " read " + keys_ + " " + held;
  std::string out = ntest::run(cmd).out;
  EXPECT_NE(out.find("\"user\": \"" + user + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"role\": [\"tester\"]"), std::string::npos) << out;

  // The agent, with the credential, through libcallnet.
  knobs("127.0.0.1", 7001, {0, 0, 0, 0, 0, 1});
  vrdn_target target{"127.0.0.1", QEVPROG, QEVVERS, "tcp"};
  vrdnauth_ocred oc{len, cred};
  CLIENT* h = nullptr;
  ASSERT_EQ(clnt_authvrdn_create(&target, &oc, 0, 0, 0, &h), nullptr);
  resource* r = new_resource("done-when");
  ASSERT_EQ(qev_create(r, 0, h), nullptr);
  ASSERT_EQ(qev_create(r, 0, h), nullptr) << "second call on the short handle";
  g_counts c = counts("127.0.0.1", 7001);
  EXPECT_EQ(c.full_creds, 1);
  EXPECT_EQ(c.short_creds, 1);
  EXPECT_EQ(c.last_cred_gen, 1);
  residlist id{};
  id.rid = r->rid;
  reslist* back = nullptr;
  ASSERT_EQ(qev_retrieve(&id, nullptr, h, &back), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(attrlist_find(back->attrs, "name")->values->text, "done-when");
  reslist_free(back);
  attrlist_set(&r->attrs, "comment", "updated");
  ASSERT_EQ(qev_update(r, 0, h), nullptr);
  EXPECT_EQ(r->rid.seq, 2u);

  // The agent refuses the short handle: the refresh renews the credential
  // (121 at the server named in it) and the call goes through.
  knobs("127.0.0.1", 7001, {0, 0, 0, 0, 1, 1});
  ASSERT_EQ(qev_update(r, 0, h), nullptr);
  EXPECT_EQ(r->rid.seq, 3u);
  c = counts("127.0.0.1", 7001);
  EXPECT_EQ(c.rejected, 1);
  EXPECT_EQ(c.full_creds, 2);
  EXPECT_EQ(c.last_cred_gen, 2) << "a renewed credential";
  EXPECT_EQ(counts("127.0.0.1", 7002).full_creds, 1) << "one renewal at cbxd";

  // N busy replies, then success.
  knobs("127.0.0.1", 7001, {0, 4, 0, 0, 0, 1});
  ASSERT_EQ(qev_delete(r, 0, h), nullptr);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{1000, 2000, 3000, 4000}));
  qev_clnt_destroy(h);

  // The first agent down: the default host answers the agent calls.
  qev_default_host("127.0.0.2");
  ASSERT_TRUE(agent_a_.stop());
  resource* r2 = new_resource("on the default host");
  ASSERT_EQ(qev_create(r2, 0, nullptr), nullptr);
  EXPECT_EQ(counts("127.0.0.2", 7101).calls, 1);
  ASSERT_EQ(qev_delete(r2, 0, nullptr), nullptr);

  Debug = old_debug;
  dup2(saved, 2);
  close(saved);
  close(lf);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("vrdn_auth for `cbxstat' succeeded"), std::string::npos) << text;
  for (const std::string& secret : {hex(client_key()).substr(0, 16), hex(server_key()).substr(0, 16),
                                    held.substr(32, 16)})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the debug lines";
  free(cred);
  res_free(r);
  res_free(r2);
  attrlist_free(extra);
}

}  // namespace
