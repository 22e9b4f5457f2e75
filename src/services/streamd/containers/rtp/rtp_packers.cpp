#include "services/streamd/containers/rtp/rtp_packers.h"

#include "components/media/rtp_format.h"

namespace hovar::rtp {

uint8_t AudioPayloadType(const AudioCodecSetting& codec) {
  // The payload type does not depend on the clock rate.
  return media::AudioRtpFormat(codec.Kind(), 0).payloadType;
}

Result<VideoPack> NewVideoRTPPack(const Components& c, std::shared_ptr<Subscribers> dest,
                                  const FullStreamObj& cfg) {
  const VideoCodecSetting& codec = cfg.StreamAttr.Codec;
  const std::optional<media::RtpFormat> f = media::VideoRtpFormat(codec.Kind());
  if (!f) return Error::Wrap(codec.Text(), ErrNotSupport);
  switch (f->payload) {
    case media::RtpPayload::kH264:
      return NewH264RTPPack(c, std::move(dest), cfg, f->payloadType);
    case media::RtpPayload::kH265:
      return NewH265RTPPack(c, std::move(dest), cfg, f->payloadType);
    case media::RtpPayload::kJpeg:
      return NewMJPEGRTPPack(c, std::move(dest), cfg, f->payloadType);
    default:
      return Error::Wrap(codec.Text(), ErrNotSupport);
  }
}

}  // namespace hovar::rtp
