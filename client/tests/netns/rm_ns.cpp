// The resource-manager client against the stand-in cbxrmd in a private
// network namespace with its own port mapper: requests with their replies,
// one-way reports over the stream and the datagram client, the disabled
// client, reconnecting on the replaceable delay, the quit request, and one
// connection for several calls.
#include <cbx/rmclnt.h>
#include <cbx/volchoice.h>
#include <cbx/idxpath.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostbase/killevent.h>
#include <qev/values.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <cbx/cbxstate.h>

#include "ntest/peer.h"

namespace {

using namespace std::chrono_literals;

// Each nonzero wait the client asked for, in milliseconds and in order. No real time passes, so
// the tests check the length of the waits here and not on a clock.
std::vector<uint32_t> waits;
// Runs after the wait has been recorded, so waits.size() already counts the current one. Tests use
// it to change the world at a chosen wait.
std::function<void()> on_wait;
// Bounds a retry loop that would otherwise spin without end, since the waits take no time. With
// 50, the 51st wait aborts the process.
size_t wait_limit = 50;
// Records the client's waits (not the zero delays of quit_now).
uint32_t recording_delay(uint32_t ms) {
  if (ms == 0) return 0;
  waits.push_back(ms);
  if (on_wait) on_wait();
  if (waits.size() > wait_limit) {
    fprintf(stderr, "the client never found its resource manager\n");
    abort();
  }
  return 0;
}

// The RPC structures want char*, but these strings are literals: a structure filled through S must
// not be released with __xdr.
char* S(const char* s) { return const_cast<char*>(s); }

// Gives each test its own event log and an enabled client. The recorded waits, Quit and the
// client's handle are shared by the process or thread, so they are put back around each test.
class Rm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("rm_ns." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    waits.clear();
    on_wait = nullptr;
    wait_limit = 50;
    hb_set_delay_func(recording_delay);
    cbxrm_control(1);
  }
  void TearDown() override {
    // Some tests leave the client disabled, so it is enabled again before its connection is
    // closed. The connection goes before the server, and the directory with the log goes last.
    cbxrm_control(1);
    cbxrm_close();
    peer.reset();
    Quit = 0;
    hb_set_delay_func(nullptr);
    std::filesystem::remove_all(dir);
  }
  void start(std::vector<std::string> knobs = {}) {
    // Stops the previous server before the new one registers with the port mapper. Connections to
    // the old one are dead after this, so tests call cbxrm_host again.
    peer.reset();
    std::vector<std::string> args = {"--dir", dir, "--register"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    peer = std::make_unique<ntest::Child>(CBX_RMD, args);
    ASSERT_EQ(peer->line().rfind("port=", 0), 0u) << "stand-in cbxrmd did not start";
  }
  // Reads the whole log afresh on each call, since the server may still be adding to it. A log
  // that does not exist yet gives an empty list.
  std::vector<std::string> events() {
    std::ifstream f(dir + "/events.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Counts lines that hold the text anywhere; a line with several matches counts once.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : events()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits (up to 10 s) until a line holding text was logged n times.
  bool logged(const std::string& text, size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "not logged: " << text;
    return false;
  }
  std::string dir;
  std::unique_ptr<ntest::Child> peer;
};

TEST_F(Rm, RequestsAndTheirReplies) {
  start();
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  rm_mount need{{S("n1"), S("n2"), S("n3"), S("n4")}, {1, 2, 3, 4, 5}};
  rm_volsel wish{{9, 8, 7}, attrlist_build("pool", "Default", nullptr, nullptr)};
  rm_mount got{};
  // A request returns the address of the caller's result on success and null on failure. The first
  // argument picks the procedure: 0 goes to 10 and is answered "save", 1 goes to 11 and is
  // answered "recover".
  ASSERT_EQ(rm_need(0, &need, &wish, &got), &got);
  EXPECT_STREQ(got.s[0], "VOL-n1");
  EXPECT_STREQ(got.s[3], "save");
  // The fifth number was sent as 5 and comes back as 105, so the reply is seen to depend on the
  // request.
  EXPECT_EQ(got.w[4], 105);
  xdr_rm_mount(&__xdr, &got);
  EXPECT_TRUE(logged("tcp proc 10 need 'n1' 'n2' 'n3' 'n4' 1 2 3 4 5 volsel 9 8 7 pool=Default"));
  ASSERT_EQ(rm_need(1, &need, &wish, &got), &got);
  EXPECT_STREQ(got.s[3], "recover");
  xdr_rm_mount(&__xdr, &got);
  EXPECT_TRUE(logged("tcp proc 11 need 'n1'"));

  rm_daemon d{};
  ASSERT_EQ(cbxrm_broker(41, nullptr, &d), &d);
  EXPECT_EQ(d.w1, 42);
  EXPECT_STREQ(d.name, "mmd@standin");
  xdr_rm_daemon(&__xdr, &d);
  ASSERT_EQ(cbxrm_broker(5, &wish, &d), &d);
  xdr_rm_daemon(&__xdr, &d);
  EXPECT_TRUE(logged("tcp proc 8 broker 41 no wishes"));
  EXPECT_TRUE(logged("tcp proc 8 broker 5 volsel 9 8 7 pool=Default"));
  // Freed only here because both rm_need calls and the second broker call send it.
  attrlist_free(wish.attrs);

  rm_bupdate bu{1, 2, {S("x"), S("y"), S("z")}};
  rm_unmount um{};
  ASSERT_EQ(rm_broker_update(&bu, &um), &um);
  EXPECT_STREQ(um.s1, "unmount x");
  xdr_rm_unmount(&__xdr, &um);

  rm_event ev{1700000000, S("index"), 4, S("disk full")};
  EXPECT_NE(cbxrm_event(0, &ev), 0);
  EXPECT_TRUE(logged("tcp proc 6 event 0 time 1700000000 'index' prio 4 'disk full'"));

  vol_t v{};
  v.volid = 501;
  v.name = S("VOL501");
  EXPECT_NE(rm_label_done(1, 2, &v, S("labelled"), 3, 4), 0);
  EXPECT_TRUE(logged("tcp proc 12 label_done 1 2 vol 501 'VOL501' 'labelled' 3 4"));
  EXPECT_NE(rm_label_fail(1, S("a"), 2, S("b")), 0);
  EXPECT_TRUE(logged("tcp proc 13 label_fail 1 'a' 2 'b'"));
  // With no volume given, the server sees one with id 0 and no name.
  EXPECT_NE(rm_monitor_device_done(5, 6, nullptr, S("ok")), 0);
  EXPECT_TRUE(logged("tcp proc 17 monitor_done 5 6 vol 0 '' zero 1 'ok'"));
  EXPECT_NE(rm_monitor_device_fail(7, S("dev"), S("why")), 0);
  EXPECT_TRUE(logged("tcp proc 18 monitor_fail 7 'dev' 'why'"));

  rm_session se{};
  se.s[0] = S("sess");
  EXPECT_EQ(cbxrm_newsession(&se, nullptr), 1000u);
  // The id from the reply is stored in the session itself. The second call therefore sends 1000
  // and is given 1001, as the log line below shows.
  EXPECT_EQ(se.w[RM_SESSION_ID], 1000);
  EXPECT_EQ(cbxrm_newsession(&se, nullptr), 1001u);
  EXPECT_TRUE(logged("tcp proc 16 newsession 'sess' id 1000 -> 1001 no wishes"));

  // All of these went over one connection.
  EXPECT_EQ(count("connection "), 1u);
}

TEST_F(Rm, ServerStateProcedure) {
  start();
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  // The raw handle is taken from the thread's state and has to be fetched again after each
  // restart, because the old one belongs to the server that was stopped.
  CLIENT* c = cbx_get_t()->rm_clnt;
  int32_t r = -1;
  ASSERT_EQ(clntrm_change_server_state_2(1, c, &r), &r);
  EXPECT_EQ(r, 1);
  ASSERT_EQ(clntrm_change_server_state_2(0, c, &r), &r);
  EXPECT_EQ(r, 0);
  start({"--state-reply", "7"});
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  c = cbx_get_t()->rm_clnt;
  ASSERT_EQ(clntrm_change_server_state_2(1, c, &r), &r);
  // The server's word is handed through as it came, not reduced to 0 or 1.
  EXPECT_EQ(r, 7);
  start({"--no-reply-19"});
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  c = cbx_get_t()->rm_clnt;
  // 200000 microseconds, a fifth of a second: this server does not answer the call, and the test
  // should not sit through the usual timeout.
  struct timeval short_wait = {0, 200000};
  clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&short_wait));
  // Preset to a value that must not survive: the failed call returns null and leaves the result at
  // 0.
  r = 5;
  EXPECT_EQ(clntrm_change_server_state_2(1, c, &r), nullptr);
  EXPECT_EQ(r, 0);
}

TEST_F(Rm, OneWayReportsOverStreamAndDatagram) {
  start();
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  rm_session se{};
  se.s[0] = S("s1");
  // The log shows word 13 as the session's id.
  se.w[13] = 55;
  cbxrm_session(&se);
  EXPECT_TRUE(logged("tcp proc 3 session 's1' '' '' '' '' id 55"));
  rm_devop dv{S("/dev/nst0"), S("host"), 3, {}};
  // op selects the member of the union that is encoded, so it has to match the one filled in on
  // the next line.
  dv.action.op = 5;
  dv.action.u.error = {1, 2, S("jam")};
  cbxrm_devop(&dv);
  EXPECT_TRUE(logged("tcp proc 1 devop '/dev/nst0' 'host' 3 op 5 error 1 2 'jam'"));
  rm_progress pr{{S("a"), S("b")}, {1, 2, 3, 4, 5, 6, 7, 8}};
  cbxrm_progress(&pr);
  EXPECT_TRUE(logged("tcp proc 2 progress 'a' 'b' 1 2 3 4 5 6 7 8"));
  EXPECT_EQ(cbxrm_report_event("it broke", 3, "cbx"), 1);
  EXPECT_TRUE(logged("tcp proc 7 error time 0 'cbx' prio 3 'it broke'"));
  // Messages travel as datagrams with priority 6, while the report above used the stream.
  // Datagrams open no connection, so the count at the end is still one.
  EXPECT_EQ(cbxrm_message("just saying", "index"), 1);
  EXPECT_TRUE(logged("udp proc 7 error time 0 'index' prio 6 'just saying'"));
  EXPECT_EQ(cbxrm_indx_setinfo("client", 1, 2, 3), 1);
  EXPECT_TRUE(logged("udp proc 14 setinfo 'client' 1 2 3"));
  EXPECT_EQ(cbxrm_indx_setprogress("p1", "p2"), 1);
  EXPECT_TRUE(logged("udp proc 15 setprogress 'p1' 'p2'"));
  EXPECT_EQ(count("connection "), 1u);
}

TEST_F(Rm, DisabledClientDoesNothingAndRequestsFailAtOnce) {
  start();
  cbxrm_control(0);
  // The disabled client reports success but makes no handle.
  EXPECT_EQ(cbxrm_host("localhost"), 1);
  EXPECT_EQ(cbx_get_t()->rm_clnt, nullptr);
  rm_session se{};
  cbxrm_session(&se);
  EXPECT_EQ(cbxrm_newsession(&se, nullptr), 0u);
  rm_devop dv{};
  cbxrm_devop(&dv);
  rm_progress pr{};
  cbxrm_progress(&pr);
  // Reports answer with nonzero, as though sent, while the requests further down return null.
  // Neither kind waits or reaches the server.
  EXPECT_NE(cbxrm_error(nullptr), 0);
  EXPECT_NE(cbxrm_message("m", "s"), 0);
  rm_mount need{}, got{};
  rm_volsel wish{};
  EXPECT_EQ(rm_need(0, &need, &wish, &got), nullptr);
  rm_daemon d{};
  EXPECT_EQ(cbxrm_broker(1, nullptr, &d), nullptr);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(count("proc"), 0u);
  EXPECT_EQ(count("connection"), 0u);
}

TEST_F(Rm, HandedInHandleIsUsedAndNotDestroyed) {
  start();
  cbxrm_control(0);
  CLIENT* mine = cn_clnt_create("localhost", RMPROG, RMVERS, "tcp");
  ASSERT_NE(mine, nullptr);
  // A handle given by the caller works even though the client is disabled, as the broker call
  // below shows.
  EXPECT_EQ(cbxrm_set_handle(mine), mine);
  rm_daemon d{};
  ASSERT_EQ(cbxrm_broker(1, nullptr, &d), &d);
  xdr_rm_daemon(&__xdr, &d);
  cbxrm_control(1);
  cbxrm_close();
  EXPECT_EQ(cbx_get_t()->rm_clnt, nullptr);
  // cbxrm_close has only forgotten the handle. It must still carry a call, and its owner destroys
  // it, credential first.
  EXPECT_EQ(clntrm_null_2(mine), 1) << "the handed-in handle was destroyed";
  if (mine->cl_auth) auth_destroy(mine->cl_auth);
  clnt_destroy(mine);
}

TEST_F(Rm, ReconnectsOnTheDelayUntilTheServerComes) {
  cbxrm_close();
  ASSERT_EQ(cbxrm_host("localhost"), 0) << "no server yet";
  // The server comes up inside the third wait, so the attempt that follows finds it and just three
  // waits are recorded.
  on_wait = [&] {
    if (waits.size() == 3) start();
  };
  rm_mount need{{S("n1"), S("n2"), S("n3"), S("n4")}, {}}, got{};
  rm_volsel wish{};
  ASSERT_EQ(rm_need(0, &need, &wish, &got), &got);
  xdr_rm_mount(&__xdr, &got);
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 3000}));

  // Up to 5 s between attempts, and never past the quit request.
  peer.reset();
  cbxrm_close();
  waits.clear();
  // The hook has to be replaced before the next request, or the old one would start a server at
  // the third wait again.
  on_wait = [&] {
    if (waits.size() == 8) Quit = 1;
  };
  EXPECT_EQ(rm_need(0, &need, &wish, &got), nullptr);
  // The wait grows by a second each time and stays at 5000 ms from the fifth on. Quit is set
  // during the eighth, and no ninth follows.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 3000, 4000, 5000, 5000, 5000, 5000}));
  waits.clear();
  // With Quit already set the call fails without a single wait. TearDown clears Quit for the next
  // test.
  EXPECT_EQ(cbxrm_event(0, nullptr), 0);
  EXPECT_TRUE(waits.empty());
}

// The full index file system: announced, re-announced after one and four
// hours of 10 s waits, and left at the quit request.
TEST_F(Rm, OutOfSpaceReannouncesAndEndsAtQuit) {
  start();
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The handler makes far more waits than the default limit allows, so the limit is raised above
  // the 1500 used here.
  wait_limit = 1600;
  on_wait = [&] {
    // 1500 waits of 10 s stand for 15000 s, a little over four hours. That takes in the
    // announcements at one hour (360 waits) and at four hours (1440 waits).
    if (waits.size() == 1500) Quit = 1;
  };
  out_of_space_handler(fd);
  close(fd);
  EXPECT_EQ(waits.size(), 1500u);
  EXPECT_EQ(waits.front(), 10000u);
  const std::string text = "'index' prio %d 'The CBX index file system is out of space!'";
  // The announcements share their text and differ in priority, so each priority must appear
  // exactly once.
  for (int prio : {4, 2, 3}) {
    char want[128];
    snprintf(want, sizeof want, text.c_str(), prio);
    EXPECT_EQ(count(want), 1u) << want;
  }
  EXPECT_EQ(count("tcp proc 6 event 1"), 0u) << "never cleared: the space did not come back";
}

// On a small tmpfs of the test's own mount namespace: the space comes back
// when the filler goes, and the event is cleared.
TEST_F(Rm, OutOfSpaceClearsWhenSpaceComesBack) {
  start();
  ASSERT_EQ(cbxrm_host("localhost"), 1);
  std::string mnt = dir + "/tmpfs";
  std::filesystem::create_directories(mnt);
  std::string cmd = "mount -t tmpfs -o size=1m tmpfs '" + mnt + "' 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string filler = mnt + "/filler";
  {
    std::ofstream f(filler, std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 200 && f; ++i) f << block;
  }
  int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  on_wait = [&] {
    if (waits.size() == 3) unlink(filler.c_str());
  };
  out_of_space_handler(fd);
  // An open descriptor on the mount would keep it busy, so this has to come before the umount.
  close(fd);
  // The filler goes during the third wait, and the handler must notice right after it, without a
  // fourth.
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(logged("tcp proc 6 event 1"));
  EXPECT_EQ(count("prio 4 'The CBX index file system is out of space!'"), 2u) << "raised, then cleared";
  system(("umount '" + mnt + "'").c_str());
}

// A dispatcher that only fills the table: the test looks at the registrations and sends no calls.
void no_calls(struct cn_svc_req*, CN_SVCXPRT*) {}

// The rows registered with the port mapper, as rpcinfo shows them.
TEST(RpcInitSvc, RegistersTcpAndDatagramsOnlyWhereAsked) {
  if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
  // The row of nulls ends the table. The array is not const because registration sets a flag in
  // each row, checked below.
  cbx_svctab table[] = {{"streams", no_calls, 390150, 1, 0},
                        {"both", no_calls, 390151, 2, CBX_SVC_DGRAM},
                        {nullptr, nullptr, 0, 0, 0}};
  EXPECT_EQ(cbx_rpc_initsvc(table), nullptr);
  EXPECT_TRUE(table[0].flags & CBX_SVC_REGISTERED);
  EXPECT_TRUE(table[1].flags & CBX_SVC_REGISTERED);
  FILE* p = popen("rpcinfo -p 127.0.0.1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    // "program vers proto port service": squeeze the blanks.
    std::string l;
    // Drops leading blanks and keeps one of each run, so "  390150    1   tcp" becomes "390150 1
    // tcp" and the searches need not know the column widths.
    for (char* c = line; *c; ++c)
      if (*c != ' ' || (!l.empty() && l.back() != ' ')) l += *c;
    out += l;
  }
  pclose(p);
  EXPECT_NE(out.find("390150 1 tcp"), std::string::npos) << out;
  EXPECT_EQ(out.find("390150 1 udp"), std::string::npos) << out;
  EXPECT_NE(out.find("390151 2 tcp"), std::string::npos) << out;
  EXPECT_NE(out.find("390151 2 udp"), std::string::npos) << out;
}

}  // namespace
