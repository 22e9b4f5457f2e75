// Snapshots: one fresh picture taken from a stream's scaler output.
//
// Thread-safety: stateless; runs on the bus caller's thread without the
// pipeline lock (an SDK failure during a reconfiguration is returned as such).
#pragma once

#include <string_view>

#include "interfaces/error.h"
#include "interfaces/stream_type.h"
#include "interfaces/value.h"
#include "services/streamd/picture.h"

namespace hovar::streamd::video {

// "main", "sub", "mob", "snd" select their types; every other name selects main.
StreamType StreamTypeFromName(std::string_view name);

// One frame of t's scaler, converted; the frame buffer is always handed back.
Result<YCbCrPicture> getRaw(StreamType t);

// The handler of kStreamdImg: exactly one text argument; answers a
// YCbCrPicture.
Result<Value> DecodeRaw(const Args& args);

}  // namespace hovar::streamd::video
