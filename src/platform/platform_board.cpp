// Board variant: the real device. Reads no environment.
#include <fcntl.h>
#include <linux/rtc.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/platform.h"

namespace hovar::platform {
namespace {

using std::chrono::system_clock;

constexpr char kWatchdogDevice[] = "/dev/watchdog";

// The request codes the watchdog drivers of the board's kernel answer.
static_assert(WDIOC_SETTIMEOUT == 0xC0045706);
static_assert(WDIOC_SETOPTIONS == 0x80045704);
static_assert(WDIOC_KEEPALIVE == 0x80045705);
static_assert(WDIOS_DISABLECARD == 1 && WDIOS_ENABLECARD == 2);
constexpr char kRtcDevice[] = "/dev/rtc0";

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Gives the bare error number, unlike ErrnoText: a SETOPTIONS enable that fails with EIO reads
// "ioctl(WDIOC_SETOPTIONS,2) error: 5".
Error IoctlError(std::string_view request, int err) {
  return Error::New("ioctl(" + std::string(request) + ") error: " + std::to_string(err));
}

// Disarms and releases a watchdog that could not be set up completely, so a
// half-opened device does not reset the board behind the caller's back.
void AbandonWatchdog(int fd) {
  // The request takes a pointer to the option, so the value needs a variable. Both results are
  // dropped because the caller already holds the error that matters, and the descriptor is closed
  // whatever happens.
  int off = WDIOS_DISABLECARD;
  (void)ioctl(fd, WDIOC_SETOPTIONS, &off);
  (void)write(fd, "V", 1);  // magic close, for drivers that honour it
  close(fd);
}

}  // namespace

Error Init() { return Error(); }

Result<pid_t> StartBoardProcess(const std::string& path, const std::string& arg0,
                                const std::vector<std::string>& args,
                                const ProcessOptions& options) {
  return StartProcess(path, arg0, args, options);
}

std::string Root() { return std::string(); }

std::string MapPath(std::string_view boardPath) { return std::string(boardPath); }

Error GuardNetworkChange(std::string_view) { return Error(); }

system_clock::time_point Now() { return system_clock::now(); }

Error SetSystemClock(system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // settimeofday rejects. For -0.25 s, us is -250000, giving 0 s and -250000 us; the borrow turns
  // that into -1 s and 750000 us, the same instant.
  if (tv.tv_usec < 0) {
    tv.tv_usec += 1000000;
    --tv.tv_sec;
  }
  if (settimeofday(&tv, nullptr) != 0) return Error::New("settimeofday: " + ErrnoText(errno));
  return Error();
}

Error SetRtc(const struct tm& fields) {
  int fd = open(kRtcDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("failed to open /dev/rtc0");
  // Both structs count months from 0 and years from 1900, so the fields copy across unconverted;
  // the weekday, day of the year and DST flag stay zero.
  struct rtc_time rt {};
  rt.tm_sec = fields.tm_sec;
  rt.tm_min = fields.tm_min;
  rt.tm_hour = fields.tm_hour;
  rt.tm_mday = fields.tm_mday;
  rt.tm_mon = fields.tm_mon;
  rt.tm_year = fields.tm_year;
  Error err;
  // The error text is built before close, which could overwrite errno.
  if (ioctl(fd, RTC_SET_TIME, &rt) != 0) err = Error::New("RTC_SET_TIME: " + ErrnoText(errno));
  close(fd);
  return err;
}

Error Reboot() {
  // RB_AUTOBOOT restarts at once without flushing, so data not yet written to disk would be lost
  // without this.
  sync();
  reboot(RB_AUTOBOOT);
  return Error::New("reboot: " + ErrnoText(errno));
}

Error RecordRestart(std::string_view) { return Error(); }

Result<int> OpenWatchdog(int timeoutSec) {
  // Linux watchdog drivers commonly start counting on open, so each failure from here on goes
  // through AbandonWatchdog.
  int fd = open(kWatchdogDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::New(std::string("open ") + kWatchdogDevice + ": " + ErrnoText(errno));
  // The driver may write back the timeout it really applied, so it gets a local copy; that value
  // is not reported to the caller.
  int timeout = timeoutSec;
  if (ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0) {
    // Taken before AbandonWatchdog, whose own calls can change errno.
    Error err = IoctlError("WDIOC_SETTIMEOUT", errno);
    AbandonWatchdog(fd);
    return err;
  }
  int on = WDIOS_ENABLECARD;
  if (ioctl(fd, WDIOC_SETOPTIONS, &on) != 0) {
    Error err = IoctlError("WDIOC_SETOPTIONS," + std::to_string(on), errno);
    AbandonWatchdog(fd);
    return err;
  }
  return fd;
}

Error KeepAliveWatchdog(int fd) {
  int dummy = 0;
  if (ioctl(fd, WDIOC_KEEPALIVE, &dummy) != 0) return IoctlError("WDIOC_KEEPALIVE", errno);
  return Error();
}

Error DisableWatchdog(int fd) {
  int off = WDIOS_DISABLECARD;
  if (ioctl(fd, WDIOC_SETOPTIONS, &off) != 0) {
    return IoctlError("WDIOC_SETOPTIONS," + std::to_string(off), errno);
  }
  return Error();
}

void CloseWatchdog(int fd) { close(fd); }

}  // namespace hovar::platform
