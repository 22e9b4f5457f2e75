/*
 * Turns stored configuration sections into typed records and checks values requested for them. The
 * plain readers pass on what ReadSection gives, while VideoConfig reshapes its raw record: sizes
 * are swapped in place, then the mirror text is parsed, then the streams are moved out.
 * CheckNumberIn works on the requested JSON itself, before any record is made of it.
 */
#include "interfaces/readers.h"

#include <array>
#include <cmath>
#include <utility>

#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/logger.h"
#include "interfaces/record.h"

namespace hovar {
namespace {

// The encoders take sizes in whole blocks of 32 lines.
constexpr int32_t kSizeAlign = 32;

// Integer division drops the remainder: 1080 / 32 is 33, so 1080 becomes 1056; a size from 0 to 31
// becomes 0.
int32_t AlignDown(int32_t v) { return v / kSizeAlign * kSizeAlign; }

}  // namespace

Result<VideoAttr> VideoConfig(Config& cfg) {
  auto raw = ReadSection<RawVideoAttr>(cfg, "videod");
  if (!raw) return raw.error();
  // Pointers into raw, so the loops below edit the record in place; their order becomes the order
  // of the result's streams.
  std::array<StreamObj*, 3> streams = {&raw->Streams.Main, &raw->Streams.Sub, &raw->Streams.Mob};
  int32_t rotation = raw->Common.Rotation;
  if (rotation == 90 || rotation == 270) {
    for (StreamObj* s : streams) {
      // Saved first, since the next line overwrites it: 1920x1080 becomes 1056x1920.
      int32_t width = s->Width;
      s->Width = AlignDown(s->Height);
      s->Height = AlignDown(width);
    }
  }
  // An absent mirror key leaves an empty text, which fails here and with it the whole read.
  auto mode = ParseMirrorMode(raw->Common.Mirror);
  if (!mode) return mode.error();

  VideoAttr out;
  out.Common = raw->Common;
  out.Transform = TransformObj{.Mirror = mode->mirror, .Flip = mode->flip, .Rotation = rotation};
  for (StreamObj* s : streams) out.Streams.push_back(FullStreamObj{.StreamAttr = std::move(*s)});
  return out;
}

Result<AudioAttr> AudioConfig(Config& cfg) { return ReadSection<AudioAttr>(cfg, "audiod"); }

Result<OnvifConfigObj> OnvifConfig(Config& cfg) {
  return ReadSection<OnvifConfigObj>(cfg, "onvif");
}

Result<HttpdConfigObj> HttpdConfig(Config& cfg) {
  return ReadSection<HttpdConfigObj>(cfg, "httpd");
}

Result<LogLevel> LogConfig(Config& cfg) { return ReadSection<LogLevel>(cfg, "log"); }

Error CheckNumberIn(const nlohmann::json& section, std::string_view key, double lo, double hi,
                    NumberKind kind) {
  if (!section.is_object()) return {};
  // The loop runs on after a match, because an object may hold both "level" and "Level" and the
  // record reader accepts either.
  for (auto it = section.begin(); it != section.end(); ++it) {
    if (!record_detail::EqualFold(it.key(), key)) continue;
    if (!it->is_number()) return Error::Wrap(it.key(), ErrIncorrectDataType);
    const double v = it->get<double>();
    const bool whole = kind == NumberKind::kAny || v == std::trunc(v);
    // A negated range test also refuses NaN, for which both comparisons are false.
    if (!(v >= lo && v <= hi) || !whole) {
      return Error::Wrap(Sprintf("%s %v", it.key(), v), ErrNotSupport);
    }
  }
  return {};
}

Error CheckLogConfig(const nlohmann::json& requested) {
  return CheckNumberIn(requested, "level", static_cast<double>(Severity::Panic),
                       static_cast<double>(Severity::Trace), NumberKind::kWhole);
}

Result<MirrorMode> ParseMirrorMode(std::string_view text) {
  if (text == "disabled") return MirrorMode{.mirror = false, .flip = false};
  if (text == "horizontal") return MirrorMode{.mirror = true, .flip = false};
  if (text == "vertical") return MirrorMode{.mirror = false, .flip = true};
  if (text == "all") return MirrorMode{.mirror = true, .flip = true};
  return Error::Wrap(text, ErrNotSupport);
}

Result<NetInfo> GetNetworkInfo(ZBus& bus) { return bus.Call(kNetGetInfo); }

}  // namespace hovar
