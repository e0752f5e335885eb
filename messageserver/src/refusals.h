// Connections of senders that may not write on the message pipe. They never
// take a client slot: one thread answers each of their messages "FAL:5"
// without ever blocking on them, and closes a connection that sends no
// message within the idle time, that does not read its replies, or that
// the stop ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ntshim/pipes.h"

namespace postora {

class RefusalDesk {
 public:
  // released(uid) is called (without the desk's lock) for every connection
  // that ends here, adopted or not.
  RefusalDesk(uint32_t idle_ms, size_t capacity, std::function<void(uid_t)> released);
  ~RefusalDesk();
  RefusalDesk(const RefusalDesk&) = delete;
  RefusalDesk& operator=(const RefusalDesk&) = delete;

  bool start();

  // Takes a refused sender's connection. When the desk is full or stopped
  // the connection is closed at once (and released).
  void adopt(ntshim::pipes::Pipe pipe, uid_t uid);

  // Closes every connection and ends the thread.
  void stop();

  size_t held();

 private:
  struct Entry {
    ntshim::pipes::Pipe pipe;
    uid_t uid;
    std::chrono::steady_clock::time_point deadline;
  };
  void run();
  void wake();

  const uint32_t idle_ms_;
  const size_t capacity_;
  std::function<void(uid_t)> released_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace postora
