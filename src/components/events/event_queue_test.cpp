/*
 * Covers the four results of Push and the three ways out of Take: a value, the deadline and the
 * end of the context.
 */
#include "components/events/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace hovar::events {
namespace {

using namespace std::chrono_literals;
using Pushed = EventQueue::Pushed;

TEST(EventQueueTest, OnlyChangesWhileOpenUpToCapacity) {
  EventQueue q(2);
  const Context bg = Context::Background();
  EXPECT_EQ(q.Push(true), Pushed::kClosed) << "no loop yet";
  q.Open();
  EXPECT_EQ(q.Push(true), Pushed::kUnchanged) << "the last value is kept while closed";
  EXPECT_EQ(q.Push(false), Pushed::kQueued);
  EXPECT_EQ(q.Push(true), Pushed::kQueued);
  EXPECT_EQ(q.Push(false), Pushed::kFull);
  EXPECT_EQ(q.Take(bg), false);
  EXPECT_EQ(q.Take(bg), true);
  EXPECT_EQ(q.Take(bg, std::chrono::steady_clock::now() + 20ms), std::nullopt);
  // The full queue dropped false but recorded it, so true is a change here although true was also
  // the last value taken.
  EXPECT_EQ(q.Push(true), Pushed::kQueued) << "the dropped false was still the last value";
  q.Close();
  EXPECT_EQ(q.Push(false), Pushed::kClosed);
  q.Open();
  // A deadline of now makes Take look once without waiting, so a value left by Close would be
  // returned.
  EXPECT_EQ(q.Take(bg, std::chrono::steady_clock::now()), std::nullopt) << "Close emptied it";
}

TEST(EventQueueTest, TakeWakesForAValueAndEndsWithItsContext) {
  EventQueue q(8);
  q.Open();
  std::thread pusher([&] {
    // The delay lets Take reach its wait first; if the push comes earlier, the result is the same.
    std::this_thread::sleep_for(20ms);
    q.Push(true);
  });
  EXPECT_EQ(q.Take(Context::Background()), true);
  pusher.join();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(q.Take(ctx), std::nullopt);
  canceller.join();
}

}  // namespace
}  // namespace hovar::events
