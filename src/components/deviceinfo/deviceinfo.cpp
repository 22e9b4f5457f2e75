#include "components/deviceinfo/deviceinfo.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::deviceinfo {
namespace {

constexpr char kMissing[] = "---";

class DevInfo final : public DeviceInfo {
 public:
  DevInfo(std::shared_ptr<Logger> log, std::shared_ptr<BoardInfo> board)
      : log_(std::move(log)), board_(std::move(board)) {
    status_.Dev = board_->GetDeviceModel();
    log_->Infof("WebHash=%s", kWebHash);
    status_.WebHash = kWebHash;
    status_.WebDate = kWebDate;
    status_.FirmwareHash = kFirmwareVersion;
    status_.FirmwareDate = kFirmwareDate;
    status_.SerialNum = BootValue("ZORVA_SN");
    status_.MacAddr = BootValue("ethaddr");
    log_->Infof("DEVICE INFO:: model:%s web:%s(%s) fw:%s(%s)", status_.Dev, status_.WebHash,
                status_.WebDate, status_.FirmwareHash, status_.FirmwareDate);
  }

  std::string GetDeviceModel() override { return status_.Dev; }

  StatusInfo GetStatus() override {
    // Measured before taking the lock, so no file is read under it; a failed
    // measurement keeps the previous value.
    std::optional<uint32_t> uptime;
    struct sysinfo si {};
    if (sysinfo(&si) == 0) uptime = static_cast<uint32_t>(si.uptime);
    auto now = std::chrono::floor<std::chrono::seconds>(platform::Now()).time_since_epoch().count();
    auto mem = board_->GetMemFree();

    MutexLock lock(mu_);
    if (uptime) status_.Uptime = *uptime;
    status_.Time = now;
    if (mem) status_.Mem = *mem;
    return status_;
  }

 private:
  std::string BootValue(std::string_view key) {
    std::string v = board_->GetDeviceParam(key);
    return v.empty() ? kMissing : v;
  }

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<BoardInfo> board_;

  Mutex mu_;
  // Dev, SerialNum, MacAddr and the build identity are constant after
  // construction; Uptime, Mem and Time are guarded by mu_.
  StatusInfo status_;
};

}  // namespace

std::shared_ptr<DeviceInfo> NewDeviceInfo(std::shared_ptr<Logger> log,
                                          std::shared_ptr<BoardInfo> board) {
  return std::make_shared<DevInfo>(std::move(log), std::move(board));
}

}  // namespace hovar::deviceinfo
