// The query road's own index session against the stand-ins in a private
// network namespace: BSAInit authenticates with the stand-in cbxd, the
// first query asks it for a credential of the service cbxindexd, connects
// to the stand-in file index found through the stand-in port mapper and
// opens the index session; marking and BSATerminate end it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>

#include "../../../resadmin/tests/keys_helper.h"
#include "ntest/peer.h"
#include "../savestream.h"
#include "cbbsa.h"
#include "hostbase/killevent.h"
#include "ntshim/testroot.h"

using namespace qevtest;
using ntest::Peer;

namespace {

// A fixture builds a small server set on loopback for one test: a port mapper and a cbxd run as
// Peer objects, and the file index is forked by hand so that its first output line can be awaited.
// The test opens a session, writes two index entries over an RPC connection of its own under that
// session's client name, then drives the BSA calls against them. The ports handed to the port
// mapper have to agree with those the servers listen on.
constexpr int kIndexPort = 7005;

bool in_netns() { return std::getenv("CBX_NETNS") != nullptr; }

int g_waits;
// Returns 0, so a retry goes on without waiting. Calls 1 to 50 pass; from the 51st on each records
// a failure and sets Quit, which TearDown clears again.
uint32_t no_delay(uint32_t) {
  if (++g_waits > 50) {
    ADD_FAILURE() << "endless retries";
    Quit = 1;
  }
  return 0;
}

class QueryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_netns()) GTEST_SKIP() << "runs inside run_in_netns.sh only";
    keys_ = write_keys(root_.dir());
    const std::string app_key = root_.dir() + "/app.key";
    int fd = open(app_key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = hex(client_key()) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    setenv("XBSA_APP_KEYFILE", app_key.c_str(), 1);
    const char* pm = std::getenv("CBX_PMAP_PORT");
    // Each pair ties a program number to a port: 7002 must equal the --port given to cbxd below,
    // and the 390105 entry the port start_index passes on.
    ASSERT_TRUE(pmap_.start({XBSA_PMAP, "--addr", "127.0.0.1", "--port", pm ? pm : "111", "390103=7002",
                             "390105=" + std::to_string(kIndexPort)}));
    ASSERT_TRUE(cbxd_.start({XBSA_CBXD, "--addr", "127.0.0.1", "--port", "7002", "--name", "127.0.0.1", "--keys",
                             keys_}));
    start_index();
    hb_set_delay_func(no_delay);
    trace_ = root_.dir() + "/xbsa.log";
  }
  // Also runs after a skipped or failed SetUp, so it has to cope with servers that were never
  // started.
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(trace_);
      for (std::string l; std::getline(in, l);)
        if (l.find("network") != std::string::npos || l.find("error") != std::string::npos) std::cerr << l << "\n";
      std::ifstream ev(root_.dir() + "/events.log");
      for (std::string l; std::getline(ev, l);) std::cerr << "index: " << l << "\n";
    }
    Quit = 0;
    hb_set_delay_func(nullptr);
    unsetenv("XBSA_APP_KEYFILE");
    // The guard matters: fx_pid_ is -1 until the fork, and kill with pid -1 signals every process
    // the caller may signal.
    if (fx_pid_ > 0) {
      kill(fx_pid_, SIGKILL);
      waitpid(fx_pid_, nullptr, 0);
    }
  }
  void start_index() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fx_pid_ = fork();
    if (fx_pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string port = std::to_string(kIndexPort);
      execl(XBSA_FXD, XBSA_FXD, "--dir", root_.dir().c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit leaves without running the exit handlers and stdio
      // buffers copied from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file at once
    // instead of a ten second poll timeout.
    close(out[1]);
    std::string s;
    char c;
    // Reads byte by byte up to the first newline; a timeout, error or end of file leaves s short
    // and the prefix check below fails.
    while (s.empty() || s.back() != '\n') {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1) break;
      s += c;
    }
    close(out[0]);
    ASSERT_EQ(s.rfind("port=", 0), 0u) << s;
  }
  // Stores entries for the client name the session uses, and commits.
  void store(const char* client, const std::vector<cbbsa_test::StoredObject>& objects) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A nonzero port makes clnttcp_create connect directly, without asking the port mapper.
    sin.sin_port = htons(kIndexPort);
    int sock = RPC_ANYSOCK;
    CLIENT* c = clnttcp_create(&sin, CBXFXPROG, CBXFXVERS, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    index_handle* ih = nullptr;
    ASSERT_EQ(index_start(c, const_cast<char*>(client), 13, 1, 0, &ih), nullptr);
    for (const auto& o : objects) {
      cbbsa_test::Entry e(o);
      ASSERT_EQ(index_store(ih, &e.rec, 1), nullptr);
    }
    ASSERT_EQ(index_end(ih, 1), nullptr);
    clnt_destroy(c);
  }
  int32_t init(BSA_Handle* h) {
    ObjectOwner o{};
    strcpy(o.appObjectOwner, "vtyvl");
    strcpy(o.bsaObjectOwner, "DALTRIX");
    std::vector<std::string> e = {"TYR_SERVER=127.0.0.1", "TYR_DEBUG_FILE=" + trace_, "TYR_DEBUG_LEVEL=9"};
    std::vector<char*> v;
    // The pointers refer into the strings of e, so they are taken only once e is complete.
    for (auto& x : e) v.push_back(x.data());
    v.push_back(nullptr);
    return BSAInit(h, nullptr, &o, v.data());
  }

  ntshim::TempRoot root_;
  std::string keys_, trace_;
  Peer pmap_, cbxd_;
  pid_t fx_pid_ = -1;
};

TEST_F(QueryNet, QueryAndMarkThroughTheirOwnIndexSession) {
  BSA_Handle h = 0;
  ASSERT_EQ(init(&h), 0);
  cbbsa_session_t* s = cbbsa::sess(h);
  ASSERT_NE(s->options.client, nullptr);
  cbbsa_test::StoredObject a, b;
  a.offset = 1;
  b.offset = 2;
  b.save_time = a.save_time + 100;
  store(s->options.client, {a, b});

  QueryDescriptor q;
  _cbbsa_init_querydescriptor(&q);
  strcpy(q.objectName.objectSpaceName, "rootdbs");
  strcpy(q.objectName.pathName, "0");
  ObjectDescriptor d;
  EXPECT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_MORE_DATA);
  EXPECT_EQ(s->index.open, 1);
  // The credential asked for names the service and the browse mode.
  EXPECT_NE(attrlist_find(s->index.attributes, "auth mode"), nullptr);
  EXPECT_EQ(attrlist_hasattr(s->index.attributes, "auth mode", "browse"), 1);

  ObjectName n{};
  strcpy(n.objectSpaceName, "rootdbs");
  strcpy(n.pathName, "0");
  EXPECT_EQ(BSAMarkObjectInactive(h, &n), 0);
  // Both stored copies share this name, so no match here shows that marking left neither of them
  // active.
  q.objectStatus = BSAObjectStatus_ACTIVE;
  EXPECT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_NO_MATCH);
  EXPECT_EQ(BSATerminate(h), 0);
}

}  // namespace
