#include "services/sdcard/sdcard_storage.h"

#include <mutex>

namespace hovar::sdcard {
namespace {

// Records nothing yet: it only keeps its running state.
class Storage final : public FileStorage {
 public:
  explicit Storage(Components* c) : c_(c) {}

  Result<Value> FileIssuance(const Args&) override {
    return Error::New("the recording is not activated");
  }

  void Start(const SdConfig&) override {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    c_->Log->Info("recording store started");
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
  }

 private:
  Components* const c_;
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
};

}  // namespace

std::shared_ptr<FileStorage> NewFileStorage(Components* c) { return std::make_shared<Storage>(c); }

}  // namespace hovar::sdcard
