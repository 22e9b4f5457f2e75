// Inside the image package: the seams the day/night switching is built on
// (time, light readings) and the pure light-metering decision, so that tests
// drive them without waiting and without a board.
//
// Thread-safety: Timer and LightSource implementations are safe for
// concurrent use; MatrixReading is a pure function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "platform/chip/mi_common.h"
#include "services/streamd/mstar/img/isp.h"

namespace hovar::streamd::img {

// ErrSdkCall wrapped with the SDK function's name; no error for MI_SUCCESS.
Error SdkError(MI_S32 rc, const char* name);

// Waits and deferred work of the day/night switching.
class Timer {
 public:
  virtual ~Timer() = default;
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::milliseconds d) = 0;
  // Runs fn once, d from now.
  virtual void After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // Runs every pending fn now and returns once none runs any more.
  virtual void Flush() = 0;
};
std::shared_ptr<Timer> NewTimer();

// One day/night reading each: 1 day, anything else night.
class LightSource {
 public:
  virtual ~LightSource() = default;
  // The light-sensor input; an error when it cannot be read.
  virtual Result<int> Sensor() = 0;
  // The decision from the ISP's exposure and white-balance statistics.
  virtual Result<int> Matrix() = 0;
};
// The board's light-sensor line and the chip's ISP; the sensor model from
// the boot environment.
std::shared_ptr<LightSource> NewLightSource(std::shared_ptr<BoardInfo> board);

// What the metering decision reads from the ISP.
struct Metering {
  int32_t bv = 0;          // brightness value
  int64_t sensorGain = 0;  // whole multiples
  int64_t totalGain = 0;   // sensor x ISP gain, whole multiples
  int64_t r = 0;           // cells with red above green minus cells below
  int64_t b = 0;           // the same for blue
};
// 1 (day) or 0 (night) by the model's rules; ErrNotSupport for a model
// without rules.
Result<int> MatrixReading(const std::string& model, const Metering& m);

std::shared_ptr<DayNight> NewDayNightWith(std::shared_ptr<Logger> log,
                                          std::shared_ptr<BoardFiles> files,
                                          std::shared_ptr<Timer> timer,
                                          std::shared_ptr<LightSource> source);

}  // namespace hovar::streamd::img
