/*
 * Exercises the pipes over real sockets, with both ends inside the test process. Each test first
 * makes a TempRoot, because pipe names are mapped to socket files under the root, and most then
 * take a connected server and client from make_pair. Messages are usually queued before they are
 * read, in one thread, which works because they are small enough for the socket's buffer. Threads
 * appear only where a call has to block or a server has to answer, and they are joined before
 * their results are checked.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ntshim/pipes.h"
#include "ntshim/testroot.h"

namespace p = ntshim::pipes;

namespace {

std::string text(std::span<const char> b, size_t n) { return std::string(b.data(), n); }

struct Pair {
  p::Listener l;
  p::Pipe server, client;
};

// Connecting before accepting works in one thread because the connection waits in the backlog. Two
// pairs of one name cannot be open at once under the same root: the second create() would report
// kErrPipeBusy.
Pair make_pair(const char* name = R"(\\.\pipe\TestPipe)", p::Mode mode = p::Mode::message) {
  Pair r;
  uint32_t e = 1;
  p::ListenerOptions lo;
  lo.mode = mode;
  r.l = p::Listener::create(name, lo, &e);
  EXPECT_EQ(e, p::kOk);
  p::ConnectOptions co;
  co.mode = mode;
  r.client = p::connect(name, co, &e);
  EXPECT_EQ(e, p::kOk);
  r.server = r.l.accept(&e);
  EXPECT_EQ(e, p::kOk);
  return r;
}

}  // namespace

// Upper and lower case lead to the same file, and a byte outside the allowed set is written in
// hex: the inner backslash of the fifth case is 0x5C and gives %5C. An empty file marks a name
// that must fail and return an empty path.
TEST(PipeNames, MapToSocketFilesUnderTheRoot) {
  ntshim::TempRoot root;
  const std::string dir = root.dir() + "/run/pipes/";
  struct Case {
    const char* name;
    uint32_t err;
    std::string file;
  } cases[] = {
      {R"(\\.\pipe\VantorPostora)", p::kOk, "vantorpostora"},
      {R"(\\.\PIPE\vantorpostora)", p::kOk, "vantorpostora"},
      {"//./pipe/a.b-c_d", p::kOk, "a.b-c_d"},
      {R"(\\.\pipe\VantorService_srv1)", p::kOk, "vantorservice_srv1"},
      {R"(\\.\pipe\sub\x y)", p::kOk, "sub%5Cx%20y"},
      {R"(\\.\pipe\..)", p::kOk, "%2E."},
      {R"(\\localhost\pipe\x)", p::kOk, "x"},
      {R"(\\.\pipe\)", p::kErrInvalidName, ""},
      {R"(\\.\pope\x)", p::kErrInvalidName, ""},
      {R"(\.\pipe\x)", p::kErrInvalidName, ""},
      {"plain", p::kErrInvalidName, ""},
      {R"(\\some-other-host-zz\pipe\x)", p::kErrBadNetPath, ""},
  };
  for (const auto& c : cases) {
    uint32_t e = 99;
    std::string got = p::socket_path(c.name, &e);
    EXPECT_EQ(e, c.err) << c.name;
    EXPECT_EQ(got, c.file.empty() ? "" : dir + c.file) << c.name;
  }
}

// The four messages are queued before the first read, so a lost boundary would show as joined
// text. The 4-byte buffer cuts "first" into "firs" with kErrMoreData and "t" with kOk.
TEST(PipeMessages, KeepBoundariesAndContinueLongMessages) {
  ntshim::TempRoot root;
  Pair pr = make_pair();
  ASSERT_EQ(pr.client.write("first"), p::kOk);
  ASSERT_EQ(pr.client.write(""), p::kOk);
  ASSERT_EQ(pr.client.write("0123456789"), p::kOk);
  ASSERT_EQ(pr.client.write("tail"), p::kOk);
  char buf[4];
  std::span<char> b(buf);
  p::ReadResult r = pr.server.read(b.first(4));
  EXPECT_EQ(r.error, p::kErrMoreData);
  EXPECT_EQ(text(b, r.bytes), "firs");
  r = pr.server.read(b);
  EXPECT_EQ(r.error, p::kOk);
  EXPECT_EQ(text(b, r.bytes), "t");
  r = pr.server.read(b);  // the empty message
  EXPECT_EQ(r.error, p::kOk);
  EXPECT_EQ(r.bytes, 0u);
  r = pr.server.read(b);
  EXPECT_EQ(r.error, p::kErrMoreData);
  EXPECT_EQ(text(b, r.bytes), "0123");
  // 4 of the 10 digits were read, so 6 are dropped, and the next read starts at "tail".
  EXPECT_EQ(pr.server.discard_rest(), 6u);
  r = pr.server.read(b);
  EXPECT_EQ(r.error, p::kOk);
  EXPECT_EQ(text(b, r.bytes), "tail");
}

// read_message gives what read followed by discard_rest gives (with one
// receive a message): the same results, bytes and ends, for messages
// shorter than, as long as and longer than the buffer, empty ones, and a
// peer that goes with messages still queued or our reply unread.
TEST(PipeMessages, ReadMessageIsReadThenDiscardRest) {
  ntshim::TempRoot root;
  struct Case {
    const char* what;
    std::vector<std::string> sent;
    bool reply_first;  // the server answers the first message before the rest is sent
    bool close;
  };
  const Case cases[] = {
      {"short, exact, long, empty", {"ab", "01234567", "0123456789abc", "", "z"}, false, false},
      {"a peer that goes", {"", "left", ""}, false, true},
      {"a peer that goes with a long message last", {"x", std::string(9000, 'L')}, false, true},
      {"a peer that goes with our reply unread", {"one", "", "two"}, true, true},
      {"nothing but the end", {}, false, true},
  };
  using Step = std::tuple<uint32_t, size_t, std::string>;
  auto run = [](const Case& c, bool one_receive) {
    Pair pr = make_pair();
    std::vector<Step> got;
    char buf[8];
    std::span<char> b(buf);
    auto read_one = [&] {
      p::ReadResult r = one_receive ? pr.server.read_message(b) : pr.server.read(b);
      // Drops the rest as read_message() does on its own; otherwise the next read() would return
      // the message's second piece and the two lists would differ.
      if (!one_receive && r.error == p::kErrMoreData) pr.server.discard_rest();
      got.emplace_back(r.error, r.bytes, text(b, r.bytes));
      return r.error;
    };
    size_t i = 0;
    // The client never reads "SUC", so its close makes the server's next receive report a reset.
    if (c.reply_first && !c.sent.empty()) {
      EXPECT_EQ(pr.client.write(c.sent[i++]), p::kOk);
      read_one();
      EXPECT_EQ(pr.server.write("SUC"), p::kOk);
    }
    for (; i < c.sent.size(); ++i) EXPECT_EQ(pr.client.write(c.sent[i]), p::kOk);
    if (c.close) pr.client.close();
    // One step for each message still unread, plus one for the end: "one", "", "two" with the
    // first already read gives 3 - 1 + 1 = 3. It is an upper bound: "", "left", "" gives 4, but
    // the last empty message is reported as the end, so the loop stops after 3.
    size_t want = c.sent.size() - (c.reply_first ? 1 : 0) + (c.close ? 1 : 0);
    for (size_t n = 0; n < want; ++n)
      if (read_one() == p::kErrBrokenPipe) break;
    return got;
  };
  for (const Case& c : cases) {
    std::vector<Step> two = run(c, false), one = run(c, true);
    EXPECT_EQ(one, two) << c.what;
    if (c.close) {
      ASSERT_FALSE(one.empty()) << c.what;
      EXPECT_EQ(std::get<0>(one.back()), p::kErrBrokenPipe) << c.what;
    }
  }
  // The long message's first bytes, and a shut-down side.
  Pair pr = make_pair();
  ASSERT_EQ(pr.client.write("0123456789"), p::kOk);
  char buf[4];
  p::ReadResult r = pr.server.read_message(std::span<char>(buf));
  EXPECT_EQ(r.error, p::kErrMoreData);
  EXPECT_EQ(text(buf, r.bytes), "0123");
  // The six digits that did not fit were dropped, not kept as pending, so the shutdown shows at
  // once.
  pr.server.shutdown();
  EXPECT_EQ(pr.server.read_message(std::span<char>(buf)).error, p::kErrPipeNotConnected);
}

TEST(PipeMessages, DuplexAndByteMode) {
  ntshim::TempRoot root;
  Pair pr = make_pair(R"(\\.\pipe\bytes)", p::Mode::byte);
  ASSERT_EQ(pr.server.write("ab"), p::kOk);
  ASSERT_EQ(pr.server.write("cd"), p::kOk);
  char buf[16];
  std::string got;
  // A stream keeps no boundaries: the two writes may arrive in one read or in several.
  while (got.size() < 4) {
    p::ReadResult r = pr.client.read(std::span<char>(buf));
    ASSERT_EQ(r.error, p::kOk);
    got.append(buf, r.bytes);
  }
  EXPECT_EQ(got, "abcd");
}

TEST(PipeEnds, ClosedPeerIsBrokenPipeAndShutdownWakesReader) {
  ntshim::TempRoot root;
  {
    Pair pr = make_pair();
    pr.client.close();
    char buf[8];
    EXPECT_EQ(pr.server.read(std::span<char>(buf)).error, p::kErrBrokenPipe);
    // send() fails with EPIPE here, which write() reports as kErrNoData, not as the kErrBrokenPipe
    // a reader gets.
    EXPECT_EQ(pr.server.write("x"), p::kErrNoData);
  }
  {
    // What a peer sent before it went is read first, also behind an empty
    // message.
    Pair pr = make_pair();
    ASSERT_EQ(pr.client.write(""), p::kOk);
    ASSERT_EQ(pr.client.write("left"), p::kOk);
    ASSERT_EQ(pr.client.write(""), p::kOk);
    pr.client.close();
    char buf[8];
    std::span<char> b(buf);
    p::ReadResult r = pr.server.read(b);
    EXPECT_EQ(r.error, p::kOk);
    EXPECT_EQ(r.bytes, 0u);
    r = pr.server.read(b);
    EXPECT_EQ(r.error, p::kOk);
    EXPECT_EQ(text(b, r.bytes), "left");
    // The last empty message counts as the end, since the peer has gone and no bytes are queued.
    EXPECT_EQ(pr.server.read(b).error, p::kErrBrokenPipe);
  }
  {
    // A peer that goes with our reply unread makes the next receive report
    // a reset once; the messages it sent before are still read.
    Pair pr = make_pair();
    ASSERT_EQ(pr.client.write("one"), p::kOk);
    char buf[8];
    std::span<char> b(buf);
    p::ReadResult r = pr.server.read(b);
    EXPECT_EQ(text(b, r.bytes), "one");
    ASSERT_EQ(pr.server.write("SUC"), p::kOk);
    ASSERT_EQ(pr.client.write(""), p::kOk);
    ASSERT_EQ(pr.client.write("two"), p::kOk);
    pr.client.close();
    // The peek meets the reset, but the 3 bytes of "two" are still queued, so the receive is tried
    // again and finds the empty message.
    r = pr.server.read(b);
    EXPECT_EQ(r.error, p::kOk);
    EXPECT_EQ(r.bytes, 0u);
    r = pr.server.read(b);
    EXPECT_EQ(r.error, p::kOk);
    EXPECT_EQ(text(b, r.bytes), "two");
    EXPECT_EQ(pr.server.read(b).error, p::kErrBrokenPipe);
  }
  {
    Pair pr = make_pair();
    p::ReadResult r;
    std::thread t([&] {
      char buf[8];
      r = pr.server.read(std::span<char>(buf));
    });
    // Whether this comes before or during the read makes no difference: the flag is checked on
    // entry and again after the receive wakes.
    pr.server.shutdown();
    t.join();
    EXPECT_EQ(r.error, p::kErrPipeNotConnected);
    char buf[8];
    EXPECT_EQ(pr.client.read(std::span<char>(buf)).error, p::kErrBrokenPipe);
  }
}

TEST(PipeListener, ShutdownWakesAcceptAndCloseRemovesTheFile) {
  ntshim::TempRoot root;
  uint32_t e;
  p::Listener l = p::Listener::create(R"(\\.\pipe\acc)", {}, &e);
  ASSERT_EQ(e, p::kOk);
  struct stat st;
  ASSERT_EQ(stat(l.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  uint32_t ae = 0;
  std::thread t([&] { l.accept(&ae); });
  l.shutdown();
  // The thread uses l's descriptor, so it has to be gone before l.close().
  t.join();
  EXPECT_EQ(ae, p::kErrPipeNotConnected);
  std::string path = l.path();
  l.close();
  EXPECT_NE(stat(path.c_str(), &st), 0);
  p::connect(R"(\\.\pipe\acc)", {}, &e);
  EXPECT_EQ(e, p::kErrFileNotFound);
}

TEST(PipeListener, StaleFileIsReplacedLiveServerIsBusy) {
  ntshim::TempRoot root;
  uint32_t e;
  {
    // A socket file left behind by a server that has gone.
    p::Listener l = p::Listener::create(R"(\\.\pipe\stale)", {}, &e);
    ASSERT_EQ(e, p::kOk);
    std::string path = l.path();
    std::string keep = path + ".keep";
    // close() removes the socket file, so a second hard link keeps the inode and is then moved
    // back to the old path. That file has no listener behind it: bind() finds the path taken, the
    // probe is refused, and create() replaces the file.
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
    l.close();
    ASSERT_EQ(rename(keep.c_str(), path.c_str()), 0);
  }
  p::Listener l = p::Listener::create(R"(\\.\pipe\stale)", {}, &e);
  EXPECT_EQ(e, p::kOk);
  p::Listener second = p::Listener::create(R"(\\.\pipe\stale)", {}, &e);
  EXPECT_EQ(e, p::kErrPipeBusy);
  EXPECT_FALSE(second.is_open());
}

TEST(PipeCredentials, PeerIsThisProcess) {
  ntshim::TempRoot root;
  Pair pr = make_pair();
  p::PeerCredentials c = pr.server.peer_credentials();
  // Both ends belong to this process. The kernel records effective ids, hence geteuid() and
  // getegid().
  EXPECT_EQ(c.pid, getpid());
  EXPECT_EQ(c.uid, geteuid());
  EXPECT_EQ(c.gid, getegid());
}

TEST(PipeCall, RequestAndOneReply) {
  ntshim::TempRoot root;
  uint32_t e;
  p::Listener l = p::Listener::create(R"(\\.\pipe\VantorService_srv1)", {}, &e);
  ASSERT_EQ(e, p::kOk);
  std::thread srv([&] {
    uint32_t ae;
    p::Pipe s = l.accept(&ae);
    char buf[64];
    p::ReadResult r = s.read(std::span<char>(buf));
    std::string req(buf, r.bytes);
    // The lengths are given because the replies contain NUL bytes. A request that arrived wrong
    // would get a reply starting with 1, which the check of reply[0] catches.
    s.write(req == "\x01go" ? std::string("\0\0\0\0", 4) : std::string("\1\0\0\0", 4));
  });
  std::vector<std::byte> reply;
  std::string req = "\x01go";
  // A timeout of 0 is enough even if the thread is not in accept() yet: the listener exists, so
  // the connection waits in its backlog.
  EXPECT_EQ(p::call(R"(\\.\pipe\VantorService_srv1)", std::as_bytes(std::span(req)), reply, 4, 0), p::kOk);
  srv.join();
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[0], std::byte{0});
  std::vector<std::byte> none;
  EXPECT_EQ(p::call(R"(\\.\pipe\nobody)", std::as_bytes(std::span(req)), none, 4, 0), p::kErrFileNotFound);
}

TEST(PipeConnect, WaitsForAPipeThatAppearsLater) {
  ntshim::TempRoot root;
  p::Listener l;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t e;
    l = p::Listener::create(R"(\\.\pipe\late)", {}, &e);
  });
  uint32_t e;
  p::ConnectOptions co;
  co.timeout_ms = 60000;  // ends a hung test only: the listener comes ~30 ms later
  co.retry_ms = 2;
  p::Pipe c = p::connect(R"(\\.\pipe\late)", co, &e);
  late.join();
  EXPECT_EQ(e, p::kOk);
  EXPECT_TRUE(c.is_open());
}

TEST(PipeNames, LongRootStillWorks) {
  ntshim::TempRoot root;
  // The two directory names with their slashes alone bring 122 characters, more than the 108 bytes
  // of sun_path on Linux, so bind and connect have to go through /proc/self/fd.
  std::string deep = root.dir() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  setenv("NTSHIM_ROOT", deep.c_str(), 1);
  Pair pr = make_pair(R"(\\.\pipe\a_rather_long_pipe_name_for_the_test)");
  ASSERT_EQ(pr.client.write("hi"), p::kOk);
  char buf[8];
  p::ReadResult r = pr.server.read(std::span<char>(buf));
  EXPECT_EQ(text(buf, r.bytes), "hi");
  // pr is still open, but its listener stored the full path when it was created, so closing it
  // still finds the right file.
  setenv("NTSHIM_ROOT", root.dir().c_str(), 1);
}
