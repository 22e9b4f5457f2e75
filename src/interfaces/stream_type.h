// Stream and media types shared by the media pipeline, containers and servers.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/fmt.h"

namespace hovar {

// 0 "main", 1 "sub", 2 "mob" (video), 3 "snd" (audio); 4 is the pipeline's
// internal channel for motion detection and light metering; 5, 6 and 7 are
// the H.264 companion encoders of main, sub and mob used for MP4.
enum class StreamType : uint8_t {
  Main = 0,
  Sub = 1,
  Mob = 2,
  Snd = 3,
  Internal = 4,
  MainH264 = 5,
  SubH264 = 6,
  MobH264 = 7,
};

std::string String(StreamType t);

inline void FormatArg(FmtState& st, StreamType t) {
  if (st.spec.verb == 'd' || st.spec.verb == 'x' || st.spec.verb == 'X') {
    fmt_detail::FormatUnsigned(st, static_cast<uint8_t>(t), "StreamType");
  } else {
    fmt_detail::FormatString(st, String(t));
  }
}

// Microseconds, taken from the media SDK's frames.
using TimestampUs = uint64_t;

// Kind of RTP transport.
enum class RTPChannelType : uint8_t {
  UDP = 1,
  TCP = 2,
};

inline void FormatArg(FmtState& st, RTPChannelType t) {
  fmt_detail::FormatUnsigned(st, static_cast<uint8_t>(t), "RTPChannelType");
}

// Platform code of the board.
using E_PLATFORM = int32_t;

}  // namespace hovar
