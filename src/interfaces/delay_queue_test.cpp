#include "interfaces/delay_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace hovar {
namespace {

using namespace std::chrono_literals;

// Jobs run by their time, those of one time in the order queued, however
// late the worker gets to them.
TEST(DelayQueueTest, JobsRunInTimeOrder) {
  DelayQueue q("dq-test");
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      if (order.size() == 5) done.set_value();
    };
  };
  // The worker is held in a first job while the five are queued, so a
  // starved test thread cannot let one fall due before the others exist.
  std::promise<void> queued;
  std::shared_future<void> gate = queued.get_future().share();
  q.At(DelayQueue::Clock::now(), [gate] { gate.wait(); });
  const auto base = DelayQueue::Clock::now() + 50ms;
  q.At(base + 20ms, record(4));
  q.At(base, record(1));
  q.At(base + 10ms, record(3));
  q.At(base, record(2));
  q.At(base + 30ms, record(5));
  queued.set_value();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// The worker waits for its earliest job while Flush takes every job away,
// again and again: each job runs once, on the flushing thread, and the
// worker never reads a job that is gone (AddressSanitizer would tell). Enough
// jobs to span several blocks of a queue's storage, the earliest queued last.
TEST(DelayQueueTest, FlushWhileTheWorkerWaits) {
  constexpr int kRounds = 10;
  constexpr int kJobs = 40;
  DelayQueue q("dq-test");
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  const auto self = std::this_thread::get_id();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kJobs; ++i) {
      q.After(1h - std::chrono::milliseconds(i), [&] {
        ++ran;
        if (std::this_thread::get_id() != self) ++elsewhere;
      });
    }
    // Room for the worker to begin its wait; not a judge of anything.
    std::this_thread::sleep_for(20ms);
    q.Flush();
    EXPECT_EQ(ran, (round + 1) * kJobs);
  }
  EXPECT_EQ(elsewhere, 0);
}

// Flush returns only after a job that runs on the worker has ended, and the
// destructor runs what still waits.
TEST(DelayQueueTest, FlushWaitsForTheRunningJobAndTheEndRunsTheRest) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    DelayQueue q("dq-test");
    q.After(0ms, [&] {
      started.set_value();
      released.wait();
      finished = true;
    });
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    auto flushed = std::async(std::launch::async, [&] { q.Flush(); });
    EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    flushed.get();
    EXPECT_TRUE(finished);
    q.After(1h, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace hovar
