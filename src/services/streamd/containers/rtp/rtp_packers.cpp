/*
 * Chooses the packer for a stream: the media table turns the codec's kind into a payload format
 * and type, the format selects the function that builds the packer, and the type is handed on to
 * it.
 */
#include "services/streamd/containers/rtp/rtp_packers.h"

#include "components/media/rtp_format.h"

namespace hovar::rtp {

uint8_t AudioPayloadType(const AudioCodecSetting& codec) {
  // The payload type does not depend on the clock rate.
  return media::AudioRtpFormat(codec.Kind(), 0).payloadType;
}

Result<VideoPack> NewVideoRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                                  const FullStreamObj& cfg, streamd::CloseReport onClose) {
  const VideoCodecSetting& codec = cfg.StreamAttr.Codec;
  const std::optional<media::RtpFormat> f = media::VideoRtpFormat(codec.Kind());
  if (!f) return Error::Wrap(codec.Text(), ErrNotSupport);
  switch (f->payload) {
    case media::RtpPayload::kH264:
      return NewH264RtpPack(env, std::move(dest), cfg, f->payloadType, std::move(onClose));
    case media::RtpPayload::kH265:
      return NewH265RtpPack(env, std::move(dest), cfg, f->payloadType, std::move(onClose));
    case media::RtpPayload::kJpeg:
      return NewMjpegRtpPack(env, std::move(dest), cfg, f->payloadType, std::move(onClose));
    // A format the table knows but no case above packs fails just like a codec without a format.
    default:
      return Error::Wrap(codec.Text(), ErrNotSupport);
  }
}

}  // namespace hovar::rtp
