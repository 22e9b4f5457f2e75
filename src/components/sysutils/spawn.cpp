/*
 * Hands program starts to the platform layer and collects ended children with waitpid, either
 * after a SIGTERM or without blocking.
 */
#include "components/sysutils/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace hovar::sysutils {

Result<pid_t> Spawn(const std::string& path, const std::string& arg0,
                    const std::vector<std::string>& args) {
  return Spawn(path, arg0, args, SpawnOptions{});
}

Result<pid_t> Spawn(const std::string& path, const std::string& arg0,
                    const std::vector<std::string>& args, const SpawnOptions& options) {
  return platform::StartProcess(path, arg0, args, options);
}

void TerminateAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  // Only an interrupted wait is repeated; another failure, such as ECHILD for a child already
  // reaped, ends the loop.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ReapIfEnded(pid_t pid) {
  while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace hovar::sysutils
