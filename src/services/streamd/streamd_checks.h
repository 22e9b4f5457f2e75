// The configuration checkers of sections "audiod" and "videod". Each refuses
// a value the media pipeline cannot run with, naming the key and the reason.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::streamd {

// Refuses, in this order, a codec outside "aac", "g726", "g711a", "g711u", a
// channel count other than 1, a clock rate other than 8000, 16000 or 32000,
// an input volume outside 0..21 and a negative bit rate; each message carries
// the offending value.
Error checkAudioConfig(const nlohmann::json& requested);

// For the sensor model (the boot environment's, as the pipeline runs it):
// refuses a mirror mode or rotation outside their lists and, in every stream,
// a codec, rate control or H.264 profile outside its list, a bit rate or key
// frame interval below 1, a size not in the stream's resolution list, a frame
// rate outside what that resolution and the sensor mode offer, and more than 8
// region-of-interest rectangles (ErrNotSupport).
Error CheckVideoConfig(const nlohmann::json& requested, std::string_view model);

}  // namespace hovar::streamd
