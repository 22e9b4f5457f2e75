// Host variant: a simulated board inside a sandbox root.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "platform/process.h"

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

Mutex g_watchdogMu;
std::map<int, WatchdogState> g_watchdogs GUARDED_BY(g_watchdogMu);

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

// --- the board's shell, confined to the sandbox -------------------------------------------

// The machine's static busybox stands in for the board's; it is copied into the board once.
constexpr char kHostBusybox[] = "/bin/busybox";
// The tools of the board's shell, linked to its busybox.
constexpr const char* kBoardTools[] = {
    "sh",       "ash",    "ls",      "cat",  "echo",  "id",      "ps",     "kill",     "mkdir",
    "rmdir",    "rm",     "cp",      "mv",   "ln",    "touch",   "chmod",  "chown",    "df",
    "du",       "free",   "grep",    "sed",  "awk",   "head",    "tail",   "wc",       "sort",
    "uniq",     "find",   "xargs",   "vi",   "mount", "uname",   "date",   "sleep",    "ifconfig",
    "ip",       "ping",   "netstat", "top",  "dmesg", "hexdump", "md5sum", "tar",      "gzip",
    "gunzip",   "env",    "printf",  "test", "true",  "false",   "pwd",    "basename", "dirname",
    "readlink", "stat",   "sync",    "tty",  "stty",  "clear",   "less",   "more",     "which",
    "hostname", "uptime", "whoami",
};
// Device nodes of the machine that a board shell uses, bound onto files of the board's /dev.
constexpr const char* kBoardDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

Mutex g_boardMu;
std::string g_boardPrepared GUARDED_BY(g_boardMu);  // the root last made ready

// Makes root ready for confined children, once: busybox and its tools in /bin, and the mount
// points (/proc, /dev/pts and files for the device nodes), all inside the board.
Error PrepareBoard(const std::string& root) {
  MutexLock lock(g_boardMu);
  if (g_boardPrepared == root) return Error();
  std::error_code ec;
  for (const char* dir : {"bin", "proc", "dev/pts"}) {
    fs::create_directories(root + "/" + dir, ec);
    if (ec) return Error::New("create " + root + "/" + dir + ": " + ec.message());
  }
  for (const char* dev : kBoardDevices) {
    const std::string target = root + "/dev/" + dev;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("create " + target, errno);
    close(fd);
  }
  const std::string busybox = root + "/bin/busybox";
  if (!fs::exists(busybox, ec)) {
    fs::copy_file(kHostBusybox, busybox, ec);
    if (ec) {
      return Error::New("no shell for the board: copy " + std::string(kHostBusybox) + ": " +
                        ec.message() + " (scripts/install-deps installs busybox-static)");
    }
    fs::permissions(busybox, fs::perms(0755), ec);
  }
  for (const char* tool : kBoardTools) {
    const std::string link = root + "/bin/" + tool;
    if (fs::exists(fs::symlink_status(link, ec))) continue;
    fs::create_symlink("busybox", link, ec);
    if (ec) return Error::New("link " + link + ": " + ec.message());
  }
  g_boardPrepared = root;
  return Error();
}

// Everything the confined child needs, made before it exists: after the clone it may only make
// system calls (another thread may hold the allocator's lock in the copied memory).
struct ConfinedPlan {
  std::string root;
  std::vector<std::pair<std::string, std::string>> binds;  // machine path -> path in the root
  std::string ptsDir;                                      // the root's /dev/pts, for a terminal
  std::string ttyHost;                                     // the terminal on the machine
  std::string ttyMountPoint;  // where it shows in the root, before the switch
  std::string ttyInside;      // and after it
  std::string proc;
  std::string path;
  std::vector<char*> argv, envp;
  int stdio[3] = {-1, -1, -1};
  bool newProcessGroup = false;
};

// The child's system calls go straight to the kernel: the C library's wrappers may be
// intercepted (by the sanitizers), and their state in the copied memory is not the child's.
long Sys(long nr, auto... args) { return syscall(nr, args...); }

// The kernel's layout of a signal action, for setting the default disposition.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Sets the child up and runs the program; returns only on failure, with the errno value.
int RunConfined(const ConfinedPlan& p) {
  const KernelSigaction dfl{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) Sys(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  const uint64_t none = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  auto mountAt = [](const char* from, const char* to, const char* type, unsigned long flags,
                    const char* data) { return Sys(SYS_mount, from, to, type, flags, data) == 0; };
  // Nothing mounted here reaches the machine's namespace.
  if (!mountAt(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) return errno;
  if (!mountAt(p.root.c_str(), p.root.c_str(), nullptr, MS_BIND | MS_REC, nullptr)) return errno;
  for (const auto& [from, to] : p.binds) {
    if (!mountAt(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr)) return errno;
  }
  if (!p.ttyHost.empty()) {
    // Only its own terminal, not every terminal of the machine.
    if (!mountAt("tmpfs", p.ptsDir.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755"))
      return errno;
    long fd =
        Sys(SYS_openat, AT_FDCWD, p.ttyMountPoint.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    Sys(SYS_close, fd);
    if (!mountAt(p.ttyHost.c_str(), p.ttyMountPoint.c_str(), nullptr, MS_BIND, nullptr))
      return errno;
  }
  // The process list of its own namespace: the machine's processes stay out of sight.
  if (!mountAt("proc", p.proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr))
    return errno;
  // The board becomes "/" and the machine's root is detached.
  if (Sys(SYS_chdir, p.root.c_str()) != 0) return errno;
  if (Sys(SYS_pivot_root, ".", ".") != 0) return errno;
  if (Sys(SYS_umount2, ".", MNT_DETACH) != 0) return errno;
  if (Sys(SYS_chdir, "/") != 0) return errno;

  if (!p.ttyInside.empty()) {
    if (Sys(SYS_setsid) < 0) return errno;
    long fd = Sys(SYS_openat, AT_FDCWD, p.ttyInside.c_str(), O_RDWR);  // the controlling terminal
    if (fd < 0) return errno;
    if (Sys(SYS_ioctl, fd, TIOCSCTTY, 0) != 0) return errno;
    for (long target = 0; target < 3; ++target) {
      if (fd != target && Sys(SYS_dup3, fd, target, 0) < 0) return errno;
    }
    if (fd > 2) Sys(SYS_close, fd);
  } else if (p.newProcessGroup && Sys(SYS_setpgid, 0, 0) != 0) {
    return errno;
  }
  for (int target = 0; target < 3; ++target) {
    const int from = p.stdio[target];
    if (from >= 0 && from != target && Sys(SYS_dup3, from, target, 0) < 0) return errno;
  }
  if (Sys(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;

  // User id 0 of the board, without a capability: no mount, device node, clock, module or
  // namespace of the machine is within its reach, and nothing it runs gains one back.
  for (long cap = 0; cap <= 63; ++cap) {
    if (Sys(SYS_prctl, PR_CAPBSET_DROP, cap, 0L, 0L, 0L) != 0 && errno != EINVAL) return errno;
  }
  if (Sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0) return errno;
  if (Sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (Sys(SYS_capset, &header, data) != 0) return errno;

  Sys(SYS_execve, p.path.c_str(), p.argv.data(), p.envp.data());
  return errno;
}

}  // namespace

Result<pid_t> StartBoardProcess(const std::string& path, const std::string& arg0,
                                const std::vector<std::string>& args,
                                const ProcessOptions& options) {
  if (g_root.empty()) return Error::New("no board root: " + std::string(kRootHint));
  if (Error err = PrepareBoard(g_root)) return err;
  ConfinedPlan p;
  p.root = g_root;
  for (const char* dev : kBoardDevices) {
    p.binds.emplace_back("/dev/" + std::string(dev), g_root + "/dev/" + dev);
  }
  if (options.controllingTerminal) {
    const std::string& tty = *options.controllingTerminal;
    const size_t slash = tty.rfind('/');
    if (!tty.starts_with("/dev/pts/") || slash + 1 >= tty.size()) {
      return Error::New("not a terminal of /dev/pts: " + tty);
    }
    p.ptsDir = g_root + "/dev/pts";
    p.ttyHost = tty;
    p.ttyInside = tty;
    p.ttyMountPoint = g_root + tty;
  }
  p.proc = g_root + "/proc";
  p.path = path;
  p.argv = ArgvOf(arg0, args);
  p.envp = EnvpOf(options.env);
  p.stdio[0] = options.stdinFd;
  p.stdio[1] = options.stdoutFd;
  p.stdio[2] = options.stderrFd;
  p.newProcessGroup = options.newProcessGroup;

  // The child reports a failed set-up or exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return StartError(path, errno);
  // A fork in new namespaces, without the C library's fork handlers: the child only makes
  // system calls and then replaces itself.
  long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | SIGCHLD, nullptr,
                     nullptr, nullptr, nullptr);
  if (pid == 0) {
    int err = RunConfined(p);
    Sys(SYS_write, report[1], &err, sizeof err);
    Sys(SYS_exit_group, 127);
  }
  const int cloneErr = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return StartError(path, cloneErr);
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof err) {
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    return StartError(path, err);
  }
  return static_cast<pid_t>(pid);
}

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
  MutexLock lock(g_watchdogMu);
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
  MutexLock lock(g_watchdogMu);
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
  MutexLock lock(g_watchdogMu);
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
  MutexLock lock(g_watchdogMu);
  auto it = g_watchdogs.find(fd);
  if (it == g_watchdogs.end()) return;
  // Best effort: the state file only informs tests; closing must not fail.
  (void)WriteWatchdogState(fd, it->second, false);
  TraceWatchdog("close");
  g_watchdogs.erase(it);
  close(fd);
}

}  // namespace hovar::platform
