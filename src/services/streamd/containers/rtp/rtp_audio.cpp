// Audio packer: one audio frame per packet, cut into pieces when it does not
// fit. AAC goes as RFC 3640 AAC-hbr (one AU header per packet); G.711 and
// G.726 as their bytes (RFC 3551).
#include <mutex>

#include "components/media/rtp_format.h"
#include "interfaces/byte_io.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/rtp/rtp_packer_core.h"
#include "services/streamd/containers/rtp/rtp_packers.h"

namespace hovar::rtp {
namespace {

// AAC-hbr: a 16-bit AU-headers-length, then one 16-bit AU header of a 13-bit
// AU size and a 3-bit AU index (always 0: one AU per packet).
constexpr size_t kAuHeaderSectionSize = 4;
constexpr uint16_t kAuHeadersLengthBits = 16;
constexpr size_t kAuSizeBits = 13;
constexpr size_t kAuIndexBits = 3;
constexpr size_t kMaxAuSize = (1u << kAuSizeBits) - 1;
constexpr size_t kAacPiece = kMaxPayloadUdp - kAuHeaderSectionSize;
// Other codecs: the same piece size over UDP and TCP.
constexpr size_t kAudioPiece = kMaxPayloadUdp;

// What the frame path reads of the settings, copied under the lock per frame.
struct AudioSettings {
  uint8_t payloadType;
  uint32_t clockRate;
  media::RtpPayload payload;
};

media::RtpPayload PayloadOf(const AudioAttr& cfg) {
  return media::AudioRtpFormat(cfg.Codec.Kind(), static_cast<uint32_t>(cfg.ClockRate)).payload;
}

class AudioPacker final : public AudioRtpPacker {
 public:
  AudioPacker(const PackerEnv& env, std::shared_ptr<Subscribers> dest, const AudioAttr& cfg,
              uint8_t payloadType, streamd::CloseReport onClose)
      : log_(env.log),
        out_(std::move(dest), std::move(onClose)),
        enc_(Encoder::New(payloadType, static_cast<uint32_t>(cfg.ClockRate))),
        live_(enc_),
        cfg_(cfg),
        settings_{payloadType, static_cast<uint32_t>(cfg.ClockRate), PayloadOf(cfg)} {}

  RTSPTimings Timings() const { return {enc_.FirstSequenceNumber(), enc_.InitialTimestamp()}; }

  void AudioInput(std::span<const uint8_t> frame, TimestampUs t) override {
    if (out_.Closed() || frame.empty()) return;
    AudioSettings s;
    {
      MutexLock lock(mu_);
      s = settings_;
    }
    enc_.SetPayloadType(s.payloadType);
    enc_.SetClockRate(s.clockRate);
    auto ts = enc_.EncodeTimestamp(t);
    if (!ts.ok()) {
      DropOnce(rateLogged_, ts.error());
      return;
    }
    batch_.Clear();
    if (s.payload == media::RtpPayload::kAacHbr) {
      CutAac(frame, *ts);
    } else {
      CutSamples(frame, *ts, s.payload == media::RtpPayload::kSampleBytes);
    }
    live_.Publish(enc_);
    out_.Write(batch_, true);  // every audio frame stands alone
  }

  Error Update(const Value& settings) override {
    log_.Infof("update audio rtp container");
    const auto* cfg = settings.As<AudioAttr>();
    if (!cfg) return ErrIncorrectDataType;
    MutexLock lock(mu_);
    if (cfg->ClockRate != cfg_.ClockRate)
      settings_.clockRate = static_cast<uint32_t>(cfg->ClockRate);
    if (cfg->Codec != cfg_.Codec) {
      settings_.payloadType = AudioPayloadType(cfg->Codec);
      settings_.payload = PayloadOf(*cfg);
    }
    cfg_ = *cfg;
    return {};
  }

  RTSPTimings CurrentTimings() const override { return live_.Load(); }
  bool Closed() const override { return out_.Closed(); }
  void Close() override { out_.Close(); }

 private:
  // The marker ends each AU, so a receiver knows when a fragmented AU is
  // whole; every fragment carries the whole AU's size (RFC 3640, 3.2.3).
  void CutAac(std::span<const uint8_t> au, uint32_t ts) {
    if (au.size() > kMaxAuSize) {
      DropOnce(sizeLogged_,
               Error::New(Sprintf("AAC frame of %d bytes exceeds %d", au.size(), kMaxAuSize)));
      return;
    }
    uint8_t hdr[kAuHeaderSectionSize];
    SpanWriter w(hdr);
    w.U16(kAuHeadersLengthBits);
    w.U16(static_cast<uint16_t>(au.size() << kAuIndexBits));
    ForEachPiece(au, kAacPiece, kAacPiece,
                 [&](std::span<const uint8_t> piece, size_t, bool, bool last) {
                   enc_.Pack(batch_, last, ts, {hdr, piece});
                 });
  }

  // Only the stream's very first packet carries the marker. A G.711 byte is
  // one sample, so each piece is stamped with its first sample's time; the
  // pieces of other codecs share the frame's time.
  void CutSamples(std::span<const uint8_t> frame, uint32_t ts, bool bytePerSample) {
    ForEachPiece(frame, kAudioPiece, kAudioPiece,
                 [&](std::span<const uint8_t> piece, size_t offset, bool, bool) {
                   uint32_t stamp = ts + (bytePerSample ? static_cast<uint32_t>(offset) : 0);
                   enc_.Pack(batch_, startMarker_, stamp, {piece});
                   startMarker_ = false;
                 });
  }

  void DropOnce(bool& logged, const Error& why) {
    if (logged) return;
    logged = true;
    log_.Warnf("rtp audio: dropping frames: %v", why);
  }

  Logger& log_;
  PackerOutput out_;
  // Used on the feeding thread only.
  Encoder enc_;
  PacketBatch batch_;
  bool startMarker_ = true;
  bool rateLogged_ = false;
  bool sizeLogged_ = false;
  LiveTimings live_;

  Mutex mu_;
  AudioAttr cfg_ GUARDED_BY(mu_);
  AudioSettings settings_ GUARDED_BY(mu_);
};

}  // namespace

AudioPack NewAudioRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                          const AudioAttr& cfg, uint8_t payloadType, streamd::CloseReport onClose) {
  auto p =
      std::make_shared<AudioPacker>(env, std::move(dest), cfg, payloadType, std::move(onClose));
  RTSPTimings t = p->Timings();
  return {std::move(p), t};
}

}  // namespace hovar::rtp
