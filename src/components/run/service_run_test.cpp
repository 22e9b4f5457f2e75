#include "components/run/service_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace hovar {
namespace {

using namespace std::chrono_literals;

// A body that runs until its context ends and lingers a moment after, as a
// run closing its listener does; it counts the runs that overlap.
struct Probe {
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> begun{0};
  std::atomic<uint64_t> lastNumber{0};
  std::mutex mu;
  std::vector<std::string> journal;

  void Note(std::string line) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(line));
  }
  ServiceRun::Body Body() {
    return [this](const ServiceRun::Run& run) {
      int now = ++active;
      for (int m = maxActive; now > m && !maxActive.compare_exchange_weak(m, now);) {
      }
      ++begun;
      lastNumber = run.number;
      Note("run " + std::to_string(run.number));
      run.ctx.WaitDone();
      std::this_thread::sleep_for(20ms);
      Note("end " + std::to_string(run.number));
      --active;
    };
  }
};

bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds bound = 10s) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (ok()) return true;
  }
  return ok();
}

TEST(ServiceRunTest, AStopThatComesFirstWins) {
  Probe p;
  ServiceRun run(Context::Background(), "test-restart", p.Body());
  run.Stop();
  run.Start();  // returns at once
  run.Restart();
  run.Stop();
  EXPECT_EQ(p.begun, 0);
}

// The lifecycle a service goes through: its Start, changes in quick
// succession, a Stop while a restart waits. One run at a time, the newest
// wins, and Stop returns with nothing left running.
TEST(ServiceRunTest, RestartsEndThePreviousRunBeforeTheNextAndStopWaitsForAll) {
  for (int round = 0; round < 20; ++round) {
    Probe p;
    ServiceRun run(Context::Background(), "test-restart", p.Body());
    std::thread registry([&] { run.Start(); });
    ASSERT_TRUE(Eventually([&] { return p.begun == 1; }));
    run.Restart();
    std::this_thread::sleep_for(1ms);
    run.Restart();
    if (round % 2 == 0) {
      ASSERT_TRUE(Eventually([&] { return p.begun == 2; }));
    }
    run.Stop();
    EXPECT_EQ(p.active, 0);
    registry.join();
    EXPECT_EQ(p.maxActive, 1);
    // The first restart was superseded before the first run had ended.
    EXPECT_LE(p.begun, 2);
    if (p.begun == 2) {
      EXPECT_EQ(p.lastNumber, 2u);
    }
  }
}

TEST(ServiceRunTest, BetweenRunsAfterThePreviousRunAndBeforeTheNext) {
  Probe p;
  ServiceRun run(Context::Background(), "test-restart", p.Body(), [&] { p.Note("between"); });
  std::thread registry([&] { run.Start(); });
  ASSERT_TRUE(Eventually([&] { return p.begun == 1; }));
  run.Restart();
  ASSERT_TRUE(Eventually([&] { return p.begun == 2; }));
  run.Stop();
  registry.join();
  EXPECT_EQ(p.journal, (std::vector<std::string>{"run 1", "end 1", "between", "run 2", "end 2"}));
}

// A run that changes its own section restarts itself, and a run may set off
// a stop sequence that stops its own service: neither waits on itself.
TEST(ServiceRunTest, ARunMayRestartOrStopItsOwnService) {
  std::atomic<int> runs{0};
  std::unique_ptr<ServiceRun> run;
  run = std::make_unique<ServiceRun>(Context::Background(), "test-restart",
                                     [&](const ServiceRun::Run& r) {
                                       if (++runs == 1) {
                                         run->Restart();
                                       } else {
                                         run->Stop();
                                       }
                                       r.ctx.WaitDone();
                                     });
  run->Start();
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
  run->Stop();
  run.reset();
  EXPECT_EQ(runs, 2);
}

// The process's stop (its root context ends) ends the run as a Stop does.
TEST(ServiceRunTest, TheParentsEndEndsTheRun) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Probe p;
  ServiceRun run(parent, "test-restart", p.Body());
  std::thread registry([&] { run.Start(); });
  ASSERT_TRUE(Eventually([&] { return p.begun == 1; }));
  cancel();
  registry.join();
  run.Stop();
  EXPECT_EQ(p.active, 0);
}

}  // namespace
}  // namespace hovar
