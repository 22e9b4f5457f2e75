// The codecs of the video streams and of the audio input, and the one
// reading of their configured names ("codec" of "videod" streams and of
// "audiod"). A record keeps the name as configured, so it is written back,
// logged and compared exactly as stored, with the codec it names read once
// when the name is set; every user switches on the codec.
//
// Thread-safety: values; pure functions.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "interfaces/fmt.h"

namespace hovar {

// kUnknown stands for any other name: each user says what that means to it.
enum class VideoCodec : uint8_t { kUnknown, kH264, kH265, kMjpeg };
enum class AudioCodec : uint8_t { kUnknown, kAac, kG726, kG711a, kG711u };

// Names compare exactly, case included: "h264" and "h264e" (the chip's
// encoder name) are H.264, "h265" and "h265e" H.265, "mjpeg" Motion JPEG.
VideoCodec ParseVideoCodec(std::string_view name);
// "aac", "g726", "g711a" (A-law), "g711u" (µ-law), compared exactly.
AudioCodec ParseAudioCodec(std::string_view name);

// A configured codec name with the codec it names. Built from the name
// implicitly, as the name is what a record stores.
template <class Codec, Codec (*Parse)(std::string_view)>
class CodecSetting {
 public:
  CodecSetting() = default;
  CodecSetting(std::string name) : name_(std::move(name)), codec_(Parse(name_)) {}
  CodecSetting(const char* name) : CodecSetting(std::string(name)) {}

  Codec Kind() const { return codec_; }
  const std::string& Text() const { return name_; }

  bool operator==(const CodecSetting&) const = default;
  friend bool operator==(const CodecSetting& a, const char* name) { return a.name_ == name; }
  friend std::ostream& operator<<(std::ostream& os, const CodecSetting& c) { return os << c.name_; }

 private:
  std::string name_;
  Codec codec_ = Codec::kUnknown;
};

using VideoCodecSetting = CodecSetting<VideoCodec, ParseVideoCodec>;
using AudioCodecSetting = CodecSetting<AudioCodec, ParseAudioCodec>;

// %v and %s print the name as configured.
template <class Codec, Codec (*Parse)(std::string_view)>
void FormatArg(FmtState& st, const CodecSetting<Codec, Parse>& c) {
  fmt_detail::FormatString(st, c.Text());
}

}  // namespace hovar
