// The mixers are not built yet: their bus commands answer "not support" and
// every frame handed to them is dropped.
#include "services/streamd/internal/mixers.h"

namespace hovar::streamd {
namespace {

class PlaceholderMp4Mixer final : public Mp4Mixer {
 public:
  Result<Value> AddSubscribers(const Args&) override { return ErrNotSupport; }
  Result<Value> Notice(const Args&) override { return ErrNotSupport; }
  Result<Value> DelNotice(const Args&) override { return ErrNotSupport; }
  void VideoInput(StreamType, std::span<const uint8_t>, TimestampUs) override {}
  void AudioInput(std::span<const uint8_t>, TimestampUs) override {}
};

class PlaceholderRtpMixer final : public RtpMixer {
 public:
  Result<Value> AddSubscribers(const Args&) override { return ErrNotSupport; }
  void VideoInput(StreamType, std::span<const uint8_t>, TimestampUs) override {}
  void AudioInput(std::span<const uint8_t>, TimestampUs) override {}
};

}  // namespace

std::shared_ptr<Mp4Mixer> NewMp4Mixer(Components*, const AudioAttr&, const VideoAttr&) {
  return std::make_shared<PlaceholderMp4Mixer>();
}

std::shared_ptr<RtpMixer> NewRTPMixer(Components*, const AudioAttr&, const VideoAttr&) {
  return std::make_shared<PlaceholderRtpMixer>();
}

}  // namespace hovar::streamd
