// Starting child programs that inherit nothing but the standard descriptors.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "interfaces/error.h"
#include "platform/platform.h"

namespace hovar::sysutils {

// Starts path with argv {arg0, args...}, an empty environment, default
// signal dispositions, an empty signal mask and only descriptors 0, 1 and 2,
// in the current directory. Does not wait: the caller reaps the child.
[[nodiscard]] Result<pid_t> Spawn(const std::string& path, const std::string& arg0,
                                  const std::vector<std::string>& args);

// What a child gets besides its arguments (SSH sessions need more than a
// detached program).
using SpawnOptions = platform::ProcessOptions;

// As Spawn, with the descriptors, environment and session of options.
[[nodiscard]] Result<pid_t> Spawn(const std::string& path, const std::string& arg0,
                                  const std::vector<std::string>& args,
                                  const SpawnOptions& options);

// Sends SIGTERM to pid and waits for it to end; failures are ignored (the
// child may already be gone).
void TerminateAndReap(pid_t pid);

// Reaps pid if it has already ended; never blocks.
void ReapIfEnded(pid_t pid);

}  // namespace hovar::sysutils
