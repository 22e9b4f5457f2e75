#include "services/watchdog/watchdog.h"

#include <mutex>

#include "components/run/service_run.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::watchdog {
namespace {

constexpr int kTimeoutSec = 3;
constexpr std::chrono::seconds kKeepAliveEvery{2};

// Thread-safety: Start runs on the registry's thread, Stop on the stop
// sequence's; the device is closed only after the keep-alive loop has ended.
class Watchdog final : public Service {
 public:
  explicit Watchdog(Components* c)
      : c_(c), run_(c->Ctx, "wdt-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  void Start() override { run_.Start(); }

  void Stop() override {
    // No keep-alive may reach a closed device: the loop has ended here.
    run_.Stop();
    MutexLock lock(mu_);
    if (fd_ < 0) return;
    if (Error err = platform::DisableWatchdog(fd_)) {
      c_->Log->Error(err.Text());
      return;
    }
    platform::CloseWatchdog(fd_);
    fd_ = -1;
  }

 private:
  void Run(const Context& ctx) {
    c_->Log->Info("starting watchdog");
    Result<int> fd = platform::OpenWatchdog(kTimeoutSec);
    if (!fd.ok()) {
      c_->Log->Error(fd.error().Text());
      return;
    }
    {
      MutexLock lock(mu_);
      fd_ = *fd;
    }
    while (!ctx.Wait(kKeepAliveEvery)) {
      if (Error err = platform::KeepAliveWatchdog(*fd)) c_->Log->Error(err.Text());
    }
  }

  Components* const c_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

std::shared_ptr<Service> NewWatchdog(Components* c) { return std::make_shared<Watchdog>(c); }

}  // namespace hovar::watchdog
