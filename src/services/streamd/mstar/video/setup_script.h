// Hands the process over to the board's set-up script.
//
// Thread-safety: replaces the whole process; call it before starting work
// that must not be cut off.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::streamd::video {

// Replaces the process image with the board program at boardPath, arguments
// "setSensor" and model, with the current environment; no shell is involved.
// Returns only on failure. Every descriptor of the daemon is opened
// close-on-exec, so the script inherits only the standard ones.
Error ExecSetupScript(std::string_view boardPath, const std::string& model);

}  // namespace hovar::streamd::video
