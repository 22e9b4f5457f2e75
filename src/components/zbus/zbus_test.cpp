#include "components/zbus/zbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace hovar {
namespace {

using namespace std::chrono_literals;

// Runs fn on another thread and fails the whole run if it has not returned
// within limit: a deadlocked bus would otherwise hang the test until ctest
// kills it, with no hint of which case hung.
void MustFinishWithin(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %llds: deadlock\n", what,
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  done.get();
}

ZBusHandler Answer(int v) {
  return [v](const Args&) -> Result<Value> { return Value(v); };
}

int AnswerOf(const Result<Value>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  const int* v = r.ok() ? r->As<int>() : nullptr;
  return v ? *v : -1;
}

TEST(ZBus, CallRunsTheHandlerWithTheCallersArgumentsAndReturnsItsAnswer) {
  auto bus = zbus::New();
  Args seen;
  ASSERT_FALSE(bus->Register("svc", "echo", [&](const Args& a) -> Result<Value> {
    seen = a;
    return Value(std::string("answer"));
  }));
  ASSERT_FALSE(bus->Register("svc", "fail",
                             [](const Args&) -> Result<Value> { return ErrNotAllArguments; }));

  auto r = bus->Call("svc", "echo", 7, "text", StreamType(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->As<std::string>(), "answer");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[0].As<int>(), 7);
  EXPECT_EQ(*seen[1].As<std::string>(), "text");
  EXPECT_TRUE(seen[2].Is<StreamType>());

  EXPECT_TRUE(bus->Call("svc", "echo").ok());
  EXPECT_TRUE(seen.empty());

  auto failed = bus->Call("svc", "fail");
  EXPECT_EQ(failed.error(), ErrNotAllArguments);
}

TEST(ZBus, UnknownPairsAreNotFound) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("svc", "cmd", Answer(1)));
  struct Case {
    const char* service;
    const char* command;
  };
  for (Case c : {Case{"nosvc", "cmd"}, Case{"svc", "other"}, Case{"SVC", "cmd"}, Case{"svc", "CMD"},
                 Case{"", ""}, Case{"svc", ""}}) {
    auto r = bus->Call(c.service, c.command);
    EXPECT_TRUE(r.error().Is(ErrNotFound)) << c.service << "/" << c.command;
  }
}

TEST(ZBus, SecondRegistrationIsRefusedAndTheFirstHandlerStays) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("core", "stopStreamd", Answer(1)));
  Error err = bus->Register("core", "stopStreamd", Answer(2));
  EXPECT_EQ(err.Text(), "'stopStreamd' already registered for service 'core': data exist");
  EXPECT_TRUE(err.Is(ErrDataExist));
  EXPECT_EQ(AnswerOf(bus->Call("core", "stopStreamd")), 1);
  // The same command under another service is a different pair.
  EXPECT_FALSE(bus->Register("other", "stopStreamd", Answer(3)));
  EXPECT_EQ(AnswerOf(bus->Call("other", "stopStreamd")), 3);
}

TEST(ZBus, UnregisterRemovesTheWholeServiceOrTheListedCommands) {
  auto bus = zbus::New();
  for (const char* cmd : {"a", "b", "c"}) ASSERT_FALSE(bus->Register("svc", cmd, Answer(1)));

  // Listed names only; names never registered are ignored.
  EXPECT_FALSE(bus->Unregister("svc", {"a", "zzz"}));
  EXPECT_TRUE(bus->Call("svc", "a").error().Is(ErrNotFound));
  EXPECT_EQ(AnswerOf(bus->Call("svc", "b")), 1);

  // A service emptied command by command answers like an unknown one.
  EXPECT_FALSE(bus->Unregister("svc", {"b", "c"}));
  EXPECT_TRUE(bus->Call("svc", "b").error().Is(ErrNotFound));

  ASSERT_FALSE(bus->Register("svc", "a", Answer(2)));
  ASSERT_FALSE(bus->Register("svc", "b", Answer(2)));
  EXPECT_FALSE(bus->Unregister("svc"));
  EXPECT_TRUE(bus->Call("svc", "a").error().Is(ErrNotFound));
  EXPECT_TRUE(bus->Call("svc", "b").error().Is(ErrNotFound));

  // A fresh command table after the whole service went.
  EXPECT_FALSE(bus->Register("svc", "b", Answer(3)));
  EXPECT_EQ(AnswerOf(bus->Call("svc", "b")), 3);
  EXPECT_TRUE(bus->Call("svc", "a").error().Is(ErrNotFound));

  EXPECT_FALSE(bus->Unregister("unknown"));
  EXPECT_FALSE(bus->Unregister("unknown", {"x"}));
}

TEST(ZBus, HandlerMayUseTheBusIncludingItsOwnPair) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("other", "get", Answer(5)));
  ZBusHandler self;
  self = [&](const Args&) -> Result<Value> {
    Result<Value> inner = bus->Call("other", "get");
    if (Error e = bus->Register("svc", "extra", Answer(6))) return e;
    // Its own pair: removed and registered again while it runs.
    if (Error e = bus->Unregister("svc", {"self"})) return e;
    if (Error e = bus->Register("svc", "self", self)) return e;
    if (Error e = bus->Unregister("other")) return e;
    return inner;
  };
  ASSERT_FALSE(bus->Register("svc", "self", self));

  MustFinishWithin(10s, "re-entrant handler",
                   [&] { EXPECT_EQ(AnswerOf(bus->Call("svc", "self")), 5); });
  EXPECT_EQ(AnswerOf(bus->Call("svc", "extra")), 6);
  EXPECT_TRUE(bus->Call("other", "get").error().Is(ErrNotFound));
  // Registered again from inside: still there (a second call would re-enter).
  EXPECT_TRUE(bus->Register("svc", "self", Answer(0)).Is(ErrDataExist));
}

TEST(ZBus, HandlerRemovedWhileRunningFinishesItsCall) {
  auto bus = zbus::New();
  std::latch entered(1);
  std::latch release(1);
  // The capture lives only in the handler; a bus that dropped the handler
  // under a running call would leave it dangling.
  auto payload = std::make_shared<std::string>("still here");
  ASSERT_FALSE(bus->Register("svc", "slow", [&, payload](const Args&) -> Result<Value> {
    entered.count_down();
    release.wait();
    return Value(*payload);
  }));
  payload.reset();

  MustFinishWithin(10s, "removal during a call", [&] {
    auto call = std::async(std::launch::async, [&] { return bus->Call("svc", "slow"); });
    entered.wait();
    EXPECT_FALSE(bus->Unregister("svc"));
    EXPECT_TRUE(bus->Call("svc", "slow").error().Is(ErrNotFound));
    release.count_down();
    auto r = call.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->As<std::string>(), "still here");
  });
}

TEST(ZBus, TwoCallsOfOnePairRunTheirHandlerAtTheSameTime) {
  auto bus = zbus::New();
  std::barrier both(2);
  ASSERT_FALSE(bus->Register("svc", "meet", [&](const Args&) -> Result<Value> {
    both.arrive_and_wait();
    return Value(1);
  }));
  MustFinishWithin(10s, "two concurrent calls", [&] {
    auto a = std::async(std::launch::async, [&] { return bus->Call("svc", "meet"); });
    auto b = std::async(std::launch::async, [&] { return bus->Call("svc", "meet"); });
    EXPECT_EQ(AnswerOf(a.get()), 1);
    EXPECT_EQ(AnswerOf(b.get()), 1);
  });
}

// Sixteen threads register, call (their own, each other's and a re-entrant
// pair) and unregister at once. Bounded by time as well as by rounds so that
// a sanitizer build stays quick.
TEST(ZBusConcurrency, ManyThreadsRegisterCallAndUnregister) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 3000;
  constexpr auto kBudget = 2s;
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("shared", "relay", [&](const Args& a) -> Result<Value> {
    auto target = UnpackArgs<std::string>(a);
    if (!target.ok()) return target.error();
    return bus->Call(std::get<0>(*target), "get");
  }));

  std::atomic<long> answered{0};
  std::atomic<long> wrong{0};
  MustFinishWithin(60s, "bus stress", [&] {
    auto stop = std::chrono::steady_clock::now() + kBudget;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string own = "svc" + std::to_string(t);
        std::string peer = "svc" + std::to_string((t + 1) % kThreads);
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < stop; ++i) {
          Error reg = bus->Register(own, "get", Answer(t));
          if (reg) wrong++;  // only this thread touches its own pair
          for (const std::string& svc : {own, peer}) {
            auto r = bus->Call("shared", "relay", svc);
            if (r.ok()) {
              answered++;
              const int* v = r->As<int>();
              if (!v || (svc == own && *v != t)) wrong++;
            } else if (!r.error().Is(ErrNotFound) || svc == own) {
              wrong++;
            }
          }
          if (i % 2) {
            (void)bus->Unregister(own);
          } else {
            (void)bus->Unregister(own, {"get", "missing"});
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace hovar
