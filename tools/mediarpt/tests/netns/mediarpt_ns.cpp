// mediarpt against the stand-in media database in a private network
// namespace with its own port mapper: the planner's requests (from the
// stand-in's events log), the rows selected, the exit statuses, paging of
// procedure 41, and the same report from the version-5, no-range and
// version-4-only stand-ins.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ntest/command.h"
#include "ntest/peer.h"

namespace {

struct Peer : ntest::Child {
  explicit Peer(std::vector<std::string> args) : ntest::Child(MEDIARPT_MMDBD, std::move(args)) {}
};

class MediarptNs : public ::testing::Test {
 protected:
  std::string dir;
  std::unique_ptr<Peer> peer;
  long now = 0;
  long recent = 0;  // the first recent save set's time

  // False when the report may have seen another UTC day than the fixture's
  // (the day changed since it was written, or began less than 5 s before,
  // so the last recent save sets lie ahead of the clock).
  bool fixture_day() const {
    const long t = static_cast<long>(time(nullptr));
    return t / 86400 == now / 86400 && now % 86400 >= 5;
  }

  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("mediarpt_ns." + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/root");
    now = static_cast<long>(time(nullptr));
    std::ofstream f(dir + "/fixture");
    // The recent save sets lie in the current UTC day, which the summary
    // counts as today: ten minutes ago, or at midnight in a younger day.
    recent = std::max(now - 600, now - now % 86400);
    const long old = now - 10 * 86400;
    f << "vol 501 VOL501 family=tape type=LTO location=rack capacity=1000000 written=5000 exp=1900000000\n"
      << "vol 502 VOL502 family=tape type=LTO location=shelf capacity=1000000 written=500000 exp=1900000000\n"
      << "ss 1001 " << recent << " alpha /home level=0 size=6000 nfiles=12\n"
      << "clone 1001 " << recent << "\nfrag 1001 0 501 1 0\nfrag 1001 4000 501 2 0\n"
      << "ss 1002 " << recent + 1 << " alpha /var level=10 size=300 nfiles=3\n"
      << "clone 1002 " << recent + 1 << "\nfrag 1002 0 502 1 0\n"
      << "ss 1003 " << old << " beta /home level=0 size=150 nfiles=2\n"
      << "clone 1003 " << old << "\nfrag 1003 0 501 3 0\n"
      << "ss 1004 " << recent + 2 << " beta /data level=0 flags=0x10304 size=77 nfiles=1\n"
      << "clone 1004 " << recent + 2 << "\nfrag 1004 0 502 2 0\n"
      << "ss 1005 " << recent + 3 << " gamma /x level=0 size=10 nfiles=1 annotation=weekly%20tape\n"
      << "clone 1005 " << recent + 3 << "\nfrag 1005 0 501 4 0\n"
      << "ss 1006 " << recent + 4 << " alpha /opt level=1 size=10 nfiles=1\n"
      << "clone 1006 " << recent + 4 << "\nfrag 1006 0 502 3 0\n";
  }
  void TearDown() override {
    peer.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void start(std::vector<std::string> knobs = {}) {
    peer.reset();
    std::filesystem::remove(dir + "/events.log");
    seen = 0;
    std::vector<std::string> args = {"--dir", dir, "--register", "--fixture", dir + "/fixture"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    peer = std::make_unique<Peer>(args);
    ASSERT_EQ(peer->line().rfind("port=", 0), 0u) << "stand-in cbxmmdbd did not start";
  }
  size_t seen = 0;  // events-log lines of earlier runs
  size_t log_lines() {
    std::ifstream f(dir + "/events.log");
    size_t n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }
  ntest::Result rpt(const std::string& args, bool merge = false) {
    seen = log_lines();
    return ntest::run("NTSHIM_ROOT=" + dir + "/root TZ=UTC " + MEDIARPT + std::string(" ") + args, 30, merge);
  }
  // How many calls of the version-5 procedure the events log holds.
  size_t calls(int proc, const char* version = "v5") {
    std::ifstream f(dir + "/events.log");
    size_t n = 0, i = 0;
    const std::string want = std::string(version) + " proc " + std::to_string(proc) + " ";
    for (std::string l; std::getline(f, l);) n += i++ >= seen && l.rfind(want, 0) == 0;
    return n;
  }
  // Procedure-41 requests of the report (the client's probe at connect
  // asks for the empty range 2..1).
  size_t range_calls() {
    std::ifstream f(dir + "/events.log");
    size_t n = 0, i = 0;
    for (std::string l; std::getline(f, l);)
      n += i++ >= seen && l.rfind("range ", 0) == 0 && l.rfind("range page", 0) != 0 && l != "range 2 1";
    return n;
  }
  bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
};

TEST_F(MediarptNs, DefaultReportIsOneNameRequest) {
  start();
  ntest::Result r = rpt("");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(calls(23), 1u);
  EXPECT_EQ(calls(32), 0u);
  EXPECT_EQ(calls(22), 0u);
  EXPECT_TRUE(has(r.out, "/home"));
  EXPECT_TRUE(has(r.out, "/var"));
  EXPECT_TRUE(has(r.out, "/x"));
  EXPECT_FALSE(has(r.out, "beta"));  // old, or incomplete
  EXPECT_TRUE(has(r.out, " date     time") || has(r.out, "date")) << r.out;
}

TEST_F(MediarptNs, PlannerRoutes) {
  start();
  struct Case {
    const char* args;
    int proc;        // the request expected
    int none;        // a request that must not be sent
    const char* in;  // text the report holds
    const char* out; // text it must not hold
  } cases[] = {
      {"-a -q ssid=1003", 22, 32, "beta", "alpha"},
      {"-a -q 'name=/home, client=beta'", 23, 32, "beta", "alpha"},
      {"-a -r ssid,client,name -q annotation=weekly", 41, 32, "1005", "1001"},
      {"-m", 32, 23, "VOL502", "alpha"},
      {"-m -q client=gamma", 32, 23, "VOL501", "VOL502"},
      {"-a -q volume=VOL502", 32, 23, "/var", "/home"},
      {"-a -q family=tape -r volume,ssid,name", 30, 23, "1003", "nothing"},
      {"-a -q annotation=weekly", 32, 41, "/x", "/var"},  // 19 characters or fewer alone: the volume route
      {"-a -q pool=Default -r volume,ssid,name", 36, 32, "1003", "nothing"},
      {"-a -q pool=Default -r volume,ssid,name", 31, 32, "1003", "nothing"},  // ids fetched again by volume id
      {"-a -q barcode=VOL502 -r volume,ssid,name", 37, 32, "/var", "/home"},
      {"-a -q location=shelf -r volume,ssid,name", 38, 32, "/var", "/home"},
  };
  for (const Case& c : cases) {
    ntest::Result r = rpt(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    EXPECT_GE(c.proc == 41 ? range_calls() : calls(c.proc), 1u) << c.args;
    EXPECT_EQ(c.none == 41 ? range_calls() : calls(c.none), 0u) << c.args;
    EXPECT_TRUE(has(r.out, c.in)) << c.args << "\n" << r.out;
    EXPECT_FALSE(has(r.out, c.out)) << c.args << "\n" << r.out;
  }
}

// A savetime equality asks for that exact save time.
TEST_F(MediarptNs, SaveTimeEquality) {
  start();
  ntest::Result r = rpt("-a -q savetime=" + std::to_string(recent + 1));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(calls(24), 1u);
  EXPECT_EQ(calls(32), 0u);
  EXPECT_TRUE(has(r.out, "/var")) << r.out;
  EXPECT_FALSE(has(r.out, "/home")) << r.out;
}

TEST_F(MediarptNs, ExitStatuses) {
  start();
  ntest::Result r = rpt("-a -q name=nothing", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "no matches found for the query")) << r.out;
  r = rpt("-m -m", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "only one of -m, -B, -S, -X or -r may be specified")) << r.out;
  r = rpt("-o mx", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "invalid sorting order specifier")) << r.out;
  r = rpt("-- -VOL", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "invalid volume name `-VOL'")) << r.out;
  r = rpt("-a -r space", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "No data requested, no report generated")) << r.out;
  r = rpt("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "usage:"));
  peer.reset();
  r = rpt("", true);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(has(r.out, "media database not responding")) << r.out;
}

// Pages of procedure 41: continuation 2, another word, and a server that
// never moves on.
TEST_F(MediarptNs, RangePaging) {
  for (const char* cont : {"2", "1"}) {
    start({"--range-page", "1", "--range-cont", cont});
    ntest::Result r = rpt("-a -r ssid,name -q client=alpha");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "1001") && has(r.out, "1002") && has(r.out, "1006")) << cont << "\n" << r.out;
    EXPECT_GE(range_calls(), 3u);
    EXPECT_LE(range_calls(), 4u);
  }
  start({"--range-stuck"});
  ntest::Result r = rpt("-a -r ssid,name -q client=alpha");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LE(range_calls(), 2u);
}

TEST_F(MediarptNs, SameReportFromEveryServerVersion) {
  const char* args = "-a -r ssid,client,name,level -o t";
  start();
  const ntest::Result v5 = rpt(args);
  ASSERT_EQ(v5.status, 0) << v5.out;
  start({"--no-range"});
  EXPECT_EQ(rpt(args).out, v5.out);
  start({"--v4-only"});
  const ntest::Result v4 = rpt(args);
  EXPECT_EQ(v4.status, 0) << v4.out;
  EXPECT_EQ(v4.out, v5.out);
}

TEST_F(MediarptNs, LongForm) {
  start();
  ntest::Result r = rpt("-S -q ssid=1001");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ssid=      1001 savetime=")) << r.out;
  EXPECT_TRUE(has(r.out, "    frag@      4000 volid=       501 file/rec=       2/0")) << r.out;
}

// -S from the stand-in: a save set with attributes and two clones, whole.
TEST_F(MediarptNs, LongFormWithAttributesAndClones) {
  std::ofstream(dir + "/fixture", std::ios::app)
      << "ss 2001 1700000000 alpha /data level=10 flags=0x304 size=123456 nfiles=42 exp=1702592000 "
      << "annotation=weekly annotation=tape\n"
      << "clone 2001 1700000000\nfrag 2001 0 501 3 7\nfrag 2001 100000 502 1 0\n"
      << "clone 2001 1700500000 0x20200\nfrag 2001 0 501 9 4\n";
  start();
  ntest::Result r = rpt("-S -q ssid=2001");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "ssid=      2001 savetime=11/14/23 22:13:20 (1700000000) alpha:/data\n"
            "  level=incr sflags=vrF      size=123456      files=42          exp=12/14/23\n"
            "                  annotation: weekly, tape;\n"
            "  Clone #1: cloneid=1700000000  time=11/14/23 22:13:20  flags=\n"
            "    frag@         0 volid=       501 file/rec=       3/7     rn=0 last=undef\n"
            "    frag@    100000 volid=       502 file/rec=       1/0     rn=0 last=undef\n"
            "  Clone #2: cloneid=1700500000  time=11/20/23 17:06:40  flags=as\n"
            "    frag@         0 volid=       501 file/rec=       9/4     rn=0 last=undef\n");
}

// The resource manager for -c and -X.
struct ResPeer : ntest::Child {
  explicit ResPeer(std::vector<std::string> args) : ntest::Child(MEDIARPT_RMD, std::move(args)) {}
};

class MediarptResNs : public MediarptNs {
 protected:
  std::unique_ptr<ResPeer> rm;
  void start_rm() {
    std::filesystem::create_directories(dir + "/rm");
    std::ofstream(dir + "/server.res") << "type: CBX;\nname: srv;\nhostname: localhost;\n\n"
                                       << "type: CBX client;\nname: alpha;\naliases: alpha.example, al;\n"
                                       << "index path: /idx/alpha;\n";
    rm = std::make_unique<ResPeer>(
        std::vector<std::string>{"--dir", dir + "/rm", "--register", "--resources", dir + "/server.res"});
    ASSERT_EQ(rm->line().rfind("port=", 0), 0u) << "stand-in cbxrmd did not start";
  }
  void TearDown() override {
    rm.reset();
    MediarptNs::TearDown();
  }
};

// -c al: the client's canonical name alpha (through its aliases) joins the
// list, and either name matches.
TEST_F(MediarptResNs, ClientByCanonicalName) {
  if (dir.empty()) return;
  start();
  start_rm();
  ntest::Result r = rpt("-s localhost -a -r ssid,client -c al");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "1001") && has(r.out, "1002") && has(r.out, "1006")) << r.out;
  EXPECT_FALSE(has(r.out, "beta") || has(r.out, "gamma")) << r.out;
  rm.reset();
  r = rpt("-s localhost -a -r ssid,client -c al", true);
  EXPECT_EQ(r.status, 2) << r.out;
}

// The day labels of the recent-usage lines, as GNU date writes them.
std::string day_label(int d) {
  ntest::Result r = ntest::run("TZ=UTC date -d '" + std::to_string(d) + " days ago 00:00' '+%_m/%d/%y'");
  std::string t = r.out;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

TEST_F(MediarptResNs, SummaryOfAnEmptyDatabase) {
  if (dir.empty()) return;
  std::ofstream(dir + "/fixture", std::ios::trunc) << "# nothing\n";
  start();
  start_rm();
  ntest::Result r = rpt("-s localhost -X -a");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string want = " Save Set Type Summary:\n";
  for (const char* l : {"save sets", "full", "incremental", "intermediate", "ad-hoc", "archive", "migration", "empty",
                        "purged", "index", "incomplete"}) {
    char line[64];
    snprintf(line, sizeof line, "%6d %-12s\n", 0, l);
    want += line;
  }
  want += "\n Recent Save Set Usage Summary:\n";
  for (int d = 0; d < 7; ++d) {
    char line[64];
    snprintf(line, sizeof line, "%6d %-12s\n", 0, d == 0 ? "today" : day_label(d).c_str());
    want += line;
  }
  if (!fixture_day()) GTEST_SKIP() << "the UTC day changed while the report ran";
  EXPECT_EQ(r.out, want);
  // A window from three days ago: the days from today back to its start.
  r = rpt("-s localhost -X -t '3 days ago 00:00'");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string tail = r.out.substr(r.out.find("Recent"));
  EXPECT_TRUE(has(tail, day_label(3))) << r.out;
  EXPECT_FALSE(has(tail, day_label(4))) << r.out;
}

TEST_F(MediarptResNs, SummaryCountsEachSaveSetOnce) {
  if (dir.empty()) return;
  start();
  start_rm();
  ntest::Result r = rpt("-s localhost -X -a");
  ASSERT_EQ(r.status, 0) << r.out;
  if (!fixture_day()) GTEST_SKIP() << "the UTC day changed while the report ran";
  // Six save sets: four full (one of them incomplete), one incremental, one
  // of level 1; the old one is outside the week.
  EXPECT_TRUE(has(r.out, "     6 save sets   ")) << r.out;
  EXPECT_TRUE(has(r.out, "     4 full        ")) << r.out;
  EXPECT_TRUE(has(r.out, "     1 incremental ")) << r.out;
  EXPECT_TRUE(has(r.out, "     1 intermediate")) << r.out;
  EXPECT_TRUE(has(r.out, "     1 incomplete  ")) << r.out;
  EXPECT_TRUE(has(r.out, "     5 today       ")) << r.out;
  EXPECT_TRUE(has(r.out, "     5 one week    ")) << r.out;
  // The month holds every save set: no month line.
  EXPECT_FALSE(has(r.out, "one month")) << r.out;
}

// The default report over 100 000 save sets: one procedure-23 request, no
// volume listing.
TEST_F(MediarptNs, DefaultReportOverManySaveSets) {
  {
    std::ofstream f(dir + "/fixture", std::ios::trunc);
    f << "vol 501 VOL501 capacity=1000000 written=5000\n";
    for (int i = 0; i < 100000; ++i) {
      const long t = now - 600 - i % 3000;
      f << "ss " << 100000 + i << " " << t << " c" << i % 50 << " /n" << i % 7 << " size=" << i << "\n"
        << "clone " << 100000 + i << " " << t << "\nfrag " << 100000 + i << " 0 501 " << i << " 0\n";
    }
  }
  start();
  ntest::Result r = rpt("");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(calls(23), 1u);
  EXPECT_EQ(calls(32), 0u);
  EXPECT_EQ(ntest::lines(r.out).size(), 100001u);
}

}  // namespace
