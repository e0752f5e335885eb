// The server's resource database against the stand-in cbxrmd (its QEV
// procedures over a resource file) in a private network namespace with its
// own port mapper: opening from a specification, the cached connection,
// dropped and reopened after an error, and volume operations with their
// polls.
#include <cbx/mmdbclnt.h>
#include <cbx/pools.h>
#include <cbx/volchoice.h>
#include <arpa/inet.h>
#include <callnet/pmap.h>
#include <callnet/rpcstate.h>
#include <cbx/svcdb.h>
#include <sys/select.h>
#include <hostbase/sysdesc.h>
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

#include "ntest/peer.h"

namespace {

std::vector<uint32_t> waits;
std::function<void()> on_wait;
// A zero delay is not recorded; any other is stored in milliseconds and returns at once. The hook
// runs after the push, so it finds the current pause already counted in waits.size().
uint32_t recording_delay(uint32_t ms) {
  if (ms == 0) return 0;
  waits.push_back(ms);
  if (on_wait) on_wait();
  // No time passes here, so a loop that never finished would spin for ever; the 51st pause ends
  // the process instead.
  if (waits.size() > 50) {
    fprintf(stderr, "the volume operation never ended\n");
    abort();
  }
  return 0;
}

// Gives nullptr both for an absent attribute and for one without values. The text still belongs to
// the list, so it must not be used after the list is freed.
const char* first(const attr* l, const char* name) {
  const attr* a = attrlist_find(l, name);
  return a && a->values ? a->values->text : nullptr;
}

class Svcdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("svcdb_ns." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Both are globals that outlive a test: an old hook would fire in the next test's pauses, and
    // old entries would spoil its comparison.
    waits.clear();
    on_wait = nullptr;
    hb_set_delay_func(recording_delay);
  }
  void TearDown() override {
    Svcdb_cleanup();
    peers.clear();
    // A test may leave the quit request set, which would cut short the volume operations of the
    // next one.
    Quit = 0;
    hb_set_delay_func(nullptr);
    std::filesystem::remove_all(dir);
  }
  // The log name selects a subdirectory, so a child started with "second" logs to
  // second.d/events.log and count must be given the same name. The child is ready once its first
  // line begins with "port=". A failed assertion leaves only this function, not the calling test.
  void start(std::vector<std::string> knobs = {}, const std::string& log = "events.log") {
    std::string sub = dir + "/" + log + ".d";
    std::filesystem::create_directories(sub);
    std::vector<std::string> args = {"--dir", sub, "--register", "--resources", CBX_SERVER_RES};
    args.insert(args.end(), knobs.begin(), knobs.end());
    peers.push_back(std::make_unique<ntest::Child>(CBX_RMD, args));
    ASSERT_EQ(peers.back()->line().rfind("port=", 0), 0u) << "stand-in cbxrmd did not start";
  }
  // Counts lines, not occurrences: a line holding the text twice adds one. The file is opened
  // afresh on each call, and a missing file counts as 0.
  size_t count(const std::string& text, const std::string& log = "events.log") {
    std::ifstream f(dir + "/" + log + ".d/events.log");
    size_t n = 0;
    for (std::string l; std::getline(f, l);) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string dir;
  std::vector<std::unique_ptr<ntest::Child>> peers;
};

TEST_F(Svcdb, SpecificationOpensTheNamedProgram) {
  start({"--program", "390110", "--version", "1"}, "second");
  // The call cuts the specification at its first colon in place, so this has to be a writable
  // array and not a literal.
  char spec[] = "localhost:390110:1";
  resdb* db = nullptr;
  ASSERT_EQ(cbx_resdb_net2(spec, &db, nullptr), nullptr);
  EXPECT_STREQ(spec, "localhost");
  reslist* out = nullptr;
  attrlist q = attrlist_build("type", "CBX client", nullptr, nullptr);
  ASSERT_EQ(resdb_query(db, q, nullptr, 10, &out), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(first(out->attrs, "name"), "alpha");
  EXPECT_GE(count("qev query", "second"), 1u);
  reslist_free(out);
  attrlist_free(q);
  RESDB_CLOSE(db);

  std::string long_spec(89, 'h');
  // A non-null start value proves that the refused call itself sets the pointer to null.
  db = reinterpret_cast<resdb*>(1);
  errinfo* e = cbx_resdb_net2(long_spec.data(), &db, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_QEV);
  EXPECT_EQ(ERR_CODE(e->number), 17);
  EXPECT_EQ(db, nullptr);
}

TEST_F(Svcdb, BothDatabasesAndAMissingSecond) {
  start();
  char spec[] = "localhost";
  // The second pointer starts non-null as well: a missing second service must clear it without
  // making the call fail.
  resdb *db = nullptr, *db2 = reinterpret_cast<resdb*>(1);
  ASSERT_EQ(cbx_resdb_net2(spec, &db, &db2), nullptr);
  EXPECT_EQ(db2, nullptr) << "no 390110 service runs";
  RESDB_CLOSE(db);
  start({"--program", "390110", "--version", "1"}, "second");
  char spec2[] = "localhost";
  ASSERT_EQ(cbx_resdb_net2(spec2, &db, &db2), nullptr);
  ASSERT_NE(db2, nullptr);
  RESDB_CLOSE(db);
  RESDB_CLOSE(db2);
}

TEST_F(Svcdb, CachedConnectionIsReusedDroppedAndReopened) {
  // One refused update is asked for: the first update below fails and the next one succeeds.
  start({"--refuse-updates", "1"});
  attrlist q = attrlist_build("type", "CBX client", nullptr, "name", "alpha", nullptr, nullptr);
  reslist* out = nullptr;
  ASSERT_EQ(cbx_resdb_query("localhost", q, nullptr, &out), nullptr);
  ASSERT_NE(out, nullptr);
  char* path = get_rcmd_path(out->attrs);
  EXPECT_STREQ(path, "/usr/cbx/bin/");
  free(path);
  resdb* first_db = get_Svcdb();
  reslist* again = nullptr;
  ASSERT_EQ(cbx_resdb_query("localhost", q, nullptr, &again), nullptr);
  EXPECT_EQ(get_Svcdb(), first_db);
  // A reopened connection could land at the same address, so the pointer comparison is backed by
  // the log: two queries, one connection.
  EXPECT_EQ(count("connection "), 1u);
  reslist_free(again);

  resource r{out->attrs, out->rid};
  errinfo* e = cbx_resdb_update("localhost", &r);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e->text ? e->text : "").find("refused"), std::string::npos) << e->text;
  EXPECT_EQ(get_Svcdb(), nullptr) << "the failed update keeps the connection";
  ASSERT_EQ(cbx_resdb_update("localhost", &r), nullptr);
  // The resource shares its attribute list with out. Whatever list the updates leave in r goes
  // back, so that reslist_free releases the current one and not a stale pointer.
  out->attrs = r.attrs;
  out->rid = r.rid;
  EXPECT_EQ(count("connection "), 2u);

  // Another server name: the first connection goes.
  ASSERT_EQ(cbx_resdb_query_count("127.0.0.1", q, nullptr, 1, &again), nullptr);
  EXPECT_EQ(count("connection "), 3u);
  reslist_free(again);
  reslist_free(out);
  attrlist_free(q);
}

TEST_F(Svcdb, MountRunsToItsEndWithPolls) {
  start({"--volop-polls", "3"});
  reslist* chain = nullptr;
  ASSERT_EQ(cbx_qev_volop("localhost", "Mount", "/dev/nst0", &chain, 0, "Yes"), nullptr);
  EXPECT_EQ(count("qev poll /dev/nst0"), 3u);
  // Pauses fall only between polls: poll, 2000 ms, poll, 2000 ms, poll. Three polls therefore give
  // two entries.
  EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 2000}));
  EXPECT_EQ(count("qev update"), 1u);
  EXPECT_EQ(count("volume operation=Mount;"), 1u);
  EXPECT_EQ(count("write enabled=Yes;"), 1u);
  EXPECT_EQ(count("volume label=;"), 1u) << "the label is cleared before the update";
  reslist_free(chain);
}

TEST_F(Svcdb, VolumeMessageIsTheErrorAndAnEndedOperationReturnsAtOnce) {
  start({"--volume-message", "bad tape", "--message", "working"});
  reslist* chain = nullptr;
  errinfo* e = cbx_qev_volop("localhost", "Label", "/dev/nst1", &chain, 1, "No");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 5);
  EXPECT_STREQ(e->text, "bad tape");
  // The first poll already finds the operation ended, so there is nothing to wait for.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(count("write enabled="), 0u) << "only Mount sets write enabled";
  reslist_free(chain);

  // The list was just freed, so the next call must not be handed the old pointer.
  chain = nullptr;
  e = cbx_qev_volop("localhost", "Mount", "/dev/none", &chain, 0, "Yes");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 12);
}

TEST_F(Svcdb, ANewMessageDoesNotSkipThePause) {
  start({"--volop-polls", "3", "--message", "working"});
  reslist* chain = nullptr;
  // The progress message is expected on stderr with the device name before it, hence the capture
  // around the call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cbx_qev_volop("localhost", "Mount", "/dev/nst0", &chain, 1, "Yes"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 2000}));
  EXPECT_NE(err.find("/dev/nst0: working"), std::string::npos) << err;
  reslist_free(chain);
}

TEST_F(Svcdb, PollsStopAtTheQuitRequest) {
  start({"--volop-polls", "1000"});
  // With 1000 polls asked for, the quit request is what ends the loop before the limit in
  // recording_delay. Exactly four pauses mean that no further one follows the request.
  on_wait = [] {
    if (waits.size() == 4) Quit = 1;
  };
  reslist* chain = nullptr;
  errinfo* e = cbx_qev_volop("localhost", "Mount", "/dev/nst0", &chain, 0, "Yes");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(waits.size(), 4u);
  reslist_free(chain);
}

TEST_F(Svcdb, WhichpoolAsksTheLocalServer) {
  start({"--any"});
  char out[64];
  ASSERT_EQ(whichpool(nullptr, "alpha", "/home/u", "full", out), 0);
  EXPECT_STREQ(out, "Home");
  ASSERT_EQ(whichpool(nullptr, "alpha", "/var", nullptr, out), 0);
  EXPECT_STREQ(out, "Default");
  EXPECT_GE(count("pool type=Backup;"), 1u);
  // Both calls go through the one cached connection.
  EXPECT_EQ(count("connection "), 1u);
}

// Broadcast waits cut short: the stand-in answers at once.
int short_wait(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  struct timeval t = {0, 200000};
  // Uses the shorter of the caller's limit and 0.2 s: {0, 50000} stays 50 ms, {3, 0} becomes 200
  // ms, and a null limit, which would block without end, becomes 200 ms too. The copy matters
  // because select may change the timeval it is given.
  if (limit && (limit->tv_sec < t.tv_sec || (limit->tv_sec == 0 && limit->tv_usec < t.tv_usec))) t = *limit;
  return select(nfds, r, w, e, &t);
}

// Points broadcasts at the loopback address and shortens their waits, on top of what the base
// fixture sets up.
struct Discovery : Svcdb {
  void SetUp() override {
    // A skip in the base returns only from that function, so the lines below run even then;
    // TearDown undoes them in either case.
    Svcdb::SetUp();
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    cn_set_broadcast_nets(&lo, 1, 111);
    cn_set_wait(short_wait);
  }
  void TearDown() override {
    cn_set_wait(nullptr);
    cn_set_broadcast_nets(nullptr, 0, 0);
    Svcdb::TearDown();
  }
};

// Joins the texts with commas and frees the list, so a caller must not use the list afterwards. An
// empty list gives an empty string.
std::string names(vallist l) {
  std::string s;
  for (val* v = l; v; v = v->next) s += std::string(s.empty() ? "" : ",") + v->text;
  vallist_free(l);
  return s;
}

TEST_F(Discovery, BroadcastFindsTheServerThatKnowsTheClient) {
  start();
  EXPECT_EQ(names(cbx_servers_for_client(nullptr, 1)), "localhost");
  EXPECT_EQ(names(cbx_servers_for_client("alpha", 0)), "localhost");
  EXPECT_EQ(names(cbx_servers_for_client("nobody", 0)), "");
  // Three lookups have run by now, hence at least three such log lines.
  EXPECT_GE(count("udp proc 0"), 3u) << "the broadcast reaches the resource manager's UDP service";
  char* s = cbx_findserver("alpha", nullptr, 0);
  EXPECT_STREQ(s, "localhost");
  free(s);
}

TEST_F(Discovery, FallsBackToTheSaveDaemonHostThenThisHost) {
  // Only this program is registered, so no resource manager answers the broadcast and the search
  // has to go on to the named hosts.
  start({"--program", "390103", "--version", "2"}, "cbxd");
  char* s = cbx_findserver("localhost", nullptr, 0);
  EXPECT_STREQ(s, "localhost") << "the client host runs the save daemon";
  free(s);
  s = cbx_findserver("nobody.invalid", "localhost", 0);
  EXPECT_STREQ(s, "localhost") << "the second host runs it";
  free(s);
  peers.clear();
  s = cbx_findserver("nobody.invalid", nullptr, 0);
  EXPECT_STREQ(s, getlocalhost());
  free(s);
}

// The volumes in the server's devices, their ids from the media database.
TEST_F(Svcdb, MountedVolumesListed) {
  start();
  std::string mdir = dir + "/mmdb";
  std::filesystem::create_directories(mdir);
  // A local object, so this child is gone before TearDown removes the directory it works in.
  ntest::Child mmdb(CBX_MMDBD, {"--dir", mdir, "--register"});
  ASSERT_EQ(mmdb.line().rfind("port=", 0), 0u) << "stand-in cbxmmdbd did not start";
  mmdb_server("localhost");
  mmdb_control(1, 1, 0);
  char spec[] = "localhost";
  resdb* db = nullptr;
  ASSERT_EQ(cbx_resdb_net(spec, &db), nullptr);
  volid_t* ids = nullptr;
  // Starts at -1 so that a call that never sets the count cannot pass.
  int32_t n = -1;
  get_mounted_vols(db, &ids, &n);
  ASSERT_EQ(n, 2);
  // The order is part of the check: 502 comes before 501, so the ids are not sorted.
  EXPECT_EQ(ids[0], 502u);
  EXPECT_EQ(ids[1], 501u);
  free(ids);
  RESDB_CLOSE(db);
  mmdb_server(nullptr);
}

// A return of 1 cancels the call. The limit lies above 40 seconds: at 40 the call goes on even
// after a quit request, at 41 it is cancelled. Quit is reset by hand because this test does not
// use the fixture.
TEST(SvcdbCallback, CancelsOnlyLongCallsWhenAskedToQuit) {
  struct timeval t40 = {40, 0}, t41 = {41, 0};
  Quit = 0;
  EXPECT_EQ(cbx_resdb_net2_callback(nullptr, nullptr), 0);
  EXPECT_EQ(cbx_resdb_net2_callback(&t40, nullptr), 0);
  EXPECT_EQ(cbx_resdb_net2_callback(&t41, nullptr), 0);
  Quit = 1;
  EXPECT_EQ(cbx_resdb_net2_callback(&t40, nullptr), 0);
  EXPECT_EQ(cbx_resdb_net2_callback(&t41, nullptr), 1);
  Quit = 0;
}

}  // namespace
