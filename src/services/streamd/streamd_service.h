// The media service with its parts given from outside, for tests that
// replace the chip-side seams, the mixers or the AAC encoder.
//
// Thread-safety: as the service.
#pragma once

#include <functional>
#include <memory>

#include "interfaces/interfaces.h"
#include "services/streamd/internal/aac/aac.h"
#include "services/streamd/internal/mixers.h"
#include "services/streamd/mstar/streamer.h"

namespace hovar::streamd {

struct StreamdParts {
  mstar::Seams seams;
  // Each called once by the constructor; empty: this build's mixer.
  std::function<std::shared_ptr<Mp4Mixer>(Components*, const AudioAttr&, const VideoAttr&)> newMp4;
  std::function<std::shared_ptr<RtpMixer>(Components*, const AudioAttr&, const VideoAttr&)> newRtp;
  // Called at each run whose audio codec is "aac"; empty: this build's encoder.
  std::function<Result<std::unique_ptr<aac::Pack>>(const AudioAttr&)> newAac;
};

std::shared_ptr<Service> NewStreamdWith(Components* c, StreamdParts parts);

}  // namespace hovar::streamd
