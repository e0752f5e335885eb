// Stream statistics and debug switches. The directories and "nodelayeor"
// are read once per process, so each case runs in a child process with its
// own directories.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "callnet/iostats.h"
#include "callnet/xdrrec.h"
#include "ntest/callnet/stream_io.h"
#include "ntest/net.h"

using namespace cntest;
namespace fs = std::filesystem;

namespace {

// Failed checks of the running process. A child cannot hand its gtest failures to the parent, so
// in_child turns this count into the exit status.
int g_fails = 0;
// Reports and counts a failure but lets the body go on, so one child run can show several failures
// on stderr.
#define CHECK(c)                                                              \
  do {                                                                        \
    if (!(c)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      ++g_fails;                                                              \
    }                                                                         \
  } while (0)

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected lines.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using ntest::TcpPair;

// Builds the address text independently of the library: the host name with the port, "port=N" for
// localhost, or the numeric address when no name is found.
std::string addr_text(const sockaddr_in& sa) {
  char host[NI_MAXHOST];
  unsigned port = ntohs(sa.sin_port);
  // NI_NAMEREQD makes the lookup fail for an address without a name, instead of returning digits,
  // so that case reaches the numeric branch below.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) ==
      0)
    return std::string(host) == "localhost" ? "port=" + std::to_string(port) : std::string(host) + ":" + std::to_string(port);
  char ip[32];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(port);
}

// Tag, process id, local address and peer address, for example
// mm_clnt,pid_4242,port=40000-port=40001. It has to be called inside the child, since the file
// carries the child's process id.
std::string expected_name(const char* tag, int sock) {
  sockaddr_in l{}, p{};
  socklen_t ll = sizeof l, pl = sizeof p;
  getsockname(sock, reinterpret_cast<sockaddr*>(&l), &ll);
  getpeername(sock, reinterpret_cast<sockaddr*>(&p), &pl);
  return std::string(tag) + ",pid_" + std::to_string(getpid()) + "," + addr_text(l) + "-" + addr_text(p);
}

// One line of a statistics file, compared byte for byte. Numbers are right-aligned in ten columns,
// count-only files leave out crc and sum, and the nblock field appears only when it is not 0.
std::string line(const char* label, uint32_t crc, uint32_t sum, uint32_t cnt, bool cntonly, uint32_t nblock = 0) {
  char b[128];
  if (cntonly)
    std::snprintf(b, sizeof b, "%s\tcnt %10u", label, cnt);
  else
    std::snprintf(b, sizeof b, "%s\tcrc %10u\tsum %10u\tcnt %10u", label, crc, sum, cnt);
  std::string s = b;
  if (nblock != 0) {
    std::snprintf(b, sizeof b, "\tnblock %3u\n", nblock);
    s += b;
  } else {
    s += "\n";
  }
  return s;
}

// Fixture: directories of the child, markers, a record stream over a
// loopback connection.
class IostatsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/iostats_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    // Only the path is set: cases that want files create this directory themselves, and
    // WithoutTheDirectoryOnlyCounts relies on its absence. The debug directory is made at once
    // because markers are written into it.
    stats_ = root_ / "checksums";
    debug_ = root_ / "debug";
    fs::create_directories(debug_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // For most switches the mere existence of the file counts; fragmax is also read for its content.
  // Markers must be written before in_child, as the child reads them once.
  void marker(const std::string& name, const std::string& content = "") {
    std::ofstream(debug_ / name) << content;
  }
  // Runs `body` in a child process that reads the directories of this case.
  template <typename F>
  void in_child(F body) {
    fs::path s = stats_, d = debug_;
    // The environment is set before the body makes its first library call. Changes to memory stay
    // in the child, while files it leaves are visible to the parent. _exit runs no exit handlers
    // and flushes no streams, hence the explicit flush, and status 0 means that no CHECK failed.
    EXPECT_EXIT(
        {
          setenv("CBX_CHECKSUMS_DIR", s.c_str(), 1);
          setenv("CBX_DEBUG_DIR", d.c_str(), 1);
          body();
          std::fflush(stderr);
          _exit(g_fails == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  std::vector<std::string> files() {
    std::vector<std::string> v;
    // A missing directory counts as no files; iterating over it would throw.
    if (fs::exists(stats_))
      for (auto& e : fs::directory_iterator(stats_)) v.push_back(e.path().filename().string());
    return v;
  }

  fs::path root_, stats_, debug_;
};

// One connection's worth of state. The record stream reads and writes through w, while the TCP
// pair only supplies a socket whose two addresses go into the file name. The destructor releases x
// while w, which it points to, still exists.
struct Conn {
  TcpPair tcp;
  Wire w;
  XDR x{};
  rpc_iostats st;
  Conn() {
    cn_xdrrec_create(&x, 0, 0, &w, Wire::plain_read, Wire::plain_write);
    // st has no initializer, so it must be cleared before the first start or add.
    rpc_iostats_clear(&st);
  }
  ~Conn() { XDR_DESTROY(&x); }
};

// Receives the callback for a fragment over the limit. It is a static function, so the object
// comes in through the void pointer given to rpc_iostats_start.
struct Hit {
  int calls = 0;
  uint32_t len = 0;
  static void fn(void* a, uint32_t len) {
    auto* h = static_cast<Hit*>(a);
    ++h->calls;
    h->len = len;
  }
};

TEST(IostatsSum, AbcFromZero) {
  rpc_iostats_totals t{};
  rpc_iostats_sum(&t, "abc", 3);
  // Each step rotates the checksum right by one bit and adds the byte: 0x61, then 0x80000030 +
  // 0x62 = 0x80000092, then 0x40000049 + 0x63 = 0x400000AC. The plain sum is 97 + 98 + 99 = 294.
  EXPECT_EQ(t.crc, 0x400000ACu);
  EXPECT_EQ(t.sum, 294u);
}

// The checksum's definition, a byte at a time.
void sum_bytewise(rpc_iostats_totals* t, const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    t->crc = ((t->crc >> 1) | (t->crc << 31)) + p[i];
    t->sum += p[i];
  }
}

// The word-wise sum against the byte loop: random lengths and alignments,
// starting checksums with long runs of ones (where eight steps can carry out
// of bit 31) as well as 0, all ones and random ones, over random bytes,
// 0xFF runs and zeros.
TEST(IostatsSum, WordWiseEqualsTheByteLoop) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(34);
  // The eight spare bytes leave room for the offset: the largest access ends at 7 + 4095 = 4102.
  Bytes data(4096 + 8);
  for (int round = 0; round < 20000; ++round) {
    // Three kinds of data and five kinds of start have no common factor, so every 15 rounds go
    // through all their combinations.
    int kind = round % 3;
    for (auto& c : data) c = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0xFF : 0;
    // About half of the uniform rounds get a few random bytes, so that runs of 0xFF or zeros are
    // also broken at odd places.
    if (kind != 0 && rng() % 2 == 0)
      for (int i = 0; i < 8; ++i) data[rng() % data.size()] = static_cast<uint8_t>(rng());
    uint32_t start;
    switch (round % 5) {
      case 0: start = 0; break;
      case 1: start = 0xFFFFFFFFu; break;
      case 2: start = static_cast<uint32_t>(rng()); break;
      // Two of five rounds come here. The complement sets every bit but one, and the three random
      // words usually set that one too, so the start has at most a single zero bit.
      default: start = static_cast<uint32_t>(rng() | rng() | rng()) | ~(1u << (rng() % 32)); break;
    }
    // The first half keeps lengths below 64, where unaligned ends weigh most and length 0 occurs;
    // the second half goes up to 4095.
    size_t off = rng() % 8, len = rng() % (round < 10000 ? 64 : 4096);
    // Both sides start from the same totals, with a random byte sum as well, so a result that
    // ignored the earlier values would show.
    rpc_iostats_totals want{0, start, static_cast<uint32_t>(rng()), 0}, got = want;
    sum_bytewise(&want, data.data() + off, len);
    rpc_iostats_sum(&got, data.data() + off, static_cast<uint32_t>(len));
    ASSERT_EQ(got.crc, want.crc) << "round " << round << " start " << start << " offset " << off << " length " << len;
    ASSERT_EQ(got.sum, want.sum) << "round " << round;
  }
}

// Every start that leaves a run of ones where a carry out of bit 31 is
// possible within eight steps, over the eight bytes that most favour one.
TEST(IostatsSum, CarriesOutOfTheTopBitAreKept) {
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t mixed[8] = {0x01, 0xFF, 0x80, 0xFF, 0x7F, 0xFE, 0xFF, 0x03};
  for (uint32_t low = 0; low < (1u << 16); ++low) {
    // The ones fill the upper half, the lower half, or the lower half except bit 15, and low runs
    // through all values of the other half. Low bits matter because rotating moves them to the
    // top: 0xFFFFFFFF rotated is itself, and adding 0xFF wraps it to 0xFE.
    for (uint32_t start : {0xFFFF0000u | low, (low << 16) | 0xFFFFu, ((low << 16) | 0xFFFFu) ^ 0x8000u}) {
      for (const uint8_t* d : {ff, mixed}) {
        rpc_iostats_totals want{0, start, 0, 0}, got = want;
        sum_bytewise(&want, d, 8);
        rpc_iostats_sum(&got, d, 8);
        ASSERT_EQ(got.crc, want.crc) << "start " << start;
      }
    }
  }
}

TEST(IostatsSum, AgreesWithPythonReference) {
  // PYTHON3 names the interpreter if it is set. Without a working one nothing is read back and the
  // test fails rather than being skipped.
  const char* py = std::getenv("PYTHON3");
  std::string python = py != nullptr ? py : "python3";
  std::mt19937 rng(1);
  Bytes data(100000);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  char path[] = "/tmp/iostats_sumXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // Python integers do not wrap, so every step is masked to 32 bits. There + binds tighter than &,
  // so the last mask covers the rotated value and the added byte together.
  std::string cmd = python +
                    " -c \"import sys\nc=s=0\nfor b in open(sys.argv[1],'rb').read(): "
                    "c=(((c>>1)|(c<<31))&0xFFFFFFFF)+b&0xFFFFFFFF; s=(s+b)&0xFFFFFFFF\nprint(c,s)\" " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  unsigned long crc = 0, sum = 0;
  ASSERT_EQ(fscanf(p, "%lu %lu", &crc, &sum), 2);
  pclose(p);
  unlink(path);
  // In two pieces, as a transfer over two buffers is counted.
  rpc_iostats_totals t{};
  // The second call must continue from the first one's checksum, which depends on byte order.
  // 33333 is no multiple of 8, so the cut falls inside a word.
  rpc_iostats_sum(&t, data.data(), 33333);
  rpc_iostats_sum(&t, data.data() + 33333, 100000 - 33333);
  EXPECT_EQ(t.crc, crc);
  EXPECT_EQ(t.sum, sum);
}

// Checksums cost a pass over every byte: a connection takes them only
// while statistics run and are not count-only, and counts its bytes always.
TEST(IostatsAdd, ChecksumsOnlyWhileStatisticsAskForThem) {
  // Cleared but never started, which is the state of a connection without statistics.
  rpc_iostats st;
  rpc_iostats_clear(&st);
  rpc_iostats_add(&st, &st.wr, "abc", 3);
  rpc_iostats_add(&st, &st.rd, "hello", 5);
  EXPECT_EQ(st.wr.cnt, 3u);
  EXPECT_EQ(st.rd.cnt, 5u);
  EXPECT_EQ(st.wr.crc, 0u);
  EXPECT_EQ(st.wr.sum, 0u);
  EXPECT_EQ(st.rd.crc, 0u);
  EXPECT_EQ(st.rd.sum, 0u);
}

TEST_F(IostatsFiles, ChecksumsRunFromTheStartToTheStop) {
  in_child([this] {
    fs::create_directories(stats_);
    Conn c;
    // These three bytes enter the count but not the checksum, so "abc" below still gives the
    // values it has from zero, next to a count of 6.
    rpc_iostats_add(&c.st, &c.st.wr, "xyz", 3);  // before the start: counted only
    CHECK(c.st.wr.cnt == 3 && c.st.wr.crc == 0 && c.st.wr.sum == 0);
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
    CHECK(c.st.enabled == 1 && c.st.cntonly == 0);
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
    CHECK(c.st.wr.cnt == 6 && c.st.wr.crc == 0x400000AC && c.st.wr.sum == 294);
    // The add alone brings the file up to date; rpc_iostats_write is not called here.
    CHECK(slurp(stats_ / c.st.fname) == line("WROTE:", 0x400000AC, 294, 6, false) + line(" READ:", 0, 0, 0, false));
    rpc_iostats_stop(&c.st, &c.x, 0);
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);  // after the stop: counted only
    // The count goes on to 9 while crc and sum keep the values they had at the stop.
    CHECK(c.st.wr.cnt == 9 && c.st.wr.crc == 0x400000AC && c.st.wr.sum == 294);
  });
}

TEST_F(IostatsFiles, ConnectionFileHasTheTotals) {
  in_child([this] {
    fs::create_directories(stats_);
    Conn c;
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
    CHECK(c.st.enabled == 1 && c.st.cntonly == 0 && c.st.fd > 2);
    std::string name = expected_name("mm_clnt", c.tcp.a);
    CHECK(std::string(c.st.fname) == name);
    fs::path file = stats_ / name;
    // The file is complete from the start, with both lines at zero, so a reader finds its format
    // before any byte has moved.
    CHECK(slurp(file) == line("WROTE:", 0, 0, 0, false) + line(" READ:", 0, 0, 0, false));
    // Exactly read and write for the owner, and nothing for group or others.
    CHECK((fs::status(file).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write));
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
    rpc_iostats_add(&c.st, &c.st.rd, "hello", 5);
    rpc_iostats_totals h{};
    rpc_iostats_sum(&h, "hello", 5);
    // nblock is set directly and not through an add, so the explicit write below is needed to
    // bring it into the file.
    c.st.rd.nblock = 2;
    rpc_iostats_write(&c.st);
    CHECK(slurp(file) == line("WROTE:", 0x400000AC, 294, 3, false) + line(" READ:", h.crc, h.sum, 5, false, 2));
    rpc_iostats_stop(&c.st, &c.x, 0);  // kept
    CHECK(fs::exists(file));
    CHECK(c.st.enabled == 0);
    // Same process, tag and socket, hence the same file name: this start takes up the kept file
    // again, and the stop with 1 then removes it.
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
    rpc_iostats_stop(&c.st, &c.x, 1);  // removed
    CHECK(!fs::exists(file));
  });
}

// A start while statistics run (control 69 twice) closes the earlier file,
// which stays as after a stop without removal.
TEST_F(IostatsFiles, StartWhileRunningClosesTheEarlierFile) {
  // Takes away the file of idx_clnt, the third tag used below, but not those of the first two.
  marker("noidx");
  in_child([this] {
    fs::create_directories(stats_);
    auto open_fds = [] {
      size_t n = 0;
      // The iterator's own descriptor is counted as well, but in every call alike, so differences
      // between two calls are exact.
      for (auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
      return n;
    };
    Conn c;
    // Taken after Conn is made, so its sockets are already part of the base.
    size_t before = open_fds();
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
    CHECK(open_fds() == before + 1);
    fs::path first = stats_ / expected_name("mm_clnt", c.tcp.a);
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "sv_serv", nullptr, nullptr) == 1);
    // Still one above the base: the second file was opened and the first one closed.
    CHECK(open_fds() == before + 1);
    CHECK(std::string(c.st.fname) == expected_name("sv_serv", c.tcp.a));
    CHECK(files().size() == 2);
    // A tag without a file: nothing more goes to the earlier files.
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "idx_clnt", nullptr, nullptr) == 1);
    CHECK(open_fds() == before);
    // Without a file the connection only counts, and fd is -1 so that later adds have nothing to
    // write to.
    CHECK(c.st.fd == -1 && c.st.cntonly == 1);
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
    CHECK(slurp(first) == line("WROTE:", 0, 0, 0, false) + line(" READ:", 0, 0, 0, false));
    CHECK(c.st.wr.cnt == 3);
    // Removal is asked for, but the current start has no file, so both earlier ones must remain.
    rpc_iostats_stop(&c.st, &c.x, 1);
    CHECK(files().size() == 2);
  });
}

TEST_F(IostatsFiles, NoMarkerOfTheTagSuppressesTheFile) {
  // A marker may name the whole tag or just the part before the underscore.
  for (const char* m : {"nomm_clnt", "nomm"}) {
    // Both directories are emptied so that the second marker is tried without the first one's
    // help.
    fs::remove_all(debug_);
    fs::remove_all(stats_);
    fs::create_directories(debug_);
    marker(m);
    in_child([this] {
      fs::create_directories(stats_);
      Conn c;
      // A suppressed file is no failure: the start still returns 1 and the statistics count as
      // enabled.
      CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
      CHECK(c.st.enabled == 1 && c.st.cntonly == 1 && c.st.fd == -1);
      rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
      CHECK(c.st.wr.cnt == 3 && c.st.wr.crc == 0);
      CHECK(files().empty());
      // Another tag still gets its file.
      Conn d;
      CHECK(rpc_iostats_start(&d.st, &d.x, d.tcp.a, "idx_clnt", nullptr, nullptr) == 1);
      CHECK(d.st.fd > 2);
      CHECK(files().size() == 1);
    });
  }
}

TEST_F(IostatsFiles, WithoutTheDirectoryOnlyCounts) {
  in_child([this] {
    Conn c;
    CHECK(rpc_iostats_start(&c.st, &c.x, c.tcp.a, "mm_clnt", nullptr, nullptr) == 1);
    CHECK(c.st.enabled == 1 && c.st.cntonly == 1 && c.st.fd == -1);
    rpc_iostats_add(&c.st, &c.st.rd, "abcd", 4);
    CHECK(c.st.rd.cnt == 4);
    // The start must not create the missing directory, since its absence is what switches the
    // files off.
    CHECK(!fs::exists(stats_));
  });
}

TEST_F(IostatsFiles, CountOnlyAndNoRemoveMarkers) {
  marker("cntonly");
  marker("noremove");
  marker("blockingonly");
  in_child([this] {
    fs::create_directories(stats_);
    Conn c;
    rpc_iostats_start(&c.st, &c.x, c.tcp.a, "save_serv", nullptr, nullptr);
    CHECK(c.st.cntonly == 1 && c.st.blockingonly == 1 && c.st.fd > 2);
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
    fs::path file = stats_ / c.st.fname;
    // With cntonly the lines have no crc or sum column, and the file is still written.
    CHECK(slurp(file) == line("WROTE:", 0, 0, 3, true) + line(" READ:", 0, 0, 0, true));
    // The stop asks for removal, but the noremove marker takes precedence.
    rpc_iostats_stop(&c.st, &c.x, 1);
    CHECK(fs::exists(file));
  });
}

TEST_F(IostatsFiles, NonRegularFileIsNotUsed) {
  in_child([this] {
    fs::create_directories(stats_);
    Conn c;
    std::string name = expected_name("x_clnt", c.tcp.a);
    // The link stands under the very name the start will choose and points to nothing. An ordinary
    // creating open would follow it and make the target, which is why "elsewhere" is checked
    // below.
    fs::create_symlink(root_ / "elsewhere", stats_ / name);
    rpc_iostats_start(&c.st, &c.x, c.tcp.a, "x_clnt", nullptr, nullptr);
    // The connection goes on with counting alone.
    CHECK(c.st.enabled == 1 && c.st.fd == -1);
    CHECK(!fs::exists(root_ / "elsewhere"));
    rpc_iostats_add(&c.st, &c.st.wr, "abc", 3);
    CHECK(c.st.wr.cnt == 3);
  });
}

TEST_F(IostatsFiles, FragmentLimitFromTheFragmaxFile) {
  struct Case {
    const char* content;
    uint32_t limit;
  };
  // A usable number becomes the limit; 0 and text that is no number fall back to
  // RPC_IOSTATS_FRAGMAX.
  for (Case k : {Case{"4096", 4096}, Case{"0", RPC_IOSTATS_FRAGMAX}, Case{"text", RPC_IOSTATS_FRAGMAX}}) {
    // Overwrites the content of the round before; the new child then reads it afresh.
    marker("fragmax", k.content);
    in_child([k] {
      CHECK(rpc_iostats_fragmax() == k.limit);
      Conn c;
      Hit hit;
      rpc_iostats_start(&c.st, &c.x, c.tcp.a, "t", Hit::fn, &hit);
      // The top bit of the header marks the last fragment and the rest is its length, so this is a
      // one-fragment record of 5000 bytes, above a limit of 4096.
      c.w.input = cat({be(0x80000000u | 5000), fill(5000)});
      c.x.x_op = XDR_DECODE;
      // Skipping succeeds even with the low limit. The refusal comes with the first read after it,
      // together with exactly one callback.
      CHECK(cn_xdrrec_skiprecord(&c.x) == 1);
      int32_t v;
      bool ok = xdr_int32_t(&c.x, &v);
      CHECK(ok == (k.limit > 5000));
      CHECK(hit.calls == (k.limit > 5000 ? 0 : 1));
      // Stopping removes the limit.
      rpc_iostats_stop(&c.st, &c.x, 0);
    });
  }
  fs::remove(debug_ / "fragmax");
  in_child([] { CHECK(rpc_iostats_fragmax() == RPC_IOSTATS_FRAGMAX); });
}

TEST_F(IostatsFiles, NoAbortConnAcceptsLongFragments) {
  marker("fragmax", "4096");
  marker("noabortconn");
  in_child([] {
    CHECK(rpc_iostats_noabortconn() == 0);  // the debug directory is not known yet
    // Reads the directories from the environment; until then the marker has no effect even though
    // the file is there. Here it is called directly because the switch is tested before any start.
    rpc_iostats_init();
    CHECK(rpc_iostats_noabortconn() == 1);
    CHECK(rpc_iostats_noremove() == 0);
    Conn c;
    Hit hit;
    rpc_iostats_start(&c.st, &c.x, c.tcp.a, "t", Hit::fn, &hit);
    c.w.input = cat({be(0x80000000u | 5000), fill(5000)});
    c.x.x_op = XDR_DECODE;
    CHECK(cn_xdrrec_skiprecord(&c.x) == 1);
    int32_t v;
    CHECK(xdr_int32_t(&c.x, &v));
    // The same 5000-byte fragment that FragmentLimitFromTheFragmaxFile sees refused at 4096 is
    // read here without a callback.
    CHECK(hit.calls == 0);
  });
}

TEST_F(IostatsFiles, NoDelayEorSendsEveryRecordEnd) {
  // The case without the marker must come first, as the file stays in place once written.
  for (bool nodelay : {false, true}) {
    if (nodelay) marker("nodelayeor");
    in_child([nodelay] {
      // No statistics are started in this case, so the switches have to be read explicitly before
      // the stream is used.
      rpc_iostats_init();
      Wire w;
      XDR x;
      xdrrecw2_create(&x, 0, 0, &w, Wire::iov_read, Wire::iov_write);
      x.x_op = XDR_ENCODE;
      Bytes big = fill(8000);
      CHECK(xdr_opaque(&x, reinterpret_cast<char*>(big.data()), 8000));
      CHECK(cn_xdrrec_endofrecord(&x, 0));
      // The 0 given to cn_xdrrec_endofrecord does not ask for sending, so normally one write has
      // been made by now. With nodelayeor the record end goes out at once, which makes it two.
      CHECK(w.writes.size() == (nodelay ? 2u : 1u));
      XDR_DESTROY(&x);
    });
  }
}

}  // namespace
