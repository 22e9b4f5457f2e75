/*
 * Names the four basic streams for text output, and numbers the rest.
 */
#include "interfaces/stream_type.h"

namespace hovar {

std::string String(StreamType t) {
  switch (t) {
    case StreamType::Main:
      return "main";
    case StreamType::Sub:
      return "sub";
    case StreamType::Mob:
      return "mob";
    case StreamType::Snd:
      return "snd";
    // Internal and the H.264 companions land here too: MainH264 gives "StreamType(5)".
    default:
      return "StreamType(" + std::to_string(static_cast<unsigned>(t)) + ")";
  }
}

}  // namespace hovar
