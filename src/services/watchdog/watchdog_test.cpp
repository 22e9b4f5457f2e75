/*
 * Runs the watchdog service against a sandbox directory and judges it by the trace file the
 * simulated device leaves there, one line per operation in order. A test makes an operation fail
 * by writing its name to a second file, which must be in place before that operation runs. Where
 * the keep-alive loop is expected to run, Start gets its own thread, and the trace is read only
 * after Stop and the join.
 */
#include "services/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "recording_logger.h"
#include "sandbox_root.h"

namespace hovar::watchdog {
namespace {

using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    log_ = std::make_shared<testing::RecordingLogger>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    c_.Ctx = ctx;
    cancelRoot_ = cancel;
    c_.Log = log_;
  }
  ~WatchdogTest() override { cancelRoot_(); }

  // Reads the file afresh on each call; a missing file gives an empty list, so check the size
  // before indexing.
  std::vector<std::string> Trace() {
    std::ifstream in(sandbox_.path() / "run/watchdog.trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::SandboxRoot sandbox_;
  std::shared_ptr<testing::RecordingLogger> log_;
  Components c_;
  CancelFunc cancelRoot_;
};

TEST_F(WatchdogTest, ArmsFeedsEveryTwoSecondsThenDisarmsAndCloses) {
  auto service = NewWatchdog(&c_);
  std::thread run([&] { service->Start(); });
  // With a feed every 2 seconds, 6 seconds gives feeds at about 2 and 4, and perhaps one at 6; the
  // bounds of 2 to 4 below allow for scheduling delay.
  std::this_thread::sleep_for(6s);
  service->Stop();
  run.join();
  std::vector<std::string> trace = Trace();
  ASSERT_GE(trace.size(), 5u);
  EXPECT_EQ(trace[0], "open");
  EXPECT_EQ(trace[1], "timeout 3");
  EXPECT_EQ(trace[2], "enable");
  const auto keepAlives = std::count(trace.begin(), trace.end(), "keepalive");
  EXPECT_GE(keepAlives, 2);
  EXPECT_LE(keepAlives, 4);
  EXPECT_EQ(trace[trace.size() - 2], "disable");
  EXPECT_EQ(trace.back(), "close") << "nothing may follow the close";
  EXPECT_TRUE(log_->Has(Severity::Info, "starting watchdog"));
}

// When set-up fails the service never stores a descriptor, so Stop returns early and the closing
// lines in the trace come from the failed open itself.
TEST_F(WatchdogTest, FailedSetUpLeavesTheCardDisarmedAndClosed) {
  struct Case {
    const char* fault;
    const char* logged;
  };
  for (const Case& tc :
       {Case{"settimeout", "ioctl(WDIOC_SETTIMEOUT) error: 5"},
        Case{"enable", "ioctl(WDIOC_SETOPTIONS,2) error: 5"}, Case{"open", "open /dev/watchdog"}}) {
    SCOPED_TRACE(tc.fault);
    // Otherwise lines from the previous case would be counted in this one.
    std::filesystem::remove(sandbox_.path() / "run/watchdog.trace");
    std::ofstream(sandbox_.path() / "run/watchdog.fail") << tc.fault << "\n";
    auto service = NewWatchdog(&c_);
    service->Start();  // returns at once: nothing to feed
    service->Stop();
    EXPECT_TRUE(log_->Has(Severity::Error, tc.logged));
    std::vector<std::string> trace = Trace();
    if (std::string(tc.fault) != "open") {
      ASSERT_GE(trace.size(), 3u);
      EXPECT_EQ(trace[trace.size() - 3], "disable");
      EXPECT_EQ(trace[trace.size() - 2], "magic close");
      EXPECT_EQ(trace.back(), "close");
    }
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "keepalive"), 0);
  }
}

TEST_F(WatchdogTest, FailedDisableKeepsTheDeviceOpen) {
  auto service = NewWatchdog(&c_);
  std::thread run([&] { service->Start(); });
  // Long enough for arming to finish, yet well short of the first feed at 2 seconds; the fault
  // written next then hits only the disable in Stop.
  std::this_thread::sleep_for(100ms);
  std::ofstream(sandbox_.path() / "run/watchdog.fail") << "disable\n";
  service->Stop();
  run.join();
  EXPECT_TRUE(log_->Has(Severity::Error, "ioctl(WDIOC_SETOPTIONS,1) error: 5"));
  EXPECT_NE(Trace().back(), "close");
}

}  // namespace
}  // namespace hovar::watchdog
