// The software AAC encoder used by the media service's audio road when the
// audio codec is "aac": one captured PCM frame in, one raw AAC access unit
// (without its ADTS header) out.
//
// Thread-safety: a Pack is used from one thread (the audio thread); Close is
// called only once that thread has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "interfaces/error.h"
#include "interfaces/records.h"

namespace hovar::streamd::aac {

class Pack {
 public:
  virtual ~Pack() = default;
  // The returned bytes stay valid until the next Encode or Close.
  virtual Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> pcm) = 0;
  virtual Error Close() = 0;
};

// An encoder for attr's clock rate, bit rate and channel count.
Result<std::unique_ptr<Pack>> New(const AudioAttr& attr);

}  // namespace hovar::streamd::aac
