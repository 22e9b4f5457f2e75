// Host variant: a simulated board inside a sandbox root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/platform.h"

namespace hovar::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Where board paths go before Init has succeeded: a directory that cannot be
// created, so a forgotten Init fails loudly instead of touching the host.
constexpr std::string_view kUnsetRoot = "/proc/hovar-root-unset";

constexpr std::string_view kRootHint = "a host build runs only inside a sandbox board root";

// Set by Init before other threads start; read-only afterwards.
std::string g_root;

// How far the daemon's clock is ahead of the host's, in nanoseconds.
std::atomic<int64_t> g_clockOffsetNs{0};

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error ErrnoError(std::string_view context, int err) {
  return Error::New(std::string(context) + ": " + ErrnoText(err));
}

// The stand-in's own files, under run/ of the sandbox (not board paths).
std::string RunFile(std::string_view name) {
  return (g_root.empty() ? std::string(kUnsetRoot) : g_root) + "/run/" + std::string(name);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("open " + path, errno);
  Error err = WriteAll(fd, line + "\n");
  if (close(fd) != 0 && !err) err = ErrnoError("close " + path, errno);
  return err;
}

// "<seconds>.<microseconds> <UTC calendar time>", for people and scripts alike.
std::string TimeText(system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t sec = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --sec;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm cal {};
  gmtime_r(&tt, &cal);
  char buf[96];
  snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64 " %04d-%02d-%02dT%02d:%02d:%02dZ", sec, frac,
           cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min, cal.tm_sec);
  return buf;
}

// Watchdog stand-in: one state record per open descriptor, mirrored into the
// file as a few key=value lines (rewritten, so the file never grows).
struct WatchdogState {
  int timeoutSec = 0;
  bool enabled = false;
  uint64_t keepAlives = 0;
};

std::mutex g_watchdogMu;
std::map<int, WatchdogState> g_watchdogs;  // guarded by g_watchdogMu

Error WriteWatchdogState(int fd, const WatchdogState& st, bool open) {
  char buf[128];
  int n = snprintf(buf, sizeof buf, "open=%d\nenabled=%d\ntimeout=%d\nkeepalives=%" PRIu64 "\n",
                   open ? 1 : 0, st.enabled ? 1 : 0, st.timeoutSec, st.keepAlives);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return ErrnoError("watchdog", errno);
  return WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)));
}

// Mirrors the board's errno-style failure for a descriptor that is not open.
Error BadWatchdog(std::string_view request) {
  return Error::New("ioctl(" + std::string(request) + ") error: " + std::to_string(EBADF));
}

// The option values of WDIOC_SETOPTIONS, as the board's error texts show them.
constexpr int kDisableCard = 1;
constexpr int kEnableCard = 2;
// The error number an injected watchdog fault reports (EIO).
constexpr int kInjectedErrno = EIO;

// Every watchdog call appends one line to run/watchdog.trace, so a test sees the order of
// open, time-out, enable, keep-alives, disable and close.
void TraceWatchdog(const std::string& event) { (void)AppendLine(RunFile("watchdog.trace"), event); }

// A step named on a line of run/watchdog.fail ("open", "settimeout", "enable", "keepalive",
// "disable") fails for as long as the line is there.
bool WatchdogFault(std::string_view step) {
  std::ifstream in(RunFile("watchdog.fail"));
  for (std::string line; std::getline(in, line);) {
    if (line == step) return true;
  }
  return false;
}

}  // namespace

Error Init() {
  g_root.clear();
  const char* env = getenv("HOVAR_ROOT");
  if (env == nullptr || *env == '\0') {
    return Error::New("HOVAR_ROOT is not set: " + std::string(kRootHint));
  }
  std::error_code ec;
  fs::path root = fs::canonical(env, ec);
  if (ec || !fs::is_directory(root, ec)) {
    return Error::New("HOVAR_ROOT \"" + std::string(env) +
                      "\" is not a directory: " + std::string(kRootHint));
  }
  if (root == root.root_path()) {
    return Error::New("HOVAR_ROOT must not be \"/\": " + std::string(kRootHint));
  }
  g_root = root.string();
  return Error();
}

std::string Root() { return g_root; }

std::string MapPath(std::string_view boardPath) {
  if (boardPath.empty() || boardPath.front() != '/') return std::string(boardPath);
  std::string normal = fs::path(boardPath).lexically_normal().string();
  return (g_root.empty() ? std::string(kUnsetRoot) : g_root) + normal;
}

Error GuardNetworkChange(std::string_view what) {
  if (!InInitialNetNamespace()) return Error();
  return Error::New("refusing to change " + std::string(what) +
                    " in the machine's initial network namespace");
}

system_clock::time_point Now() {
  return system_clock::now() + std::chrono::duration_cast<system_clock::duration>(
                                   std::chrono::nanoseconds(g_clockOffsetNs.load()));
}

Error SetSystemClock(system_clock::time_point t) {
  // Record first: a clock that moved without a trace would puzzle a test.
  if (Error err = AppendLine(RunFile("clock"), TimeText(t))) return err;
  auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(t - system_clock::now());
  g_clockOffsetNs.store(offset.count());
  return Error();
}

Error SetRtc(const struct tm& fields) {
  // No O_CREAT: like the device node, the file must already be there.
  int fd = open(MapPath("/dev/rtc0").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Error::New("failed to open /dev/rtc0");
  char line[96];
  int n = snprintf(line, sizeof line, "%d %d %d %d %d %d\n", fields.tm_sec, fields.tm_min,
                   fields.tm_hour, fields.tm_mday, fields.tm_mon, fields.tm_year);
  Error err = WriteAll(fd, std::string_view(line, static_cast<size_t>(n)));
  if (close(fd) != 0 && !err) err = ErrnoError("close /dev/rtc0", errno);
  return err ? Error::Wrap("RTC_SET_TIME", err) : Error();
}

Error Reboot() { return RecordRestart("reboot"); }

Error RecordRestart(std::string_view reason) {
  return AppendLine(RunFile("reboot"), std::string(reason) + " " + TimeText(Now()));
}

Result<int> OpenWatchdog(int timeoutSec) {
  if (WatchdogFault("open")) {
    TraceWatchdog("open failed");
    return Error::New("open /dev/watchdog: " + ErrnoText(ENOENT));
  }
  std::string path = RunFile("watchdog");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("open " + path, errno);
  TraceWatchdog("open");
  WatchdogState st{0, false, 0};
  std::lock_guard lock(g_watchdogMu);
  // The board's order: open, time-out, enable; a failed step leaves the card disarmed and closed.
  Error err;
  if (WatchdogFault("settimeout")) {
    err = Error::New("ioctl(WDIOC_SETTIMEOUT) error: " + std::to_string(kInjectedErrno));
  } else {
    st.timeoutSec = timeoutSec;
    TraceWatchdog("timeout " + std::to_string(timeoutSec));
    if (WatchdogFault("enable")) {
      err = Error::New("ioctl(WDIOC_SETOPTIONS," + std::to_string(kEnableCard) +
                       ") error: " + std::to_string(kInjectedErrno));
    } else {
      st.enabled = true;
      TraceWatchdog("enable");
    }
  }
  if (!err) err = WriteWatchdogState(fd, st, true);
  if (err) {
    TraceWatchdog("disable");
    TraceWatchdog("magic close");
    TraceWatchdog("close");
    st.enabled = false;
    (void)WriteWatchdogState(fd, st, false);
    close(fd);
    return err;
  }
  g_watchdogs[fd] = st;
  return fd;
}

Error KeepAliveWatchdog(int fd) {
  std::lock_guard lock(g_watchdogMu);
  auto it = g_watchdogs.find(fd);
  if (it == g_watchdogs.end()) return BadWatchdog("WDIOC_KEEPALIVE");
  if (WatchdogFault("keepalive")) {
    return Error::New("ioctl(WDIOC_KEEPALIVE) error: " + std::to_string(kInjectedErrno));
  }
  ++it->second.keepAlives;
  TraceWatchdog("keepalive");
  return WriteWatchdogState(fd, it->second, true);
}

Error DisableWatchdog(int fd) {
  std::lock_guard lock(g_watchdogMu);
  auto it = g_watchdogs.find(fd);
  if (it == g_watchdogs.end()) return BadWatchdog("WDIOC_SETOPTIONS");
  if (WatchdogFault("disable")) {
    return Error::New("ioctl(WDIOC_SETOPTIONS," + std::to_string(kDisableCard) +
                      ") error: " + std::to_string(kInjectedErrno));
  }
  it->second.enabled = false;
  TraceWatchdog("disable");
  return WriteWatchdogState(fd, it->second, true);
}

void CloseWatchdog(int fd) {
  std::lock_guard lock(g_watchdogMu);
  auto it = g_watchdogs.find(fd);
  if (it == g_watchdogs.end()) return;
  // Best effort: the state file only informs tests; closing must not fail.
  (void)WriteWatchdogState(fd, it->second, false);
  TraceWatchdog("close");
  g_watchdogs.erase(it);
  close(fd);
}

}  // namespace hovar::platform
