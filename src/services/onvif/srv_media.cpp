// The media service: three fixed profiles over the main, sub and mob streams,
// their source and encoder configurations, the stream and snapshot addresses
// and the three set operations. Every answer is built from the current
// configuration and the pipeline's current answers.
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif {
namespace {

using soap::Reply;
using soap::Request;
using soap::XmlWriter;

constexpr std::string_view kNsSchema = soap::kNsSchema;

// These tokens are both written into answers and compared, as exact strings, with what a client
// sends back, so writer and checks must keep sharing one constant.
constexpr std::string_view kVideoSourceToken = "VideoSource1";
constexpr std::string_view kVideoSourceConfToken = "VideoSourceConfigurationToken1";
constexpr std::string_view kAudioSourceToken = "AudioSource1";
constexpr std::string_view kAudioSourceConfToken = "AudioSourceConfigurationToken1";
constexpr std::string_view kAudioEncoderConfToken = "AudioEncoderConfigurationToken1";
// The audio encoder is reported at this bit rate whatever is stored.
constexpr int kAudioBitrate = 64;

// A row's encoderKey is the link to VencRow::key. It never leaves this table, while token and name
// are written into answers.
struct ProfileRow {
  std::string_view token, name, encoderKey;
};
// In the order clients expect: the first profile is taken as the default.
constexpr ProfileRow kProfileTable[] = {
    {"ProfileToken1", "Profile1", "VideoEncoderToken1"},
    {"ProfileToken2", "Profile2", "VideoEncoderToken2"},
    {"ProfileToken3", "Profile3", "VideoEncoderToken3"},
};

// Here key is the join target of ProfileRow::encoderKey, token is what clients see and send back,
// and name is only written out. The last character of token also selects the stream, so it is more
// than a label.
struct VencRow {
  std::string_view key, token, name;
};
// Two rules hold the tables together: every encoderKey of kProfileTable needs a row here, and
// every token must end in 1, 2 or 3. Code below dereferences VencByKey and StreamIndex on the
// strength of them.
constexpr VencRow kVencTable[] = {
    {"VideoEncoderToken1", "VideoEncoderConfigurationToken1", "VideoEncoderConfigurationNameMain"},
    {"VideoEncoderToken2", "VideoEncoderConfigurationToken2", "VideoEncoderConfigurationNameSub"},
    {"VideoEncoderToken3", "VideoEncoderConfigurationToken3", "VideoEncoderConfigurationNameMob"},
};

// Both arrays, the Streams of the video configuration and the pipeline's resolution lists are
// indexed by the same number: 0 main, 1 sub, 2 mob. The names go into stream and snapshot paths,
// the keys into the stored "videod" section.
constexpr std::array<std::string_view, 3> kStreamNames = {"main", "sub", "mob"};
constexpr std::array<std::string_view, 3> kStreamKeys = {"main_stream", "sub_stream", "mob_stream"};

// The stream a configuration token designates by its last character.
std::optional<size_t> StreamIndex(std::string_view token) {
  // An empty token has no last character to read, so it must be turned away before back().
  if (token.empty()) return std::nullopt;
  char last = token.back();
  if (last < '1' || last > '3') return std::nullopt;
  // For "VideoEncoderConfigurationToken2" the last character is '2', and '2' - '1' gives index 1,
  // the sub stream.
  return static_cast<size_t>(last - '1');
}

// The result points into the constant table, so it stays valid for the whole run and is never
// freed. The match is exact, including case.
const ProfileRow* FindProfile(std::string_view token) {
  for (const ProfileRow& r : kProfileTable) {
    if (r.token == token) return &r;
  }
  return nullptr;
}

// Used on the way from a profile to its encoder; the key is the internal link, not the token a
// client sends.
const VencRow* VencByKey(std::string_view key) {
  for (const VencRow& r : kVencTable) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// Used for tokens that come from a request, so callers must expect nullptr and answer with a
// fault.
const VencRow* VencByToken(std::string_view token) {
  for (const VencRow& r : kVencTable) {
    if (r.token == token) return &r;
  }
  return nullptr;
}

// The stream name of a profile ("" when its token names no stream).
std::string_view ProfileStream(const ProfileRow& p) {
  // ProfileToken2 carries VideoEncoderToken2, whose row has VideoEncoderConfigurationToken2; its
  // last digit gives index 1 and so "sub". A break anywhere in the chain gives an empty view
  // instead of a bad index.
  const VencRow* v = VencByKey(p.encoderKey);
  std::optional<size_t> i = v ? StreamIndex(v->token) : std::nullopt;
  return i ? kStreamNames[*i] : std::string_view();
}

// --- faults ------------------------------------------------------------------------------

Reply Fault(std::string_view code, std::string_view subcode, std::string_view subSubcode,
            const Error& e) {
  // The error is used twice: its text goes into the fault body, and the error itself goes along
  // with the reply, where UpdateSection looks for it.
  return Reply::Failed(soap::MkFaultRespond(code, subcode, subSubcode, e.Text()), e);
}
Reply InvalidArg(std::string_view subSubcode, const Error& e) {
  return Fault("Sender", "ter:InvalidArgVal", subSubcode, e);
}
// NoConfig answers a missing or unknown configuration token; ConfigModify answers a configuration
// whose contents cannot be applied.
Reply NoConfig(const Error& e) { return InvalidArg("ter:NoConfig", e); }
Reply ConfigModify(const Error& e) { return InvalidArg("ter:ConfigModify", e); }

// The profile token check; nullopt when the profile exists.
std::optional<Reply> CheckProfile(const Request& req, const ProfileRow** found = nullptr) {
  // A missing token and an unknown one give the same subcode and differ only in the text.
  std::optional<std::string> token = req.Text("ProfileToken");
  if (!token) return InvalidArg("ter:NoProfile", Error::New("profile token is nil"));
  const ProfileRow* p = FindProfile(*token);
  if (!p) return InvalidArg("ter:NoProfile", Error::New(Sprintf("profile '%s' not found", *token)));
  // The out parameter is written only on success, so a caller must not use its pointer after a
  // fault. Callers that need just the check leave it null.
  if (found) *found = p;
  return std::nullopt;
}

// ConfigurationToken of the single-configuration queries.
Result<std::string> ConfigurationToken(const Request& req) {
  // Returns a plain Error rather than a Reply, so that each caller wraps it in NoConfig itself,
  // next to its own check for an unknown token.
  std::optional<std::string> token = req.Text("ConfigurationToken");
  if (!token) return Error::New("configuration token is nil");
  return *token;
}

// --- pipeline answers --------------------------------------------------------------------

Result<StSensorInfo> getSensorInfo(Components& c) { return c.ZBus->Call(kStreamdGetSensorInfo); }

// The selected sensor mode; an empty mode table counts as a failed query.
Result<StSensorResolution> SelectedMode(Components& c) {
  // The query is made on each call, so an answer follows the mode selected at that moment. Nothing
  // is cached here.
  Result<StSensorInfo> info = getSensorInfo(c);
  if (!info) return info.error();
  // With an empty list even index 0 fails, since 0 >= 0, so the element access below always has a
  // valid index.
  if (info->ResListIdx < 0 || static_cast<size_t>(info->ResListIdx) >= info->ResList.size()) {
    return Error::New(Sprintf("sensor %s has no mode %d", info->Model, info->ResListIdx));
  }
  return info->ResList[info->ResListIdx];
}

// The resolution lists of main, sub and mob; empty (and logged) on failure.
std::vector<StStreamResolutions> StreamResolutions(Components& c) {
  // A failed query and an empty answer look the same to the callers. The options answer then lists
  // no resolutions, and a set request that changes the size is refused because nothing is offered.
  Result<std::vector<StStreamResolutions>> answer = c.ZBus->Call(kStreamdGetVencRes);
  if (!answer) {
    c.Log->Errorf("get resolutions: %s", answer.error());
    return {};
  }
  return *answer;
}

// --- builders ----------------------------------------------------------------------------

void Multicast(XmlWriter& w) {
  // The first Close ends Address and the second ends Multicast, so SessionTimeout becomes a
  // sibling of Multicast inside the encoder configuration that the caller has open.
  w.Open("Multicast").Open("Address").Element("Type", "IPv4");
  w.Element("IPv4Address", "239.0.1.0").Close();
  w.Element("Port", 3202).Element("TTL", 128).Element("AutoStart", false).Close();
  w.Element("SessionTimeout", "PT10S");
}

// The element name is a parameter because the same block appears inside a profile and as the
// single or repeated configuration of the query answers.
void VideoSourceConfiguration(Components& c, XmlWriter& w, std::string_view element) {
  w.Open(element).Attr("token", kVideoSourceConfToken).Attr("ViewMode", "tt:Original");
  w.Element("Name", "VideoSourceConfiguration1").Element("UseCount", 1);
  w.Element("SourceToken", kVideoSourceToken);
  w.Open("Bounds");
  // When the sensor mode cannot be read, Bounds is still written, only without attributes, and the
  // operation succeeds. One failed sensor query therefore does not cost the client the whole
  // profile list.
  if (Result<StSensorResolution> m = SelectedMode(c); m) {
    w.Attr("x", int64_t{m->CropX}).Attr("y", int64_t{m->CropY});
    w.Attr("width", int64_t{m->OutWidth}).Attr("height", int64_t{m->OutHeight});
  }
  w.Close().Close();
}

// Everything here is constant, which is why this builder takes no Components and cannot fail.
void AudioSourceConfiguration(XmlWriter& w, std::string_view element) {
  w.Open(element).Attr("token", kAudioSourceConfToken);
  w.Element("Name", "AudioSourceConfiguration1").Element("UseCount", 1);
  w.Element("SourceToken", kAudioSourceToken).Close();
}

// What the read side reports of a stream.
struct ReportedVenc {
  // The initial values are also the answer when "videod" cannot be read: JPEG at 0 by 0, with
  // stream left empty. JPEG likewise stays for a readable stream whose codec is neither h264 nor
  // h265.
  std::string encoding = "JPEG";
  int32_t width = 0, height = 0;
  std::optional<StreamObj> stream;  // none when "videod" cannot be read
};

// The comparison is exact, so it relies on the codec text being lower case, the form the set
// operation stores.
bool IsH26x(const VideoCodecSetting& codec) {
  return codec.Text() == "h264" || codec.Text() == "h265";
}

// Both the read answers and the set operation go through this function. That lets a set request be
// compared with exactly what the client was told before.
ReportedVenc Reported(Components& c, size_t index) {
  ReportedVenc r;
  // The configuration is a local object, so the stream's settings are copied into the result and
  // no reference to it gets out. The index must be 0 to 2, as StreamIndex yields.
  Result<VideoAttr> video = VideoConfig(*c.Cfg);
  if (!video) return r;
  const StreamObj& s = video->Streams[index].StreamAttr;
  if (IsH26x(s.Codec)) r.encoding = "H264";
  r.width = s.Width;
  r.height = s.Height;
  r.stream = s;
  return r;
}

// The parameter is taken by value because it is lowered in place. The lambda takes unsigned char
// because std::tolower is undefined for negative values other than EOF.
std::optional<std::string_view> H264Profile(std::string profile) {
  std::transform(profile.begin(), profile.end(), profile.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (profile == "high") return "High";
  if (profile == "main") return "Main";
  if (profile == "baseline") return "Baseline";
  // An unrecognised profile is not replaced by a default: the caller leaves the H264Profile
  // element out.
  return std::nullopt;
}

void VideoEncoderConfiguration(Components& c, XmlWriter& w, const VencRow& row,
                               std::string_view element) {
  // The dereference needs no check because rows come only from kVencTable, where each token ends
  // in 1, 2 or 3. A new row with another ending would break it.
  const size_t index = *StreamIndex(row.token);
  const ReportedVenc r = Reported(c, index);
  w.Open(element).Attr("token", row.token);
  w.Element("Name", row.name).Element("UseCount", 1).Element("Encoding", r.encoding);
  w.Open("Resolution").Element("Width", r.width).Element("Height", r.height).Close();
  // The quality is fixed and does not come from the stored stream; it lies within the 0 to 5 range
  // that the options answer gives.
  w.Element("Quality", 4);
  w.Open("RateControl");
  // Without a readable stream, RateControl is written empty rather than with invented limits.
  if (r.stream) {
    w.Element("FrameRateLimit", r.stream->Fps).Element("EncodingInterval", 1);
    w.Element("BitrateLimit", r.stream->Bitrate);
  }
  w.Close();
  // An h265 stream gets this block too, in line with its encoding being reported as H264. JPEG
  // streams have no group length or profile to report.
  if (r.stream && IsH26x(r.stream->Codec)) {
    w.Open("H264").Element("GovLength", r.stream->IFrame);
    if (auto p = H264Profile(r.stream->Profile)) w.Element("H264Profile", *p);
    w.Close();
  }
  Multicast(w);
  w.Close();
}

// The stored rate is in hertz and the reported one in kilohertz, by integer division: 16000 gives
// 16, and 44100 would give 44. An unreadable section or key counts as 8. AudioEncoderChange
// multiplies by 1000 on the way back.
int32_t SampleRate(Components& c) {
  Result<nlohmann::json> audio = c.Cfg->GetConfig("audiod");
  if (!audio) return 8;
  Result<int32_t> rate = c.Utils->GetInt(*audio, "clock_rate");
  return rate ? *rate / 1000 : 8;
}

void AudioEncoderConfiguration(Components& c, XmlWriter& w, std::string_view element) {
  w.Open(element).Attr("token", kAudioEncoderConfToken);
  w.Element("Name", "AudioEncoderConfiguration1").Element("UseCount", 1);
  w.Element("Encoding", "G711")
      .Element("Bitrate", kAudioBitrate)
      .Element("SampleRate", SampleRate(c));
  Multicast(w);
  w.Close();
}

// Each call asks the sensor and reads the video and audio sections again, so listing the three
// profiles does so three times.
void Profile(Components& c, XmlWriter& w, const ProfileRow& p, std::string_view element) {
  w.Open(element).Attr("token", p.token).Attr("fixed", true).Element("Name", p.name);
  VideoSourceConfiguration(c, w, "VideoSourceConfiguration");
  AudioSourceConfiguration(w, "AudioSourceConfiguration");
  // Relies on kVencTable holding a row for every encoderKey; a profile added without one would
  // dereference a null pointer here.
  VideoEncoderConfiguration(c, w, *VencByKey(p.encoderKey), "VideoEncoderConfiguration");
  AudioEncoderConfiguration(c, w, "AudioEncoderConfiguration");
  w.Close();
}

// The schema flag puts the default namespace on the response element. Some handlers pass false and
// set it on their Options element instead. The element is left open for the caller's contents, and
// handlers call Take without closing it.
XmlWriter& OpenResponse(XmlWriter& w, std::string_view name, bool schema) {
  w.Open(name);
  if (schema) w.Attr("xmlns", kNsSchema);
  return w;
}

// A setting that cannot be changed is expressed with min equal to max.
void Range(XmlWriter& w, std::string_view name, int64_t min, int64_t max) {
  w.Open(name).Element("Min", min).Element("Max", max).Close();
}

// Both the response and its MediaUri element remain open on return, so anything the caller writes
// next would land inside MediaUri.
void MediaUri(XmlWriter& w, std::string_view operation, const std::string& uri,
              std::string_view timeout) {
  OpenResponse(w, operation, true).Open("trt:MediaUri").Element("Uri", uri);
  w.Element("InvalidAfterConnect", false).Element("InvalidAfterReboot", false);
  w.Element("Timeout", timeout);
}

// A required integer of a request: a missing or unreadable one refuses the
// request before anything is stored.
Result<int64_t> RequiredInt(const Request& req, std::string_view path) {
  // For a Resolution that has a Width but no Height, the second call fails with "missing
  // Configuration>Resolution>Height", so a size is never half applied.
  std::optional<std::string> text = req.Text(path);
  if (!text) return Error::New(Sprintf("missing %s", path));
  Result<int64_t> v = soap::ParseInt(*text, 32);
  if (!v) return v.error();
  return *v;
}

// The token attribute of the request's Configuration (the caller checked it is there).
std::string ConfigurationAttrToken(const Request& req) {
  // When a request carries several Configuration elements, the last one counts. back() on an empty
  // result is undefined, so the check for Configuration has to come first in every caller.
  return std::string(
      soap::AttrValue(soap::FindAll(req.content(), "Configuration").back(), "token"));
}

Error Refused(std::string_view what) { return Error::New(Sprintf("%s not supported", what)); }

}  // namespace

// --- read operations ---------------------------------------------------------------------

Reply fGetServiceMediaCapabilities(OnvifService&, const Request&) {
  XmlWriter w;
  w.Open("GetServiceCapabilitiesResponse").Attr("xmlns", soap::kNsMedia);
  MediaServiceCapabilities(w, true);
  return Reply::Ok(w.Take());
}

Reply fGetProfiles(OnvifService& s, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetProfilesResponse", true);
  // The profiles go out in table order, which keeps the main stream's profile first.
  for (const ProfileRow& p : kProfileTable) Profile(s.components(), w, p, "trt:Profiles");
  return Reply::Ok(w.Take());
}

Reply fGetProfile(OnvifService& s, const Request& req) {
  const ProfileRow* p = nullptr;
  // CheckProfile sets p only when it returns no fault, so p can be dereferenced after this line
  // and not before.
  if (auto fault = CheckProfile(req, &p)) return *fault;
  XmlWriter w;
  OpenResponse(w, "trt:GetProfileResponse", true);
  Profile(s.components(), w, *p, "trt:Profile");
  return Reply::Ok(w.Take());
}

Reply fGetVideoSources(OnvifService& s, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoSourcesResponse", true);
  w.Open("trt:VideoSources").Attr("token", kVideoSourceToken).Element("Framerate", 30);
  w.Open("Resolution");
  // A sensor failure leaves Resolution empty but does not fail the answer; the source is still
  // listed with its token.
  if (Result<StSensorResolution> m = SelectedMode(s.components()); m) {
    w.Element("Width", m->OutWidth).Element("Height", m->OutHeight);
  }
  return Reply::Ok(w.Take());
}

// The response stays empty, which tells the client that there are no audio outputs.
Reply fGetAudioOutputs(OnvifService&, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioOutputsResponse", true);
  return Reply::Ok(w.Take());
}

Reply fGetVideoSourceConfigurations(OnvifService& s, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoSourceConfigurationsResponse", true);
  VideoSourceConfiguration(s.components(), w, "trt:Configurations");
  return Reply::Ok(w.Take());
}

Reply fGetVideoSourceConfiguration(OnvifService& s, const Request& req) {
  Result<std::string> token = ConfigurationToken(req);
  // A missing token and one that names something else both end as NoConfig, but with different
  // texts.
  if (!token) return NoConfig(token.error());
  if (*token != kVideoSourceConfToken) {
    return NoConfig(Error::New(Sprintf("configuration '%s' not found", *token)));
  }
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoSourceConfigurationResponse", true);
  VideoSourceConfiguration(s.components(), w, "trt:Configuration");
  return Reply::Ok(w.Take());
}

Reply fGetAudioSourceConfigurations(OnvifService&, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioSourceConfigurationsResponse", true);
  AudioSourceConfiguration(w, "trt:Configurations");
  return Reply::Ok(w.Take());
}

Reply fGetAudioSourceConfiguration(OnvifService&, const Request& req) {
  Result<std::string> token = ConfigurationToken(req);
  if (!token) return NoConfig(token.error());
  if (*token != kAudioSourceConfToken) {
    return NoConfig(Error::New(Sprintf("unknown configuration token '%s'", *token)));
  }
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioSourceConfigurationResponse", false);
  AudioSourceConfiguration(w, "trt:Configuration");
  return Reply::Ok(w.Take());
}

Reply fGetVideoEncoderConfigurations(OnvifService& s, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoEncoderConfigurationsResponse", true);
  // Table order gives main, sub and mob, the same order as the profiles that use them.
  for (const VencRow& row : kVencTable) {
    VideoEncoderConfiguration(s.components(), w, row, "trt:Configurations");
  }
  return Reply::Ok(w.Take());
}

Reply fGetVideoEncoderConfiguration(OnvifService& s, const Request& req) {
  Result<std::string> token = ConfigurationToken(req);
  if (!token) return NoConfig(token.error());
  const VencRow* row = VencByToken(*token);
  if (!row) return NoConfig(Error::New(Sprintf("unknown configuration token '%s'", *token)));
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoEncoderConfigurationResponse", false);
  VideoEncoderConfiguration(s.components(), w, *row, "Configuration");
  return Reply::Ok(w.Take());
}

Reply fGetAudioEncoderConfigurations(OnvifService& s, const Request&) {
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioEncoderConfigurationsResponse", true);
  AudioEncoderConfiguration(s.components(), w, "trt:Configurations");
  return Reply::Ok(w.Take());
}

Reply fGetAudioEncoderConfiguration(OnvifService& s, const Request& req) {
  Result<std::string> token = ConfigurationToken(req);
  if (!token) return NoConfig(token.error());
  if (*token != kAudioEncoderConfToken) {
    return NoConfig(Error::New(Sprintf("unknown configuration token '%s'", *token)));
  }
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioEncoderConfigurationResponse", false);
  AudioEncoderConfiguration(s.components(), w, "Configuration");
  return Reply::Ok(w.Take());
}

Reply fGetCompatibleVideoSourceConfigurations(OnvifService& s, const Request& req) {
  // The profile only has to exist. There is a single video source configuration, so the answer is
  // the same for every profile.
  if (auto fault = CheckProfile(req)) return *fault;
  XmlWriter w;
  OpenResponse(w, "trt:GetCompatibleVideoSourceConfigurationsResponse", true);
  VideoSourceConfiguration(s.components(), w, "trt:Configurations");
  return Reply::Ok(w.Take());
}

Reply fGetCompatibleVideoEncoderConfigurations(OnvifService& s, const Request& req) {
  const ProfileRow* p = nullptr;
  if (auto fault = CheckProfile(req, &p)) return *fault;
  XmlWriter w;
  OpenResponse(w, "trt:GetCompatibleVideoEncoderConfigurationsResponse", true);
  // Only the encoder configuration already tied to this profile is offered, since each fixed
  // profile belongs to one stream.
  VideoEncoderConfiguration(s.components(), w, *VencByKey(p->encoderKey), "trt:Configurations");
  return Reply::Ok(w.Take());
}

Reply fGetVideoSourceConfigurationOptions(OnvifService& s, const Request& req) {
  if (auto fault = CheckProfile(req)) return *fault;
  Result<StSensorResolution> m = SelectedMode(s.components());
  // Unlike the plain read operations, this one fails when the sensor mode is unknown, because the
  // whole answer consists of that mode's numbers.
  if (!m) return Reply::Failed(m.error());
  XmlWriter w;
  OpenResponse(w, "trt:GetVideoSourceConfigurationOptionsResponse", false);
  w.Open("trt:Options").Attr("xmlns", kNsSchema).Open("BoundsRange");
  // Every range collapses to the current value. This matches the set operation, which accepts no
  // other width or height.
  Range(w, "XRange", m->CropX, m->CropX);
  Range(w, "YRange", m->CropY, m->CropY);
  Range(w, "WidthRange", m->OutWidth, m->OutWidth);
  Range(w, "HeightRange", m->OutHeight, m->OutHeight);
  w.Close().Element("VideoSourceTokensAvailable", kVideoSourceToken);
  return Reply::Ok(w.Take());
}

Reply fGetVideoEncoderConfigurationOptions(OnvifService& s, const Request&) {
  // The lists are fetched once, before any writing, because they are written twice, under JPEG and
  // under H264.
  std::vector<StStreamResolutions> lists = StreamResolutions(s.components());
  XmlWriter w;
  // The lists of all streams are written one after another without removing repeats, so a size
  // offered by two streams appears twice in each block.
  auto writeResolutions = [&] {
    for (const StStreamResolutions& list : lists) {
      for (const StVencResolution& r : list.Resolutions) {
        w.Open("ResolutionsAvailable").Element("Width", r.W).Element("Height", r.H).Close();
      }
    }
  };
  OpenResponse(w, "trt:GetVideoEncoderConfigurationOptionsResponse", false);
  w.Open("trt:Options").Attr("xmlns", kNsSchema);
  Range(w, "QualityRange", 0, 5);
  w.Open("JPEG");
  writeResolutions();
  // The frame rate range has to agree with the 1 to 30 check in VideoEncoderChange, which holds
  // its own copy of the numbers.
  Range(w, "FrameRateRange", 1, 30);
  Range(w, "EncodingIntervalRange", 1, 1);
  w.Close().Open("H264");
  writeResolutions();
  Range(w, "GovLengthRange", 1, 120);
  Range(w, "FrameRateRange", 1, 30);
  Range(w, "EncodingIntervalRange", 1, 1);
  for (std::string_view p : {"Baseline", "Main", "High"}) w.Element("H264ProfilesSupported", p);
  return Reply::Ok(w.Take());
}

namespace {

// The checks of the two audio options operations.
std::optional<Reply> CheckAudioOptionTokens(const Request& req, std::string_view confToken) {
  // Both tokens are optional here: one that is absent passes, and one that is present must be
  // right. The profile is checked first, so its fault wins when both are wrong.
  if (req.Has("ProfileToken")) {
    if (auto fault = CheckProfile(req)) return fault;
  }
  if (std::optional<std::string> token = req.Text("ConfigurationToken");
      token && *token != confToken) {
    return NoConfig(Error::New(Sprintf("configuration '%s' not found", *token)));
  }
  return std::nullopt;
}

}  // namespace

Reply fGetAudioSourceConfigurationOptions(OnvifService&, const Request& req) {
  if (auto fault = CheckAudioOptionTokens(req, kAudioSourceConfToken)) return *fault;
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioSourceConfigurationOptionsResponse", false);
  w.Open("trt:Options").Attr("xmlns", kNsSchema);
  w.Element("InputTokensAvailable", kAudioSourceToken);
  return Reply::Ok(w.Take());
}

Reply fGetAudioEncoderConfigurationOptions(OnvifService&, const Request& req) {
  if (auto fault = CheckAudioOptionTokens(req, kAudioEncoderConfToken)) return *fault;
  XmlWriter w;
  OpenResponse(w, "trt:GetAudioEncoderConfigurationOptionsResponse", false);
  w.Open("trt:Options").Attr("xmlns", kNsSchema).Open("Options").Element("Encoding", "G711");
  w.Open("BitrateList").Element("Items", kAudioBitrate).Close();
  w.Open("SampleRateList");
  // AudioEncoderChange accepts exactly these three rates; the two lists have to change together.
  for (int rate : {8, 16, 32}) w.Element("Items", rate);
  return Reply::Ok(w.Take());
}

Reply fGetGuaranteedNumberOfVideoEncoderInstances(OnvifService&, const Request& req) {
  // A missing token becomes an empty string, which never equals the constant, so it takes the same
  // NoConfig path as a wrong one.
  std::string token = req.Text("ConfigurationToken").value_or("");
  if (token != kVideoSourceConfToken) {
    return NoConfig(Error::New(Sprintf("configuration '%s' not found", token)));
  }
  XmlWriter w;
  OpenResponse(w, "trt:GetGuaranteedNumberOfVideoEncoderInstancesResponse", false);
  // One encoder instance for each of the three fixed streams.
  w.Element("trt:TotalNumber", 3);
  return Reply::Ok(w.Take());
}

// --- addresses ---------------------------------------------------------------------------

Reply fGetStreamUri(OnvifService& s, const Request& req) {
  // StreamSetup is judged before the profile, so a request that is wrong in both gets the stream
  // setup fault.
  if (!req.Has("StreamSetup")) {
    return InvalidArg("ter:InvalidStreamSetup", Error::New("missing StreamSetup"));
  }
  // Only the exact text "HTTP" is refused. When Protocol is absent the optional is empty, compares
  // unequal and the request goes on.
  if (req.Text("StreamSetup>Transport>Protocol") == "HTTP") {
    return InvalidArg("ter:InvalidStreamSetup", Error::New("transport not supported"));
  }
  const ProfileRow* p = nullptr;
  if (auto fault = CheckProfile(req, &p)) return *fault;
  XmlWriter w;
  // ProfileToken3 leads to the path "/mob". The view is turned into a std::string first because a
  // string literal and a string_view cannot be joined with +.
  MediaUri(w, "trt:GetStreamUriResponse", s.getRtspAddr("/" + std::string(ProfileStream(*p))),
           "PT60S");
  return Reply::Ok(w.Take());
}

// The picture is served by the web server, so the address names its port and
// the stream of the requested profile (main when none is named).
Reply fGetSnapshotUri(OnvifService& s, const Request& req) {
  std::string_view stream = kStreamNames[0];
  // An unknown token is no fault here, unlike in fGetStreamUri: the main stream chosen above
  // simply stays. ProfileToken2 gives a path ending in /snap/sub.
  if (std::optional<std::string> token = req.Text("ProfileToken")) {
    if (const ProfileRow* p = FindProfile(*token); p && !ProfileStream(*p).empty()) {
      stream = ProfileStream(*p);
    }
  }
  // The usual HTTP port stands in when the web server's configuration cannot be read, so an
  // address is always returned.
  int32_t port = 80;
  if (Result<HttpdConfigObj> httpd = HttpdConfig(*s.components().Cfg); httpd) {
    port = httpd->PortHttp;
  }
  XmlWriter w;
  MediaUri(w, "trt:GetSnapshotUriResponse",
           Sprintf("http://%s:%d/snap/%s", GetIP().first, port, stream), "PT0S");
  return Reply::Ok(w.Take());
}

// --- set operations ----------------------------------------------------------------------

// Stores a set operation's change with the empty response element as its answer.
Reply StoreChange(Components& c, std::string_view section, std::string_view response,
                  const std::function<SectionEdit(const nlohmann::json&)>& edit) {
  // The response is built only after the update has gone through; a refusal or a storage failure
  // is returned as it is.
  if (std::optional<Reply> failed = UpdateSection(c, section, edit)) return std::move(*failed);
  XmlWriter w;
  w.Open(response);
  return Reply::Ok(w.Take());
}

SectionEdit VideoEncoderChange(Components& c, const Request& req, size_t index,
                               const std::string& token, const nlohmann::json& section) {
  // Two views of the same stream are needed: raw is parsed from the section being updated and
  // supplies the rotation, while Reported gives the values as the client last read them.
  Result<RawVideoAttr> raw = FromJson<RawVideoAttr>(section);
  if (!raw) return Reply::Failed(raw.error());
  // This reads the configuration from within the callback of Cfg->Update, so the store has to
  // allow reads while an update is running.
  const ReportedVenc now = Reported(c, index);
  if (!now.stream) return Reply::Failed(Error::New("videod cannot be read"));
  // Only keys that differ are collected here. Every return of a fault below happens before
  // anything is stored, so a request is applied as a whole or not at all.
  nlohmann::json change = nlohmann::json::object();

  if (req.Has("Configuration>Resolution")) {
    Result<int64_t> width = RequiredInt(req, "Configuration>Resolution>Width");
    if (!width) return ConfigModify(width.error());
    Result<int64_t> height = RequiredInt(req, "Configuration>Resolution>Height");
    if (!height) return ConfigModify(height.error());
    // A client that writes back the size it read is accepted without asking the pipeline, even
    // when that query would fail at the moment.
    if (*width != now.width || *height != now.height) {
      std::vector<StStreamResolutions> lists = StreamResolutions(c);
      bool offered = false;
      // The resolution list may be empty or shorter than the stream index after a failed query.
      // The size then counts as not offered and the request is refused.
      if (index < lists.size()) {
        for (const StVencResolution& r : lists[index].Resolutions) {
          offered = offered || (r.W == *width && r.H == *height);
        }
      }
      if (!offered) {
        return ConfigModify(Refused(Sprintf("resolution %dx%d", *width, *height)));
      }
      // The read side swaps a rotated stream's size; store it unrotated.
      const bool rotated = raw->Common.Rotation == 90 || raw->Common.Rotation == 270;
      // At a rotation of 90, an accepted request for 1080 by 1920 is stored as width 1920 and
      // height 1080.
      change["width"] = rotated ? *height : *width;
      change["height"] = rotated ? *width : *height;
    }
  }
  if (std::optional<std::string> encoding = req.Text("Configuration>Encoding")) {
    // An empty codec after the three comparisons marks an encoding that is not known here; the
    // names are matched exactly, including case.
    std::string codec;
    if (*encoding == "H264") codec = "h264";
    if (*encoding == "H265") codec = "h265";
    if (*encoding == "JPEG") codec = "mjpeg";
    if (codec.empty()) {
      return Fault("Receiver", "ter:Action", "ter:ConfigurationConflict",
                   Error::New(Sprintf("configuration token '%s' not valid", token)));
    }
    // H.265 is reported as H264: writing back what was read keeps it.
    if (*encoding != now.encoding) change["codec"] = codec;
  }
  if (req.Has("Configuration>RateControl>FrameRateLimit")) {
    Result<int64_t> fps = RequiredInt(req, "Configuration>RateControl>FrameRateLimit");
    if (!fps) return ConfigModify(fps.error());
    // A lower limit is honoured as well as a higher one: a client that asks for fewer frames
    // (to save bandwidth) expects to get them, and reads the limit back to check.
    if (*fps != now.stream->Fps) {
      // The range applies only to a new value. A stored rate outside 1 to 30 can be written back
      // unchanged, but no other value outside the range gets in.
      if (*fps < 1 || *fps > 30) return ConfigModify(Refused(Sprintf("frame rate %d", *fps)));
      change["fps"] = *fps;
    }
  }
  if (req.Has("Configuration>RateControl>BitrateLimit")) {
    Result<int64_t> bitrate = RequiredInt(req, "Configuration>RateControl>BitrateLimit");
    if (!bitrate) return ConfigModify(bitrate.error());
    if (*bitrate != now.stream->Bitrate) {
      // Only zero and negative rates are refused at this point; no upper bound is applied here.
      if (*bitrate <= 0) return ConfigModify(Refused(Sprintf("bit rate %d", *bitrate)));
      change["bitrate"] = *bitrate;
    }
  }
  // Returning the bare empty object avoids wrapping it in a stream entry that holds nothing.
  if (change.empty()) return change;
  // A new frame rate of 15 for the sub stream becomes {"streams":{"sub_stream":{"fps":15}}}, which
  // leaves the other streams and keys unnamed.
  return nlohmann::json{{"streams", {{kStreamKeys[index], change}}}};
}

Reply fSetVideoEncoderConfiguration(OnvifService& s, const Request& req) {
  Components& c = s.components();
  // This has to come before ConfigurationAttrToken, which takes the last Configuration element
  // without checking that there is one.
  if (!req.Has("Configuration")) return ConfigModify(Error::New("missing Configuration"));
  const std::string token = ConfigurationAttrToken(req);
  const VencRow* row = VencByToken(token);
  if (!row) return NoConfig(Error::New(Sprintf("configuration token '%s' not found", token)));
  std::optional<size_t> index = StreamIndex(row->token);
  if (!index) return ConfigModify(Error::New(Sprintf("configuration token '%s' not valid", token)));
  // The lambda captures local variables by reference, so the edit must run before StoreChange
  // returns and must not be kept for later.
  return StoreChange(c, "videod", "trt:SetVideoEncoderConfigurationResponse",
                     [&](const nlohmann::json& section) {
                       return VideoEncoderChange(c, req, *index, token, section);
                     });
}

Reply fSetVideoSourceConfiguration(OnvifService& s, const Request& req) {
  if (!req.Has("Configuration")) return ConfigModify(Error::New("missing Configuration"));
  const std::string token = ConfigurationAttrToken(req);
  if (token != kVideoSourceConfToken) {
    return NoConfig(Error::New(Sprintf("configuration token '%s' not found", token)));
  }
  // Bounds is optional: a request without it is accepted with just the token check, and the sensor
  // is not asked at all.
  std::vector<pugi::xml_node> bounds = soap::FindAll(req.content(), "Configuration>Bounds");
  if (!bounds.empty()) {
    Result<StSensorResolution> m = SelectedMode(s.components());
    if (!m) return Reply::Failed(m.error());
    Result<int64_t> width = soap::ParseInt(soap::AttrValue(bounds.back(), "width"), 32);
    Result<int64_t> height = soap::ParseInt(soap::AttrValue(bounds.back(), "height"), 32);
    // A number that cannot be read is treated like a wrong one. The order matters, because the two
    // results may be dereferenced only after both have been tested.
    if (!width || !height || *width != m->OutWidth || *height != m->OutHeight) {
      return Fault("Receiver", "ter:InvalidArgVal", "ter:ConfModify",
                   Error::New("the configuration parameters are not possible to set"));
    }
  }
  // The only accepted source configuration is the current one: nothing to store.
  XmlWriter w;
  w.Open("trt:SetVideoSourceConfigurationResponse");
  return Reply::Ok(w.Take());
}

SectionEdit AudioEncoderChange(Components& c, const Request& req, const nlohmann::json& section) {
  // The section is parsed to learn the stored codec, and one that does not parse fails the request
  // before any field is looked at.
  Result<AudioAttr> audio = FromJson<AudioAttr>(section);
  if (!audio) return Reply::Failed(audio.error());
  nlohmann::json change = nlohmann::json::object();
  if (std::optional<std::string> encoding = req.Text("Configuration>Encoding")) {
    if (*encoding != "G711") {
      return Fault("Receiver", "ter:InvalidArgVal", "ter:ConfModify",
                   Error::New("the configuration parameters are not possible to set"));
    }
    // Every stored codec is reported as G711; only an empty one is set.
    if (audio->Codec.Text().empty()) change["codec"] = "g711a";
  }
  if (req.Has("Configuration>SampleRate")) {
    Result<int64_t> rate = RequiredInt(req, "Configuration>SampleRate");
    if (!rate) return ConfigModify(rate.error());
    if (*rate != 8 && *rate != 16 && *rate != 32) {
      return ConfigModify(Refused(Sprintf("sample rate %d", *rate)));
    }
    // The comparison is in kilohertz, as reported. A request for 16 over a stored 8000 writes
    // 16000; a request for 8 writes nothing, also when the stored rate is unreadable and merely
    // reported as 8.
    if (*rate != SampleRate(c)) change["clock_rate"] = *rate * 1000;
  }
  if (req.Has("Configuration>Bitrate")) {
    Result<int64_t> bitrate = RequiredInt(req, "Configuration>Bitrate");
    if (!bitrate) return ConfigModify(bitrate.error());
    // The read side always reports 64.
    if (*bitrate != kAudioBitrate) change["bitrate"] = *bitrate;
  }
  // This may be an empty object, when the request only repeats what the read side reports.
  return change;
}

Reply fSetAudioEncoderConfiguration(OnvifService& s, const Request& req) {
  Components& c = s.components();
  if (!req.Has("Configuration")) return ConfigModify(Error::New("missing Configuration"));
  const std::string token = ConfigurationAttrToken(req);
  if (token != kAudioEncoderConfToken) {
    return NoConfig(Error::New(Sprintf("configuration token '%s' not found", token)));
  }
  // Only the changed keys are stored: the store's checker of "audiod" judges
  // the section as it would be, so a partial change is no refusal.
  return StoreChange(
      c, "audiod", "trt:SetAudioEncoderConfigurationResponse",
      [&](const nlohmann::json& section) { return AudioEncoderChange(c, req, section); });
}

// Connects two ways of failing: edit answers with a complete Reply, while the store's callback can
// only return an Error. The Reply is kept aside in refused, and the store just gets an error that
// ends the update.
std::optional<Reply> UpdateSection(Components& c, std::string_view section,
                                   const std::function<SectionEdit(const nlohmann::json&)>& edit) {
  std::optional<Reply> refused;
  Error e = c.Cfg->Update(section, [&](const nlohmann::json& current) -> Result<nlohmann::json> {
    SectionEdit r = edit(current);
    if (Reply* fault = std::get_if<Reply>(&r)) {
      refused = std::move(*fault);
      // The callback has to return a real error even when the Reply carries none; otherwise the
      // refusal would not reach the store as a failure.
      return refused->err ? refused->err : Error::New("request refused");
    }
    return std::move(std::get<nlohmann::json>(r));
  });
  // Tested before e, because after a refusal e stems from the error the callback returned.
  // Answering with e would lose the fault's code and subcodes.
  if (refused) return refused;
  // Reached when edit agreed but the update itself failed, for example because the store rejected
  // the changed section.
  if (e) return Reply::Failed(e);
  return std::nullopt;
}

}  // namespace hovar::onvif
