// The one seam between hovar and the machine it runs on.
//
// Everything that touches the machine directly goes through here: the path
// root, the clocks, reboot, the watchdog and the network-namespace guard. Two
// variants are built from the same header:
//   host  (HOVAR_PLATFORM_HOST): a simulated board. Board paths live under the
//         sandbox root given by HOVAR_ROOT; the clock, RTC, reboot and watchdog
//         are recording stand-ins under $HOVAR_ROOT/run/, so the host machine's
//         own clock, RTC and watchdog are never touched.
//   board (HOVAR_PLATFORM_BOARD): the real device; reads no environment.
//
// Thread-safety: Init must run once on the main thread before any other thread
// uses this module; every other function may then be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

namespace hovar::platform {

// Host: takes the sandbox root from HOVAR_ROOT, which must name an existing
// directory other than "/"; otherwise fails with a message for the operator.
// Board: nothing to do.
[[nodiscard]] Error Init();

// The sandbox root ("" on the board, and on the host before a successful Init).
std::string Root();

// Maps an absolute board path ("/zorva/config.json", "/dev/mtdblock0", ...) to
// where it lives on this machine. Host: the root followed by the path, made
// lexically normal first so that ".." cannot climb above the root (on the board
// "/.." is "/" as well). Before a successful Init the host maps under a root
// that cannot exist, so a missing Init never reaches the host's own files.
// Board: unchanged. A relative path is always returned unchanged.
std::string MapPath(std::string_view boardPath);

// True when this process shares the network namespace of PID 1, that is the
// machine's own network. When that cannot be determined, also true.
bool InInitialNetNamespace();

// Host: refuses (with an error naming `what`) to change anything about the
// network while in the machine's initial namespace. Board: always allowed.
[[nodiscard]] Error GuardNetworkChange(std::string_view what);

// The daemon's wall clock. Host: the system clock moved by SetSystemClock.
std::chrono::system_clock::time_point Now();

// Sets the wall clock. Host: moves Now() only and appends the new time to
// $HOVAR_ROOT/run/clock. Board: settimeofday.
[[nodiscard]] Error SetSystemClock(std::chrono::system_clock::time_point t);

// Sets the hardware clock from calendar fields (tm_sec .. tm_year as struct tm
// holds them). Host: writes "sec min hour mday mon year" as one line into the
// mapped /dev/rtc0, which must exist. Board: RTC_SET_TIME on /dev/rtc0.
[[nodiscard]] Error SetRtc(const struct tm& fields);

// Restarts the machine. Host: appends "reboot <time>" to $HOVAR_ROOT/run/reboot
// and returns; the simulated board (scripts/run-sim) restarts on that line.
// Board: does not return on success.
[[nodiscard]] Error Reboot();

// Records that the daemon ends by itself so that the board starts it again (a
// reboot or factory default asked for, a firmware image to apply). Host:
// appends "<reason> <time>" to $HOVAR_ROOT/run/reboot, as Reboot does. Board:
// nothing; what runs the daemon there acts on its exit.
[[nodiscard]] Error RecordRestart(std::string_view reason);

// The hardware watchdog: opened and armed with a timeout, fed with KeepAlive,
// disarmed with Disable, released with Close. Close does not disarm: a caller
// that wants the board to keep running disarms first. A failed step of
// OpenWatchdog leaves the card disarmed (magic 'V') and closed. Host: a
// stand-in that keeps its state in $HOVAR_ROOT/run/watchdog, appends one line
// per call to run/watchdog.trace, and fails each step named on a line of
// run/watchdog.fail ("open", "settimeout", "enable", "keepalive", "disable").
[[nodiscard]] Result<int> OpenWatchdog(int timeoutSec);
[[nodiscard]] Error KeepAliveWatchdog(int fd);
[[nodiscard]] Error DisableWatchdog(int fd);
void CloseWatchdog(int fd);

// What a child process gets besides its arguments.
struct ProcessOptions {
  // Descriptors that become the child's 0, 1 and 2; -1 keeps the daemon's.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // "NAME=value" entries; none when empty.
  std::vector<std::string> env;
  // The child leads a new process group, so that a signal to the group
  // reaches what it starts as well.
  bool newProcessGroup = false;
  // When set, the child leads a new session and this terminal (a path such
  // as /dev/pts/3) becomes its controlling terminal and its 0, 1 and 2.
  std::optional<std::string> controllingTerminal;
};

// Starts path with argv {arg0, args...}, the environment, descriptors and
// session of options, default signal dispositions, an empty signal mask and
// only descriptors 0, 1 and 2, in the current directory. Does not wait: the
// caller reaps the child.
[[nodiscard]] Result<pid_t> StartProcess(const std::string& path, const std::string& arg0,
                                         const std::vector<std::string>& args,
                                         const ProcessOptions& options);

// As StartProcess, for a program a remote login runs on the board (its shell,
// or a command through it); path is a board path. Board: StartProcess.
// Host: the child runs confined to the sandbox board, so that a login to the
// simulated camera cannot read or change the machine it runs on: its "/" is
// the sandbox root (in mount, PID and IPC namespaces of its own, the machine's
// root detached), with the board's tools (a static busybox in /bin, copied
// from the machine's /bin/busybox), /proc of its own namespace, the few
// device nodes a shell uses and its own terminal; it keeps user id 0 but no
// capability. Each child is the first process of its namespace: when it ends,
// what it started ends too.
[[nodiscard]] Result<pid_t> StartBoardProcess(const std::string& path, const std::string& arg0,
                                              const std::vector<std::string>& args,
                                              const ProcessOptions& options);

}  // namespace hovar::platform
