// The chip channel routing of every stream type.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "interfaces/stream_type.h"

namespace hovar::streamd::video {

// -1 means "none". VpePort is informative only: a scaler is bound to the port
// that the stream's width selects (see pipeline.cpp).
struct Scheme {
  int32_t VpeChan = 0;
  int32_t VpePort = 0;
  int32_t DivpChan = 0;
  int32_t VencChan = 0;
  bool operator==(const Scheme&) const = default;
};

// The routing of t; all zeros for a type outside 0..7.
Scheme GetScheme(StreamType t);

// The stream position (0 main, 1 sub, 2 mob) whose settings an encoder of type
// t uses: the type itself for 0..2, the companion's stream for 5..7, none else.
std::optional<size_t> StreamPosition(StreamType t);

// The H.264 companion of the stream at position i (5, 6, 7 for 0, 1, 2).
StreamType CompanionOf(size_t position);

}  // namespace hovar::streamd::video
