/*
 * Judges a requested audio or video section before it is applied: an empty Error accepts it, and
 * otherwise the first failed rule is returned as text naming the key and, for most rules, the
 * allowed values. The JSON is first parsed into typed records, so a parse failure ends the check
 * early. For video, the sensor model yields a list of sizes per stream and the selected sensor
 * mode, and CheckStream holds each of the three streams against both. Nothing is stored between
 * calls.
 */
#include "services/streamd/streamd_checks.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "interfaces/codec.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "interfaces/records.h"
#include "services/streamd/mstar/video/sensor_modes.h"
#include "services/streamd/mstar/video/venc_attr.h"

namespace hovar::streamd {
namespace {

// The error text in checkAudioConfig spells this bound out as a literal, so the two have to change
// together.
constexpr int32_t kMaxVolume = 21;

bool OneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "a,b,c": the choices an error names.
std::string Choices(std::initializer_list<std::string_view> list) {
  std::string out;
  for (std::string_view c : list) {
    if (!out.empty()) out += ",";
    out += c;
  }
  return out;
}

Error CheckChoice(std::string_view key, std::string_view value,
                  std::initializer_list<std::string_view> list) {
  if (OneOf(value, list)) return {};
  return Errorf("invalid '%s': '%s', must be %s", key, value, Choices(list));
}

// The frame rates the sensor runs at in the mode the pipeline selects for model.
std::optional<StSensorResolution> SensorMode(std::string_view model) {
  Result<video::SensorModes> modes = video::SensorModesFor(model);
  // The index is tested for both ends before use, and no mode means that CheckStream applies no
  // sensor cap to the frame rate.
  if (!modes || modes->selected < 0 ||
      static_cast<size_t>(modes->selected) >= modes->table.size()) {
    return std::nullopt;
  }
  return modes->table[static_cast<size_t>(modes->selected)];
}

Error CheckStream(const std::string& key, const StreamObj& s,
                  const std::vector<StVencResolution>* list,
                  const std::optional<StSensorResolution>& mode) {
  if (s.Codec.Kind() == VideoCodec::kUnknown) {
    return CheckChoice(key + ".codec", s.Codec.Text(), {"h264", "h264e", "h265", "h265e", "mjpeg"});
  }
  if (Error e = CheckChoice(key + ".rcmode", s.Rcmode, {"cbr", "vbr"})) return e;
  // Profile is looked at for H.264 alone; with another codec the section may carry any text there.
  if (s.Codec.Kind() == VideoCodec::kH264) {
    if (Error e = CheckChoice(key + ".profile", s.Profile, {"baseline", "main", "high"})) return e;
  }
  if (s.Bitrate < 1) return Errorf("invalid '%s.bitrate': %d, must be >= 1", key, s.Bitrate);
  if (s.IFrame < 1) return Errorf("invalid '%s.iFrame': %d, must be >= 1", key, s.IFrame);
  // Exactly kRoiSlots rectangles still pass. This error wraps ErrNotSupport, unlike the plain
  // range errors around it.
  if (s.Roi.Rect.size() > video::kRoiSlots) {
    return Error::Wrap(Sprintf("invalid '%s.roi': more than %d rectangles", key, video::kRoiSlots),
                       ErrNotSupport);
  }
  // An unknown model has no list; the pipeline refuses to start then anyway.
  if (list == nullptr) return {};
  // Width and height must both match one entry, in that order: a list with 1920x1080 does not
  // admit 1080x1920, whatever the rotation.
  auto res = std::find_if(list->begin(), list->end(), [&](const StVencResolution& r) {
    return r.W == s.Width && r.H == s.Height;
  });
  if (res == list->end()) {
    std::string sizes;
    for (const StVencResolution& r : *list)
      sizes += Sprintf("%s%dx%d", sizes.empty() ? "" : ",", r.W, r.H);
    return Errorf("invalid '%s.width': %dx%d is not in the stream's list, must be one of %s", key,
                  s.Width, s.Height, sizes);
  }
  int32_t maxFps = res->MaxFps;
  // The sensor can only lower the size's limit: a size allowing 30 under a mode with FpsMax 20
  // gives 20, so 25 is refused. If the cap falls below the size's MinFps, no rate passes.
  if (mode) maxFps = std::min(maxFps, mode->FpsMax);
  if (s.Fps < res->MinFps || s.Fps > maxFps) {
    return Errorf("invalid '%s.fps': %d, must be %d..%d", key, s.Fps, res->MinFps, maxFps);
  }
  return {};
}

}  // namespace

Error checkAudioConfig(const nlohmann::json& requested) {
  Result<AudioAttr> a = FromJson<AudioAttr>(requested);
  if (!a) return a.error();
  if (a->Codec.Kind() == AudioCodec::kUnknown) {
    return CheckChoice("codec", a->Codec.Text(), {"aac", "g726", "g711a", "g711u"});
  }
  if (a->Channels != 1) return Errorf("invalid 'channels': %d", a->Channels);
  if (a->ClockRate != 8000 && a->ClockRate != 16000 && a->ClockRate != 32000) {
    return Errorf("invalid 'clock_rate': %d, must be 8000,16000,32000", a->ClockRate);
  }
  if (a->Volume < 0 || a->Volume > kMaxVolume)
    return Errorf("invalid 'volume': %d, must be 0..21", a->Volume);
  // Zero is accepted here, whereas a video stream's bitrate starts at 1.
  if (a->Bitrate < 0) return Errorf("invalid 'bitrate': %d, must be >= 0", a->Bitrate);
  return {};
}

Error CheckVideoConfig(const nlohmann::json& requested, std::string_view model) {
  Result<RawVideoAttr> v = FromJson<RawVideoAttr>(requested);
  if (!v) return v.error();
  if (Result<MirrorMode> m = ParseMirrorMode(v->Common.Mirror); !m) {
    return CheckChoice("common.mirror", v->Common.Mirror,
                       {"disabled", "horizontal", "vertical", "all"});
  }
  const int32_t rotation = v->Common.Rotation;
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    return Errorf("invalid 'common.rotation': %d, must be 0,90,180,270", rotation);
  }
  // Kept in a local for the whole function, because the list pointers handed to CheckStream point
  // into it.
  const std::vector<StStreamResolutions> lists = video::ResolutionList(model);
  const std::optional<StSensorResolution> mode = SensorMode(model);
  const std::array<std::pair<const char*, const StreamObj*>, 3> streams = {
      std::pair{"main", &v->Streams.Main}, std::pair{"sub", &v->Streams.Sub},
      std::pair{"mob", &v->Streams.Mob}};
  for (const auto& [name, stream] : streams) {
    const std::vector<StVencResolution>* list = nullptr;
    for (const StStreamResolutions& l : lists) {
      if (l.Stream == name) list = &l.Resolutions;
    }
    // The name becomes part of the key, so a bad rate in "main" is reported as
    // 'streams.main_stream.fps'. Streams are checked in the order main, sub, mob, and faults in
    // later ones stay unreported until the earlier ones pass.
    if (Error e = CheckStream(Sprintf("streams.%s_stream", name), *stream, list, mode)) return e;
  }
  return {};
}

}  // namespace hovar::streamd
