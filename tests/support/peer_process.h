// A real peer run beside a unit test: started from an argument list (no shell),
// its first output line read (a port, for instance), stopped by its PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace hovar::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv (argv[0] a path) and waits up to 10 s for its first line; false on failure.
  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Nothing else of the test's: a listening socket a peer kept open would take connections
    // meant for the server that reopened the port beside it (SO_REUSEPORT), and answer none.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return false;
    }
    out_ = fds[0];
    while (firstLine_.empty() || firstLine_.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char ch;
      if (read(out_, &ch, 1) != 1) return false;
      firstLine_.push_back(ch);
    }
    firstLine_.pop_back();
    return true;
  }

  const std::string& FirstLine() const { return firstLine_; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string firstLine_;
};

}  // namespace hovar::testing
