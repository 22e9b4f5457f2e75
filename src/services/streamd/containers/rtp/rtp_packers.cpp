#include "services/streamd/containers/rtp/rtp_packers.h"

namespace hovar::rtp {

Result<uint8_t> VideoPayloadType(std::string_view codec) {
  if (codec == "h264" || codec == "h264e") return kPayloadTypeH264;
  if (codec == "h265" || codec == "h265e") return kPayloadTypeH265;
  if (codec == "mjpeg") return kPayloadTypeJPEG;
  return Error::Wrap(codec, ErrNotSupport);
}

uint8_t AudioPayloadType(std::string_view codec) {
  if (codec == "aac") return kPayloadTypeAAC;
  if (codec == "g726") return kPayloadTypeG726;
  if (codec == "g711a") return kPayloadTypePCMA;
  return kPayloadTypePCMU;
}

Result<VideoPack> NewVideoRTPPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                                  const FullStreamObj& cfg, streamd::CloseReport onClose) {
  auto pt = VideoPayloadType(cfg.StreamAttr.Codec);
  if (!pt.ok()) return pt.error();
  switch (*pt) {
    case kPayloadTypeH264:
      return NewH264RTPPack(env, std::move(dest), cfg, *pt, std::move(onClose));
    case kPayloadTypeH265:
      return NewH265RTPPack(env, std::move(dest), cfg, *pt, std::move(onClose));
    default:
      return NewMJPEGRTPPack(env, std::move(dest), cfg, *pt, std::move(onClose));
  }
}

}  // namespace hovar::rtp
