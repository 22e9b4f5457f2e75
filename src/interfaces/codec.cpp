/*
 * Reads a codec name by plain comparisons in turn; both spellings of H.264 or H.265 give one
 * value, and a name that matches none, such as "H264", falls through to kUnknown.
 */
#include "interfaces/codec.h"

namespace hovar {

VideoCodec ParseVideoCodec(std::string_view name) {
  if (name == "h264" || name == "h264e") return VideoCodec::kH264;
  if (name == "h265" || name == "h265e") return VideoCodec::kH265;
  if (name == "mjpeg") return VideoCodec::kMjpeg;
  return VideoCodec::kUnknown;
}

AudioCodec ParseAudioCodec(std::string_view name) {
  if (name == "aac") return AudioCodec::kAac;
  if (name == "g726") return AudioCodec::kG726;
  if (name == "g711a") return AudioCodec::kG711a;
  if (name == "g711u") return AudioCodec::kG711u;
  return AudioCodec::kUnknown;
}

}  // namespace hovar
