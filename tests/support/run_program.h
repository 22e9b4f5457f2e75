// Runs a program the way tests run real peers: an argument list, no shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace hovar::testing {

struct ProgramResult {
  int exitCode = -1;  // -1: could not start, or ended by a signal
  std::string out;    // everything written to standard output
};

// Starts argv (argv[0] a path) with standard input /dev/null, standard error the test's own and
// standard output a pipe whose reading end is *out; false when it could not start.
inline bool SpawnReading(const std::vector<std::string>& argv, pid_t* pid, int* out) {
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
  int rc = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  *out = fds[0];
  return true;
}

// argv[0] is the program's path. Standard input is /dev/null, standard
// error is the test's own, standard output is captured.
inline ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  pid_t pid = -1;
  int out = -1;
  if (!SpawnReading(argv, &pid, &out)) return result;
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace hovar::testing
