#include "services/pwm/pwm.h"

#include <cmath>

#include "components/run/service_run.h"
#include "interfaces/readers.h"

namespace hovar::pwm {
namespace {

constexpr char kExport[] = "/sys/class/pwm/pwmchip0/export";
constexpr char kEnable[] = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr char kPeriod[] = "/sys/class/pwm/pwmchip0/pwm0/period";
constexpr char kDutyCycle[] = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr double kMaxDuty = 100;

// Thread-safety: Start may run on the registry's thread and on change handler
// threads at once; run_ keeps one application of the settings at a time, and
// none after Stop.
class Pwm final : public Service {
 public:
  explicit Pwm(Components* c)
      : c_(c), run_(c->Ctx, "pwm-restart", [this](const ServiceRun::Run&) { Apply(); }) {}

  // Also the change handler: the settings apply on the caller's thread.
  void Start() override { run_.Start(); }
  void Stop() override { run_.Stop(); }

 private:
  void Apply() {
    Result<PwmConfig> cfg = ReadSection<PwmConfig>(*c_->Cfg, "pwm");
    if (!cfg) {
      c_->Log->Errorf("failed to read PWM config: %s", cfg.error().Text());
      return;
    }
    if (!cfg->Enabled) {
      c_->Log->Info("pwm disabled");
      return;
    }
    c_->Log->Info("starting pwm");
    if (!c_->Utils->FileExists(kEnable)) {
      if (Error err = c_->Utils->WriteToSysfs(kExport, "0")) {
        c_->Log->Errorf("failed to write to %s: %s", kExport, err.Text());
        return;
      }
    }
    const std::string period = std::to_string(static_cast<long long>(std::trunc(cfg->Period)));
    const std::string duty = std::to_string(static_cast<long long>(std::trunc(cfg->Duty)));
    Error periodErr = Write(kPeriod, period);
    if (periodErr.Is(ErrInvalidArgument)) {
      // The kernel refuses a period below the current duty cycle: lower the duty cycle first.
      (void)Write(kDutyCycle, duty);
      (void)Write(kPeriod, period);
      return;
    }
    (void)Write(kDutyCycle, duty);
  }

  Error Write(const char* path, const std::string& value) {
    Error err = c_->Utils->WriteToSysfs(path, value);
    if (err) c_->Log->Errorf("failed to write to %s: %s", path, err.Text());
    return err;
  }

  Components* const c_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

Error CheckConfig(const nlohmann::json& requested) {
  Result<PwmConfig> cfg = FromJson<PwmConfig>(requested);
  if (!cfg) return cfg.error();
  if (!(cfg->Period >= 0) || !(cfg->Duty >= 0 && cfg->Duty <= kMaxDuty)) return ErrNotSupport;
  return Error();
}

std::shared_ptr<Service> NewPwm(Components* c) {
  auto service = std::make_shared<Pwm>(c);
  std::weak_ptr<Pwm> weak = service;
  c->Cfg->SetChecker("pwm", CheckConfig);
  c->Cfg->SetHandler("pwm", [weak]() -> Error {
    if (auto s = weak.lock()) s->Start();
    return Error();
  });
  return service;
}

}  // namespace hovar::pwm
