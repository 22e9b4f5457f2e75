// The interfaces through which the media service feeds the packers of the
// media containers (RTP and fragmented MP4).
//
// Wait returns once the packer has closed (its first failed write). Update
// takes the settings described with each packer; a value of another kind is
// refused with ErrIncorrectDataType.
//
// Thread-safety: VideoInput is called from one feeding thread, AudioInput from
// another, Update from configuration handler threads and Wait from a waiter
// thread; implementations make these safe together.
#pragma once

#include <cstdint>
#include <span>

#include "interfaces/error.h"
#include "interfaces/stream_type.h"
#include "interfaces/value.h"

namespace hovar::streamd {

class BaseContainer {
 public:
  virtual ~BaseContainer() = default;
  virtual Error Update(const Value& settings) = 0;
  virtual void Wait() = 0;
};

class VideoContainer : public virtual BaseContainer {
 public:
  virtual void VideoInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
};

class AudioContainer : public virtual BaseContainer {
 public:
  virtual void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
};

class AudioVideoContainer : public VideoContainer, public AudioContainer {};

}  // namespace hovar::streamd
