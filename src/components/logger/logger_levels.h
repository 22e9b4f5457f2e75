// Level names of ring records.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "interfaces/logger.h"

namespace hovar::logger {

// The level number of a record's level name, case-insensitively: "panic" 0,
// "fatal" 1, "error" 2, "warn" and "warning" 3, "info" 4, "debug" 5,
// "trace" 6; any other name counts as info (4).
uint32_t LevelNumber(std::string_view name);

}  // namespace hovar::logger
