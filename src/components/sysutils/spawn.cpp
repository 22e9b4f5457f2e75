#include "components/sysutils/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace hovar::sysutils {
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
  int Prepare() {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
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
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

Result<pid_t> Spawn(const std::string& path, const std::string& arg0,
                    const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp);
  if (rc != 0) return Error::New("fork/exec " + path + ": " + std::system_category().message(rc));
  return pid;
}

void TerminateAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ReapIfEnded(pid_t pid) {
  while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace hovar::sysutils
