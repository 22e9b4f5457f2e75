#include "services/watchdog/watchdog.h"

#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace hovar::watchdog {
namespace {

constexpr int kTimeoutSec = 3;
constexpr std::chrono::seconds kKeepAliveEvery{2};

// Thread-safety: Start runs on the registry's thread, Stop on the stop
// sequence's; the device is closed only after the keep-alive loop has ended.
class Watchdog final : public Service {
 public:
  explicit Watchdog(Components* c) : c_(c) {
    auto [ctx, cancel] = Context::WithCancel(c->Ctx);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void Start() override {
    c_->Log->Info("starting watchdog");
    {
      std::lock_guard lock(mu_);
      if (ctx_.Done()) return;
      looping_ = true;
    }
    Result<int> fd = platform::OpenWatchdog(kTimeoutSec);
    if (fd.ok()) {
      {
        std::lock_guard lock(mu_);
        fd_ = *fd;
      }
      while (!ctx_.Wait(kKeepAliveEvery)) {
        if (Error err = platform::KeepAliveWatchdog(*fd)) c_->Log->Error(err.Text());
      }
    } else {
      c_->Log->Error(fd.error().Text());
    }
    std::lock_guard lock(mu_);
    looping_ = false;
    loopEnded_.notify_all();
  }

  void Stop() override {
    std::unique_lock lock(mu_);
    cancel_();
    // No keep-alive may reach a closed device.
    loopEnded_.wait(lock, [&] { return !looping_; });
    if (fd_ < 0) return;
    if (Error err = platform::DisableWatchdog(fd_)) {
      c_->Log->Error(err.Text());
      return;
    }
    platform::CloseWatchdog(fd_);
    fd_ = -1;
  }

 private:
  Components* const c_;
  Context ctx_;  // constant after construction
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable loopEnded_;
  bool looping_ = false;  // guarded by mu_
  int fd_ = -1;           // guarded by mu_
};

}  // namespace

std::shared_ptr<Service> NewWatchdog(Components* c) { return std::make_shared<Watchdog>(c); }

}  // namespace hovar::watchdog
