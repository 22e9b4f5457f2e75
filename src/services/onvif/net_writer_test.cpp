#include "services/onvif/net_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hovar::onvif {
namespace {

using std::chrono::milliseconds;

// What the worker ran, in order.
struct Trace {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;  // guarded by mu

  std::function<void()> Note(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
      cv.notify_all();
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() >= n; });
    return ran;
  }
};

// Jobs added while the worker waits for an earlier one's due time grow the
// job list under it (a Hello follows each address change this way).
TEST(NetWriterTest, JobsAddedDuringTheWaitRunInDueOrder) {
  Trace trace;
  NetWriter w;
  w.Admit();
  w.Store(milliseconds(400), trace.Note("store"));
  // Long enough for the worker to be waiting on the store's due time.
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 5; ++i) w.Later(milliseconds(1 + i), trace.Note("later" + std::to_string(i)));
  EXPECT_EQ(trace.WaitFor(6),
            (std::vector<std::string>{"later0", "later1", "later2", "later3", "later4", "store"}));
  // The store gave the gate back.
  w.Admit();
  w.Release();
}

TEST(NetWriterTest, ShutDownRunsPendingStoresAndDropsTheRest) {
  Trace trace;
  {
    NetWriter w;
    w.Admit();
    w.Store(std::chrono::hours(1), trace.Note("store"));
    w.Later(std::chrono::hours(1), trace.Note("hello"));
  }
  EXPECT_EQ(trace.ran, std::vector<std::string>{"store"});
}

}  // namespace
}  // namespace hovar::onvif
