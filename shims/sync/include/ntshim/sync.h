// Named events and semaphores shared by the processes of one user, and the
// per-process kill channel.
//
// Named objects are small files under ntshim::root()/sync/ (directory 0700,
// files 0600, never followed through links) holding a process-shared robust
// mutex and condition variable, so only the owning user (or root) can open
// them. Names are those of the NT calls ("Global\\x" included); any name
// works, characters outside [A-Za-z0-9._-] are escaped in the file name.
//
// A name of the form "<pid>KILLEVENT" is the kill event of process <pid>:
// it is not a file but an abstract AF_UNIX socket owned by that process,
// which accepts a "set" only from a peer running as the same user or root
// (SO_PEERCRED). Opening it and calling set() asks the process to stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#define NTSHIM_SYNC_EXPORT __attribute__((visibility("default")))

namespace ntshim::sync {

enum class Wait { signaled, timeout, failed };

// Timeout of wait(): milliseconds, or kInfinite.
inline constexpr int64_t kInfinite = -1;

class NTSHIM_SYNC_EXPORT Event {
 public:
  Event() = default;
  ~Event();
  Event(Event&& o) noexcept;
  Event& operator=(Event&& o) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // CreateEvent: opens the event when it exists (existed = true; the reset
  // mode and state given are then ignored), else creates it. On failure the
  // result is not valid() and errno tells why.
  static Event create(std::string_view name, bool manual_reset, bool initially_set,
                      bool* existed = nullptr);
  // OpenEvent: an existing event only (errno ENOENT otherwise).
  static Event open(std::string_view name);

  bool valid() const { return map_ != nullptr || kill_pid_ > 0; }
  // SetEvent, ResetEvent, PulseEvent; false with errno on failure.
  bool set();
  bool reset();
  // Releases the waiters of this moment (all for manual reset, one for
  // auto reset) and leaves the event clear.
  bool pulse();
  // WaitForSingleObject. An auto-reset event is cleared by the wait that
  // it releases.
  Wait wait(int64_t timeout_ms);
  // Removes the name (the object lives on while handles are open).
  static bool remove(std::string_view name);
  void close();

 private:
  struct Shared* map_ = nullptr;
  pid_t kill_pid_ = 0;
};

class NTSHIM_SYNC_EXPORT Semaphore {
 public:
  Semaphore() = default;
  ~Semaphore();
  Semaphore(Semaphore&& o) noexcept;
  Semaphore& operator=(Semaphore&& o) noexcept;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // CreateSemaphore: 0 <= initial <= maximum, maximum > 0 (EINVAL).
  static Semaphore create(std::string_view name, int32_t initial, int32_t maximum,
                          bool* existed = nullptr);
  static Semaphore open(std::string_view name);
  bool valid() const { return map_ != nullptr; }
  // ReleaseSemaphore: false (EOVERFLOW) when the count would pass maximum.
  bool release(int32_t count = 1, int32_t* previous = nullptr);
  Wait wait(int64_t timeout_ms);
  static bool remove(std::string_view name);
  void close();

 private:
  struct Shared* map_ = nullptr;
};

// The name of the kill event of process pid: "<pid>KILLEVENT".
NTSHIM_SYNC_EXPORT std::string kill_event_name(pid_t pid);
// Sets the kill event of process pid; false with errno (ESRCH: no such
// channel, EPERM: refused) otherwise.
NTSHIM_SYNC_EXPORT bool set_kill_event(pid_t pid);

// The receiving side of the kill channel of the calling process.
class NTSHIM_SYNC_EXPORT KillChannel {
 public:
  KillChannel() = default;
  ~KillChannel();
  KillChannel(const KillChannel&) = delete;
  KillChannel& operator=(const KillChannel&) = delete;
  // Creates the channel of this process; false with errno.
  bool listen();
  // Blocks until a peer of the same user (or root) sets the event: true.
  // False when the channel was shut down or failed (errno).
  bool wait();
  // Makes a blocked wait() return false; safe from another thread.
  void shutdown();
  void close();

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace ntshim::sync
