// The media service's side of the two mixers that feed the containers: the
// MP4 mixer (web live view, recordings) and the RTP mixer (RTSP tracks). The
// service registers their bus commands and hands them every frame.
//
// Thread-safety: implementations are safe for concurrent use: VideoInput of
// the MP4 mixer runs on the encoder thread, VideoInput of the RTP mixer on the
// RTP queue reader, AudioInput of both on the audio thread, and the bus
// handlers on callers' threads. The frame bytes are valid only during the
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "interfaces/interfaces.h"

namespace hovar::streamd {

class Mp4Mixer {
 public:
  virtual ~Mp4Mixer() = default;
  // ("streamd", "mp4")
  virtual Result<Value> AddSubscribers(const Args& args) = 0;
  // ("streamd", "notification"), ("streamd", "delNotification")
  virtual Result<Value> Notice(const Args& args) = 0;
  virtual Result<Value> DelNotice(const Args& args) = 0;
  // Every encoded pack of every stream type, in encoder order.
  virtual void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // One audio frame for every subscriber of every stream type.
  virtual void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
};

class RtpMixer {
 public:
  virtual ~RtpMixer() = default;
  // ("streamd", "rtp")
  virtual Result<Value> AddSubscribers(const Args& args) = 0;
  // One queued pack for the packer of its type; dropped when there is none.
  virtual void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // One audio frame for the audio packer, when it exists.
  virtual void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
};

// The mixers of this build, each with its own copy of the two sections as
// read at the service's construction.
std::shared_ptr<Mp4Mixer> NewMp4Mixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video);
std::shared_ptr<RtpMixer> NewRTPMixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video);

}  // namespace hovar::streamd
