// Configuration records and records of bus answers shared between services.
// Field names, widths and JSON keys are fixed; see record.h for how they are
// read, written and printed.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "interfaces/codec.h"
#include "interfaces/record.h"
#include "interfaces/stream_type.h"

namespace hovar {

// --- "audiod" ---------------------------------------------------------------

struct VqeAttr {
  // Stays false when the key is absent or null, so a missing "vqe" object and one with "enabled"
  // false read the same.
  bool Enabled = false;
  // The table is the one link between JSON and the members. A member added without a Field entry
  // is neither read, written nor printed, yet the defaulted operator== still compares it.
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &VqeAttr::Enabled));
  }
  bool operator==(const VqeAttr&) const = default;
};

// The record of section "audiod". Each key is optional, and a missing one leaves the zero value
// given here, so a user of the record can't tell an absent number from a stored 0.
struct AudioAttr {
  bool Enabled = false;
  // Reading takes any text, so an unknown codec name does not fail the section, and the text is
  // written back as it was. A value that is not a string does fail it.
  AudioCodecSetting Codec;
  int32_t Bitrate = 0;
  // A JSON number such as 8000.0 is accepted because it is whole; 8000.5 would fail the read of
  // the entire section.
  int32_t ClockRate = 0;
  int32_t Channels = 0;
  // The key is "in_volume": a key "volume" matches no entry and is ignored, which leaves 0.
  int32_t Volume = 0;
  VqeAttr VQE;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &AudioAttr::Enabled),
                           Field("Codec", "codec", &AudioAttr::Codec),
                           Field("Bitrate", "bitrate", &AudioAttr::Bitrate),
                           Field("ClockRate", "clock_rate", &AudioAttr::ClockRate),
                           Field("Channels", "channels", &AudioAttr::Channels),
                           Field("Volume", "in_volume", &AudioAttr::Volume),
                           Field("VQE", "vqe", &AudioAttr::VQE));
  }
  bool operator==(const AudioAttr&) const = default;
};

// --- "videod" ---------------------------------------------------------------

struct Rectangle {
  // Being uint16_t, each edge takes 0 to 65535. A value such as -1 or 70000 is refused and not
  // wrapped, and that fails the read of the whole enclosing section.
  uint16_t Xleft = 0;
  uint16_t Ytop = 0;
  uint16_t Xright = 0;
  uint16_t Ybot = 0;
  // These keys are written with their capital letter; on reading, "xleft" matches as well, since
  // case is ignored when no exact key fits.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Xleft", "Xleft", &Rectangle::Xleft), Field("Ytop", "Ytop", &Rectangle::Ytop),
        Field("Xright", "Xright", &Rectangle::Xright), Field("Ybot", "Ybot", &Rectangle::Ybot));
  }
  bool operator==(const Rectangle&) const = default;
};

// Read as the "md" object inside CommonObj. Errors name the full path down to here, for example
// "RawVideoAttr.common.md.sensitivity".
struct MdObj {
  bool Enabled = false;
  int32_t AntiDither = 0;
  // An array in the JSON replaces the whole list and is not merged into it; null leaves the list
  // as it is. A null element becomes a rectangle of zeros, because new elements start out zeroed.
  std::vector<Rectangle> Rect;
  // Unsigned, so a negative number fails the read and does not turn into a large value.
  uint32_t Sensitivity = 0;
  uint32_t Threshold = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &MdObj::Enabled),
                           Field("AntiDither", "anti_dither", &MdObj::AntiDither),
                           Field("Rect", "rect", &MdObj::Rect),
                           Field("Sensitivity", "sensitivity", &MdObj::Sensitivity),
                           Field("Threshold", "threshold", &MdObj::Threshold));
  }
  bool operator==(const MdObj&) const = default;
};

// Read as the "osd" object inside CommonObj. Several keys differ from the member names, such as
// "enableImg", "devName" and "loc", so take the key from the table when matching stored settings
// with code.
struct OsdObj {
  bool Enabled = false;
  bool EnabledImage = false;
  std::string AlterDevName;
  std::string UserText;
  // This and the transparency and position fields below share the range 0 to 65535, and reading
  // sets no tighter bound; a negative position is refused.
  uint16_t TextTransparency = 0;
  uint16_t ImageTransparency = 0;
  uint16_t ImagePosX = 0;
  uint16_t ImagePosY = 0;
  uint16_t TextPosX = 0;
  uint16_t TextPosY = 0;
  bool LocTime = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &OsdObj::Enabled),
                           Field("EnabledImage", "enableImg", &OsdObj::EnabledImage),
                           Field("AlterDevName", "devName", &OsdObj::AlterDevName),
                           Field("UserText", "userText", &OsdObj::UserText),
                           Field("TextTransparency", "transText", &OsdObj::TextTransparency),
                           Field("ImageTransparency", "transImg", &OsdObj::ImageTransparency),
                           Field("ImagePosX", "imgX", &OsdObj::ImagePosX),
                           Field("ImagePosY", "imgY", &OsdObj::ImagePosY),
                           Field("TextPosX", "textX", &OsdObj::TextPosX),
                           Field("TextPosY", "textY", &OsdObj::TextPosY),
                           Field("LocTime", "loc", &OsdObj::LocTime));
  }
  bool operator==(const OsdObj&) const = default;
};

// Settings shared by the three streams. Reading checks kinds and integer ranges and nothing else,
// so a text or number that makes no sense for a setting still arrives here and must be judged by
// whoever uses it.
struct CommonObj {
  int32_t ShutterMin = 0;
  int32_t ShutterMax = 0;
  int32_t Brightness = 0;
  int32_t Hue = 0;
  int32_t Sharpness = 0;
  int32_t Saturation = 0;
  int32_t Contrast = 0;
  int32_t Rgain = 0;
  int32_t Bgain = 0;
  int32_t Ggain = 0;
  // Any int32_t is read. VideoConfig swaps the stream sizes for exactly 90 and 270; values such as
  // 180, -90 or 450 leave them alone.
  int32_t Rotation = 0;
  // Kept as text. VideoConfig passes it to ParseMirrorMode, which refuses the empty default, so a
  // "videod" section without this key reads into RawVideoAttr but fails in VideoConfig.
  std::string Mirror;
  std::string ColorMode;
  int32_t DayNightDelaySec = 0;
  bool Blc = false;
  bool Hlc = false;
  bool Wdr = false;
  // Stored as "wdr_level"; the next field likewise has the key "hlc_level", not one made from its
  // member name.
  int32_t WdrCoefficient = 0;
  int32_t HlcStrength = 0;
  int32_t BlcLevel = 0;
  std::string BlcArea;
  std::string WhiteBalance;
  int32_t WbRed = 0;
  int32_t WbGreen = 0;
  int32_t WbBlue = 0;
  std::string Defog;
  int32_t DefogLevel = 0;
  std::string Noise2d;
  std::string Noise3d;
  int32_t Noise2dLevel = 0;
  int32_t Noise3dLevel = 0;
  int32_t FlickControl = 0;
  bool Antiflicker = false;
  bool SupportROI = false;
  // Stored as plain "agc"; a key "agc_level" would be ignored as unknown.
  int32_t AgcLevel = 0;
  // If "md" or "osd" is missing, the nested record keeps its zero values and so counts as not
  // enabled.
  MdObj MD;
  OsdObj OSD;
  int32_t IrLed = 0;
  static constexpr auto Fields() {
    using C = CommonObj;
    // Entry order is the order of written JSON and of printed output. Keys mix snake case and
    // camel case, and matching ignores letter case but not underscores: "colormode" finds
    // ColorMode, while "color_mode" is skipped as unknown.
    return std::make_tuple(
        Field("ShutterMin", "shutter_min", &C::ShutterMin),
        Field("ShutterMax", "shutter_max", &C::ShutterMax),
        Field("Brightness", "brightness", &C::Brightness), Field("Hue", "hue", &C::Hue),
        Field("Sharpness", "sharpness", &C::Sharpness),
        Field("Saturation", "saturation", &C::Saturation),
        Field("Contrast", "contrast", &C::Contrast), Field("Rgain", "rgain", &C::Rgain),
        Field("Bgain", "bgain", &C::Bgain), Field("Ggain", "ggain", &C::Ggain),
        Field("Rotation", "rotation", &C::Rotation), Field("Mirror", "mirror", &C::Mirror),
        Field("ColorMode", "colorMode", &C::ColorMode),
        Field("DayNightDelaySec", "dayNightDelaySec", &C::DayNightDelaySec),
        Field("Blc", "blc", &C::Blc), Field("Hlc", "hlc", &C::Hlc), Field("Wdr", "wdr", &C::Wdr),
        Field("WdrCoefficient", "wdr_level", &C::WdrCoefficient),
        Field("HlcStrength", "hlc_level", &C::HlcStrength),
        Field("BlcLevel", "blc_level", &C::BlcLevel), Field("BlcArea", "blc_area", &C::BlcArea),
        Field("WhiteBalance", "white_balance", &C::WhiteBalance),
        Field("WbRed", "wb_red", &C::WbRed), Field("WbGreen", "wb_green", &C::WbGreen),
        Field("WbBlue", "wb_blue", &C::WbBlue), Field("Defog", "defog", &C::Defog),
        Field("DefogLevel", "defog_level", &C::DefogLevel),
        Field("Noise2d", "noise2d", &C::Noise2d), Field("Noise3d", "noise3d", &C::Noise3d),
        Field("Noise2dLevel", "noise2d_level", &C::Noise2dLevel),
        Field("Noise3dLevel", "noise3d_level", &C::Noise3dLevel),
        Field("FlickControl", "flick_control", &C::FlickControl),
        Field("Antiflicker", "antiflicker", &C::Antiflicker),
        Field("SupportROI", "supportROI", &C::SupportROI), Field("AgcLevel", "agc", &C::AgcLevel),
        Field("MD", "md", &C::MD), Field("OSD", "osd", &C::OSD),
        Field("IrLed", "ir_led", &C::IrLed));
  }
  bool operator==(const CommonObj&) const = default;
};

// Read as the "roi" object of each stream, unlike MdObj, which the streams share through
// CommonObj.
struct RoiObj {
  bool Enabled = false;
  int32_t RoiQP = 0;
  int32_t BgFps = 0;
  // A list of number lists, such as [[0, 0, 100, 100]], and not a list of Rectangle objects as in
  // MdObj. Reading does not check how many numbers an inner list has, so test its size before
  // indexing it.
  std::vector<std::vector<int32_t>> Rect;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Enabled", "enabled", &RoiObj::Enabled), Field("RoiQP", "roiQP", &RoiObj::RoiQP),
        Field("BgFps", "bgFps", &RoiObj::BgFps), Field("Rect", "rect", &RoiObj::Rect));
  }
  bool operator==(const RoiObj&) const = default;
};

// Settings of one stream, used both as stored and after conversion. VideoConfig alters Width and
// Height in its own copy, so the same type holds stored sizes in RawVideoAttr and final sizes in
// VideoAttr.
struct StreamObj {
  bool Enabled = false;
  bool Audio = false;
  int32_t Port = 0;
  // Like the audio codec, taken from any text and written back unchanged.
  VideoCodecSetting Codec;
  int32_t Bitrate = 0;
  std::string Rcmode;
  std::string Profile;
  int32_t IFrame = 0;
  int32_t Fps = 0;
  // With a common rotation of 90 or 270, VideoConfig puts the stored height here, rounded down to
  // a multiple of 32: a stored 640x360 becomes 352x640.
  int32_t Width = 0;
  int32_t Height = 0;
  // VideoConfig leaves the four crop values as stored, even when it swaps Width and Height.
  int32_t CropX = 0;
  int32_t CropY = 0;
  int32_t CropWidth = 0;
  int32_t CropHeight = 0;
  // VideoConfig does not look at this one: a stream with 90 here keeps its 1920x1080 as long as
  // the common rotation is 0.
  int32_t Rotation = 0;
  RoiObj Roi;
  static constexpr auto Fields() {
    using S = StreamObj;
    return std::make_tuple(
        Field("Enabled", "enabled", &S::Enabled), Field("Audio", "audio", &S::Audio),
        Field("Port", "port", &S::Port), Field("Codec", "codec", &S::Codec),
        Field("Bitrate", "bitrate", &S::Bitrate), Field("Rcmode", "rcmode", &S::Rcmode),
        Field("Profile", "profile", &S::Profile), Field("IFrame", "iFrame", &S::IFrame),
        Field("Fps", "fps", &S::Fps), Field("Width", "width", &S::Width),
        Field("Height", "height", &S::Height), Field("CropX", "cropX", &S::CropX),
        Field("CropY", "cropY", &S::CropY), Field("CropWidth", "cropWidth", &S::CropWidth),
        Field("CropHeight", "cropHeight", &S::CropHeight),
        Field("Rotation", "rotation", &S::Rotation), Field("Roi", "roi", &S::Roi));
  }
  bool operator==(const StreamObj&) const = default;
};

// Three named members and not a list, because the JSON has one key for each stream. A stream
// missing from the JSON stays all zero; VideoConfig still passes it on, so positions in its list
// do not shift.
struct Streams {
  StreamObj Main;
  StreamObj Sub;
  StreamObj Mob;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Main", "main_stream", &Streams::Main),
                           Field("Sub", "sub_stream", &Streams::Sub),
                           Field("Mob", "mob_stream", &Streams::Mob));
  }
  bool operator==(const Streams&) const = default;
};

// Section "videod" as it is stored. FromJson starts error paths with this type's name, so renaming
// the struct changes error texts, among them one that a reader test compares.
struct RawVideoAttr {
  CommonObj Common;
  // Qualified because the member has the same name as its type and hides it inside this struct.
  hovar::Streams Streams;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Common", "common", &RawVideoAttr::Common),
                           Field("Streams", "streams", &RawVideoAttr::Streams));
  }
  bool operator==(const RawVideoAttr&) const = default;
};

// Internal video record (no JSON form): built by VideoConfig.
struct TransformObj {
  // Mirror and Flip are independent: "horizontal" sets the first, "vertical" the second, "all"
  // both and "disabled" neither.
  bool Mirror = false;
  bool Flip = false;
  int32_t Rotation = 0;
  // For printing: %+v gives for example {Mirror:true Flip:false Rotation:90}.
  static constexpr auto Fields() {
    return std::make_tuple(Field("Mirror", "", &TransformObj::Mirror),
                           Field("Flip", "", &TransformObj::Flip),
                           Field("Rotation", "", &TransformObj::Rotation));
  }
  bool operator==(const TransformObj&) const = default;
};

// Holds a stream that VideoConfig has moved out of the raw record, so its size is already swapped
// where the rotation asks for it.
struct FullStreamObj {
  StreamObj StreamAttr;
  static constexpr auto Fields() {
    return std::make_tuple(Field("StreamAttr", "", &FullStreamObj::StreamAttr));
  }
  bool operator==(const FullStreamObj&) const = default;
};

// What VideoConfig returns. Common still carries the rotation and mirror text as stored, next to
// Transform with the parsed form; code that changes one copy must keep the other in step.
struct VideoAttr {
  CommonObj Common;
  TransformObj Transform;
  std::vector<FullStreamObj> Streams;  // always three: main, sub, mob
  static constexpr auto Fields() {
    return std::make_tuple(Field("Common", "", &VideoAttr::Common),
                           Field("Transform", "", &VideoAttr::Transform),
                           Field("Streams", "", &VideoAttr::Streams));
  }
  // True for a record equal to a default one, which has no streams. A result of VideoConfig holds
  // three, so it is not empty even if each setting in it is zero; test this before indexing
  // Streams in a record that may be default.
  bool IsEmpty() const { return *this == VideoAttr{}; }
  bool operator==(const VideoAttr&) const = default;
};

// One stream's settings with the audio settings, for a packer.
struct AVConfigs {
  // Both members are named after their types, so the types need the namespace in front.
  hovar::AudioAttr AudioAttr;
  hovar::FullStreamObj FullStreamObj;
  static constexpr auto Fields() {
    return std::make_tuple(Field("AudioAttr", "", &AVConfigs::AudioAttr),
                           Field("FullStreamObj", "", &AVConfigs::FullStreamObj));
  }
  bool operator==(const AVConfigs&) const = default;
};

// --- "onvif", "httpd", "log", "users" ----------------------------------------

struct OnvifConfigObj {
  bool Enabled = false;
  bool DiscoveryEnabled = false;
  // Reading bounds this to int32_t alone, so 0 and 70000 get through; the limits kMinPort and
  // kMaxPort take effect where a checker passes them to CheckNumberIn.
  int32_t Port = 0;
  std::string Path;
  std::string NetIntf;
  // Stored as "xmlDump", while printing with %+v shows SoapXmlDump.
  bool SoapXmlDump = false;
  static constexpr auto Fields() {
    using O = OnvifConfigObj;
    return std::make_tuple(Field("Enabled", "enabled", &O::Enabled),
                           Field("DiscoveryEnabled", "discovery_enabled", &O::DiscoveryEnabled),
                           Field("Port", "port", &O::Port), Field("Path", "path", &O::Path),
                           Field("NetIntf", "netIntf", &O::NetIntf),
                           Field("SoapXmlDump", "xmlDump", &O::SoapXmlDump));
  }
  bool operator==(const OnvifConfigObj&) const = default;
};

// A port missing from section "httpd" reads as 0, which lies below kMinPort and so stands apart
// from a usable port.
struct HttpdConfigObj {
  int32_t PortHttp = 0;
  int32_t PortHttps = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("PortHttp", "port_http", &HttpdConfigObj::PortHttp),
                           Field("PortHttps", "port_https", &HttpdConfigObj::PortHttps));
  }
  bool operator==(const HttpdConfigObj&) const = default;
};

// Reading refuses negative numbers because the field is unsigned, but lets 7 and above through.
// The range 0 to 6 is kept by CheckLogConfig, which sees a requested change and not the stored
// value.
struct LogLevel {
  uint32_t Level = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Level", "level", &LogLevel::Level));
  }
  bool operator==(const LogLevel&) const = default;
};

struct UserConfigType {
  // The key is "login"; a key "user" would be ignored and leave this empty.
  std::string User;
  std::string Password;
  std::string Role;
  static constexpr auto Fields() {
    return std::make_tuple(Field("User", "login", &UserConfigType::User),
                           Field("Password", "password", &UserConfigType::Password),
                           Field("Role", "role", &UserConfigType::Role));
  }
  bool operator==(const UserConfigType&) const = default;
};

// --- bus answers and status ---------------------------------------------------

struct RTSPTimings {
  // The widths of 16 and 32 bits are those of the sequence number and timestamp in an RTP header.
  uint16_t Seq = 0;
  uint32_t InitialTS = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Seq", "", &RTSPTimings::Seq),
                           Field("InitialTS", "", &RTSPTimings::InitialTS));
  }
  bool operator==(const RTSPTimings&) const = default;
};

// The answer type of kNetGetInfo. The readers' test fills it by position as IP, Mask, GW, so
// reordering the members would silently mix up such values, all three being strings.
struct NetInfo {
  std::string IP;
  std::string Mask;
  std::string GW;
  static constexpr auto Fields() {
    return std::make_tuple(Field("IP", "ip", &NetInfo::IP), Field("Mask", "mask", &NetInfo::Mask),
                           Field("GW", "gateway", &NetInfo::GW));
  }
  bool operator==(const NetInfo&) const = default;
};

struct StatusInfo {
  std::string Dev;
  std::string SerialNum;
  std::string MacAddr;
  // Uptime and Mem end at 4294967295, whereas Time has 64 bits; a larger source value must be
  // scaled or clipped before it is stored in the first two.
  uint32_t Uptime = 0;
  uint32_t Mem = 0;
  int64_t Time = 0;
  std::string WebHash;
  std::string WebDate;
  std::string FirmwareHash;
  std::string FirmwareDate;
  // Several keys are shorter than the member names, such as "sn", "mac" and "fwhash"; readers of
  // the JSON depend on the keys, not on the names.
  static constexpr auto Fields() {
    using S = StatusInfo;
    return std::make_tuple(
        Field("Dev", "devname", &S::Dev), Field("SerialNum", "sn", &S::SerialNum),
        Field("MacAddr", "mac", &S::MacAddr), Field("Uptime", "uptime", &S::Uptime),
        Field("Mem", "memory", &S::Mem), Field("Time", "time", &S::Time),
        Field("WebHash", "webhash", &S::WebHash), Field("WebDate", "webdate", &S::WebDate),
        Field("FirmwareHash", "fwhash", &S::FirmwareHash),
        Field("FirmwareDate", "fwdate", &S::FirmwareDate));
  }
  bool operator==(const StatusInfo&) const = default;
};

struct StSensorResolution {
  int32_t CropX = 0;
  int32_t CropY = 0;
  int32_t CropWidth = 0;
  int32_t CropHeight = 0;
  int32_t OutWidth = 0;
  int32_t OutHeight = 0;
  int32_t FpsMin = 0;
  int32_t FpsMax = 0;
  // The crop size has the keys "cropW" and "cropH" here but "cropWidth" and "cropHeight" in
  // StreamObj, so JSON of one type does not fill the other's crop size.
  static constexpr auto Fields() {
    using S = StSensorResolution;
    return std::make_tuple(
        Field("CropX", "cropX", &S::CropX), Field("CropY", "cropY", &S::CropY),
        Field("CropWidth", "cropW", &S::CropWidth), Field("CropHeight", "cropH", &S::CropHeight),
        Field("OutWidth", "outW", &S::OutWidth), Field("OutHeight", "outH", &S::OutHeight),
        Field("FpsMin", "fpsMin", &S::FpsMin), Field("FpsMax", "fpsMax", &S::FpsMax));
  }
  bool operator==(const StSensorResolution&) const = default;
};

struct StSensorInfo {
  std::string Model;
  std::vector<StSensorResolution> ResList;
  // Nothing here ties this to the length of ResList. It is 0 for an empty list too, so compare it
  // with the list's size before using it as an index.
  int32_t ResListIdx = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Model", "model", &StSensorInfo::Model),
                           Field("ResList", "resList", &StSensorInfo::ResList),
                           Field("ResListIdx", "resIdx", &StSensorInfo::ResListIdx));
  }
  bool operator==(const StSensorInfo&) const = default;
};

struct StVencResolution {
  std::string ID;
  // H comes before W, in the members as in the table, so a positional initializer must give them
  // in that order; both are int32_t and a mix-up would compile.
  int32_t H = 0;
  int32_t W = 0;
  int32_t MinFps = 0;
  int32_t MaxFps = 0;
  static constexpr auto Fields() {
    using S = StVencResolution;
    return std::make_tuple(Field("ID", "id", &S::ID), Field("H", "h", &S::H),
                           Field("W", "w", &S::W), Field("MinFps", "minFps", &S::MinFps),
                           Field("MaxFps", "maxFps", &S::MaxFps));
  }
  bool operator==(const StVencResolution&) const = default;
};

struct StStreamResolutions {
  std::string Stream;
  // Stored under the key "array"; the member name appears in printed output alone.
  std::vector<StVencResolution> Resolutions;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Stream", "stream", &StStreamResolutions::Stream),
                           Field("Resolutions", "array", &StStreamResolutions::Resolutions));
  }
  bool operator==(const StStreamResolutions&) const = default;
};

// One record of the in-memory log ring.
struct LogData {
  std::string Level;
  std::string MSG;
  std::string Time;
  std::string Func;
  std::string File;
  // The table's order differs from the members': JSON and printed output begin with File and Func,
  // while a positional initializer begins with Level and MSG.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("File", "file", &LogData::File), Field("Func", "func", &LogData::Func),
        Field("Level", "level", &LogData::Level), Field("MSG", "msg", &LogData::MSG),
        Field("Time", "time", &LogData::Time));
  }
  bool operator==(const LogData&) const = default;
};

// --- "sdcard" ----------------------------------------------------------------

// The answer of kSdcardFormat: "NO SD-CARD", "NOT FORMATTED" or "FORMATTED".
struct SdStatus {
  std::string Status;
  // Gives JSON such as {"status":"FORMATTED"}.
  static constexpr auto Fields() {
    return std::make_tuple(Field("Status", "status", &SdStatus::Status));
  }
  bool operator==(const SdStatus&) const = default;
};

// One recording as kSdcardArchive answers it: its name under the
// card's folder ("rec/..."), start and end in seconds since 1970 UTC.
struct ArchiveVideo {
  std::string Filename;
  // 64 bits keep times after January 2038, where a signed 32-bit count of seconds ends.
  int64_t TimeStart = 0;
  int64_t TimeEnd = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Filename", "filename", &ArchiveVideo::Filename),
                           Field("TimeStart", "time_start", &ArchiveVideo::TimeStart),
                           Field("TimeEnd", "time_end", &ArchiveVideo::TimeEnd));
  }
  bool operator==(const ArchiveVideo&) const = default;
};

// --- "ftp" -------------------------------------------------------------------

// The answer of kFtpCheckFtp.
struct CheckFtpAnswer {
  std::string IP;
  std::string User;
  // A double, unlike the int32_t ports above: reading would accept a fraction, and a whole value
  // is written without one, so 21.0 comes out as 21.
  double Port = 0;
  std::string Status;  // "OK" or "NOT OK"
  static constexpr auto Fields() {
    return std::make_tuple(Field("IP", "ip", &CheckFtpAnswer::IP),
                           Field("User", "user", &CheckFtpAnswer::User),
                           Field("Port", "port", &CheckFtpAnswer::Port),
                           Field("Status", "status", &CheckFtpAnswer::Status));
  }
  bool operator==(const CheckFtpAnswer&) const = default;
};

}  // namespace hovar
