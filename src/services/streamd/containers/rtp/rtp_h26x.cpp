// H.264 (RFC 6184) and H.265 (RFC 7798) packers: Annex B frames cut at their
// start codes into NAL units, each sent as one single NAL unit packet or as
// fragmentation units.
#include "components/media/annexb.h"
#include "services/streamd/containers/rtp/rtp_packer_core.h"

namespace hovar::rtp {
namespace {

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

constexpr uint8_t kH264FuA = 28;
constexpr size_t kH264FuOverhead = 2;  // FU indicator, FU header
constexpr uint8_t kH264NriMask = 0x60;
constexpr uint8_t kH264TypeMask = 0x1F;
constexpr uint8_t kH264Idr = 5;

constexpr uint8_t kH265Fu = 49;
constexpr size_t kH265NalHeaderSize = 2;
constexpr size_t kH265FuOverhead = 3;  // payload header, FU header
constexpr uint8_t kH265VPS = 32;
constexpr uint8_t kH265PPS = 34;
// Intra random access points (BLA, IDR, CRA): decoding can start there.
constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265LastIrap = 21;

uint8_t H265Type(std::span<const uint8_t> nal) { return (nal[0] & 0x7E) >> 1; }

// Hands each NAL unit of a frame, without its start code, to CutNal; bytes
// before the first start code are not a NAL unit and are dropped. A frame
// with a random access slice is a key frame: the encoder puts the parameter
// sets in front of it.
class NalUnitPacker : public VideoPacker {
 protected:
  using VideoPacker::VideoPacker;

  virtual void CutNal(std::span<const uint8_t> nal) = 0;
  // Whether the (non-empty) NAL unit is a slice that decoding can start with.
  virtual bool RandomAccess(std::span<const uint8_t> nal) const = 0;

 private:
  bool Cut(std::span<const uint8_t> frame) final {
    bool key = false;
    for (auto nal = media::NextNal(frame, 0); nal; nal = media::NextNal(frame, nal->end)) {
      std::span<const uint8_t> unit = frame.subspan(nal->begin, nal->end - nal->begin);
      if (!unit.empty() && RandomAccess(unit)) key = true;
      CutNal(unit);
    }
    return key;
  }
};

class H264Packer final : public NalUnitPacker {
 public:
  H264Packer(const PackerEnv& env, std::shared_ptr<Subscribers> dest, const FullStreamObj& cfg,
             uint8_t pt, streamd::CloseReport onClose)
      : NalUnitPacker(env, std::move(dest), cfg, pt, std::move(onClose),
                      "update h264 rtp container") {}

 private:
  bool RandomAccess(std::span<const uint8_t> nal) const override {
    return (nal[0] & kH264TypeMask) == kH264Idr;
  }

  void CutNal(std::span<const uint8_t> nal) override {
    if (nal.empty()) return;
    auto ts = FrameTimestamp();
    if (!ts.ok()) return;
    // Every NAL unit ends with the marker, parameter sets and SEI included.
    if (nal.size() < maxPayload_) {
      enc_.Pack(batch_, true, *ts, {nal});
      return;
    }
    uint8_t fu[kH264FuOverhead] = {static_cast<uint8_t>((nal[0] & kH264NriMask) | kH264FuA), 0};
    const uint8_t type = nal[0] & kH264TypeMask;
    const size_t piece = maxPayload_ - kH264FuOverhead;
    ForEachPiece(nal.subspan(1), piece, piece,
                 [&](std::span<const uint8_t> p, size_t, bool first, bool last) {
                   fu[1] =
                       static_cast<uint8_t>((first ? kFuStart : 0) | (last ? kFuEnd : 0) | type);
                   enc_.Pack(batch_, last, *ts, {fu, p});
                 });
  }
};

class H265Packer final : public NalUnitPacker {
 public:
  H265Packer(const PackerEnv& env, std::shared_ptr<Subscribers> dest, const FullStreamObj& cfg,
             uint8_t pt, streamd::CloseReport onClose)
      : NalUnitPacker(env, std::move(dest), cfg, pt, std::move(onClose),
                      "update h265 rtp container") {}

 private:
  bool RandomAccess(std::span<const uint8_t> nal) const override {
    const uint8_t type = H265Type(nal);
    return type >= kH265FirstIrap && type <= kH265LastIrap;
  }

  void CutNal(std::span<const uint8_t> nal) override {
    if (nal.size() < kH265NalHeaderSize) return;
    auto ts = FrameTimestamp();
    if (!ts.ok()) return;
    const uint8_t type = H265Type(nal);
    if (nal.size() <= maxPayload_) {
      // Parameter sets lead into a picture; the marker waits for its slices.
      bool marker = type < kH265VPS || type > kH265PPS;
      enc_.Pack(batch_, marker, *ts, {nal});
      return;
    }
    // The payload header keeps the NAL unit's F bit, layer id and temporal
    // id (RFC 7798, 4.4.3); for the base layer at temporal id 0 it is 62 01.
    uint8_t fu[kH265FuOverhead] = {static_cast<uint8_t>((nal[0] & 0x81) | kH265Fu << 1), nal[1], 0};
    const size_t piece = maxPayload_ - kH265FuOverhead;
    ForEachPiece(nal.subspan(kH265NalHeaderSize), piece, piece,
                 [&](std::span<const uint8_t> p, size_t, bool first, bool last) {
                   fu[2] =
                       static_cast<uint8_t>((first ? kFuStart : 0) | (last ? kFuEnd : 0) | type);
                   enc_.Pack(batch_, last, *ts, {fu, p});
                 });
  }
};

}  // namespace

VideoPack NewH264RtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                         const FullStreamObj& cfg, uint8_t payloadType,
                         streamd::CloseReport onClose) {
  return MakeVideoPack<H264Packer>(env, std::move(dest), cfg, payloadType, std::move(onClose));
}

VideoPack NewH265RtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                         const FullStreamObj& cfg, uint8_t payloadType,
                         streamd::CloseReport onClose) {
  return MakeVideoPack<H265Packer>(env, std::move(dest), cfg, payloadType, std::move(onClose));
}

}  // namespace hovar::rtp
