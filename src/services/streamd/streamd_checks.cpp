#include "services/streamd/streamd_checks.h"

#include "interfaces/fmt.h"
#include "interfaces/records.h"
#include "services/streamd/mstar/video/venc_attr.h"

namespace hovar::streamd {
namespace {

constexpr int32_t kMaxVolume = 21;

}  // namespace

Error checkAudioConfig(const nlohmann::json& requested) {
  Result<AudioAttr> a = FromJson<AudioAttr>(requested);
  if (!a) return a.error();
  if (a->Channels != 1) return Errorf("invalid 'channels': %d", a->Channels);
  if (a->ClockRate != 8000 && a->ClockRate != 16000 && a->ClockRate != 32000) {
    return Errorf("invalid 'clock_rate': %d, must be 8000,16000,32000", a->ClockRate);
  }
  if (a->Volume < 0 || a->Volume > kMaxVolume)
    return Errorf("invalid 'volume': %d, must be 0..21", a->Volume);
  if (a->Bitrate < 0) return Errorf("invalid 'bitrate': %d, must be >= 0", a->Bitrate);
  return {};
}

Error CheckVideoConfig(const nlohmann::json& requested) {
  Result<RawVideoAttr> v = FromJson<RawVideoAttr>(requested);
  if (!v) return v.error();
  for (const StreamObj* s : {&v->Streams.Main, &v->Streams.Sub, &v->Streams.Mob}) {
    if (s->Roi.Rect.size() > video::kRoiSlots) return ErrNotSupport;
  }
  return {};
}

}  // namespace hovar::streamd
