// Audio capture is not built yet: the input sets up and tears down without
// touching the chip and its thread delivers no frames.
#include "services/streamd/mstar/audio/audio.h"

namespace hovar::streamd::audio {
namespace {

class PlaceholderInput final : public AudioInput {
 public:
  Error InitAudio(std::shared_ptr<Logger>, const AudioAttr&) override { return {}; }
  void ProcessFrames(const AudioAttr&, const Context&) override {}
  Error StartStream() override { return {}; }
  Error Update(const AudioAttr&) override { return {}; }
  Error DeinitAudio() override { return {}; }
  void SetCallback(AudioCallback) override {}
};

}  // namespace

std::shared_ptr<AudioInput> NewAudioInput() { return std::make_shared<PlaceholderInput>(); }

}  // namespace hovar::streamd::audio
