// The engine behind the media service: brings the chip's audio and video up
// for a run, applies live changes, and hands out the encoded frames.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "interfaces/interfaces.h"

namespace hovar::streamd {

using VideoCallback = std::function<void(StreamType, std::span<const uint8_t>, TimestampUs)>;
using AudioCallback = std::function<void(std::span<const uint8_t>, TimestampUs)>;

class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual Error AudioUpdate(const AudioAttr& attr) = 0;
  virtual bool NeedRestartAudio(const AudioAttr& oldAttr, const AudioAttr& newAttr) = 0;
  virtual bool NeedRestartVideo(const VideoAttr& oldAttr, const VideoAttr& newAttr) = 0;
  virtual Error Run(const Context& ctx, Components& c, const AudioAttr& audio,
                    const VideoAttr& video) = 0;
  virtual void SetAudioCallback(AudioCallback cb) = 0;
  virtual void SetVideoCallback(VideoCallback cb) = 0;
  virtual Error Stop() = 0;
  virtual Error VideoUpdate(const VideoAttr& attr) = 0;
};

}  // namespace hovar::streamd
