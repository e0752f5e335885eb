// The process's filter workers, shared by the save and the restore road: a
// job is run by the first free worker, in order of arrival. A hand-over
// costs a system call only when the other side sleeps: an idle worker looks
// for the next job a while before it sleeps, a caller waiting for a job
// looks a while before it sleeps, and a side wakes the other only when it
// knows it asleep. The queue's lock is held for a push or a pop only (spun
// on, never slept on).
#pragma once

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace cbbsa {

struct Job {
  virtual void run() = 0;
  std::atomic<int> done{1};

 protected:
  ~Job() = default;
};

// Sleeps while `*word` holds `seen`, and wakes sleepers of `word`: the
// futex calls themselves (the library's atomic waits spin on sched_yield
// first, a system call each).
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
inline void futex_wake(std::atomic<uint32_t>* word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

class Workers {
 public:
  static constexpr int kSpinMicros = 50;
  static constexpr int kSpinners = 1;
  static Workers& get() {
    static Workers w;
    return w;
  }
  // Queues `j` (its done flag cleared) with at least `want` workers.
  void run(Job* j, uint32_t want) {
    j->done.store(0, std::memory_order_relaxed);
    lock();
    while (threads_.size() < want) threads_.emplace_back([this] { loop(); });
    queue_.push_back(j);
    unlock();
    queued_.fetch_add(1);
    // A worker looking for work takes it; else one asleep is woken.
    if (spinners_.load() == 0 && sleepers_.load() > 0) {
      bell_.fetch_add(1);
      futex_wake(&bell_, 1);
    }
  }
  // Returns once `j` ran; asleep, the caller is woken by that job only.
  void wait(Job* j) {
    if (spin([j] { return j->done.load(std::memory_order_acquire) != 0; })) return;
    while (j->done.load(std::memory_order_acquire) == 0) {
      lock();
      awaited_.push_back(j);
      unlock();
      waiters_.fetch_add(1);
      const uint32_t b = done_bell_.load();
      if (j->done.load() == 0) futex_wait(&done_bell_, b);
      waiters_.fetch_sub(1);
      lock();
      for (size_t i = 0; i < awaited_.size(); ++i)
        if (awaited_[i] == j) {
          awaited_[i] = awaited_.back();
          awaited_.pop_back();
          break;
        }
      unlock();
    }
  }
  ~Workers() {
    stop_.store(true);
    bell_.fetch_add(1);
    futex_wake(&bell_, INT32_MAX);
    for (std::thread& t : threads_) t.join();
  }

 private:
  // Up to kSpinMicros (a 64 KiB section's chain takes a few hundred
  // microseconds): true when `ready` became true. The clock is read
  // without a system call.
  template <class F>
  static bool spin(F ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (std::chrono::steady_clock::now() >= until) return ready();
    }
  }
  void lock() {
    for (int i = 0; lock_.test_and_set(std::memory_order_acquire); ++i) {
      // The holder was taken off its processor: let it run.
      if (i >= 1024) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  void unlock() { lock_.clear(std::memory_order_release); }
  // A worker first claims a job of the count, then pops it: only as many
  // workers as there are jobs go for the lock.
  Job* take() {
    int q = queued_.load(std::memory_order_relaxed);
    while (q > 0 && !queued_.compare_exchange_weak(q, q - 1)) {
    }
    if (q <= 0) return nullptr;
    lock();
    Job* j = queue_.front();
    queue_.pop_front();
    unlock();
    return j;
  }
  void loop() {
    for (;;) {
      if (stop_.load()) return;
      Job* j = take();
      if (!j) {
        // At most kSpinners idle workers at a time look for work; the
        // others sleep.
        int n = spinners_.load();
        while (n < kSpinners && !spinners_.compare_exchange_weak(n, n + 1)) {
        }
        if (n < kSpinners) {
          if (spin([this] { return queued_.load(std::memory_order_relaxed) != 0 || stop_.load(); })) {
            spinners_.fetch_sub(1);
            continue;
          }
        } else {
          spinners_.fetch_add(1);
        }
        // Counted asleep before it stops looking: a job queued meanwhile
        // either wakes it or is seen below.
        sleepers_.fetch_add(1);
        spinners_.fetch_sub(1);
        const uint32_t b = bell_.load();
        if (queued_.load() == 0 && !stop_.load()) futex_wait(&bell_, b);
        sleepers_.fetch_sub(1);
        continue;
      }
      j->run();
      j->done.store(1, std::memory_order_seq_cst);
      // `j` may be gone from here on (its address is only compared): the
      // waiters are woken through the workers' own word, when one waits
      // for this job.
      if (waiters_.load() > 0) {
        lock();
        bool awaited = false;
        for (Job* a : awaited_) awaited = awaited || a == j;
        unlock();
        if (awaited) {
          done_bell_.fetch_add(1);
          futex_wake(&done_bell_, INT32_MAX);
        }
      }
    }
  }
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::deque<Job*> queue_;
  std::vector<Job*> awaited_;  // jobs a caller sleeps on
  std::vector<std::thread> threads_;
  std::atomic<int> queued_{0}, sleepers_{0}, spinners_{0}, waiters_{0};
  std::atomic<uint32_t> bell_{0}, done_bell_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace cbbsa
