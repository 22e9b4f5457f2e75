// The configuration checkers of sections "audiod" and "videod".
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "interfaces/error.h"

namespace hovar::streamd {

// Refuses, in this order, a channel count other than 1, a clock rate other
// than 8000, 16000 or 32000, an input volume outside 0..21 and a negative bit
// rate; each message carries the offending value.
Error checkAudioConfig(const nlohmann::json& requested);

// Refuses more than 8 region-of-interest rectangles in any stream.
Error CheckVideoConfig(const nlohmann::json& requested);

}  // namespace hovar::streamd
