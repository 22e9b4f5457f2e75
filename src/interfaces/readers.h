// Typed readers of the sections that more than one service reads, and of the
// network service's address answer.
//
// Each call reads its section afresh through Config::GetConfig, so a change
// handler that calls a reader sees the section as just merged. Sections are
// read strictly (see record.h): a value of the wrong kind fails the read. On
// failure a reader returns only the error. Readers log nothing.
//
// Thread-safety: plain functions without state.
#pragma once

#include <string_view>

#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"

namespace hovar {

// Any section read strictly into its record; the readers below and the
// services' own sections use it.
template <Record T>
Result<T> ReadSection(Config& cfg, std::string_view section) {
  auto obj = cfg.GetConfig(section);
  if (!obj) return obj.error();
  return FromJson<T>(*obj);
}

// Section "videod", converted: with a rotation of exactly 90 or 270 each
// stream's width and height swap, each rounded down to a multiple of 32; the
// mirror text becomes Transform's Mirror and Flip; always three streams, in
// the order main, sub, mob.
Result<VideoAttr> VideoConfig(Config& cfg);

// Section "audiod".
Result<AudioAttr> AudioConfig(Config& cfg);

// Section "onvif".
Result<OnvifConfigObj> OnvifConfig(Config& cfg);

// Section "httpd".
Result<HttpdConfigObj> HttpdConfig(Config& cfg);

// Section "log".
Result<LogLevel> LogConfig(Config& cfg);

// The port numbers a listener can open or a peer can be reached on.
inline constexpr double kMinPort = 1;
inline constexpr double kMaxPort = 65535;

enum class NumberKind { kAny, kWhole };

// For the checkers of sections, which see the requested part of a section: when it holds key
// (in any letter case), its value must be a number from lo to hi, a whole one for kWhole;
// otherwise the error is "<key> <value>: not support", or "<key>: incorrect data type" for a
// value that is no number. A missing key passes: the stored value stays.
Error CheckNumberIn(const nlohmann::json& section, std::string_view key, double lo, double hi,
                    NumberKind kind = NumberKind::kAny);

// The checker of section "log": "level" is a named level, panic 0 to trace 6.
Error CheckLogConfig(const nlohmann::json& requested);

struct MirrorMode {
  bool mirror = false;
  bool flip = false;
  bool operator==(const MirrorMode&) const = default;
};

// "disabled", "horizontal", "vertical" or "all", compared exactly; any other
// text fails with "not support" behind the text ("<text>: not support").
Result<MirrorMode> ParseMirrorMode(std::string_view text);

// The answer of kNetGetInfo. A bus error is returned unchanged; an
// answer that is not a NetInfo gives "incorrect data type".
Result<NetInfo> GetNetworkInfo(ZBus& bus);

}  // namespace hovar
