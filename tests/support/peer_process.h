// A real peer run beside a unit test: started from an argument list (no shell),
// its first output line read (a port, for instance), stopped by its PID.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace hovar::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv (argv[0] a path) and waits up to 10 s for its first line; false on failure.
  bool Start(const std::vector<std::string>& argv) {
    if (!SpawnReading(argv, &pid_, &out_)) {
      pid_ = -1;
      return false;
    }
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
