// Server-driven file transfer (reply 98): every step's answer byte for
// byte against the answer table, through the in-process transport; the
// hostile steps (names, modes, chunk sizes, offsets, chunks without a
// file, failed writes, a confined directory) and the per-connection state;
// then unload and load of a client file through the stand-in server,
// compared by sha256 and stat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include "../xfer_internal.h"
#include "fake_conn.h"
#include "hex_of.h"
#include "sql_fixture.h"

namespace {

// Wire bytes built from the layouts (big-endian words, padded strings).
struct W {
  std::string b;
  W& h(int32_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
    return *this;
  }
  W& l(int32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<char>(v >> sh));
    return *this;
  }
  W& bytes(const std::string& d) {
    b += d;
    if (d.size() & 1) b.push_back('\0');
    return *this;
  }
  W& str(const std::string& d) { return h(static_cast<int32_t>(d.size())).bytes(d); }
  // Reply 98 steps.
  W& open(const std::string& name, int32_t mode, int32_t flags, int32_t start = 0, int32_t end = 12) {
    return h(98).h(0).str(name).l(mode).l(flags).l(start).h(end);
  }
  W& close(int32_t end = 12) { return h(98).h(1).h(end); }
  W& send(int32_t chunk, int32_t limit, int32_t end = 12) { return h(98).h(2).h(chunk).l(limit).h(end); }
  W& recv(const std::string& data, size_t chunk, int32_t srverr = 1) {
    h(98).h(3);
    for (size_t i = 0; i < data.size(); i += chunk) {
      std::string p = data.substr(i, chunk);
      h(107).h(static_cast<int32_t>(p.size())).bytes(p);
    }
    return srverr == 1 ? h(12) : h(13).h(srverr);
  }
  // Answers.
  W& err(int32_t code) { return h(13).h(code).h(0).h(0).h(0); }
  W& end() { return h(12); }
};

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class XferWire : public FakeConnTest {
 protected:
  mode_t old_umask = 0;

  void SetUp() override {
    old_umask = umask(022);
    unsetenv("SQLI_XFERDIR");
    ASSERT_NO_FATAL_FAILURE(start(4096));
  }
  void TearDown() override {
    FakeConnTest::TearDown();
    umask(old_umask);
    unsetenv("SQLI_XFERDIR");
  }
  // One request (7) whose replies are `replies` and 12: the bytes the
  // client sent after its request, and the request's SQLCODE in *rc.
  std::string exchange(const std::string& replies, int32_t* rc = nullptr) {
    fake.sent.clear();
    fake.replies.push_back(replies + W().h(12).b);
    sqs_put_short(7, st->st_curconn->cn_stream);
    sqlcurs_t cur{};
    int32_t r = sq_getreplies(&cur, 0, st);
    sq_curs_clear(&cur);
    if (rc) *rc = r;
    return fake.sent.size() >= 4 ? fake.sent.substr(4) : "";
  }
  std::string put_file(const std::string& name, size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return data;
  }
};

// Offsets and limits of a send, a close with a
// wrong end code, a receive ended by the server's error, an unknown step.
TEST_F(XferWire, StepsAnswerByteForByte) {
  std::string data = put_file("f100", 100);
  std::string path = dir + "/f100";
  int32_t rc = -1;
  // Limit -1 and start 10 on 100 bytes: 90 announced, chunks of 32.
  std::string got = exchange(W().open(path, 0644, 0x10, 10).send(32, -1).b, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(hex_of(got), hex_of(W()
                                    .end()
                                    .h(106).l(90)
                                    .h(106).h(32).bytes(data.substr(10, 32))
                                    .h(106).h(32).bytes(data.substr(42, 32))
                                    .h(106).h(26).bytes(data.substr(74, 26))
                                    .end()
                                    .b));
  // Limit 20 announces 20; a second send starts at the start offset again.
  got = exchange(W().send(64, 20).send(64, 20).b);
  std::string one = W().h(106).l(20).h(106).h(20).bytes(data.substr(10, 20)).end().b;
  EXPECT_EQ(hex_of(got), hex_of(one + one));
  // A close with end code 13 answers -408 and leaves the file open.
  got = exchange(W().close(13).b);
  EXPECT_EQ(hex_of(got), hex_of(W().err(-408).end().b));
  EXPECT_GE(sq_xfer_fd(c), 0);
  got = exchange(W().close().b);
  EXPECT_EQ(hex_of(got), hex_of(W().end().b));
  EXPECT_EQ(sq_xfer_fd(c), -1);
  // Receive into a new file: chunks written, the position answered; the
  // server's error 13 / -1 is answered as 13 with -1.
  std::string out = dir + "/out";
  got = exchange(W().open(out, 0600, 0x24).recv("hello world", 4).recv("!", 4, -1).close().b);
  EXPECT_EQ(hex_of(got), hex_of(W().end().h(107).l(11).end().err(-1).end().end().b));
  EXPECT_EQ(file_bytes(out), "hello world!");
  // Sub-commands above 3 answer only 12.
  got = exchange(W().h(98).h(4).h(98).h(77).b);
  EXPECT_EQ(hex_of(got), hex_of(W().end().end().b));
  // An open step whose end code is not 12 opens nothing.
  got = exchange(W().open(out, 0600, 0x10, 0, 15).b);
  EXPECT_EQ(hex_of(got), hex_of(W().err(-408).end().b));
  EXPECT_EQ(sq_xfer_fd(c), -1);
}

TEST_F(XferWire, OpenModesMapToOpenFlags) {
  struct {
    int32_t in, out;
  } rows[] = {{0x10, O_RDONLY}, {0x20, O_WRONLY | O_CREAT}, {0x30, O_RDONLY},
              {0x22, O_WRONLY | O_CREAT | O_APPEND}, {0x24, O_WRONLY | O_CREAT | O_TRUNC},
              {0x21, O_WRONLY | O_CREAT | O_EXCL}, {0xA4, O_WRONLY | O_CREAT | O_TRUNC},
              {0x2, O_CREAT | O_APPEND}, {0x7, O_CREAT | O_APPEND | O_TRUNC | O_EXCL}};
  for (auto& r : rows) EXPECT_EQ(sq_file_openmode(r.in), r.out) << std::hex << r.in;
}

// Mode 04777 makes no set-user-id file: masked to 0666 under the umask.
TEST_F(XferWire, ModeMaskedUnderTheUmask) {
  struct {
    int32_t mode, want;
  } rows[] = {{04777, 0644}, {02755, 0644}, {0600, 0600}, {0777, 0644}};
  int i = 0;
  for (auto& r : rows) {
    std::string p = dir + "/m" + std::to_string(i++);
    EXPECT_EQ(hex_of(exchange(W().open(p, r.mode, 0x24).close().b)), hex_of(W().end().end().b));
    struct stat sb{};
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, static_cast<mode_t>(r.want)) << std::oct << r.mode;
  }
}

// Names of 500 bytes or more, with a NUL, or empty are refused; 499 bytes
// are taken.
TEST_F(XferWire, NamesAreChecked) {
  std::string ok = dir + "/";
  while (ok.size() < 497) ok += "./";
  ok.resize(497);
  if (ok.back() == '/') ok.back() = '.';
  ok += "/f";
  ASSERT_EQ(ok.size(), 499u);
  struct {
    std::string name;
    int32_t err;  // 0: opened
  } rows[] = {{ok, 0},
              {std::string(500, 'a'), ENAMETOOLONG},
              {std::string(4000, 'a'), ENAMETOOLONG},
              {dir + std::string("/a\0b", 4), EINVAL},
              {"", EINVAL}};
  for (auto& r : rows) {
    std::string got = exchange(W().open(r.name, 0600, 0x24).close().b);
    std::string want = r.err ? W().err(r.err).end().end().b : W().end().end().b;
    EXPECT_EQ(hex_of(got), hex_of(want)) << r.name.size();
  }
  // The stream stayed in step through the skipped 4000 bytes.
  EXPECT_EQ(sq_xfer_fd(c), -1);
}

// SQLI_XFERDIR confines the names to one directory: relative names below
// it, absolute names inside it; "..", symbolic links and names outside
// are refused; "off" refuses every open.
TEST_F(XferWire, ConfinedDirectory) {
  std::string box = dir + "/box";
  ASSERT_EQ(std::system(("mkdir -p " + box + "/sub " + dir + "/outside").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside/t").c_str(), (box + "/ln").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (box + "/lndir").c_str()), 0);
  setenv("SQLI_XFERDIR", (box + "/").c_str(), 1);
  struct {
    std::string name;
    int32_t err;
    std::string made;  // the file that must exist afterwards
  } rows[] = {{"a.unl", 0, box + "/a.unl"},
              {"sub/b.unl", 0, box + "/sub/b.unl"},
              {"./sub//c.unl", 0, box + "/sub/c.unl"},
              {box + "/d.unl", 0, box + "/d.unl"},
              {"../e.unl", EACCES, ""},
              {"sub/../../f.unl", EACCES, ""},
              {dir + "/outside/g.unl", EACCES, ""},
              {dir + "/boxer/h.unl", EACCES, ""},
              {"ln", ELOOP, ""},
              {"lndir/i.unl", ENOTDIR, ""},
              {"nosuch/j.unl", ENOENT, ""},
              {"sub", EISDIR, ""}};
  for (auto& r : rows) {
    std::string got = exchange(W().open(r.name, 0600, 0x24).recv("x", 4).close().b);
    std::string want = r.err ? W().err(r.err).end().err(9).end().end().b : W().end().h(107).l(1).end().end().b;
    EXPECT_EQ(hex_of(got), hex_of(want)) << r.name;
    if (!r.made.empty()) {
      EXPECT_EQ(file_bytes(r.made), "x") << r.name;
    }
  }
  EXPECT_NE(access((dir + "/outside/t").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/e.unl").c_str(), F_OK), 0);
  setenv("SQLI_XFERDIR", "off", 1);
  EXPECT_EQ(hex_of(exchange(W().open(box + "/k", 0600, 0x24).b)), hex_of(W().err(EACCES).end().b));
}

// A handle of 0 is a file like any other: closed by the close step; a new
// open closes the file open before.
TEST_F(XferWire, HandlesAreClosed) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  std::string a = dir + "/a", b = dir + "/b";
  exchange(W().open(a, 0600, 0x24).b);
  int32_t fd = sq_xfer_fd(c);
  EXPECT_EQ(fd, 0);
  exchange(W().close().b);
  EXPECT_FALSE(fd_open(0));
  dup2(saved, 0);
  close(saved);
  // Open a, then b without a close: one descriptor held, writes go to b.
  exchange(W().open(a, 0600, 0x24).b);
  int32_t first = sq_xfer_fd(c);
  std::string got = exchange(W().open(b, 0600, 0x24).recv("xyz", 2).close().b);
  EXPECT_EQ(hex_of(got), hex_of(W().end().h(107).l(3).end().end().b));
  EXPECT_EQ(file_bytes(a), "");
  EXPECT_EQ(file_bytes(b), "xyz");
  if (first != sq_xfer_fd(c)) {
    EXPECT_FALSE(fd_open(first));
  }
}

// Send: a start beyond the end sends 0 bytes; chunk size 0 and a total over
// 2 GB are refused before any data; an early end of file answers an error
// after the bytes that came.
TEST_F(XferWire, SendBounds) {
  std::string data = put_file("f100", 100);
  std::string p = dir + "/f100";
  exchange(W().open(p, 0, 0x10, 500).b);
  EXPECT_EQ(hex_of(exchange(W().send(16, -1).b)), hex_of(W().h(106).l(0).end().b));
  EXPECT_EQ(hex_of(exchange(W().send(0, -1).b)), hex_of(W().err(EINVAL).end().b));
  EXPECT_EQ(hex_of(exchange(W().send(16, -7).b)), hex_of(W().err(EINVAL).end().b));
  // A sparse 3 GB file.
  std::string big = dir + "/big";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  exchange(W().open(big, 0, 0x10).b);
  EXPECT_EQ(hex_of(exchange(W().send(4096, -1).b)), hex_of(W().err(EFBIG).end().b));
  EXPECT_EQ(hex_of(exchange(W().send(4, 4).b)), hex_of(W().h(106).l(4).h(106).h(4).bytes(std::string(4, '\0')).end().b));
  // A read slot that gives 10 bytes and then the end of the file.
  static int calls;
  calls = 0;
  auto shortread = +[](int f, void* b, size_t n) -> ssize_t {
    if (calls++ > 0) return 0;
    return read(f, b, n < 10 ? n : 10);
  };
  cexp_fn saved = cexp_table.slot[CEXP_READ];
  _dltxcexp(CEXP_READ, reinterpret_cast<cexp_fn>(shortread), 0);
  exchange(W().open(p, 0, 0x10).b);
  std::string got = exchange(W().send(32, -1).b);
  cexp_table.slot[CEXP_READ] = saved;
  EXPECT_EQ(hex_of(got), hex_of(W().h(106).l(100).h(106).h(10).bytes(data.substr(0, 10)).err(EIO).end().b));
  // No open file: 9.
  exchange(W().close().b);
  EXPECT_EQ(hex_of(exchange(W().send(32, -1).b)), hex_of(W().err(9).end().b));
}

// Receive: chunks without an open file, and after a failed write, are read
// and dropped before the one answer; the replies after them are read as
// replies (the done reply's count arrives).
TEST_F(XferWire, ReceiveDropsChunksItCannotWrite) {
  std::string chunks = std::string(3000, 'q');
  std::string done = W().h(15).h(0).l(7).l(0).l(0).b;
  int32_t rc = -1;
  std::string got = exchange(W().recv(chunks, 1000).b + done, &rc);
  EXPECT_EQ(hex_of(got), hex_of(W().err(9).end().b));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 7);
  got = exchange(W().open("/dev/full", 0600, 0x20).recv(chunks, 1000).close().b + done, &rc);
  EXPECT_EQ(hex_of(got), hex_of(W().end().err(ENOSPC).end().end().b));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 7);
  // A chunk larger than the 32000-byte buffer grows it.
  std::string out = dir + "/large";
  std::string large(40000, 'z');
  got = exchange(W().open(out, 0600, 0x24).recv(large, 40000).close().b);
  EXPECT_EQ(hex_of(got), hex_of(W().end().h(107).l(40000).end().end().b));
  EXPECT_EQ(file_bytes(out), large);
}

// The file belongs to the connection that opened it: another connection's
// server reaches nothing, and freeing the connection closes the file; so
// does the end of the thread that used it last.
TEST_F(XferWire, StatePerConnection) {
  std::string a = dir + "/a";
  exchange(W().open(a, 0600, 0x24).b);
  int32_t fd = sq_xfer_fd(c);
  ASSERT_GE(fd, 0);
  sqlconn_t* other = make_conn("y");
  sq_conn_make_current(nullptr, st);
  use(other);
  EXPECT_EQ(hex_of(exchange(W().recv("intruder", 4).b)), hex_of(W().err(9).end().b));
  EXPECT_EQ(file_bytes(a), "");
  sq_conn_make_current(nullptr, st);
  sq_conn_free(other);
  use(c);
  EXPECT_EQ(hex_of(exchange(W().recv("mine", 4).b)), hex_of(W().h(107).l(4).end().b));
  sq_conn_make_current(nullptr, st);
  sq_conn_state()->list = nullptr;
  sq_conn_free(c);
  c = nullptr;
  EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(file_bytes(a), "mine");

  // A thread's own exchange; its end closes the file.
  c = make_conn("z");
  int32_t tfd = -1;
  std::thread t([&] {
    sqlthread_t* ts = CheckGlobInit();
    sqlthread_t* mine = st;
    st = ts;
    _sqclrca(ts);
    sq_conn_state()->list = c;
    sq_conn_make_current(c, ts);
    sqs_begin(c->cn_stream);
    exchange(W().open(dir + "/t", 0600, 0x24).b);
    tfd = sq_xfer_fd(c);
    sq_conn_make_current(nullptr, ts);
    st = mine;
  });
  t.join();
  EXPECT_GE(tfd, 0);
  EXPECT_FALSE(fd_open(tfd));
  EXPECT_EQ(sq_xfer_fd(c), -1);
  use(c);
}

// Through the stand-in server over TCP: a client file unloaded to the
// server and loaded back into a new file, by sha256 and stat; the hostile
// steps of its script answered with their errors.
class XferPeer : public SqlConnected {
 public:
  std::string sha(const std::string& p) { return run("sha256sum < " + p).substr(0, 64); }
  std::vector<std::string> answers() {
    std::vector<std::string> v;
    std::ifstream f(logpath);
    std::string l;
    while (std::getline(f, l))
      if (l.find("\"xfer\":") != std::string::npos) {
        size_t p = l.find("\"msgs\": ");
        v.push_back(p == std::string::npos ? "" : l.substr(p + 8, l.size() - p - 9));
      }
    return v;
  }
};

TEST_F(XferPeer, UnloadAndLoadRoundTrip) {
  mode_t old = umask(022);
  std::string src = dir + "/src.bin", got = dir + "/got.bin", dst = dir + "/dst.bin";
  std::mt19937 rng(44);
  std::string data(70001, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::ofstream(src, std::ios::binary) << data;
  std::string script = "xfer [{\"op\": \"open\", \"name\": \"" + src + "\", \"flags\": 16},"
                       " {\"op\": \"send\", \"chunk\": 4096, \"save\": \"" + got + "\"}, {\"op\": \"close\"},"
                       " {\"op\": \"open\", \"name\": \"" + dst + "\", \"mode\": 2559, \"flags\": 36},"
                       " {\"op\": \"recv\", \"file\": \"" + src + "\", \"chunk\": 1000}, {\"op\": \"close\"}]";
  EXPECT_EQ(statement(script.c_str()), 0);
  EXPECT_EQ(sha(got), sha(src));
  EXPECT_EQ(sha(dst), sha(src));
  struct stat sb{};
  ASSERT_EQ(stat(dst.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);  // 04777: no set-user-id
  auto a = answers();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[1].substr(0, 22), "[[\"size\", 70001], [\"ch");
  EXPECT_EQ(a[4], "[[\"written\", 70001]]");
  umask(old);
}

TEST_F(XferPeer, HostileStepsRefused) {
  std::string f = dir + "/f";
  std::ofstream(f) << "0123456789";
  std::string script = "xfer [{\"op\": \"recv\", \"hex\": \"616263\", \"chunk\": 1},"
                       " {\"op\": \"open\", \"name_len\": 600, \"flags\": 16},"
                       " {\"op\": \"open\", \"name\": \"" + f + "\", \"flags\": 16, \"start\": 50},"
                       " {\"op\": \"send\", \"chunk\": 4},"
                       " {\"op\": \"send\", \"chunk\": 0}, {\"op\": \"close\"}, {\"op\": \"sub\", \"n\": 9}]";
  EXPECT_EQ(statement(script.c_str()), 0);
  auto a = answers();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], "[[\"error\", 9, 0, 0, 0]]");
  EXPECT_EQ(a[1], "[[\"error\", 36, 0, 0, 0]]");
  EXPECT_EQ(a[2], "[]");
  EXPECT_EQ(a[3], "[[\"size\", 0]]");
  EXPECT_EQ(a[4], "[[\"error\", 22, 0, 0, 0]]");
  EXPECT_EQ(a[5], "[]");
  EXPECT_EQ(a[6], "[]");
  // The statements after it run as usual.
  EXPECT_EQ(database("stores"), 0);
  EXPECT_EQ(statement("create table t (a integer)"), 0);
}

}  // namespace

namespace {

bool file_held(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// A file the server left open is closed by DISCONNECT.
TEST_F(XferPeer, DisconnectClosesTheFileLeftOpen) {
  std::string f = dir + "/left.unl";
  std::string script = "xfer [{\"op\": \"open\", \"name\": \"" + f + "\", \"flags\": 36, \"mode\": 384}]";
  EXPECT_EQ(statement(script.c_str()), 0);
  EXPECT_TRUE(file_held(f));
  sqli_connect_close(0, "t", 0, 0);
  EXPECT_EQ(code(), 0);
  EXPECT_FALSE(file_held(f));
}

}  // namespace
