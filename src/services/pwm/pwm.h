// The "pwm" service: gives the PWM channel its period and duty cycle from
// section "pwm" at Start and after every change of the section. It never
// touches the channel's "enable" file, which the media pipeline switches for
// the IR LED.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::pwm {

// Section "pwm". Numbers are written to the kernel's files as they stand.
struct PwmConfig {
  bool Enabled = false;
  double Duty = 0;
  double Period = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &PwmConfig::Enabled),
                           Field("Duty", "duty", &PwmConfig::Duty),
                           Field("Period", "period", &PwmConfig::Period));
  }
};

// The checker of section "pwm": the record's shape, then a period of 0 or
// more and a duty between 0 and 100; otherwise ErrNotSupport.
Error CheckConfig(const nlohmann::json& requested);

// Registers the checker and the change handler of "pwm". c must outlive the
// service.
std::shared_ptr<Service> NewPwm(Components* c);

}  // namespace hovar::pwm
