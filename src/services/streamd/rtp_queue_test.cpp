#include "services/streamd/rtp_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace hovar::streamd {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const uint8_t kPack[] = {0, 0, 0, 1, 0x65};

// Offers packs numbered by timestamp until `waiting` frames wait; the queue
// is empty at the start, so every one of them is taken.
uint32_t FillTo(RtpQueue& q, size_t waiting, const Context& ctx) {
  uint32_t offered = 0;
  while (q.Waiting() < waiting) {
    q.Offer(ctx, StreamType::Main, kPack, offered++);
  }
  return offered;
}

TEST(RtpQueueTest, EveryPackIsQueuedWhileFewWait) {
  RtpQueue q;
  Context ctx;
  for (uint32_t i = 0; i < 7; ++i) EXPECT_TRUE(q.Offer(ctx, StreamType::Sub, kPack, i)) << i;
  EXPECT_EQ(q.Waiting(), 7u);
  std::optional<DataFrame> f = q.Take(ctx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, StreamType::Sub);
  EXPECT_EQ(f->timestampUs, 0u);
  EXPECT_EQ(f->data, std::vector<uint8_t>(std::begin(kPack), std::end(kPack)));
}

// A reader that takes one frame whenever `waiting` wait keeps the backlog
// there; at 7 waiting only even counts are queued.
TEST(RtpQueueTest, SevenWaitingQueuesEveryOtherCount) {
  RtpQueue q;
  Context ctx;
  uint32_t count = FillTo(q, 7, ctx);
  ASSERT_EQ(count, 7u);
  int queued = 0;
  for (int i = 0; i < 20; ++i, ++count) {
    bool took = q.Offer(ctx, StreamType::Main, kPack, count);
    EXPECT_EQ(took, count % 2 == 0) << "count " << count;
    if (took) {
      ++queued;
      ASSERT_TRUE(q.Take(ctx));
    }
  }
  EXPECT_EQ(queued, 10);
}

TEST(RtpQueueTest, FullQueueTakesEveryTenthAndWaitsForTheReader) {
  RtpQueue q;
  Context ctx;
  uint32_t count = FillTo(q, RtpQueue::kCapacity, ctx);
  q.ForTestSetFrameCount(count = 41);  // the next multiple of 10 is the tenth pack on
  for (; count % 10 != 0; ++count) {
    EXPECT_FALSE(q.Offer(ctx, StreamType::Main, kPack, count)) << "count " << count;
  }
  // The reader comes late; the tenth pack waits for it. Judged by order, not by the time
  // waited: on a loaded machine the reader's pause may be mostly over before the offer.
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(100));
    reading = true;
    ASSERT_TRUE(q.Take(ctx));
  });
  EXPECT_TRUE(q.Offer(ctx, StreamType::Main, kPack, count));
  EXPECT_TRUE(reading) << "the offer did not wait for the reader";
  reader.join();
  EXPECT_EQ(q.Waiting(), RtpQueue::kCapacity);
}

// A reader that never comes back cannot hold the encoder thread past the end
// of its run: the pack is dropped.
TEST(RtpQueueTest, PutIntoFullQueueGivesUpWhenTheRunEnds) {
  RtpQueue q;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  FillTo(q, RtpQueue::kCapacity, ctx);
  q.ForTestSetFrameCount(50);
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto start = steady_clock::now();
  EXPECT_FALSE(q.Offer(ctx, StreamType::Main, kPack, 50));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  stopper.join();
  EXPECT_EQ(q.Waiting(), RtpQueue::kCapacity);
  // With the run over, nothing more waits.
  EXPECT_FALSE(q.Offer(ctx, StreamType::Main, kPack, 60));
}

TEST(RtpQueueTest, CountWrapsAround) {
  RtpQueue q;
  Context ctx;
  FillTo(q, 7, ctx);
  q.ForTestSetFrameCount(std::numeric_limits<uint32_t>::max() - 1);
  std::vector<bool> took;
  for (int i = 0; i < 3; ++i) {
    took.push_back(q.Offer(ctx, StreamType::Main, kPack, 0));
    if (took.back()) {
      ASSERT_TRUE(q.Take(ctx));
    }
  }
  // 4294967294 and 0 are even, 4294967295 is odd.
  EXPECT_EQ(took, (std::vector<bool>{true, false, true}));
}

TEST(RtpQueueTest, ReaderEndsWithItsRunAndLeavesFramesForTheNext) {
  RtpQueue q;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<DataFrame> got;
  std::thread reader([&, ctx = ctx] { got = q.Take(ctx); });
  std::this_thread::sleep_for(milliseconds(50));
  cancel();
  reader.join();
  EXPECT_FALSE(got);

  q.Offer(Context::Background(), StreamType::Mob, kPack, 7);
  EXPECT_FALSE(q.Take(ctx));
  std::optional<DataFrame> next = q.Take(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->timestampUs, 7u);
}

// Every hand-over in each direction: a reader that waits on an empty queue
// is woken by each offer, and a writer that waits on a full queue by each
// take, however often the two alternate.
TEST(RtpQueueTest, EachSideIsWokenWhenTheOtherMovesEveryTime) {
  constexpr uint32_t kRounds = 300;
  struct Case {
    const char* name;
    bool full;  // the writer waits for room, rather than the reader for a frame
  };
  for (const Case& c : {Case{"reader waits", false}, Case{"writer waits", true}}) {
    SCOPED_TRACE(c.name);
    RtpQueue q;
    // A lost wake-up ends the run at the deadline and fails the test instead of hanging it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    // Frames numbered on from the ones already queued; none is thinned out.
    uint32_t first = 0;
    for (; c.full && first < RtpQueue::kCapacity; ++first) {
      q.ForTestSetFrameCount(0);
      q.Offer(ctx, StreamType::Main, kPack, first);
    }
    std::atomic<uint32_t> taken{0};
    std::vector<TimestampUs> seen;
    std::thread reader([&, ctx = ctx] {
      for (uint32_t i = 0; i < kRounds; ++i) {
        // Takes only once the writer is stuck on a full queue.
        while (c.full && q.Waiting() < RtpQueue::kCapacity && !ctx.Done())
          std::this_thread::yield();
        std::optional<DataFrame> f = q.Take(ctx);
        if (!f) return;
        seen.push_back(f->timestampUs);
        taken.store(i + 1);
      }
    });
    for (uint32_t i = 0; i < kRounds; ++i) {
      // Offers only once the reader took the last frame, so that it waits.
      while (!c.full && taken.load() < i && !ctx.Done()) std::this_thread::yield();
      q.ForTestSetFrameCount(0);  // picked whatever the backlog
      EXPECT_TRUE(q.Offer(ctx, StreamType::Main, kPack, first + i)) << i;
    }
    reader.join();
    EXPECT_FALSE(ctx.Done()) << "a wake-up was lost";
    ASSERT_EQ(seen.size(), kRounds);
    for (uint32_t i = 0; i < kRounds; ++i) EXPECT_EQ(seen[i], i) << i;
  }
}

}  // namespace
}  // namespace hovar::streamd
