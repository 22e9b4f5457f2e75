// Image-signal-processor settings and the IR-cut and day/night switching, as
// the video pipeline calls them: the cold start at the first image update of
// each run, one setter per changed setting afterwards.
//
// Thread-safety: called with the pipeline lock held; implementations guard
// whatever their own threads share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"

namespace hovar::streamd::img {

// The cold start's steps that belong to the video pipeline and to the
// day/night switching, in the order the cold start calls them.
struct ColdStartSteps {
  std::function<Error()> orientation;  // the sensor's mirror and flip for the rotation
  std::function<Error()> colorMode;    // "colorMode", "ir_led", "dayNightDelaySec"
  std::function<Error()> irLed;        // "ir_led"
};

class ImageTuner {
 public:
  virtual ~ImageTuner() = default;

  // Captures the tuning file's defaults once per process (later calls no-ops).
  virtual Error GetDefaults() = 0;
  // Loads the day tuning file and applies every setting of video, steps
  // included. Each failure is logged and the next step runs.
  virtual void ColdStart(const VideoAttr& video, const ColdStartSteps& steps) = 0;

  virtual Error SetBrightness(int32_t mode, int32_t level) = 0;
  virtual Error SetContrast(int32_t mode, int32_t contrast) = 0;
  virtual Error SetSharpness(const std::string& defog, int32_t sharpness, int32_t defogLevel) = 0;
  virtual Error SetHue(int32_t hue) = 0;
  virtual Error SetSaturation(int32_t saturation) = 0;
  virtual Error SetWhiteBalance(const std::string& mode, int32_t red, int32_t green,
                                int32_t blue) = 0;
  virtual Error SetBLC(bool on, int32_t level, const std::string& area) = 0;
  virtual Error SetHLC(bool on, int32_t level) = 0;
  virtual Error SetWDR(bool on, int32_t level) = 0;
  virtual Error SetNoiseReduction(const std::string& nr2d, const std::string& nr3d, int32_t level2d,
                                  int32_t level3d) = 0;
  virtual Error SetShutter(int32_t minUs, int32_t maxUs) = 0;
  virtual Error SetSensorFPS(int32_t mainsHz) = 0;
  virtual Error SetAGC(int32_t level) = 0;
};

class DayNight {
 public:
  virtual ~DayNight() = default;
  // Prepares the light-sensor and IR-cut lines.
  virtual Error GpioInit() = 0;
  // Fixes or automates the colour mode; starts the automatic threads under ctx
  // (the run context given to the video initialisation).
  virtual Error SetColorMode(const Context& ctx, const std::string& mode, int32_t irLed,
                             int32_t delaySec) = 0;
  virtual Error IrLed(int32_t irLed) = 0;
  // Ends the automatic run, if any (video tear-down).
  virtual void Cancel() = 0;
};

// The implementations of this build.
std::shared_ptr<ImageTuner> NewImageTuner(Components* c);
std::shared_ptr<DayNight> NewDayNight(Components* c);

}  // namespace hovar::streamd::img
