/*
 * Exercises the bus returned by zbus::New() from the outside, first by (service, command) name,
 * then through typed descriptors, then from many threads at once. The tests build their own bus,
 * register small handlers that record their arguments or return fixed integers, and judge the
 * outcome from answers and errors. Cases in which a lock held across a handler would hang run
 * inside a time limit on a helper thread, with latches or a barrier forcing the overlap they need.
 * The typed cases mix descriptor calls with by-name ones, so that values of the wrong shape can
 * reach checks that run during the call.
 */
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
#include <tuple>
#include <vector>

#include "interfaces/bus_commands.h"

namespace hovar {
namespace {

using namespace std::chrono_literals;

// Runs fn on another thread and fails the whole run if it has not returned
// within limit: a deadlocked bus would otherwise hang the test until ctest
// kills it, with no hint of which case hung.
void MustFinishWithin(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  // The packaged task stores an exception thrown by fn in the shared state, so it surfaces at
  // done.get() on the test's thread instead of ending the process from the helper thread.
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  // Detached because a join would hang along with fn. The future of a packaged_task, unlike one
  // from std::async, does not block in its destructor either.
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %llds: deadlock\n", what,
                 static_cast<long long>(limit.count()));
    // Ends the process without running destructors. Returning would unwind the test's locals while
    // the stuck thread still refers to them.
    std::_Exit(1);
  }
  done.get();
}

// The handler ignores its arguments and carries v by value, so tests can tell by the number which
// registration answered.
ZBusHandler Answer(int v) {
  return [v](const Args&) -> Result<Value> { return Value(v); };
}

// Gives -1 both for an error and for an answer that is not an int, so callers compare with
// non-negative numbers. An error also records a test failure here, so use it only where the call
// should succeed.
int AnswerOf(const Result<Value>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  const int* v = r.ok() ? r->As<int>() : nullptr;
  return v ? *v : -1;
}

TEST(ZBus, CallRunsTheHandlerWithTheCallersArgumentsAndReturnsItsAnswer) {
  auto bus = zbus::New();
  Args seen;
  // An Error converts to true when it holds an error, so ASSERT_FALSE means the registration
  // succeeded.
  ASSERT_FALSE(bus->Register("svc", "echo", [&](const Args& a) -> Result<Value> {
    seen = a;
    return Value(std::string("answer"));
  }));
  ASSERT_FALSE(bus->Register("svc", "fail",
                             [](const Args&) -> Result<Value> { return ErrNotAllArguments; }));

  // StreamType(1) is passed as the enum; the check on seen[2] below shows that its type survives
  // the trip and does not decay to an int.
  auto r = bus->CallArgs("svc", "echo", Args{7, "text", StreamType(1)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->As<std::string>(), "answer");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[0].As<int>(), 7);
  EXPECT_EQ(*seen[1].As<std::string>(), "text");
  EXPECT_TRUE(seen[2].Is<StreamType>());

  EXPECT_TRUE(bus->CallArgs("svc", "echo", Args{}).ok());
  // The second call overwrites the three recorded arguments with none, which shows that the
  // handler ran again and that nothing carried over from the first call.
  EXPECT_TRUE(seen.empty());

  auto failed = bus->CallArgs("svc", "fail", Args{});
  EXPECT_EQ(failed.error(), ErrNotAllArguments);
}

TEST(ZBus, UnknownPairsAreNotFound) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("svc", "cmd", Answer(1)));
  struct Case {
    const char* service;
    const char* command;
  };
  // Names match exactly, including case, and an empty service or command is looked up like any
  // other name rather than acting as a wildcard.
  for (Case c : {Case{"nosvc", "cmd"}, Case{"svc", "other"}, Case{"SVC", "cmd"}, Case{"svc", "CMD"},
                 Case{"", ""}, Case{"svc", ""}}) {
    auto r = bus->CallArgs(c.service, c.command, Args{});
    EXPECT_TRUE(r.error().Is(ErrNotFound)) << c.service << "/" << c.command;
  }
}

TEST(ZBus, SecondRegistrationIsRefusedAndTheFirstHandlerStays) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("svc", "cmd", Answer(1)));
  Error err = bus->Register("svc", "cmd", Answer(2));
  // The wrapped error puts its own message before the text of ErrDataExist, and Is() still
  // recognises the inner error.
  EXPECT_EQ(err.Text(), "'cmd' already registered for service 'svc': data exist");
  EXPECT_TRUE(err.Is(ErrDataExist));
  EXPECT_EQ(AnswerOf(bus->CallArgs("svc", "cmd", Args{})), 1);
  // The same command under another service is a different pair.
  EXPECT_FALSE(bus->Register("other", "cmd", Answer(3)));
  EXPECT_EQ(AnswerOf(bus->CallArgs("other", "cmd", Args{})), 3);
}

TEST(ZBus, UnregisterRemovesTheWholeServiceOrTheListedCommands) {
  auto bus = zbus::New();
  for (const char* cmd : {"a", "b", "c"}) ASSERT_FALSE(bus->Register("svc", cmd, Answer(1)));

  // Listed names only; names never registered are ignored.
  EXPECT_FALSE(bus->Unregister("svc", {"a", "zzz"}));
  EXPECT_TRUE(bus->CallArgs("svc", "a", Args{}).error().Is(ErrNotFound));
  EXPECT_EQ(AnswerOf(bus->CallArgs("svc", "b", Args{})), 1);

  // A service emptied command by command answers like an unknown one.
  EXPECT_FALSE(bus->Unregister("svc", {"b", "c"}));
  // Removing the listed commands leaves the service's entry in place with an empty table, so this
  // lookup fails at the command step, not at the service step.
  EXPECT_TRUE(bus->CallArgs("svc", "b", Args{}).error().Is(ErrNotFound));

  ASSERT_FALSE(bus->Register("svc", "a", Answer(2)));
  ASSERT_FALSE(bus->Register("svc", "b", Answer(2)));
  // Without a command list the service entry itself is erased, together with both commands.
  EXPECT_FALSE(bus->Unregister("svc"));
  EXPECT_TRUE(bus->CallArgs("svc", "a", Args{}).error().Is(ErrNotFound));
  EXPECT_TRUE(bus->CallArgs("svc", "b", Args{}).error().Is(ErrNotFound));

  // A fresh command table after the whole service went.
  EXPECT_FALSE(bus->Register("svc", "b", Answer(3)));
  EXPECT_EQ(AnswerOf(bus->CallArgs("svc", "b", Args{})), 3);
  // Only "b" was registered again, so an answer for "a" would mean that the old table had
  // survived.
  EXPECT_TRUE(bus->CallArgs("svc", "a", Args{}).error().Is(ErrNotFound));

  // Removing something absent is not an error, so teardown code may unregister without knowing
  // what was registered.
  EXPECT_FALSE(bus->Unregister("unknown"));
  EXPECT_FALSE(bus->Unregister("unknown", {"x"}));
}

TEST(ZBus, HandlerMayUseTheBusIncludingItsOwnPair) {
  auto bus = zbus::New();
  ASSERT_FALSE(bus->Register("other", "get", Answer(5)));
  ZBusHandler self;
  // Captures self by reference so that the body can register it again; self must therefore outlive
  // the calls. The bus is captured by reference too: a shared_ptr copy inside a handler the bus
  // owns would form a cycle and keep both alive.
  self = [&](const Args&) -> Result<Value> {
    // Fetched before "other" is unregistered below; the answer 5 is held in inner and returned
    // after its handler has gone.
    Result<Value> inner = bus->CallArgs("other", "get", Args{});
    if (Error e = bus->Register("svc", "extra", Answer(6))) return e;
    // Its own pair: removed and registered again while it runs.
    if (Error e = bus->Unregister("svc", {"self"})) return e;
    if (Error e = bus->Register("svc", "self", self)) return e;
    if (Error e = bus->Unregister("other")) return e;
    return inner;
  };
  ASSERT_FALSE(bus->Register("svc", "self", self));

  // If CallArgs kept its reader lock while the handler ran, the Register inside would wait for the
  // writer lock forever, on the very thread that holds the reader lock.
  MustFinishWithin(10s, "re-entrant handler",
                   [&] { EXPECT_EQ(AnswerOf(bus->CallArgs("svc", "self", Args{})), 5); });
  EXPECT_EQ(AnswerOf(bus->CallArgs("svc", "extra", Args{})), 6);
  EXPECT_TRUE(bus->CallArgs("other", "get", Args{}).error().Is(ErrNotFound));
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
    auto call =
        std::async(std::launch::async, [&] { return bus->CallArgs("svc", "slow", Args{}); });
    // Without this wait Unregister could run before the call has looked up its handler, and the
    // call would get ErrNotFound instead of being caught midway.
    entered.wait();
    EXPECT_FALSE(bus->Unregister("svc"));
    // New calls stop finding the pair at once, although the earlier call is still inside the
    // handler.
    EXPECT_TRUE(bus->CallArgs("svc", "slow", Args{}).error().Is(ErrNotFound));
    // Must come before call.get(), since the handler cannot return until the latch opens.
    release.count_down();
    auto r = call.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->As<std::string>(), "still here");
  });
}

TEST(ZBus, TwoCallsOfOnePairRunTheirHandlerAtTheSameTime) {
  auto bus = zbus::New();
  // Neither call gets past the barrier until both have arrived, so a bus that ran the calls of one
  // pair in turn would hang and hit the time limit.
  std::barrier both(2);
  ASSERT_FALSE(bus->Register("svc", "meet", [&](const Args&) -> Result<Value> {
    both.arrive_and_wait();
    return Value(1);
  }));
  MustFinishWithin(10s, "two concurrent calls", [&] {
    // std::launch::async is essential: a deferred call would start only in a.get() and wait at the
    // barrier alone.
    auto a = std::async(std::launch::async, [&] { return bus->CallArgs("svc", "meet", Args{}); });
    auto b = std::async(std::launch::async, [&] { return bus->CallArgs("svc", "meet", Args{}); });
    EXPECT_EQ(AnswerOf(a.get()), 1);
    EXPECT_EQ(AnswerOf(b.get()), 1);
  });
}

// The typed layer over the by-name bus: a typed call sends exactly the
// declared types and gets the declared answer; a by-name call of a typed
// handler with another shape is refused before the handler runs.
TEST(ZBusTyped, ArgumentsAndAnswersPassWithTheirDeclaredTypes) {
  auto bus = zbus::New();
  std::string seenName;
  ASSERT_FALSE(bus->Register(kMdAddHandle, [&](const std::string& name, const EventHandler& h) {
    seenName = name;
    // Invokes the caller's callback during the call, so event is already set when Call returns.
    h({Value(true)});
    return Result<bool>(true);
  }));
  bool event = false;
  Result<bool> state =
      bus->Call(kMdAddHandle, "onvif", [&](const Args& a) { event = *a[0].As<bool>(); });
  ASSERT_TRUE(state.ok()) << state.error().Text();
  EXPECT_TRUE(*state);
  EXPECT_EQ(seenName, "onvif");
  EXPECT_TRUE(event);

  std::tuple<std::string, std::string, uint32_t> qos;
  ASSERT_FALSE(bus->Register(kNetQosPort, [&](std::string p, std::string a, uint32_t port) {
    qos = {p, a, port};
    return Error();
  }));
  // The literal and the std::string both arrive as std::string, while the port is spelled uint32_t
  // because a plain int does not compile here.
  EXPECT_TRUE(bus->Call(kNetQosPort, "TCP", std::string("new"), uint32_t{554}).ok());
  EXPECT_EQ(qos, std::make_tuple(std::string("TCP"), std::string("new"), uint32_t{554}));

  // A failing handler's error reaches the caller as it is.
  ASSERT_FALSE(bus->Register(kMdDelHandle, [](const std::string&) { return ErrNotFound; }));
  EXPECT_EQ(bus->Call(kMdDelHandle, "x").error(), ErrNotFound);

  // Value parameters take whatever the caller has; the handler judges them.
  ASSERT_FALSE(bus->Register(kSdcardArchive, [](const Value& from, const Value& to) {
    return Result<std::vector<ArchiveVideo>>(
        std::vector<ArchiveVideo>(from.Is<double>() && to.Is<std::string>() ? 1 : 0));
  }));
  // 1.5 travels as a double and "20" as a std::string, so the handler returns one element; any
  // other pair of types would give an empty list and fail the size check.
  Result<std::vector<ArchiveVideo>> list = bus->Call(kSdcardArchive, 1.5, "20");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

TEST(ZBusTyped, ActionsTravelAsTheLeadingArgumentOfTheirCommand) {
  auto bus = zbus::New();
  Args seen;
  ASSERT_FALSE(bus->Register(kStreamdVideo, [&](const Args& a) -> Result<Value> {
    seen = a;
    // Two actions reach this one handler, told apart by the leading string. The sensor query needs
    // an StSensorInfo back, while the start action is content with an empty Value.
    if (*a[0].As<std::string>() == kStreamdGetSensorInfo.action) return Value(StSensorInfo{});
    return Value();
  }));
  ASSERT_TRUE(bus->Call(kStreamdStreamStart, StreamType::Sub).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0].As<std::string>(), kStreamdStreamStart.action);
  EXPECT_EQ(*seen[1].As<StreamType>(), StreamType::Sub);
  EXPECT_TRUE(bus->Call(kStreamdGetSensorInfo).ok());
  // An action is registered by its command, never alone.
  EXPECT_TRUE(
      bus->Register(kStreamdStreamStop, [](const Args&) -> Result<Value> { return Value(); })
          .Is(ErrNotSupport));
}

TEST(ZBusTyped, ByNameCallsOfAnotherShapeAreRefusedBeforeTheHandler) {
  auto bus = zbus::New();
  int runs = 0;
  ASSERT_FALSE(bus->Register(kNetQosPort, [&](const std::string&, const std::string&, uint32_t) {
    ++runs;
    return Error();
  }));
  struct Case {
    const char* name;
    Args args;
    const char* error;
  };
  const Case cases[] = {
      {"none", {}, "not all arguments"},
      {"too few", {Value("TCP"), Value("new")}, "not all arguments"},
      {"too many", {Value("TCP"), Value("new"), Value(uint32_t{1}), Value(1)}, "not all arguments"},
      {"int port", {Value("TCP"), Value("new"), Value(554)}, "incorrect data type"},
      {"first wrong of two", {Value(1), Value(2), Value(uint32_t{1})}, "incorrect data type"},
      {"empty value", {Value("TCP"), Value(), Value(uint32_t{1})}, "incorrect data type"},
  };
  for (const Case& c : cases) {
    // Goes by name because the typed Call would reject these shapes at compile time.
    Result<Value> r = bus->CallArgs(kNetQosPort.service, kNetQosPort.name, c.args);
    // A call that wrongly succeeds yields "", which equals none of the expected texts, so it fails
    // under its case name.
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(
      bus->CallArgs(kNetQosPort.service, kNetQosPort.name, {"udp", "del", uint32_t{5}}).ok());
  // Exactly one run, from the well-formed call, shows that the refusals came from the shape check
  // and not from a handler that could never run.
  EXPECT_EQ(runs, 1);
}

TEST(ZBusTyped, AnAnswerOfAnotherTypeIsAnErrorUnlessNoneIsWanted) {
  auto bus = zbus::New();
  // Registering by name bypasses the check of the answer type, which lets an int stand behind a
  // command that declares another answer.
  ASSERT_FALSE(bus->Register(kNetGetInfo.service, kNetGetInfo.name, Answer(5)));
  EXPECT_TRUE(bus->Call(kNetGetInfo).error().Is(ErrIncorrectDataType));
  ASSERT_FALSE(bus->Register(kNtpSync.service, kNtpSync.name, Answer(5)));
  // This command declares no answer, so the int is dropped and the call succeeds. The next line
  // shows that a missing handler is still reported to such a caller.
  EXPECT_TRUE(bus->Call(kNtpSync).ok());
  EXPECT_TRUE(bus->Call(kOsdUpdateImage).error().Is(ErrNotFound));
}

TEST(ZBusTyped, UnregisterByDescriptorsRemovesEachListedCommand) {
  auto bus = zbus::New();
  // Both names are registered under kMdAddHandle's service, and one Unregister call below then
  // removes them by their descriptors.
  for (const auto* cmd : {&kMdAddHandle.name, &kMdDelHandle.name}) {
    ASSERT_FALSE(bus->Register(kMdAddHandle.service, *cmd, Answer(1)));
  }
  ASSERT_FALSE(bus->Register(kOsdUpdateImage, [] { return Error(); }));
  EXPECT_FALSE(bus->Unregister(kMdAddHandle, kMdDelHandle));
  EXPECT_TRUE(bus->Call(kMdDelHandle, "x").error().Is(ErrNotFound));
  EXPECT_TRUE(bus->Call(kMdAddHandle, "x", EventHandler()).error().Is(ErrNotFound));
  EXPECT_TRUE(bus->Call(kOsdUpdateImage).ok());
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
    // Makes a second bus call from inside a handler, so the nested lookup competes with writers on
    // other threads.
    return bus->CallArgs(std::get<0>(*target), "get", Args{});
  }));

  std::atomic<long> answered{0};
  std::atomic<long> wrong{0};
  MustFinishWithin(60s, "bus stress", [&] {
    auto stop = std::chrono::steady_clock::now() + kBudget;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string own = "svc" + std::to_string(t);
        // The peers form a ring: thread 0 calls svc1, and thread 15 wraps round to svc0, since (15
        // + 1) % 16 is 0.
        std::string peer = "svc" + std::to_string((t + 1) % kThreads);
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < stop; ++i) {
          Error reg = bus->Register(own, "get", Answer(t));
          if (reg) wrong++;  // only this thread touches its own pair
          for (const std::string& svc : {own, peer}) {
            auto r = bus->CallArgs("shared", "relay", Args{svc});
            if (r.ok()) {
              answered++;
              const int* v = r->As<int>();
              // A thread's own pair must answer with its number t. For the peer only the type is
              // checked.
              if (!v || (svc == own && *v != t)) wrong++;
            } else if (!r.error().Is(ErrNotFound) || svc == own) {
              wrong++;
            }
          }
          // Odd rounds erase the whole service and even rounds remove listed names, leaving an
          // empty table behind, so the next Register meets both states.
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
  // Guards against a hollow pass in which no call was ever answered and wrong stayed 0 for that
  // reason.
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace hovar
