// The system utilities: the one object through which components reach the
// board (boot environment, small file helpers, free memory, clocks, detached
// child programs, the daemon's stop request), plus credential scrambling.
//
// Thread-safety: the returned object is safe for concurrent use. The boot
// environment is read once, at creation, and never changes afterwards.
#pragma once

#include <memory>
#include <string>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/logger.h"

namespace hovar::sysutils {

// The platform code of this board.
inline constexpr E_PLATFORM kPlatformCode = 1;

// Stop of a child program that was never started (or already
// stopped): "subprocess isn't exist".
extern const Error ErrSubprocessNotExist;

// Reads the boot environment and returns the utilities. cancelRoot cancels
// the daemon's root context (StopHovar). Child programs started through the
// result are never reaped behind its back: only StopProcess (and a start
// that replaces one of the same name) waits for them.
std::shared_ptr<SysUtils> New(std::shared_ptr<Logger> log, CancelFunc cancelRoot);

}  // namespace hovar::sysutils
