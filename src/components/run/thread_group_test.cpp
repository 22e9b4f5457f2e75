/*
 * Checks with real threads that a finished thread leaves the group's count without a Wait, and
 * that Wait returns only after the work of its threads is done.
 */
#include "components/run/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace hovar {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroupTest, WaitJoinsEveryThreadAndEndedOnesAreReaped) {
  std::atomic<int> done{0};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ThreadGroup group(256 * 1024);
  ASSERT_TRUE(group.Start("quick", [&] { ++done; }));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       group.Running() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Start("conn", [&, ctx = ctx] {
      ctx.WaitDone();
      std::this_thread::sleep_for(10ms);
      ++done;
    }));
  }
  EXPECT_EQ(group.Running(), 8u);
  cancel();
  group.Wait();
  // One from the quick thread and eight from the loop; the 10 ms sleep before each increment makes
  // a Wait that returned early show as a lower count.
  EXPECT_EQ(done, 9);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace hovar
