// Day/night switching with a driven timer and scripted light readings; the
// metering decision at each model's rule edges; the board's light-sensor
// file read for real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "platform/chip/mi_isp.h"
#include "platform/chip/mi_sys.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/streamd/mstar/img/isp_internal.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::img {
namespace {

using hovar::testing::RecordingLogger;
using std::chrono::milliseconds;

// The 1 s tick waits until the test calls Tick; other waits return at once.
class DrivenTimer final : public Timer {
 public:
  // The context is polled every 5 ms because a cancel does not notify cv_. A stopped run therefore
  // leaves this wait within a few milliseconds, with no tick needed.
  bool Sleep(const Context& ctx, milliseconds d) override {
    std::unique_lock lock(mu_);
    if (d != milliseconds(1000)) return !ctx.Done();
    // Counts entries, not ticks, so Tick can tell a reader that came back from one that never
    // left.
    ++entered_;
    waiting_ = true;
    cv_.notify_all();
    while (ticks_ == 0 && !ctx.Done()) cv_.wait_for(lock, milliseconds(5));
    waiting_ = false;
    // A cancelled context wins over a tick that is ready, and that tick stays in ticks_
    // unconsumed.
    if (ctx.Done()) return false;
    --ticks_;
    return true;
  }
  // The delay is ignored: a job stays queued until Flush, so tests can count what is outstanding
  // with Pending.
  void After(milliseconds, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fn));
  }
  void Flush() override {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      // The jobs are taken out under the lock and run without it, since a job that called After on
      // this timer would otherwise deadlock on mu_.
      jobs.swap(pending_);
    }
    for (auto& j : jobs) j();
  }
  // Lets one tick pass and returns once the reader waits for the next one.
  void Tick() {
    std::unique_lock lock(mu_);
    // entered_ is stable only while the reader is parked here, so the target below must be
    // computed after this wait. A timeout leaves only Tick, and the test itself goes on with a
    // recorded failure.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_; }));
    // With entered_ at 3 the target is 4: the reader has to consume the tick, finish that round's
    // work and call Sleep again. Waiting for waiting_ instead could return at once, before the
    // reader has even woken.
    const uint64_t target = entered_ + 1;
    ++ticks_;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= target; }));
  }
  // True once the reader waits for its first tick.
  bool WaitForReader() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ > 0; });
  }
  uint64_t Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t entered_ = 0;
  bool waiting_ = false;  // the reader waits for a tick
  int ticks_ = 0;
  std::vector<std::function<void()>> pending_;
};

// The fields are atomic because the test changes them while a run reads them from its own thread.
// For both sources 1 stands for day and 0 for night.
class ScriptedLight final : public LightSource {
 public:
  Result<int> Sensor() override {
    // Failed reads count too, as the counter goes up before the broken check.
    ++sensorReads;
    if (sensorBroken) return Error::New("No such file or directory");
    return sensor.load();
  }
  Result<int> Matrix() override {
    ++matrixReads;
    return matrix.load();
  }
  std::atomic<int> sensor{1};
  std::atomic<bool> sensorBroken{false};
  std::atomic<int> matrix{1};
  std::atomic<int> sensorReads{0};
  std::atomic<int> matrixReads{0};
};

// Keeps the last value written to each sysfs file.
class SysfsUtils final : public streamd::testing::TestUtils {
 public:
  // Every write succeeds and is kept twice: files_ holds the latest value per path, and journal_
  // holds all writes in order, including repeated ones.
  Error WriteToSysfs(std::string_view path, std::string_view text) override {
    std::lock_guard lock(mu_);
    files_[std::string(path)] = std::string(text);
    journal_.push_back(std::string(path) + "=" + std::string(text));
    return {};
  }
  bool FileExists(std::string_view path) override {
    std::lock_guard lock(mu_);
    return existing.count(std::string(path)) > 0;
  }
  // An empty string means the path was never written, which lets a test prove that a line was left
  // alone.
  std::string Value(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? "" : it->second;
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  // Paths that FileExists reports as present. Writes do not add to it, so a test fills it in
  // before calling the code under test.
  std::set<std::string> existing;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> journal_;
};

constexpr const char* kLed = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr const char* kGpio78 = "/sys/class/gpio/gpio78/value";
constexpr const char* kGpio79 = "/sys/class/gpio/gpio79/value";

// Asks the simulated chip rather than the DayNight object, so it shows what really reached the
// SDK. A failed read is recorded as a test failure and returns false.
bool Gray() {
  MI_ISP_IQ_COLORTOGRAY_TYPE_t g{};
  EXPECT_EQ(MI_ISP_IQ_GetColorToGray(0, &g), MI_SUCCESS);
  return g.bEnable != 0;
}

template <typename F>
bool Eventually(F f) {
  // Polls for at least 400 x 5 ms = 2 s, then tries once more. It suits conditions that become
  // true and stay true; a short-lived state could fall between two polls.
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

class DayNightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streamd::testing::ResetSdk();
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    // Every collaborator except the SDK simulation is a double, so a run moves only on the timer's
    // ticks and the scripted light.
    dn = NewDayNightWith(log, utils, timer, light);
  }
  void TearDown() override {
    // The run has to end before the SDK is reset, or its thread could still be calling the chip
    // during the reset.
    dn->Cancel();
    streamd::testing::ResetSdk();
  }

  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<SysfsUtils> utils = std::make_shared<SysfsUtils>();
  std::shared_ptr<DrivenTimer> timer = std::make_shared<DrivenTimer>();
  std::shared_ptr<ScriptedLight> light = std::make_shared<ScriptedLight>();
  std::shared_ptr<DayNight> dn;
};

TEST_F(DayNightTest, AChangeTakesEffectAfterDelayPlusOneDifferingReadings) {
  // With delay 0 the first differing reading switches; with delay 5 it takes six in a row. Both
  // rounds use the same DayNight object, so the second also covers starting again after a cancel.
  for (int delay : {0, 5}) {
    SCOPED_TRACE(delay);
    light->sensor = 1;
    ASSERT_FALSE(dn->SetColorMode(Context(), "autoSensor", 0, delay));
    // The first round ends with the LED at "1", so in the second round this wait needs a fresh
    // write of "0".
    ASSERT_TRUE(Eventually([&] { return utils->Value(kLed) == "0"; }));  // the first reading
    EXPECT_FALSE(Gray());
    light->sensor = 0;
    for (int i = 0; i < delay; ++i) timer->Tick();
    if (delay > 0) {
      // One reading back to day restarts the count.
      light->sensor = 1;
      timer->Tick();
      light->sensor = 0;
      // Five night readings after the restart are still one short. Had the earlier five been kept,
      // the switch would already have happened.
      for (int i = 0; i < delay; ++i) timer->Tick();
      // That nothing happens cannot be waited for, so a wrong switch gets 50 ms to show itself.
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_FALSE(Gray());
      EXPECT_EQ(utils->Value(kLed), "0");
    }
    // This is the sixth night reading in a row for delay 5, and the first one for delay 0.
    timer->Tick();
    EXPECT_TRUE(Eventually([] { return Gray(); }));
    EXPECT_TRUE(Eventually([&] { return utils->Value(kLed) == "1"; }));
    dn->Cancel();
  }
}

TEST_F(DayNightTest, GrayWithAutomaticLedStaysGreyWhileTheLedFollowsTheSensor) {
  light->sensor = 1;
  ASSERT_FALSE(dn->SetColorMode(Context(), "gray", 0, 0));
  // Checked without polling: the fixed colour mode is applied before SetColorMode returns, while
  // the LED below is set by the run and has to be waited for.
  EXPECT_TRUE(Gray());
  EXPECT_EQ(utils->Value(kGpio79), "1");  // filter out
  ASSERT_TRUE(Eventually([&] { return utils->Value(kLed) == "0"; }));
  light->sensor = 0;
  timer->Tick();
  EXPECT_TRUE(Eventually([&] { return utils->Value(kLed) == "1"; }));
  light->sensor = 1;
  timer->Tick();
  EXPECT_TRUE(Eventually([&] { return utils->Value(kLed) == "0"; }));
  EXPECT_TRUE(Gray());
}

TEST_F(DayNightTest, FixedModeWithFixedLedStartsNoRun) {
  // The third argument is the LED setting: 0 automatic, 1 on, 2 off. With both colour and LED
  // fixed there is nothing to follow, so neither a sensor read nor a timer wait may occur.
  ASSERT_FALSE(dn->SetColorMode(Context(), "color", 2, 0));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(light->sensorReads, 0);
  EXPECT_EQ(timer->Entered(), 0u);
  EXPECT_FALSE(Gray());
  ASSERT_FALSE(dn->IrLed(2));
  EXPECT_EQ(utils->Value(kLed), "0");
  ASSERT_FALSE(dn->IrLed(1));
  EXPECT_EQ(utils->Value(kLed), "1");
  // "ir_led" 0: one sensor reading; a broken sensor falls back to the statistics.
  light->sensor = 0;
  ASSERT_FALSE(dn->IrLed(0));
  EXPECT_EQ(utils->Value(kLed), "1");
  light->sensorBroken = true;
  light->matrix = 1;
  // The failed sensor read is not returned as an error, because the statistics still give an
  // answer: day, so the LED goes off.
  ASSERT_FALSE(dn->IrLed(0));
  EXPECT_EQ(utils->Value(kLed), "0");
}

TEST_F(DayNightTest, MatrixModeWithoutSensorFileReadsTheStatistics) {
  light->sensorBroken = true;
  light->matrix = 0;
  ASSERT_FALSE(dn->SetColorMode(Context(), "autoMatrix", 1, 0));
  // Once the reader has reached its first wait, its first reading is over, so the exact count
  // checked below is settled.
  ASSERT_TRUE(timer->WaitForReader());
  EXPECT_TRUE(Eventually([] { return Gray(); }));
  EXPECT_TRUE(log->Has(Severity::Error,
                       "failed to read /sys/class/gpio/gpio61/value: No such file or directory"));
  EXPECT_EQ(light->matrixReads, 1);
  EXPECT_EQ(utils->Value(kLed), "");  // "ir_led" 1: the run leaves the LED alone
  light->matrix = 1;
  // Tick returns only when the reader waits again, so exactly one more reading has been made.
  timer->Tick();
  EXPECT_TRUE(Eventually([] { return !Gray(); }));
  EXPECT_EQ(light->matrixReads, 2);  // the method reads the statistics directly
}

TEST_F(DayNightTest, EachSwitchReleasesTheMotorAndCancelReleasesAtOnce) {
  ASSERT_FALSE(dn->SetColorMode(Context(), "gray", 2, 0));
  ASSERT_FALSE(dn->SetColorMode(Context(), "color", 2, 0));
  EXPECT_EQ(utils->Value(kGpio78), "1");
  EXPECT_EQ(utils->Value(kGpio79), "0");
  EXPECT_EQ(timer->Pending(), 2u);  // one release per switch
  dn->Cancel();
  // Only Flush empties this list, so zero shows that Cancel ran the queued releases instead of
  // dropping them or leaving them for later.
  EXPECT_EQ(timer->Pending(), 0u);
  EXPECT_EQ(utils->Value(kGpio78), "0");
  EXPECT_EQ(utils->Value(kGpio79), "0");
  // A cancelled run calls nothing afterwards.
  ASSERT_FALSE(dn->SetColorMode(Context(), "autoSensor", 0, 0));
  ASSERT_TRUE(timer->WaitForReader());
  dn->Cancel();
  // Both counters are taken after Cancel returns. Any later sysfs write or SDK call by a surviving
  // thread would move one of them.
  const size_t writes = utils->Journal().size();
  const uint64_t calls = mi_sim::LastTraceSeq();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(utils->Journal().size(), writes);
  EXPECT_EQ(mi_sim::LastTraceSeq(), calls);
}

TEST_F(DayNightTest, GpioLinesAreExportedOnceWithTheirDirection) {
  utils->existing = {"/sys/class/gpio/gpio61/direction"};
  ASSERT_FALSE(dn->GpioInit());
  EXPECT_EQ(utils->Journal(),
            (std::vector<std::string>{
                "/sys/class/gpio/export=79", "/sys/class/gpio/gpio79/direction=out",
                "/sys/class/gpio/export=78", "/sys/class/gpio/gpio78/direction=out"}));
}

TEST(MatrixReadingTest, RuleEdges) {
  struct Case {
    std::string model;
    Metering m;
    int want;
  };
  // C holds with r != 0 and b < 0; S = r + b.
  const Metering kC{0, 0, 0, 10, -5};
  // Replaces the brightness value and the two gains but keeps r and b, so a row can hold C or S
  // fixed while it moves one input across a limit.
  auto with = [](Metering m, int32_t bv, int64_t sg, int64_t tg) {
    m.bv = bv;
    m.sensorGain = sg;
    m.totalGain = tg;
    return m;
  };
  // Most rows sit beside a neighbour just across a limit. With C holding and total gain 5, IMX307
  // reads day at BV -12999 and night at -13000; without C, S = 2000 is day and 2001 night. The
  // IMX415 rows with total gain 99 show that its limit is on the sensor gain.
  const std::vector<Case> cases = {
      {"IMX307", with(kC, -12999, 0, 5), 1},
      {"IMX307", with(kC, -13000, 0, 5), 0},
      {"IMX307", with(kC, -11001, 0, 5), 1},
      {"IMX307", with(kC, -11000, 0, 5), 0},  // neither rule 1 nor rule 2 (BV not above)
      {"IMX307", with({}, -11000, 0, 3), 0},
      {"IMX307", with({}, -10999, 0, 3), 1},
      {"IMX307", with({}, -10999, 0, 4), 0},
      {"IMX307", with({0, 0, 0, 2001, 0}, 0, 0, 1), 0},
      {"IMX307", with({0, 0, 0, 2000, 0}, 0, 0, 1), 1},
      {"IMX307", with(kC, -12000, 0, 6), 0},
      {"IMX307", with({0, 0, 0, 5000, 0}, 15000, 0, 1), 0},  // no C: rule 3 needs it
      {"IMX307", with({0, 0, 0, 5000, -1}, 15001, 0, 1), 1},
      {"IMX307", with({0, 0, 0, 5000, -1}, 15001, 0, 2), 0},
      {"SC5235", with({}, 20000, 0, 1), 1},
      {"IMX415", with(kC, -23999, 4, 99), 1},
      {"IMX415", with(kC, -24000, 4, 99), 0},
      {"IMX415", with({}, -15999, 4, 99), 1},
      {"IMX415", with({}, -15999, 5, 0), 0},
      {"IMX415", with({0, 0, 0, 3501, 0}, 0, 1, 1), 0},
      {"OS05A20", with({}, 11000, 1, 1), 0},
      {"OS05A20", with({}, 11001, 2, 9), 1},
      {"OS05A20", with({}, 11001, 3, 1), 0},
      {"OS05A20", with(kC, 9001, 1, 1), 1},
      {"OS05A20", with(kC, 9000, 1, 1), 0},
      {"OS05A20", with(kC, 10500, 2, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " bv " + std::to_string(c.m.bv));
    Result<int> got = MatrixReading(c.model, c.m);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // A model without rules must give an error, since any number here would be taken for a real day
  // or night reading.
  EXPECT_TRUE(MatrixReading("SC500AI", {}).error().Is(ErrNotSupport));
}

TEST(BoardLightSourceTest, ReadsTheSensorFileAndTheChipsStatistics) {
  hovar::testing::SandboxRoot root;
  streamd::testing::ResetSdk();
  auto utils = std::make_shared<streamd::testing::TestUtils>();
  // One source serves the whole test although the file is created and rewritten later, so each
  // Sensor call has to read the file afresh.
  auto source = NewLightSource(utils);
  const auto file = root / "/sys/class/gpio/gpio61/value";
  EXPECT_FALSE(source->Sensor().ok());  // missing
  hovar::testing::WriteWholeFile(file, "");
  Result<int> empty = source->Sensor();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty file");
  // The trailing newline is what a sysfs read delivers, so the parser has to accept it.
  hovar::testing::WriteWholeFile(file, "0\n");
  EXPECT_EQ(*source->Sensor(), 0);
  hovar::testing::WriteWholeFile(file, "1\n");
  EXPECT_EQ(*source->Sensor(), 1);

  // The statistics: a dark scene reads night and a bright one day, for each model with rules.
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  for (const char* model : {"IMX307", "IMX415", "OS05A20"}) {
    SCOPED_TRACE(model);
    // Changed after the source was made, so the model has to be looked up at each Matrix call and
    // not once at construction.
    utils->env["SENSOR_MODEL"] = model;
    mi_sim::Scene scene;
    scene.light = 0;
    mi_sim::SetScene(scene);
    EXPECT_EQ(*source->Matrix(), 0);
    scene.light = 100;
    mi_sim::SetScene(scene);
    EXPECT_EQ(*source->Matrix(), 1);
  }
  utils->env["SENSOR_MODEL"] = "SC500AI";
  EXPECT_TRUE(source->Matrix().error().Is(ErrNotSupport));
  streamd::testing::ResetSdk();
}

// The timer's worker waits for its earliest job while Flush takes every job
// away: the worker must not read that job's time again once it is gone. The
// earliest job is queued last, so that it lies beyond the queue's first block
// of storage, which a clear keeps.
TEST(TimerTest, FlushWhileTheWorkerWaitsForAJob) {
  constexpr int kRounds = 10;
  // The delays run from one hour down to one hour minus 39 ms. None comes due during the test, so
  // every run counted below comes from Flush.
  constexpr int kJobs = 40;
  auto timer = NewTimer();
  std::atomic<int> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kJobs; ++i)
      timer->After(std::chrono::hours(1) - std::chrono::milliseconds(i), [&] { ++ran; });
    // Room for the worker to begin its wait; not a judge of anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer->Flush();
    // Read without waiting: Flush must have finished all its jobs before it returns, for example
    // 80 in total after the second round.
    EXPECT_EQ(ran, (round + 1) * kJobs);
  }
  // Ends the worker while ran still exists. ran is declared after timer and would otherwise be
  // destroyed first. The count must not move, as no job may run twice.
  timer.reset();
  EXPECT_EQ(ran, kRounds * kJobs);
}

}  // namespace
}  // namespace hovar::streamd::img
