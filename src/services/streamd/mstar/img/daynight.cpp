// Day/night switching: the IR-cut filter motor, the IR LED and the grey
// picture, fixed or decided once a second from the light sensor or from the
// ISP's statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "interfaces/delay_queue.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_isp.h"
#include "platform/platform.h"
#include "services/streamd/mstar/img/isp_internal.h"

namespace hovar::streamd::img {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTick{1000};
constexpr milliseconds kSettle{500};
constexpr milliseconds kMotorPulse{200};
// How often a queue wait looks at its context. Cancel wakes the queue at once,
// so this only bounds how late a wait sees its parent context end; short, it
// would wake an idle camera many times a second for nothing.
constexpr milliseconds kWaitSlice{1000};
constexpr const char* kLightSensorLine = "gpio61";
constexpr const char* kIrCutDayLine = "gpio78";
constexpr const char* kIrCutNightLine = "gpio79";
constexpr const char* kIrLedEnable = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr const char* kDefaultModel = "IMX307";

std::string GpioFile(const std::string& line, const char* file) {
  return "/sys/class/gpio/" + line + "/" + file;
}

// ---- timer ----

// The deferred jobs (motor releases) run on one delay queue.
class RealTimer final : public Timer {
 public:
  // Wait reports that the context ended, so the result is turned round: true means the full delay
  // passed and the caller may go on.
  bool Sleep(const Context& ctx, milliseconds d) override { return !ctx.Wait(d); }
  void After(milliseconds d, std::function<void()> fn) override { jobs_.After(d, std::move(fn)); }
  void Flush() override { jobs_.Flush(); }

 private:
  DelayQueue jobs_{"ircut-release"};
};

// ---- light readings ----

class BoardLightSource final : public LightSource {
 public:
  explicit BoardLightSource(std::shared_ptr<BoardInfo> board) : board_(std::move(board)) {}

  Result<int> Sensor() override {
    const std::string path = platform::MapPath(GpioFile(kLightSensorLine, "value"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New(std::strerror(errno));
    char first = 0;
    ssize_t n;
    do {
      n = ::read(fd, &first, 1);
    } while (n < 0 && errno == EINTR);
    // Kept before the close, which may overwrite errno.
    const int readErrno = errno;
    ::close(fd);
    if (n < 0) return Error::New(std::strerror(readErrno));
    if (n == 0) return Error::New("empty file");  // no first byte to read
    return first - '0';
  }

  Result<int> Matrix() override {
    MI_ISP_AE_EXPO_INFO_TYPE_t info{};
    if (Error e = SdkError(MI_ISP_AE_QueryExposureInfo(0, &info), "MI_ISP_AE_QueryExposureInfo"))
      return e;
    auto stats = std::make_unique<MI_ISP_AWB_HW_STATISTICS_TYPE_t>();
    if (Error e = SdkError(MI_ISP_AWB_GetHWStats(0, stats.get()), "MI_ISP_AWB_GetHWStats"))
      return e;
    const MI_ISP_AE_EXPO_VALUE_t& v = info.stExpoValueLong;
    Metering m;
    m.bv = info.s32BV;
    // Gains count 1024 as one, and the division drops the fraction: 3072 becomes 3.
    m.sensorGain = v.u32SensorGain / 1024;
    // The product is formed in 64 bits because two gains of 65536 already exceed 32. Sensor gain
    // 3072 and ISP gain 1536 make 3 * 1.5 = 4.5, stored as 4.
    m.totalGain = static_cast<int64_t>(uint64_t{v.u32SensorGain} * v.u32ISPGain / 1024 / 1024);
    for (const MI_ISP_AWB_AVG_t& c : stats->nAvg) {
      // Each cell casts one vote by sign, however large the difference: red 120, green 100 and
      // blue 90 add 1 to r and take 1 from b. Equal values leave the sum alone.
      m.r += (c.uAvgR > c.uAvgG) - (c.uAvgR < c.uAvgG);
      m.b += (c.uAvgB > c.uAvgG) - (c.uAvgB < c.uAvgG);
    }
    std::string model = board_->GetDeviceParam("SENSOR_MODEL");
    if (model.empty()) model = kDefaultModel;
    return MatrixReading(model, m);
  }

 private:
  const std::shared_ptr<BoardInfo> board_;
};

// ---- the decision queue: each send waits for its receiver ----

class Handoff {
 public:
  // False when ctx ended before the receiver took the value.
  bool Send(const Context& ctx, int value) {
    // Puts the value in the slot and waits until the receiver has taken it. The send's own number
    // is compared with the count of values taken. A true result means that the value was picked
    // up, not that it has been applied.
    UniqueLock lock(mu_);
    if (!waitFor(lock, ctx, [&]() REQUIRES(mu_) { return !slot_; })) return false;
    slot_ = value;
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    if (waitFor(lock, ctx, [&]() REQUIRES(mu_) { return taken_ >= mine; })) return true;
    if (taken_ < mine) slot_.reset();  // withdrawn: nobody will take it now
    return false;
  }

  std::optional<int> Receive(const Context& ctx) {
    UniqueLock lock(mu_);
    if (!waitFor(lock, ctx, [&]() REQUIRES(mu_) { return slot_.has_value(); })) {
      return std::nullopt;
    }
    const int value = *slot_;
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // Wakes every waiter to look at its context again.
  void Wake() {
    // The lock closes a gap: a waiter holds it from its look at the context until it sleeps, so
    // this notification cannot fall in between and be lost.
    MutexLock lock(mu_);
    cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool waitFor(UniqueLock& lock, const Context& ctx, Pred ready) REQUIRES(mu_) {
    // The condition is checked before the context, so a value already in the slot is still
    // received after a cancel.
    while (!ready()) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, kWaitSlice);
    }
    return !ctx.Done() || ready();
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
};

// ---- day/night ----

class BoardDayNight final : public DayNight {
 public:
  BoardDayNight(std::shared_ptr<Logger> log, std::shared_ptr<BoardFiles> files,
                std::shared_ptr<Timer> timer, std::shared_ptr<LightSource> source)
      : log_(std::move(log)),
        files_(std::move(files)),
        timer_(std::move(timer)),
        source_(std::move(source)) {}

  // The run's threads and the queued motor release all use this object, so they have to be
  // finished before its members go.
  ~BoardDayNight() override { Cancel(); }

  Error GpioInit() override {
    if (Error e = setGpio("61", "in")) return e;
    if (Error e = setGpio("79", "out")) return e;
    return setGpio("78", "out");
  }

  Error SetColorMode(const Context& ctx, const std::string& mode, int32_t irLed,
                     int32_t delaySec) override {
    // Held for the whole change, including the settling time, so a second change or a Cancel waits
    // until this one is complete.
    MutexLock lock(runMu_);
    // The old run ends before the new settings are stored; otherwise its applier could act on an
    // old decision under the new mode.
    cancelRunLocked();
    {
      MutexLock cfg(cfgMu_);
      mode_ = mode;
      irLed_ = irLed;
    }
    // The automatic modes start with the day picture, which stays until the first decision
    // arrives.
    setDayNightMode(mode == "gray");
    // If the context ends during the wait, the picture is already set and no run is started; this
    // does not count as an error.
    if (!timer_->Sleep(ctx, kSettle)) return {};
    const bool automaticMode = mode == "autoSensor" || mode == "autoMatrix";
    if (irLed != 0 && !automaticMode) return {};
    // A fixed picture with an automatic LED still needs the light sensor.
    const std::string method = mode == "gray" || mode == "color" ? "autoSensor" : mode;
    auto run = std::make_unique<Run>();
    std::tie(run->ctx, run->cancel) = Context::WithCancel(ctx);
    // A new queue for each run, so no value or count of a cancelled run carries over.
    run->queue = std::make_shared<Handoff>();
    // The threads use the Run through this plain pointer. Moving the unique_ptr into run_ leaves
    // the object where it is, and cancelRunLocked joins both threads before it frees it.
    Run* r = run.get();
    run->applier = StartThread("dn-apply", [this, r] { autoSetDNandIrLed(r->ctx, *r->queue); });
    run->reader = StartThread("dn-check", [this, r, delaySec, method] {
      colorCheck(r->ctx, *r->queue, delaySec, method);
    });
    run_ = std::move(run);
    return {};
  }

  Error IrLed(int32_t irLed) override {
    if (irLed == 1) return setIrLed(true);
    if (irLed != 0) return setIrLed(false);
    // 0 means automatic: one reading decides, and anything but 1, which stands for day, turns the
    // LED on.
    Result<int> reading = autoSensor();
    if (!reading) return reading.error();
    return setIrLed(*reading != 1);
  }

  void Cancel() override {
    {
      // The run is ended before the flush, because its applier could otherwise queue one more
      // motor release behind it.
      MutexLock lock(runMu_);
      cancelRunLocked();
    }
    timer_->Flush();  // the motor lines are released now, not after the tear-down
  }

 private:
  struct Run {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<Handoff> queue;
    Thread reader;
    Thread applier;
  };

  // Ends the automatic run and waits for both of its threads.
  void cancelRunLocked() REQUIRES(runMu_) {
    if (!run_) return;
    // Cancel has to come before Wake: a waiter woken first would find its context still live and
    // sleep for up to another slice.
    run_->cancel();
    run_->queue->Wake();
    // Joined with runMu_ held, so neither thread may ever take that mutex; the settings they need
    // are under cfgMu_ for this reason.
    if (run_->reader.joinable()) run_->reader.join();
    if (run_->applier.joinable()) run_->applier.join();
    run_.reset();
  }

  Error setGpio(const std::string& number, const std::string& direction) {
    const std::string name = "gpio" + number;
    const std::string directionFile = GpioFile(name, "direction");
    // An existing direction file means the line is already exported; it is then left as it is, its
    // direction included.
    if (files_->FileExists(directionFile)) return {};
    if (Error e = files_->WriteToSysfs("/sys/class/gpio/export", number)) {
      return Error::New(Sprintf("failed to export gpio %s: %s", name, e));
    }
    if (Error e = files_->WriteToSysfs(directionFile, direction)) {
      return Error::New(Sprintf("failed to set gpio %s direction: %s", name, e));
    }
    return {};
  }

  void setDayNightMode(bool night) {
    // A failure to switch the grey picture is logged and the filter is still moved.
    if (Error e = setGrayScale(night)) log_->Error(e.Text());
    setIrCut(!night);
  }

  Error setGrayScale(bool on) {
    MI_ISP_IQ_COLORTOGRAY_TYPE_t gray{};
    gray.bEnable = on ? TRUE : FALSE;
    return SdkError(MI_ISP_IQ_SetColorToGray(0, &gray), "MI_ISP_IQ_SetColorToGray");
  }

  void setIrCut(bool day) {
    // The two lines get opposite levels for the pulse, day line high for day and night line high
    // for night, and both go low when it ends.
    writeLine(kIrCutDayLine, day ? "1" : "0");
    writeLine(kIrCutNightLine, day ? "0" : "1");
    // The motor is driven for a moment only.
    timer_->After(kMotorPulse, [this] {
      writeLine(kIrCutDayLine, "0");
      writeLine(kIrCutNightLine, "0");
    });
  }

  void writeLine(const char* line, const char* value) {
    if (Error e = files_->WriteToSysfs(GpioFile(line, "value"), value)) log_->Error(e.Text());
  }

  Error setIrLed(bool on) { return files_->WriteToSysfs(kIrLedEnable, on ? "1" : "0"); }

  Result<int> autoSensor() {
    // The ISP's statistics stand in when the sensor line cannot be read, so the caller sees an
    // error only if both sources fail.
    Result<int> r = source_->Sensor();
    if (r) return r;
    log_->Errorf("failed to read /sys/class/gpio/%s/value: %s", kLightSensorLine, r.error());
    return source_->Matrix();
  }

  Result<int> readingBy(const std::string& method, int previous) {
    if (method == "autoMatrix") return source_->Matrix();
    if (method == "autoSensor") return autoSensor();
    // An unknown method repeats the previous reading, so it causes no switch.
    return previous;
  }

  void colorCheck(const Context& ctx, Handoff& queue, int32_t delaySec, const std::string& method) {
    log_->Debug("starting colorCheck");
    // The first decision comes from the light sensor even under "autoMatrix", and it is sent
    // without the delay. If no source can be read, it is 0, night.
    Result<int> first = autoSensor();
    if (!first) log_->Error(first.error().Text());
    int last = first.value_or(0);
    int previous = last;
    int count = 0;
    if (queue.Send(ctx, last)) {
      while (timer_->Sleep(ctx, kTick)) {
        Result<int> reading = readingBy(method, previous);
        if (!reading) {
          log_->Error(reading.error().Text());
          // A failed reading neither advances nor clears the count; the next tick carries on from
          // it.
          continue;
        }
        previous = *reading;
        if (*reading == last) {
          // One reading that agrees with the decision in force starts the delay over, so a short
          // flicker does not switch the picture.
          count = 0;
          continue;
        }
        // The change must hold for more than delaySec readings in a row. With delaySec 2 and day
        // in force, night readings bring the count to 1, 2 and 3, and the third is sent; with 0
        // the first one is.
        if (++count <= delaySec) continue;
        // Blocks until the applier takes the value; last moves on after that, so it holds the last
        // decision handed over.
        if (!queue.Send(ctx, *reading)) break;
        last = *reading;
        count = 0;
      }
    }
    log_->Debug("stop colorCheck");
  }

  void autoSetDNandIrLed(const Context& ctx, Handoff& queue) {
    log_->Debug("start auto Day/Night and IrLed");
    while (std::optional<int> decision = queue.Receive(ctx)) {
      std::string mode;
      int32_t irLed;
      {
        // The settings are copied so that the lock is free again during the chip call and the file
        // writes below.
        MutexLock cfg(cfgMu_);
        mode = mode_;
        irLed = irLed_;
      }
      const bool day = *decision == 1;
      // With a fixed picture the run exists for the LED alone, so the decision must not touch the
      // filter or the colours.
      if (mode == "autoMatrix" || mode == "autoSensor") setDayNightMode(!day);
      if (irLed == 0) {
        if (Error e = setIrLed(!day)) log_->Error(e.Text());
      }
    }
    log_->Debug("stop auto Day/Night and IrLed");
  }

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<BoardFiles> files_;
  const std::shared_ptr<Timer> timer_;
  const std::shared_ptr<LightSource> source_;

  Mutex runMu_;  // the current automatic run: start, cancel, join
  std::unique_ptr<Run> run_ GUARDED_BY(runMu_);

  // "colorMode" and "ir_led" in force, as the applier reads them.
  Mutex cfgMu_;
  std::string mode_ GUARDED_BY(cfgMu_);
  int32_t irLed_ GUARDED_BY(cfgMu_) = 0;
};

}  // namespace

std::shared_ptr<Timer> NewTimer() { return std::make_shared<RealTimer>(); }

std::shared_ptr<LightSource> NewLightSource(std::shared_ptr<BoardInfo> board) {
  return std::make_shared<BoardLightSource>(std::move(board));
}

Result<int> MatrixReading(const std::string& model, const Metering& m) {
  // True when more cells have blue below green than above it and the red votes do not cancel out.
  const bool c = m.b < 0 && m.r != 0;
  const int64_t s = m.r + m.b;
  const int32_t bv = m.bv;
  bool day;
  if (model == "IMX307" || model == "SC5235") {
    const int64_t g = m.totalGain;
    // Day if one of three brightness ranges fits. With r = 1500, b = -700 and g = 3, a bv of -9000
    // passes the second test since s is 800, and -12000 passes the first; at -12000 a gain of 6
    // fails all three and gives night. The third test matters when s is above 2000.
    day = (c && g < 6 && bv >= -12999 && bv <= -11001) || (s <= 2000 && g < 4 && bv > -11000) ||
          (c && g < 2 && bv > 15000);
  } else if (model == "IMX415") {
    // This model and the next are judged by the sensor gain alone, without the ISP's share.
    const int64_t g = m.sensorGain;
    day = (c && g < 5 && bv >= -23999 && bv <= -16001) || (s <= 3500 && g < 5 && bv > -16000) ||
          (c && g < 5 && bv > 10000);
  } else if (model == "OS05A20") {
    const int64_t g = m.sensorGain;
    day = (c && g < 2 && bv >= 9001 && bv <= 10999) || (s <= 1500 && g < 3 && bv > 11000) ||
          (c && g < 2 && bv > 10000);
  } else {
    // No thresholds exist for other models. In an automatic run the error is logged at each tick
    // that needs this reading, and the decision in force stays.
    return ErrNotSupport;
  }
  return day ? 1 : 0;
}

std::shared_ptr<DayNight> NewDayNightWith(std::shared_ptr<Logger> log,
                                          std::shared_ptr<BoardFiles> files,
                                          std::shared_ptr<Timer> timer,
                                          std::shared_ptr<LightSource> source) {
  return std::make_shared<BoardDayNight>(std::move(log), std::move(files), std::move(timer),
                                         std::move(source));
}

std::shared_ptr<DayNight> NewDayNight(Components* c) {
  // The same Utils object serves as the writer of the system files and as the source of the sensor
  // model.
  return NewDayNightWith(c->Log, c->Utils, NewTimer(), NewLightSource(c->Utils));
}

}  // namespace hovar::streamd::img
