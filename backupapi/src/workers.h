// The process's filter workers, shared by the save and the restore road: a
// job is run by the first free worker, in order of arrival. A hand-over
// costs a system call only when the other side sleeps: an idle worker looks
// for the next job a while before it sleeps (only once after a job of a
// road whose callers help), a caller waiting for a job first runs queued
// jobs that may run anywhere, then looks a while before it sleeps, and a
// side wakes the other only when it knows it asleep. The queue's lock is
// held for a push or a pop only (spun on, never slept on).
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
  // True when the job may run on a thread that waits for jobs (it keeps no
  // state of the thread that runs it).
  bool runs_anywhere = false;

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
  // Queues `j` (its done flag cleared) for a road with up to `in_flight`
  // jobs at once; the pool has at least half as many workers (rounded up).
  // The rest of the jobs wait queued: a worker finishing one takes the
  // next without a hand-over through the kernel, and a caller waiting for
  // its job runs queued ones itself.
  void run(Job* j, uint32_t in_flight) {
    const uint32_t want = (in_flight + 1) / 2;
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
  // While jobs that may run anywhere wait in the queue, the caller runs
  // them itself (the oldest first) instead of waiting idle.
  void wait(Job* j) {
    while (j->done.load(std::memory_order_acquire) == 0) {
      Job* k = take_runnable_anywhere();
      if (!k) break;
      k->run();
      finish(k);
    }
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
  // Up to `micros` (a 64 KiB section's chain takes a few hundred
  // microseconds), at least one round: true when `ready` became true. The clock is read
  // without a system call.
  template <class F>
  static bool spin(F ready, int micros = kSpinMicros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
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
  // The oldest queued job when it may run anywhere (claimed as a worker
  // claims one); null otherwise.
  Job* take_runnable_anywhere() {
    int q = queued_.load(std::memory_order_relaxed);
    if (q <= 0) return nullptr;
    lock();
    Job* j = queue_.empty() ? nullptr : queue_.front();
    // Taken only with a claim of the count, as a worker's: a worker that
    // claimed before pops another job, or finds the count spent.
    if (j && j->runs_anywhere) {
      q = queued_.load(std::memory_order_relaxed);
      while (q > 0 && !queued_.compare_exchange_weak(q, q - 1)) {
      }
      if (q > 0) {
        queue_.pop_front();
      } else {
        j = nullptr;
      }
    } else {
      j = nullptr;
    }
    unlock();
    return j;
  }
  // Marks `j` done and wakes a caller asleep on it.
  void finish(Job* j) {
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
  void loop() {
    // A worker whose last job may run anywhere looks for the next one only
    // once before it sleeps: that road's callers run queued jobs
    // themselves, and looking would only cost a processor's time. After
    // another road's job it looks a while, as its caller waits idle.
    bool last_anywhere = false;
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
          const int micros = last_anywhere ? 0 : kSpinMicros;
          if (spin([this] { return queued_.load(std::memory_order_relaxed) != 0 || stop_.load(); }, micros)) {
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
      last_anywhere = j->runs_anywhere;
      j->run();
      finish(j);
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
