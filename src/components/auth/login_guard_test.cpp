#include "components/auth/login_guard.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "components/auth/auth.h"
#include "recording_logger.h"

namespace hovar::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoginGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoginGuard> Make(size_t maxAddresses = kMaxLoginAddresses) {
    LoginGuardOptions o;
    o.maxAddresses = maxAddresses;
    o.now = [this] { return now; };
    return NewLoginGuard(log, o);
  }
  // Fails n checked logins of peer, each one allowed first.
  void Fail(LoginGuard& g, std::string_view peer, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(g.Allowed(peer)) << peer << " try " << i;
      g.Failed(peer);
    }
  }
  int Warnings() { return log->Count(Severity::Warning, "failed logins from"); }

  Clock::time_point now = Clock::time_point(1000h);
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
};

TEST_F(LoginGuardTest, FifthFailureInAMinuteStartsABackOffThatDoubles) {
  auto g = Make();
  Fail(*g, "10.0.0.5:4000", 4);
  EXPECT_TRUE(g->Allowed("10.0.0.5:4001"));
  g->Failed("10.0.0.5:4001");
  // Every port of the address backs off; other addresses never do.
  EXPECT_FALSE(g->Allowed("10.0.0.5:5000"));
  EXPECT_FALSE(g->Allowed("10.0.0.5"));
  EXPECT_TRUE(g->Allowed("10.0.0.6:4000"));
  EXPECT_TRUE(g->Allowed("127.0.0.1:4000"));
  // Refused until the five leave the window; then each failure doubles the back-off, up to 60 s.
  now += kFailedLoginWindow - 1ms;
  EXPECT_FALSE(g->Allowed("10.0.0.5"));
  now += 1ms;
  EXPECT_TRUE(g->Allowed("10.0.0.5"));
  g->Failed("10.0.0.5");
  for (auto backOff : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    now += backOff - 1ms;
    EXPECT_FALSE(g->Allowed("10.0.0.5")) << backOff.count();
    g->Failed("10.0.0.5");  // refused unchecked: not counted
    now += 1ms;
    EXPECT_TRUE(g->Allowed("10.0.0.5")) << backOff.count();
    g->Failed("10.0.0.5");
  }
  EXPECT_EQ(Warnings(), 1);
  EXPECT_TRUE(log->Has(Severity::Warning, "5 failed logins from 10.0.0.5 within 60 s"));
}

// A guesser slower than the first back-off (each refused SSH password costs it 3 s) is held
// by the count: its sixth try within the minute is refused unchecked, whatever its pace.
TEST_F(LoginGuardTest, TheCountHoldsAgainstASlowGuesser) {
  for (auto pace : {3s, 11s}) {
    auto g = Make();
    const auto first = now;
    Fail(*g, "10.0.0.5", 1);
    for (int i = 1; i < kMaxFailedLogins; ++i) {
      now += pace;
      Fail(*g, "10.0.0.5", 1);
    }
    for (now += pace; now < first + kFailedLoginWindow; now += pace) {
      EXPECT_FALSE(g->Allowed("10.0.0.5")) << pace.count() << " s pace, at " << (now - first) / 1s;
      g->Failed("10.0.0.5");  // refused unchecked: not counted
    }
    now = first + kFailedLoginWindow;
    EXPECT_TRUE(g->Allowed("10.0.0.5")) << pace.count() << " s pace";
    now += 1h;
  }
}

TEST_F(LoginGuardTest, SpreadOutFailuresAndASuccessReset) {
  auto g = Make();
  // Four a minute never trigger it.
  for (int i = 0; i < 10; ++i) {
    Fail(*g, "10.0.0.5", 4);
    now += 61s;
  }
  EXPECT_EQ(Warnings(), 0);
  Fail(*g, "10.0.0.5", 5);
  now += 1s;
  g->Succeeded("10.0.0.5:1");
  Fail(*g, "10.0.0.5", 4);
  EXPECT_TRUE(g->Allowed("10.0.0.5"));
  g->Failed("10.0.0.5");
  EXPECT_FALSE(g->Allowed("10.0.0.5"));
  // A new episode after the success warns again, and ends with the window as the first did.
  now += kFailedLoginWindow;
  EXPECT_TRUE(g->Allowed("10.0.0.5"));
  EXPECT_EQ(Warnings(), 2);
  // Quiet for a window after the back-off: the episode is over.
  now += 2min;
  Fail(*g, "10.0.0.5", 5);
  now += kFailedLoginWindow;
  EXPECT_TRUE(g->Allowed("10.0.0.5"));
  EXPECT_EQ(Warnings(), 3);
}

TEST_F(LoginGuardTest, TableIsBoundedOldestFirst) {
  auto g = Make(3);
  Fail(*g, "10.0.0.1", 5);
  EXPECT_FALSE(g->Allowed("10.0.0.1"));
  for (std::string peer : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) Fail(*g, peer, 1);
  EXPECT_TRUE(g->Allowed("10.0.0.1")) << "the oldest entry went";
}

// Every road calls the one guard from its own threads; the table stays within its bound.
TEST(LoginGuardThreads, ConcurrentRoadsShareOneTable) {
  auto log = std::make_shared<testing::RecordingLogger>();
  LoginGuardOptions o;
  o.maxAddresses = 16;
  auto g = NewLoginGuard(log, o);
  std::vector<std::thread> roads;
  for (int t = 0; t < 8; ++t) {
    roads.emplace_back([&g, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string peer =
            "10.0." + std::to_string((t * 7 + i) % 40) + ".1:" + std::to_string(i);
        if (!g->Allowed(peer)) continue;
        if (i % 9 == 0) {
          g->Succeeded(peer);
        } else {
          g->Failed(peer);
        }
      }
    });
  }
  for (std::thread& r : roads) r.join();
  // The table kept working throughout: whatever the threads' interleaving evicted, a fresh
  // address still backs off after five failures and another one is still let in.
  const size_t warned = log->Count(Severity::Warning, "failed logins from");
  for (int i = 0; i < 5; ++i) g->Failed("192.168.9.9");
  EXPECT_FALSE(g->Allowed("192.168.9.9"));
  EXPECT_EQ(log->Count(Severity::Warning, "failed logins from"), warned + 1);
  EXPECT_TRUE(g->Allowed("192.168.9.10"));
}

TEST(PeerAddress, Forms) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.5:4312", "10.0.0.5"},
           {"10.0.0.5", "10.0.0.5"},
           {"[fe80::1]:80", "fe80::1"},
           {"fe80::1", "fe80::1"},
           {"", ""},
       }) {
    EXPECT_EQ(PeerAddress(in), out) << in;
  }
}

}  // namespace
}  // namespace hovar::auth
