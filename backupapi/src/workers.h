// The process's filter workers, shared by the save and the restore road: a
// job is run by the first free worker, in order of arrival. A hand-over
// costs a thread wake-up (a futex call each way) only when the other side
// has slept: a worker looks for the next job a while before it sleeps, and
// a caller waiting for a job looks a while before it sleeps.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace cbbsa {

struct Job {
  virtual void run() = 0;
  std::atomic<bool> done{false};

 protected:
  ~Job() = default;
};

class Workers {
 public:
  static Workers& get() {
    static Workers w;
    return w;
  }
  // Queues `j` (its done flag cleared) with at least `want` workers.
  void run(Job* j, uint32_t want) {
    j->done.store(false, std::memory_order_relaxed);
    std::unique_lock<std::mutex> l(m_);
    while (threads_.size() < want) threads_.emplace_back([this] { loop(); });
    queue_.push_back(j);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    if (sleeping_ > 0) work_.notify_one();
  }
  void wait(Job* j) {
    if (spin([j] { return j->done.load(std::memory_order_acquire); })) return;
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    done_.wait(l, [j] { return j->done.load(std::memory_order_acquire); });
    --waiting_;
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  // Up to some tens of microseconds (a 64 KiB section's chain takes a few
  // hundred): true when `ready` became true.
  template <class F>
  static bool spin(F ready) {
    for (int i = 0; i < 4000; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return ready();
  }
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (queue_.empty() && !stop_) {
        l.unlock();
        spin([this] { return queued_.load(std::memory_order_relaxed) != 0; });
        l.lock();
      }
      if (queue_.empty() && !stop_) {
        ++sleeping_;
        work_.wait(l, [this] { return stop_ || !queue_.empty(); });
        --sleeping_;
      }
      if (stop_) return;
      Job* j = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      l.unlock();
      j->run();
      l.lock();
      j->done.store(true, std::memory_order_release);
      if (waiting_ > 0) done_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
  int sleeping_ = 0, waiting_ = 0;
  bool stop_ = false;
};

}  // namespace cbbsa
