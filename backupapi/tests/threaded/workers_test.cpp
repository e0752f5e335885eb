// The filter workers' queue: a caller waiting for its job runs the queued
// jobs that may run anywhere itself, never the others, and every job runs
// exactly once however callers and workers race for the queue (also run
// under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../src/workers.h"

namespace {

using cbbsa::Workers;

// Opened once: jobs that wait on it hold their worker until then.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
};

struct CountedJob final : cbbsa::Job {
  explicit CountedJob(bool anywhere, Gate* gate = nullptr, std::atomic<int>* started = nullptr)
      : gate(gate), started(started) {
    runs_anywhere = anywhere;
  }
  void run() override {
    ran_on = std::this_thread::get_id();
    runs.fetch_add(1);
    if (started) started->fetch_add(1);
    if (gate) gate->wait();
  }
  Gate* gate;
  std::atomic<int>* started;
  std::atomic<int> runs{0};
  std::thread::id ran_on;
};

// Ends the test process with a message when a wait never returns.
class Deadline {
 public:
  explicit Deadline(int seconds) {
    watch_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "a wait for a job did not return within %d s\n", seconds);
        std::_Exit(1);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

TEST(Workers, AWaitingCallerRunsQueuedJobsThatMayRunAnywhereAndOnlyThose) {
  Deadline deadline(20);
  // Every worker of a pool for 16 in flight (8) held by a job at the gate.
  constexpr int kHeld = 8;
  Gate gate;
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<CountedJob>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<CountedJob>(false, &gate, &started));
    Workers::get().run(held.back().get(), 2 * kHeld);
  }
  while (started.load() < kHeld) std::this_thread::yield();

  // With no worker free, the waits return only because the caller runs the
  // jobs, in the order they were queued.
  std::vector<std::unique_ptr<CountedJob>> mine;
  for (int i = 0; i < 20; ++i) {
    mine.push_back(std::make_unique<CountedJob>(true));
    Workers::get().run(mine.back().get(), 2 * kHeld);
  }
  Workers::get().wait(mine.back().get());
  for (const auto& j : mine) {
    EXPECT_EQ(j->done.load(), 1);
    EXPECT_EQ(j->runs.load(), 1);
    EXPECT_EQ(j->ran_on, std::this_thread::get_id());
  }

  // A job that must run on a worker waits for one, even behind the caller.
  CountedJob pinned(false);
  Workers::get().run(&pinned, 2 * kHeld);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
  });
  Workers::get().wait(&pinned);
  opener.join();
  EXPECT_EQ(pinned.runs.load(), 1);
  EXPECT_NE(pinned.ran_on, std::this_thread::get_id());
  for (const auto& j : held) Workers::get().wait(j.get());
  for (const auto& j : held) EXPECT_EQ(j->runs.load(), 1);
}

TEST(Workers, EveryJobRunsOnceWhileCallersAndWorkersRaceForTheQueue) {
  Deadline deadline(20);
  constexpr int kCallers = 4, kJobs = 300, kInFlight = 8;
  std::vector<std::vector<std::unique_ptr<CountedJob>>> jobs(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&jobs, c] {
      auto& v = jobs[c];
      for (int i = 0; i < kJobs; ++i) v.push_back(std::make_unique<CountedJob>(i % 5 != 0));
      // At most kInFlight queued or running; waited for oldest first, as
      // the roads do.
      for (int i = 0; i < kJobs; ++i) {
        if (i >= kInFlight) Workers::get().wait(v[i - kInFlight].get());
        Workers::get().run(v[i].get(), kInFlight);
      }
      for (int i = kJobs - kInFlight; i < kJobs; ++i) Workers::get().wait(v[i].get());
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c)
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_EQ(jobs[c][i]->runs.load(), 1) << "caller " << c << " job " << i;
      EXPECT_EQ(jobs[c][i]->done.load(), 1) << "caller " << c << " job " << i;
    }
}

}  // namespace
