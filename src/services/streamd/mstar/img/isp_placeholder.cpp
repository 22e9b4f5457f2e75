// Image tuning and day/night switching are not built yet: every operation
// succeeds without touching the chip, so the pipeline runs with the tuning
// the sensor starts with.
#include "services/streamd/mstar/img/isp.h"

namespace hovar::streamd::img {
namespace {

class PlaceholderTuner final : public ImageTuner {
 public:
  Error GetDefaults() override { return {}; }
  void ColdStart(const VideoAttr&, const std::function<Error()>&) override {}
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
};

class PlaceholderDayNight final : public DayNight {
 public:
  Error GpioInit() override { return {}; }
  Error SetColorMode(const Context&, const std::string&, int32_t, int32_t) override { return {}; }
  Error IrLed(int32_t) override { return {}; }
  void Cancel() override {}
};

}  // namespace

std::shared_ptr<ImageTuner> NewImageTuner(Components*) {
  return std::make_shared<PlaceholderTuner>();
}
std::shared_ptr<DayNight> NewDayNight(Components*) {
  return std::make_shared<PlaceholderDayNight>();
}

}  // namespace hovar::streamd::img
