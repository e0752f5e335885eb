// The restore road with the next sections read ahead by a reader thread and
// their filters undone on worker threads: the bytes of one section in
// flight, a damaged section reported as that section with nothing of it or
// after it handed out, a stream that stops (the daemon gone, its record
// ended) failing where it stops, and the reader ending with the restore.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "callnet/xdrrec.h"
#include "restore_fixture.h"

namespace cbbsa_test {
namespace {

// The restore with its filters undone ahead on workers, at several
// settings of the sections in flight.
class RestoreAhead : public Restore {
 protected:
  void TearDown() override {
    unsetenv("XBSA_FILTER_SECTIONS");
    Restore::TearDown();
  }
  static void in_flight(int n) { setenv("XBSA_FILTER_SECTIONS", std::to_string(n).c_str(), 1); }
  // The bytes and result of a whole restore of `stream` at `n` in flight.
  int32_t restore(const Bytes& stream, int n, Bytes* got, uint16_t block = 8192) {
    in_flight(n);
    EXPECT_EQ(start(stream), 0);
    const int32_t rc = drain(got, block);
    restart();
    return rc;
  }
};

TEST_F(RestoreAhead, EveryFilterCombinationAndSectionSizeGivesTheBytesOfOneInFlight) {
  const Bytes data = pattern(400000, 3);
  for (int mask = 0; mask < 8; ++mask) {
    Filters f(mask & 1, mask & 2, mask & 4);
    for (uint32_t piece : {100u, 4095u, 5000u, 65522u}) {
      const Bytes stream = save_stream(StoredObject{}, data, f.head, piece);
      Bytes one;
      ASSERT_EQ(restore(stream, 1, &one), BSA_RC_NO_MORE_DATA);
      ASSERT_TRUE(one == data);
      for (int n : {2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "filters " << mask << ", sections of " << piece << ", " << n << " in flight");
        for (uint16_t block : {uint16_t{8192}, uint16_t{777}}) {
          Bytes got;
          EXPECT_EQ(restore(stream, n, &got, block), BSA_RC_NO_MORE_DATA);
          EXPECT_TRUE(got == one) << got.size();
        }
      }
    }
  }
}

// A section whose CRC does not match is reported as that section: every
// byte before it goes out, none of it or after it, and its message comes
// once, when the restore reaches it (not while sections are read ahead).
TEST_F(RestoreAhead, DamagedSectionIsReportedAsThatSectionAndNothingAfterIt) {
  constexpr size_t kSections = 10;
  const Bytes data = pattern(kSections * 65522, 5);
  Filters crc(true, false, false);
  const Bytes good = save_stream(StoredObject{}, data, crc.head);
  const size_t section = 8 + 4 + 8 + 65524;
  const size_t first = good.size() - 12 - kSections * section;
  for (size_t k : {size_t{0}, size_t{1}, size_t{4}, kSections - 1}) {
    Bytes bad = good;
    bad[first + k * section + 20 + 100] ^= 0x5A;
    for (int n : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "section " << k << " damaged, " << n << " in flight");
      testing::internal::CaptureStderr();
      // Blocks of one section: the call that meets the damage hands out
      // nothing, every one before it a whole section.
      Bytes got;
      EXPECT_EQ(restore(bad, n, &got, 65522), BSA_RC_ABORT_SYSTEM_ERROR);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got.size(), k * 65522);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      const size_t at = err.find("CRC match failure");
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("CRC match failure", at + 1), std::string::npos) << err;
      if (k < 2) continue;
      // Ended in the first section: the damage ahead was never reached.
      in_flight(n);
      testing::internal::CaptureStderr();
      ASSERT_EQ(start(bad), 0);
      Bytes buf(8192);
      DataBlock b{8192, 0, buf.data()};
      EXPECT_EQ(BSAGetData(h, &b), BSA_RC_MORE_DATA);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
      restart();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
  }
}

}  // namespace
}  // namespace cbbsa_test

namespace cbbsa_test {
namespace {

// Threads of this process.
size_t threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once it settles at `want` (a thread just joined can be
// listed a moment longer), or what it is after 5 s.
size_t threads_settled(size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = threads();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threads();
  }
  return n;
}

int read_socket(void* h, void* buf, int len) {
  const ssize_t n = recv(*static_cast<int*>(h), buf, static_cast<size_t>(len), 0);
  return n > 0 ? static_cast<int>(n) : -1;
}
int write_socket(void*, void*, int) { return -1; }

// How the media daemon's side of the retrieve stream goes on after the
// bytes it sends.
enum class After {
  kStaysOpen,    // waits for the end of the session, the connection open
  kCloses,       // the daemon goes away
  kEndsRecord,   // the record ends there (last fragment), the connection open
};

// The restore reading its stream from a socket, as from the media daemon:
// a thread of the test sends the save stream as one record (fragments of
// 30000 bytes), `cut` bytes of it, then does what `after` says.
class RestoreOverSocket : public RestoreAhead {
 protected:
  void TearDown() override {
    hang_up();
    RestoreAhead::TearDown();
  }
  int32_t start_socket(const Bytes& stream, size_t cut, After after) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    sent_ = stream;
    quit_ = false;
    sender_ = std::thread([this, cut, after] { send_stream(cut, after); });
    EXPECT_TRUE(cn_xdrrec_create(&sx_, 0, 10240, &fds_[0], read_socket, write_socket));
    sx_.x_op = XDR_DECODE;
    EXPECT_TRUE(cn_xdrrec_skiprecord(&sx_));  // to the first record, as a retrieve does
    sopen_ = true;
    EXPECT_EQ(_cbbsa_create_cbbsa_restore_t(h), 0);
    s->restore->retrieve_stream = &sx_;
    return _cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, &sx_);
  }
  // Runs `f` (calls of the restore) with a deadline: false when it did not
  // return within 20 s (its thread is then left behind).
  static bool in_time(const std::function<void()>& f) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread t([f, ended] {
      f();
      ended->set_value();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      t.detach();
      return false;
    }
    t.join();
    return true;
  }

  // The peer's end: its thread stops, the socket pair and the stream go
  // (the restore reading it has ended).
  void hang_up() {
    quit_ = true;
    if (fds_[1] >= 0) shutdown(fds_[1], SHUT_RDWR);
    if (fds_[0] >= 0) shutdown(fds_[0], SHUT_RDWR);
    if (s && s->restore) cbbsa_end_restore(h);
    if (sender_.joinable()) sender_.join();
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (sopen_) xdr_destroy(&sx_);
    sopen_ = false;
  }

 private:
  bool send_all(const unsigned char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fds_[1], p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void send_stream(size_t cut, After after) {
    constexpr size_t kFragment = 30000;
    for (size_t at = 0; at < cut;) {
      const size_t n = std::min(kFragment, cut - at);
      const bool last = at + n == sent_.size() || (at + n == cut && after == After::kEndsRecord);
      const uint32_t mark = htonl(static_cast<uint32_t>(n) | (last ? 0x80000000u : 0));
      if (!send_all(reinterpret_cast<const unsigned char*>(&mark), 4) || !send_all(sent_.data() + at, n)) return;
      at += n;
    }
    // Gone: the restore's side reads the end of the connection.
    if (after == After::kCloses) shutdown(fds_[1], SHUT_WR);
    // The thread stays until the test hangs up (bounded: a test's life).
    char c;
    while (!quit_ && recv(fds_[1], &c, 1, 0) > 0) {
    }
  }

  int fds_[2] = {-1, -1};
  std::thread sender_;
  std::atomic<bool> quit_{false};
  Bytes sent_;
  XDR sx_{};
  bool sopen_ = false;
};

// Every byte of the sections that came whole, then the end or the failure
// where the stream stops; the reader thread lives while the restore does
// and is gone with its end.
TEST_F(RestoreOverSocket, HandsOutTheStoredBytesAndStopsWhereTheStreamDoes) {
  constexpr uint32_t kPiece = 65520;
  constexpr size_t kSections = 12;
  const Bytes data = pattern(kSections * kPiece - 1000, 7);
  Filters none(false, false, false);
  const Bytes stream = save_stream(StoredObject{}, data, none.head, kPiece);
  const size_t section = 8 + kPiece;
  const size_t first = stream.size() - 12 - (kSections - 1) * section - (8 + kPiece - 1000);
  struct Case {
    const char* what;
    size_t cut;
    After after;
    int32_t want;
    size_t sections;  // whole sections before the stop
  } cases[] = {
      {"the whole stream, the daemon waiting for the session's end", stream.size(), After::kStaysOpen,
       BSA_RC_NO_MORE_DATA, kSections},
      {"the daemon goes away inside the fifth section", first + 4 * section + 3000, After::kCloses,
       BSA_RC_ABORT_SYSTEM_ERROR, 4},
      {"the daemon goes away inside a section header", first + 7 * section + 5, After::kCloses,
       BSA_RC_ABORT_SYSTEM_ERROR, 7},
      {"the daemon goes away after the last section, before the end", stream.size() - 12, After::kCloses,
       BSA_RC_ABORT_SYSTEM_ERROR, kSections},
      {"the record ends inside the second section, the connection open", first + section + 100,
       After::kEndsRecord, BSA_RC_ABORT_SYSTEM_ERROR, 1},
      {"the daemon goes away before the first section", first, After::kCloses, BSA_RC_ABORT_SYSTEM_ERROR, 0},
  };
  for (const Case& c : cases) {
    for (int n : {1, 2, 8}) {
      for (uint16_t block : {uint16_t{65535}, uint16_t{777}}) {
        SCOPED_TRACE(testing::Message() << c.what << ", " << n << " in flight, blocks of " << block);
        in_flight(n);
        ASSERT_EQ(start_socket(stream, c.cut, c.after), 0);
        const size_t before = threads();
        // The restore's calls on one thread of their own, with a deadline.
        Bytes got;
        int32_t rc = -1;
        size_t during = 0;
        const bool ended = in_time([&] {
          Bytes buf(block);
          DataBlock b{block, 0, buf.data()};
          rc = BSAGetData(h, &b);
          // While the restore lasts, a reader thread reads ahead of it.
          during = threads_settled(before + 1 + (n > 1 ? 1 : 0));
          if (rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA)
            got.insert(got.end(), buf.begin(), buf.begin() + b.numBytes);
          if (rc == BSA_RC_MORE_DATA) rc = drain(&got, block);
          cbbsa_end_restore(h);
        });
        ASSERT_TRUE(ended) << "the restore did not end";
        EXPECT_EQ(during, before + 1 + (n > 1 ? 1 : 0));
        EXPECT_EQ(rc, c.want);
        // A call that fails hands out nothing: the blocks filled before it.
        const size_t whole = std::min(c.sections * kPiece, data.size());
        EXPECT_EQ(got.size(), c.want == BSA_RC_NO_MORE_DATA ? whole : whole / block * block);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        // Gone with the restore's end.
        EXPECT_EQ(threads_settled(before), before);
        hang_up();
        restart();
      }
    }
  }
}

// The caller ends the restore after its first block while the daemon goes
// on sending: the end returns, the reader thread is gone, and a new restore
// on the same session reads its whole object.
TEST_F(RestoreOverSocket, EndBeforeTheDataEndsJoinsTheReader) {
  const Bytes data = pattern(64 * 65522, 8);
  Filters none(false, false, false);
  const Bytes stream = save_stream(StoredObject{}, data, none.head);
  for (int n : {2, 8}) {
    SCOPED_TRACE(testing::Message() << n << " in flight");
    in_flight(n);
    ASSERT_EQ(start_socket(stream, stream.size(), After::kStaysOpen), 0);
    const size_t before = threads();
    int32_t rc = -1;
    size_t during = 0;
    Bytes buf(8192);
    const bool ended = in_time([&] {
      DataBlock b{8192, 0, buf.data()};
      rc = BSAGetData(h, &b);
      during = threads_settled(before + 2);
      cbbsa_end_restore(h);
    });
    ASSERT_TRUE(ended) << "the restore's end did not return";
    EXPECT_EQ(rc, BSA_RC_MORE_DATA);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    EXPECT_EQ(during, before + 2);
    EXPECT_EQ(threads_settled(before), before);
    hang_up();
    restart();
    Bytes again;
    ASSERT_EQ(start(stream), 0);
    EXPECT_EQ(drain(&again), BSA_RC_NO_MORE_DATA);
    EXPECT_TRUE(again == data);
    restart();
  }
}

}  // namespace
}  // namespace cbbsa_test
