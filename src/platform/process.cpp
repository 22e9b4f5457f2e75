// Starting child programs, shared by the host and the board variant.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <system_error>

#include "platform/platform.h"

namespace hovar::platform {
namespace {

// Owns the posix_spawn attribute objects for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int Prepare(const ProcessOptions& options) {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // The new session comes before the file actions, so opening the terminal
    // makes it the session's controlling terminal.
    if (options.newProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    }
    if (options.controllingTerminal) {
      flags |= POSIX_SPAWN_SETSID;
      const char* tty = options.controllingTerminal->c_str();
      if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, tty, O_RDWR, 0)) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, 0, 1)) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, 0, 2)) return rc;
    }
    const int stdio[] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int target = 0; target < 3; ++target) {
      if (stdio[target] < 0) continue;
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, stdio[target], target)) return rc;
    }
    // Descriptors are opened close-on-exec throughout the daemon; closing
    // everything above 2 also covers any a library opened without it.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    // Ignored signals (SIGPIPE) would otherwise stay ignored across exec,
    // and the spawning thread's mask would be inherited.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return posix_spawnattr_setflags(&attr_, flags);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

}  // namespace

std::vector<char*> ArgvOf(const std::string& arg0, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> EnvpOf(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

Error StartError(const std::string& path, int err) {
  return Error::New("fork/exec " + path + ": " + std::system_category().message(err));
}

Result<pid_t> StartProcess(const std::string& path, const std::string& arg0,
                           const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<char*> argv = ArgvOf(arg0, args);
  std::vector<char*> envp = EnvpOf(options.env);
  SpawnSetup setup;
  int rc = setup.Prepare(options);
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return StartError(path, rc);
  return pid;
}

}  // namespace hovar::platform
