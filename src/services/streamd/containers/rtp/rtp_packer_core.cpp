#include "services/streamd/containers/rtp/rtp_packer_core.h"

#include "interfaces/thread_annotations.h"

namespace hovar::rtp {

void PackerOutput::Write(PacketBatch& batch, bool keyFrame) {
  if (Closed() || batch.Empty()) return;
  if (dest_->WriteBatch(batch.Packets(), keyFrame).ok()) return;
  // No destination is left.
  Close();
}

void PackerOutput::Close() {
  // The owner may close while the feeding thread finds its write failed:
  // only one of them reports.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (onClose_) onClose_();
}

VideoPacker::VideoPacker(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                         const FullStreamObj& cfg, uint8_t payloadType,
                         streamd::CloseReport onClose, std::string_view updateText)
    : enc_(Encoder::New(payloadType, kVideoClockRate)),
      log_(env.log),
      updateText_(updateText),
      out_(std::move(dest), std::move(onClose)),
      live_(enc_),
      cfg_(cfg) {}

Error VideoPacker::Update(const Value& settings) {
  log_.Infof(updateText_);
  const auto* cfg = settings.As<FullStreamObj>();
  if (!cfg) return ErrIncorrectDataType;
  MutexLock lock(mu_);
  cfg_ = *cfg;
  return {};
}

void VideoPacker::VideoInput(std::span<const uint8_t> frame, TimestampUs ts) {
  // A closed packer only waits to be removed: cutting would be wasted.
  if (out_.Closed()) return;
  frameTime_ = ts;
  frameStamp_.reset();
  batch_.Clear();
  maxPayload_ = out_.MaxPayloadForNextFrame();
  const bool keyFrame = Cut(frame);
  live_.Publish(enc_);
  out_.Write(batch_, keyFrame);
}

Result<uint32_t> VideoPacker::FrameTimestamp() {
  if (!frameStamp_) frameStamp_ = enc_.EncodeTimestamp(frameTime_);
  return *frameStamp_;
}

}  // namespace hovar::rtp
