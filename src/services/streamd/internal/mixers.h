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

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "interfaces/interfaces.h"

namespace hovar::streamd {

class Mp4Mixer {
 public:
  virtual ~Mp4Mixer() = default;
  // kStreamdMp4
  virtual Result<Value> AddSubscribers(const Args& args) = 0;
  // kStreamdNotification, kStreamdDelNotification
  virtual Result<Value> Notice(const Args& args) = 0;
  virtual Result<Value> DelNotice(const Args& args) = 0;
  // Every encoded pack of every stream type, in encoder order.
  virtual void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // One audio frame for every subscriber of every stream type.
  virtual void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // Closes every packer, sends the stops owed for them, ends the mixer's
  // thread and refuses later subscriptions. The destructor does the same.
  // Not from a bus handler of kStreamdVideo, which it calls.
  virtual void Close() = 0;
};

class RtpMixer {
 public:
  virtual ~RtpMixer() = default;
  // kStreamdRtp
  virtual Result<Value> AddSubscribers(const Args& args) = 0;
  // One queued pack for the packer of its type; dropped when there is none.
  virtual void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // One audio frame for the audio packer, when it exists.
  virtual void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) = 0;
  // As Mp4Mixer::Close.
  virtual void Close() = 0;
};

// How a mixer asks the pipeline to run a stream's encoder for one more
// consumer, and lets it go again.
//
// Thread-safety: safe for concurrent use.
class EncoderControl {
 public:
  virtual ~EncoderControl() = default;
  // ErrNotFound itself when no pipeline took the request: nothing was counted
  // then. Any other result, a failure to start the encoder included, counts a
  // consumer that one StreamStop takes away.
  virtual Error StreamStart(StreamType t) = 0;
  virtual Error StreamStop(StreamType t) = 0;
};

// The pipeline's kStreamdStreamStart and kStreamdStreamStop on bus.
std::shared_ptr<EncoderControl> NewBusEncoderControl(std::shared_ptr<ZBus> bus);

// What a mixer uses of the daemon around it.
// When the last consumer of a stream leaves, its encoder keeps running this long: a viewer that
// reopens the stream, or the next one, reuses it instead of stopping and starting it again.
inline constexpr std::chrono::milliseconds kEncoderLinger{2000};

struct MixerEnv {
  Logger& log;  // outlives the mixer
  // The sections "videod" and "audiod", read at each change; the mixer
  // registers its change handlers here. Outlives the mixer.
  Config& cfg;
  std::shared_ptr<EncoderControl> encoders;
  E_PLATFORM platform;  // the board's, for the packers
  std::chrono::milliseconds encoderLinger = kEncoderLinger;
};

// The mixers of this build, each with its own copy of the two sections as
// read at the service's construction. c must outlive the mixer.
std::shared_ptr<Mp4Mixer> NewMp4Mixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video);
std::shared_ptr<RtpMixer> NewRtpMixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video);

}  // namespace hovar::streamd
