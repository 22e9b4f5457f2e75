// Pieces of starting a child that both variants use. For this folder only;
// others use platform.h.
#pragma once

#include <string>
#include <vector>

#include "interfaces/error.h"

namespace hovar::platform {

// The NULL-terminated arrays execve takes; they point into the given strings.
std::vector<char*> ArgvOf(const std::string& arg0, const std::vector<std::string>& args);
std::vector<char*> EnvpOf(const std::vector<std::string>& env);

// "fork/exec PATH: reason" for the errno value err.
Error StartError(const std::string& path, int err);

}  // namespace hovar::platform
