// RTP packers: each turns the encoded frames of one stream into RTP packets
// and writes them into the destination set of its RTSP track.
//
//   H.264 (RFC 6184) and H.265 (RFC 7798): single NAL unit packets and
//     fragmentation units, no aggregation; parameter sets go as they come in
//     the frames.
//   Motion JPEG (RFC 2435, type 1, quantization tables in band).
//   Audio: AAC as RFC 3640 AAC-hbr, G.711 A-law and µ-law, G.726.
//
// A packer sizes each frame's packets for the destination set as it is when
// the frame is cut: for UDP when CutForUDP() says so, else for TCP. It writes all
// packets of a frame with one WriteBatch on the thread that feeds it. At the
// first failed write it closes for good: later frames are dropped and its
// CloseReport runs, once, on that thread.
//
// Thread-safety: VideoInput/AudioInput from one feeding thread, Update from
// any configuration-handler thread, Close and Closed from any thread; these
// are safe together.
#pragma once

#include <cstdint>
#include <memory>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/subscribers.h"
#include "services/streamd/internal/containers.h"

namespace hovar::rtp {

// The payload type of the audio codec, as the media table gives it
// (media::AudioRtpFormat): "aac" 96, "g726" 97, "g711a" 8, "g711u" 0, any
// other 0.
uint8_t AudioPayloadType(const AudioCodecSetting& codec);

// What the owner of a packer needs besides the container interface.
class RtpPacker : public virtual streamd::BaseContainer {
 public:
  // The next sequence number and the timestamp of the last frame sent (the
  // first ones before any frame), read together: what a client that joins
  // the running stream needs for its PLAY reply.
  virtual RTSPTimings CurrentTimings() const = 0;
  virtual bool Closed() const = 0;
  // Closes as a failed write does, for the owner's shut-down: frames are
  // dropped from now on and the CloseReport runs on the calling thread. A
  // packer closes once; later closes do nothing.
  virtual void Close() = 0;
};

class VideoRtpPacker : public streamd::VideoContainer, public RtpPacker {};
class AudioRtpPacker : public streamd::AudioContainer, public RtpPacker {};

// A new packer with the first sequence number and timestamp it will send,
// for the RTSP server's PLAY reply.
struct VideoPack {
  std::shared_ptr<VideoRtpPacker> Packer;
  RTSPTimings Timings;
};
struct AudioPack {
  std::shared_ptr<AudioRtpPacker> Packer;
  RTSPTimings Timings;
};

// What a packer uses of the daemon around it.
inline constexpr E_PLATFORM kUnknownPlatform = -1;  // where there are no system utilities
struct PackerEnv {
  Logger& log;          // outlives the packer
  E_PLATFORM platform;  // the board's platform code
};

// The video packers take a copy of the stream's settings; Update (a
// FullStreamObj) replaces that copy and changes nothing in the packing.
// onClose reports the packer's close (see streamd::CloseReport).
VideoPack NewH264RtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                         const FullStreamObj& cfg, uint8_t payloadType,
                         streamd::CloseReport onClose = {});
VideoPack NewH265RtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                         const FullStreamObj& cfg, uint8_t payloadType,
                         streamd::CloseReport onClose = {});
// Announces the settings' Width and Height, or 640 by 480 on a board whose
// platform code is 0.
VideoPack NewMjpegRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                          const FullStreamObj& cfg, uint8_t payloadType,
                          streamd::CloseReport onClose = {});

// The packer of the settings' Codec with its payload type, by the media table
// (media::VideoRtpFormat): H.264 96, H.265 98, Motion JPEG 26. A codec without
// an RTP format fails with ErrNotSupport wrapped with the codec's name
// ("h263: not support") and creates nothing.
Result<VideoPack> NewVideoRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                                  const FullStreamObj& cfg, streamd::CloseReport onClose = {});

// Clock rate from cfg.ClockRate: 8000, 16000 or 32000; frames of any other
// rate are dropped (logged once per packer). Frames are cut as the codec's
// RTP format says (media::AudioRtpFormat). Update (an AudioAttr) takes a new
// clock rate and, with a new Codec, that codec's payload type and cutting.
AudioPack NewAudioRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                          const AudioAttr& cfg, uint8_t payloadType,
                          streamd::CloseReport onClose = {});

}  // namespace hovar::rtp
