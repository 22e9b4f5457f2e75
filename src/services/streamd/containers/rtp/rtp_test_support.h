// Test helpers for the RTP packers: a destination set that records or
// refuses what is written, RTP packets read back, and components with a
// recording logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fakes.h"
#include "interfaces/interfaces.h"
#include "interfaces/subscribers.h"
#include "recording_logger.h"
#include "services/streamd/containers/rtp/rtp_packers.h"

namespace hovar::rtp::testing {

using Bytes = std::vector<uint8_t>;

// One RTP packet read back.
struct RtpView {
  uint8_t firstByte = 0;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  Bytes payload;
  size_t size = 0;  // the whole packet
};

inline RtpView ParseRtp(std::span<const uint8_t> p) {
  RtpView v;
  if (p.size() < 12) return v;
  v.firstByte = p[0];
  v.marker = p[1] & 0x80;
  v.payloadType = p[1] & 0x7F;
  v.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  v.ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
  v.ssrc = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
  v.payload.assign(p.begin() + 12, p.end());
  v.size = p.size();
  return v;
}

// Records each WriteBatch as one frame; refuses every write while failing.
class CaptureSubscribers : public Subscribers {
 public:
  explicit CaptureSubscribers(bool tcp = false) : tcp_(tcp) {}

  bool IsTCP() override { return tcp_; }
  bool IsUDP() override { return !tcp_; }

  Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::span<const uint8_t> one[] = {packet};
    return WriteBatch(one, true);
  }
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets,
                            bool keyFrame) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (failing) return ErrNotFound;
    std::vector<RtpView> frame;
    size_t total = 0;
    for (auto p : packets) {
      frame.push_back(ParseRtp(p));
      total += p.size();
    }
    frames_.push_back(std::move(frame));
    keyFrames_.push_back(keyFrame);
    return total;
  }

  // Packets of each accepted batch.
  std::vector<std::vector<RtpView>> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Whether each accepted batch was marked a key frame.
  std::vector<bool> KeyFrames() {
    std::lock_guard lock(mu_);
    return keyFrames_;
  }
  // Every accepted packet, in order.
  std::vector<RtpView> Packets() {
    std::vector<RtpView> all;
    for (auto& f : Frames()) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<bool> failing{false};

 private:
  const bool tcp_;
  std::mutex mu_;
  int calls_ = 0;                             // guarded by mu_
  std::vector<std::vector<RtpView>> frames_;  // guarded by mu_
  std::vector<bool> keyFrames_;               // guarded by mu_
};

// What the daemon gives a packer, with a recording logger.
struct TestComponents {
  explicit TestComponents(E_PLATFORM platform = 1) : c{*log, platform} {}
  std::shared_ptr<hovar::testing::RecordingLogger> log =
      std::make_shared<hovar::testing::RecordingLogger>();
  PackerEnv c;
};

inline FullStreamObj StreamCfg(std::string codec, int width = 1920, int height = 1080) {
  FullStreamObj cfg;
  cfg.StreamAttr.Codec = std::move(codec);
  cfg.StreamAttr.Width = width;
  cfg.StreamAttr.Height = height;
  return cfg;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes counting up from seed, so pieces in the wrong place show.
inline Bytes Counting(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

}  // namespace hovar::rtp::testing
