/*
 * Answers refused connections from one thread, so that none of them costs a listener. adopt()
 * appends an entry under mu_ and writes a byte to the wake pipe; run() then rebuilds its poll set,
 * sleeps without the lock, answers readable entries and drops finished ones. stop() sets
 * stopping_, wakes and joins the thread, and only then ends the entries left over. The released
 * callback runs outside mu_, once for each connection closed here.
 */
#include "refusals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "protocol.h"

namespace postora {

namespace pp = ntshim::pipes;
using Clock = std::chrono::steady_clock;

RefusalDesk::RefusalDesk(uint32_t idle_ms, size_t capacity, std::function<void(uid_t)> released)
    : idle_ms_(idle_ms), capacity_(capacity), released_(std::move(released)) {}

RefusalDesk::~RefusalDesk() {
  stop();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool RefusalDesk::start() {
  // Both ends are non-blocking: the drain loop in run() must end once the pipe is empty, and
  // wake() must not hang while its caller holds mu_.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  try {
    thread_ = std::thread(&RefusalDesk::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void RefusalDesk::wake() {
  char c = 0;
  ssize_t r = ::write(wake_[1], &c, 1);  // a full pipe is awake already
  (void)r;
}

void RefusalDesk::adopt(pp::Pipe pipe, uid_t uid) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_ && thread_.joinable() && entries_.size() < capacity_) {
      // Never block on a refused peer: replies go out only while it reads.
      int fl = ::fcntl(pipe.fd(), F_GETFL);
      if (fl >= 0 && ::fcntl(pipe.fd(), F_SETFL, fl | O_NONBLOCK) == 0) {
        entries_.push_back({std::move(pipe), uid, Clock::now() + std::chrono::milliseconds(idle_ms_)});
        // Without this the thread could sleep on with its old poll set, missing the new
        // connection's messages and deadline.
        wake();
        return;
      }
    }
  }
  pipe.close();
  released_(uid);
}

void RefusalDesk::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (wake_[1] >= 0) wake();
  }
  if (thread_.joinable()) thread_.join();
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    left.swap(entries_);
  }
  for (auto& e : left) {
    e.pipe.close();
    released_(e.uid);
  }
}

size_t RefusalDesk::held() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

void RefusalDesk::run() {
  std::vector<pollfd> fds;
  char buf[kMessageSize];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      auto now = Clock::now();
      for (const auto& e : entries_) {
        fds.push_back(pollfd{e.pipe.fd(), POLLIN, 0});
        // Rounded up, or 0.4 ms left would become 0 and poll would spin until the deadline. An
        // entry 5 ms late gives -4, raised to 0 so that it is not taken for an endless wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count() + 1;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    std::vector<uid_t> ended;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      auto now = Clock::now();
      // Entries are only added at the end meanwhile: the first ones are
      // those polled.
      size_t polled = fds.size() - 1;
      std::vector<bool> done(entries_.size(), false);
      for (size_t i = 0; i < polled && i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (fds[i + 1].revents) {
          pp::ReadResult rr = e.pipe.read(std::span<char>(buf));
          if (rr.error == pp::kErrMoreData) {
            e.pipe.discard_rest();
            rr.error = pp::kOk;
          }
          if (rr.error != pp::kOk) {
            done[i] = true;  // gone, or nothing to read after all
            if (rr.error == pp::kErrPipeBusy) done[i] = false;
          } else if (rr.bytes > 0) {
            if (e.pipe.write(failure_reply(kRefusedSender)) != pp::kOk) done[i] = true;  // not reading its replies
            // Only a message with bytes buys more time; an empty one gets neither a reply nor a
            // later deadline.
            e.deadline = now + std::chrono::milliseconds(idle_ms_);
          }
        }
        if (!done[i] && now >= e.deadline) done[i] = true;
      }
      // Closes finished entries and moves the rest down in order: with the middle one of three
      // done, entry 2 moves to place 1, keep ends at 2 and the last place is erased.
      size_t keep = 0;
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (done[i]) {
          entries_[i].pipe.close();
          ended.push_back(entries_[i].uid);
        } else {
          if (keep != i) entries_[keep] = std::move(entries_[i]);
          ++keep;
        }
      }
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(keep), entries_.end());
    }
    for (uid_t u : ended) released_(u);
  }
}

}  // namespace postora
