#include "services/reset/reset.h"

#include <sys/stat.h>

#include <fstream>

#include "components/run/service_run.h"
#include "platform/platform.h"

namespace hovar::reset {
namespace {

constexpr char kGpioDir[] = "/sys/class/gpio/gpio66";
constexpr char kExport[] = "/sys/class/gpio/export";
constexpr char kDirection[] = "/sys/class/gpio/gpio66/direction";
constexpr char kValue[] = "/sys/class/gpio/gpio66/value";
constexpr char kGpio[] = "66";
constexpr int kPressedSamplesForReset = 5;
constexpr std::chrono::seconds kSampleEvery{1};

bool IsDirectory(const char* boardPath) {
  struct stat st {};
  return stat(platform::MapPath(boardPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The loop runs until the root context ends or the service stops (the
// registry joins the service's thread after Stop).
class Reset final : public Service {
 public:
  explicit Reset(Components* c)
      : c_(c), run_(c->Ctx, "reset-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  void Start() override { run_.Start(); }
  void Stop() override { run_.Stop(); }

 private:
  void Run(const Context& ctx) {
    c_->Log->Info("starting reset");
    // The GPIO's folder appears once exported; FileExists is false for folders.
    if (!IsDirectory(kGpioDir)) {
      if (Error err = c_->Utils->WriteToSysfs(kExport, kGpio)) {
        c_->Log->Errorf("failed to export gpio %s: %s", kGpio, err.Text());
      }
      if (Error err = c_->Utils->WriteToSysfs(kDirection, "in")) {
        c_->Log->Errorf("failed to set gpio %s direction: %s", kGpio, err.Text());
      }
    }
    int pressed = 0;
    while (!ctx.Wait(kSampleEvery)) {
      std::ifstream in(platform::MapPath(kValue), std::ios::binary);
      char first = 0;
      if (!in) {
        c_->Log->Errorf("failed to read %s", kValue);
        continue;
      }
      in.get(first);  // an empty value counts as released
      if (first != '0') {
        pressed = 0;
        continue;
      }
      c_->Log->Infof("reset pressed for %d seconds", pressed);
      if (++pressed < kPressedSamplesForReset) continue;
      if (Error err = c_->Cfg->Reset(true))
        c_->Log->Errorf("failed to reset config: %s", err.Text());
      c_->Utils->StopHovar();
    }
  }

  Components* const c_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

std::shared_ptr<Service> NewReset(Components* c) { return std::make_shared<Reset>(c); }

}  // namespace hovar::reset
