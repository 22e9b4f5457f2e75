// What every RTP packer shares: packet sizes by transport, the cutting of a
// payload into pieces, the write of a frame's packets with the close at the
// first failed write, and the video packers' settings and frame loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/subscribers.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/rtp/rtp_encoder.h"
#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/internal/containers.h"

namespace hovar::rtp {

// Largest RTP payload: over UDP an Ethernet frame's 1500 bytes less the IPv4,
// UDP and RTP headers, so no packet is fragmented on the way; over
// interleaved TCP a size well inside the 16-bit frame length.
inline constexpr size_t kEthernetMtu = 1500;
inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kMaxPayloadUdp =
    kEthernetMtu - kIpv4HeaderSize - kUdpHeaderSize - kHeaderSize;
inline constexpr size_t kMaxPayloadTcp = 8192;
static_assert(kMaxPayloadUdp == 1460);
static_assert(kMaxPayloadUdp + kHeaderSize == kMaxUdpRtpPacket);

inline size_t MaxPayload(RTPChannelType t) {
  return t == RTPChannelType::TCP ? kMaxPayloadTcp : kMaxPayloadUdp;
}

// Calls fn(piece, offset, first, last) for consecutive pieces of data: the
// first at most firstSize bytes, the others at most size bytes. Nothing for
// empty data.
template <class Fn>
void ForEachPiece(std::span<const uint8_t> data, size_t firstSize, size_t size, Fn&& fn) {
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(off == 0 ? firstSize : size, data.size() - off);
    fn(data.subspan(off, n), off, off == 0, off + n == data.size());
    off += n;
  }
}

// Writes each frame's packets to the destination set and closes at the
// first failed write.
//
// Thread-safety: Write from the feeding thread only; Closed and Close from
// any thread.
class PackerOutput {
 public:
  PackerOutput(std::shared_ptr<Subscribers> dest, streamd::CloseReport onClose)
      : dest_(std::move(dest)), onClose_(std::move(onClose)) {}

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The largest payload for the next frame's packets.
  size_t MaxPayloadForNextFrame() const {
    return MaxPayload(dest_->CutForUDP() ? RTPChannelType::UDP : RTPChannelType::TCP);
  }

  // Nothing once closed. A batch that no destination took closes the packer.
  // keyFrame as for Subscribers::WriteBatch.
  void Write(PacketBatch& batch, bool keyFrame);
  // The first close, by a failed write or by this call, runs the close
  // report on its thread; later ones do nothing.
  void Close();

 private:
  const std::shared_ptr<Subscribers> dest_;
  const streamd::CloseReport onClose_;
  std::atomic<bool> closed_{false};
};

// Where a running stream stands: published by the feeding thread once a
// frame is cut and before it is written, read from any thread. A destination
// added before the read therefore receives every packet from the sequence
// number read on: either the write that follows sees it, or the number read
// is already past that frame. Both numbers share one atomic word, so a
// reader never pairs a sequence number with another frame's timestamp.
class LiveTimings {
 public:
  explicit LiveTimings(const Encoder& e) { Publish(e); }

  void Publish(const Encoder& e) {
    v_.store(uint64_t{e.NextSequenceNumber()} << 32 | e.CurrentTimestamp(),
             std::memory_order_relaxed);
  }
  RTSPTimings Load() const {
    uint64_t v = v_.load(std::memory_order_relaxed);
    return {static_cast<uint16_t>(v >> 32), static_cast<uint32_t>(v)};
  }

 private:
  std::atomic<uint64_t> v_;
};

// The video packers' common part: Update and Close, and the frame loop
// that collects a frame's packets and writes them at once.
//
// Thread-safety: VideoInput from one feeding thread; the rest from any.
class VideoPacker : public VideoRtpPacker {
 public:
  Error Update(const Value& settings) final;
  void VideoInput(std::span<const uint8_t> frame, TimestampUs ts) final;
  RTSPTimings CurrentTimings() const final { return live_.Load(); }
  bool Closed() const final { return out_.Closed(); }
  void Close() final { out_.Close(); }

  RTSPTimings Timings() const { return {enc_.FirstSequenceNumber(), enc_.InitialTimestamp()}; }

 protected:
  VideoPacker(const PackerEnv& env, std::shared_ptr<Subscribers> dest, const FullStreamObj& cfg,
              uint8_t payloadType, streamd::CloseReport onClose, std::string_view updateText);

  // Appends the frame's packets to batch_; true when a client can start
  // decoding with the frame.
  virtual bool Cut(std::span<const uint8_t> frame) = 0;

  // The timestamp of the frame being cut, computed when its first packet
  // needs it; an error drops what would carry it.
  Result<uint32_t> FrameTimestamp();

  // Used on the feeding thread only.
  size_t maxPayload_ = kMaxPayloadUdp;  // for the frame being cut
  Encoder enc_;
  PacketBatch batch_;

 private:
  Logger& log_;
  const std::string_view updateText_;
  PackerOutput out_;
  LiveTimings live_;
  TimestampUs frameTime_ = 0;                   // feeding thread
  std::optional<Result<uint32_t>> frameStamp_;  // feeding thread
  Mutex mu_;
  FullStreamObj cfg_ GUARDED_BY(mu_);  // kept for the mixer, not read by packing
};

template <class P>
VideoPack MakeVideoPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                        const FullStreamObj& cfg, uint8_t payloadType,
                        streamd::CloseReport onClose) {
  auto p = std::make_shared<P>(env, std::move(dest), cfg, payloadType, std::move(onClose));
  RTSPTimings t = p->Timings();
  return {std::move(p), t};
}

}  // namespace hovar::rtp
