// Image tuning and day/night switching are not built yet: every operation
// succeeds without touching the chip, so the pipeline runs with the tuning
// the sensor starts with. The cold start still runs the steps that are not
// the image processor's: the sensor's read-out direction (without which a
// rotated picture comes out mirrored) and the day/night mode.
#include "services/streamd/mstar/img/isp.h"

namespace hovar::streamd::img {
namespace {

class PlaceholderTuner final : public ImageTuner {
 public:
  explicit PlaceholderTuner(std::shared_ptr<Logger> log) : log_(std::move(log)) {}
  Error GetDefaults() override { return {}; }
  void ColdStart(const VideoAttr&, const ColdStartSteps& steps) override {
    for (const auto* step : {&steps.orientation, &steps.colorMode, &steps.irLed}) {
      if (!*step) continue;
      if (Error e = (*step)()) log_->Error(e.Text());
    }
  }
  Error SetBrightness(int32_t, int32_t) override { return {}; }
  Error SetContrast(int32_t, int32_t) override { return {}; }
  Error SetSharpness(const std::string&, int32_t, int32_t) override { return {}; }
  Error SetHue(int32_t) override { return {}; }
  Error SetSaturation(int32_t) override { return {}; }
  Error SetWhiteBalance(const std::string&, int32_t, int32_t, int32_t) override { return {}; }
  Error SetBLC(bool, int32_t, const std::string&) override { return {}; }
  Error SetHLC(bool, int32_t) override { return {}; }
  Error SetWDR(bool, int32_t) override { return {}; }
  Error SetNoiseReduction(const std::string&, const std::string&, int32_t, int32_t) override {
    return {};
  }
  Error SetShutter(int32_t, int32_t) override { return {}; }
  Error SetSensorFPS(int32_t) override { return {}; }
  Error SetAGC(int32_t) override { return {}; }

 private:
  const std::shared_ptr<Logger> log_;
};

class PlaceholderDayNight final : public DayNight {
 public:
  Error GpioInit() override { return {}; }
  Error SetColorMode(const Context&, const std::string&, int32_t, int32_t) override { return {}; }
  Error IrLed(int32_t) override { return {}; }
  void Cancel() override {}
};

}  // namespace

std::shared_ptr<ImageTuner> NewImageTuner(Components* c) {
  return std::make_shared<PlaceholderTuner>(c->Log);
}
std::shared_ptr<DayNight> NewDayNight(Components*) {
  return std::make_shared<PlaceholderDayNight>();
}

}  // namespace hovar::streamd::img
