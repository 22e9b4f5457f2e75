// The programs a logged-in SSH client runs: a shell on a pseudo-terminal or a
// command on pipes, each in a process group of its own and watched through a
// process descriptor.
//
// Thread-safety: a Child and a Pty belong to their connection's thread; a
// CommandSet is safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::ssh {

// Closes fd if it is open and marks it closed (-1).
void CloseFd(int& fd);

// A pseudo-terminal pair, both ends close-on-exec, the daemon's end non-blocking.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
};

Result<Pty> OpenPty();

// The daemon's own environment, for a command.
std::vector<std::string> DaemonEnvironment();

// The commands running on the connections of one run, so that Stop can kill
// them itself before it returns. Each leads its process group; a group is
// left here until its leader is reaped, so its id cannot name another group.
struct CommandSet {
  Mutex mu;
  std::vector<pid_t> groups GUARDED_BY(mu);
  bool killed GUARDED_BY(mu) = false;

  void Add(pid_t group);
  void KillAll();
};

// A child process watched through a pollable descriptor.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool shell = false;              // a shell gets SIGHUP and some grace before SIGKILL
  CommandSet* commands = nullptr;  // a command's run, which may kill it
  bool exited = false;
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> killAt;

  // To the child's whole process group: what a shell or command started
  // goes with it.
  void Signal(int sig) const;
  // Reaps the child if it has ended; true once reaped.
  bool Reap();
  // Reaps the child without waiting for it; true once it has ended.
  bool TryWait();
};

// Starts the board's shell with args; shell says which kind of child it is.
Result<Child> StartChild(const std::vector<std::string>& args,
                         const platform::ProcessOptions& options, bool shell);

}  // namespace hovar::ssh
