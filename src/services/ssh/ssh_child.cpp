#include "services/ssh/ssh_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interfaces/thread_annotations.h"

extern char** environ;

namespace hovar::ssh {
namespace {

constexpr char kShell[] = "/bin/sh";

}  // namespace

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Pty> OpenPty() {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p.master < 0) return Error::New(std::strerror(errno));
  char name[64];
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 ||
      ptsname_r(p.master, name, sizeof name) != 0) {
    Error e = Error::New(std::strerror(errno));
    CloseFd(p.master);
    return e;
  }
  p.slaveName = name;
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) {
    Error e = Error::New(std::strerror(errno));
    CloseFd(p.master);
    return e;
  }
  return p;
}

std::vector<std::string> DaemonEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void CommandSet::Add(pid_t group) {
  MutexLock lock(mu);
  if (killed) ::kill(-group, SIGKILL);
  groups.push_back(group);
}

void CommandSet::KillAll() {
  MutexLock lock(mu);
  killed = true;
  for (pid_t g : groups) ::kill(-g, SIGKILL);
}

void Child::Signal(int sig) const {
  if (pid > 0 && !exited) ::kill(-pid, sig);
}

bool Child::Reap() {
  if (exited) return true;
  if (!commands) return TryWait();
  // Reaped and dropped from the groups in one step under the table's lock.
  MutexLock lock(commands->mu);
  if (TryWait()) std::erase(commands->groups, pid);
  return exited;
}

bool Child::TryWait() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid || (r < 0 && errno == ECHILD)) {
    exited = true;
    status = st;
    CloseFd(pidfd);
  }
  return exited;
}

Result<Child> StartChild(const std::vector<std::string>& args,
                         const platform::ProcessOptions& options, bool shell) {
  Result<pid_t> pid = platform::StartBoardProcess(kShell, kShell, args, options);
  if (!pid) return pid.error();
  Child child{.pid = *pid, .shell = shell};
  // The system library's pidfd_open declaration lacks C linkage for C++.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (child.pidfd < 0) {
    // Without a descriptor to watch the child cannot be served; end it.
    Error e = Error::New(std::strerror(errno));
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  return child;  // process descriptors are always close-on-exec
}

}  // namespace hovar::ssh
