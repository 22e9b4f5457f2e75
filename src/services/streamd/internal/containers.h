// The interfaces through which the media service feeds the packers of the
// media containers (RTP and fragmented MP4).
//
// Update takes the settings described with each packer; a value of another
// kind is refused with ErrIncorrectDataType. A packer closes once, at its
// first failed write or when its owner closes it, and then reports it through
// the CloseReport it was built with.
//
// Thread-safety: VideoInput is called from one feeding thread, AudioInput from
// another, Update from configuration handler threads; implementations make
// these safe together.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "interfaces/error.h"
#include "interfaces/stream_type.h"
#include "interfaces/value.h"

namespace hovar::streamd {

// Called once, by the thread that closes the packer (a feeding thread, or the
// owner's), possibly under the packer's own lock: it only hands the news on,
// never blocks and never calls the packer. Empty: nobody is told.
using CloseReport = std::function<void()>;

class BaseContainer {
 public:
  virtual ~BaseContainer() = default;
  virtual Error Update(const Value& settings) = 0;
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
