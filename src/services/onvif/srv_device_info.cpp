// Device information, capabilities, scopes, discovery mode and the clock.
#include <variant>

#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/zone.h"
#include "platform/platform.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/soapServer/access.h"
#include "services/onvif/soapServer/xml.h"
#include "services/onvif/srv_reply.h"
#include "services/onvif/srv_users.h"
#include "services/onvif/zone_file.h"

namespace hovar::onvif {
namespace {

using soap::Reply;
using soap::Request;
using soap::XmlWriter;

constexpr std::string_view kNsDevice = soap::kNsDevice;
constexpr std::string_view kNsEvents = soap::kNsEvents;
constexpr std::string_view kNsMedia = soap::kNsMedia;
constexpr std::string_view kNsSchema = soap::kNsSchema;

struct Version {
  int major, minor;
};
// The order matters: SupportedVersions lists both entries, but GetServices announces only the
// first, 22.6, as the version of each service.
constexpr Version kVersions[] = {{22, 6}, {22, 12}};

// --- the capability table ----------------------------------------------------------------

enum class Block { Network, Security, System, IO, Events, MediaService, MediaProfiles, Streaming };

// Where a capability is written.
enum Where : unsigned {
  // The values are separate bits, so one table entry can serve several answers: kCapabilities |
  // kServices writes it as an element in one and as an attribute in the other.
  kCapabilities = 1,  // GetCapabilities, as an element
  kServices = 2,      // GetServices and GetServiceCapabilities, as an attribute
  // Counts only together with kCapabilities, and only moves the element; the attribute form
  // ignores it.
  kExtension = 4,     // in GetCapabilities, inside the block's Extension
};

// One capability with its value and the answers it appears in. GetCapabilities and the service
// capabilities both read this table, so a value changed here changes in both and they cannot
// disagree.
struct Capability {
  Block block;
  std::string_view name;
  // The held type decides the written form: true in a bool entry is written as "true", 8 in an int
  // entry as "8".
  std::variant<bool, int, std::string_view> value;
  unsigned where;
};

// In the attribute order of GetServices; GetCapabilities keeps this order
// with the Extension entries last.
constexpr Capability kCaps[] = {
    {Block::Network, "IPFilter", false, kCapabilities | kServices},
    {Block::Network, "ZeroConfiguration", false, kCapabilities | kServices},
    {Block::Network, "IPVersion6", false, kCapabilities | kServices},
    {Block::Network, "DynDNS", false, kCapabilities | kServices},
    {Block::Network, "Dot11Configuration", false, kCapabilities | kServices | kExtension},
    {Block::Network, "Dot1XConfigurations", 0, kServices},
    {Block::Network, "HostnameFromDHCP", false, kServices},
    {Block::Network, "NTP", 0, kServices},
    {Block::Network, "DHCPv6", false, kServices},
    {Block::Security, "TLS1.0", false, kCapabilities | kServices | kExtension},
    {Block::Security, "TLS1.1", false, kCapabilities | kServices},
    {Block::Security, "TLS1.2", false, kCapabilities | kServices},
    {Block::Security, "OnboardKeyGeneration", false, kCapabilities | kServices},
    {Block::Security, "AccessPolicyConfig", false, kCapabilities | kServices},
    {Block::Security, "DefaultAccessPolicy", true, kServices},
    {Block::Security, "Dot1X", false, kServices},
    {Block::Security, "RemoteUserHandling", false, kServices},
    {Block::Security, "X.509Token", false, kCapabilities | kServices},
    {Block::Security, "SAMLToken", false, kCapabilities | kServices},
    {Block::Security, "KerberosToken", false, kCapabilities | kServices},
    {Block::Security, "UsernameToken", true, kServices},
    {Block::Security, "HttpDigest", true, kServices},
    {Block::Security, "RELToken", false, kCapabilities | kServices},
    {Block::Security, "MaxUsers", static_cast<int>(kMaxUsers), kServices},
    {Block::Security, "MaxUserNameLength", static_cast<int>(kMaxUsernameBytes), kServices},
    {Block::Security, "MaxPasswordLength", static_cast<int>(kMaxPasswordBytes), kServices},
    {Block::Security, "MaxPasswordHistory", 0, kServices},
    {Block::System, "DiscoveryResolve", true, kCapabilities | kServices},
    {Block::System, "DiscoveryBye", false, kCapabilities | kServices},
    {Block::System, "RemoteDiscovery", false, kCapabilities | kServices},
    {Block::System, "SystemBackup", false, kCapabilities | kServices},
    {Block::System, "SystemLogging", false, kCapabilities | kServices},
    {Block::System, "FirmwareUpgrade", false, kCapabilities | kServices},
    {Block::System, "HttpFirmwareUpgrade", false, kCapabilities | kServices | kExtension},
    {Block::System, "HttpSystemBackup", false, kCapabilities | kServices | kExtension},
    {Block::System, "HttpSystemLogging", false, kCapabilities | kServices | kExtension},
    {Block::System, "HttpSupportInformation", true, kCapabilities | kServices | kExtension},
    {Block::System, "StorageConfiguration", false, kServices},
    {Block::System, "MaxStorageConfigurations", 0, kServices},
    {Block::System, "GeoLocationEntries", 0, kServices},
    {Block::System, "DiscoveryNotSupported", false, kServices},
    {Block::System, "NetworkConfigNotSupported", false, kServices},
    {Block::System, "UserConfigNotSupported", false, kServices},
    {Block::IO, "InputConnectors", 0, kCapabilities},
    {Block::IO, "RelayOutputs", 0, kCapabilities},
    {Block::Events, "WSSubscriptionPolicySupport", false, kCapabilities | kServices},
    {Block::Events, "WSPullPointSupport", false, kCapabilities | kServices},
    {Block::Events, "WSPausableSubscriptionManagerInterfaceSupport", false,
     kCapabilities | kServices},
    {Block::Events, "MaxNotificationProducers", 8, kServices},
    {Block::Events, "MaxPullPoints", 0, kServices},
    {Block::Events, "PersistentNotificationStorage", false, kServices},
    {Block::Events, "EventBrokerProtocols", std::string_view(), kServices},
    {Block::Events, "MaxEventBrokers", 8, kServices},
    {Block::Events, "MetadataOverMQTT", false, kServices},
    {Block::MediaService, "SnapshotUri", true, kServices},
    {Block::MediaService, "Rotation", true, kServices},
    {Block::MediaService, "VideoSourceMode", true, kServices},
    {Block::MediaService, "OSD", true, kServices},
    {Block::MediaService, "TemporaryOSDText", false, kServices},
    {Block::MediaService, "EXICompression", false, kServices},
    {Block::MediaProfiles, "MaximumNumberOfProfiles", 3, kCapabilities | kServices | kExtension},
    {Block::Streaming, "RTPMulticast", false, kCapabilities | kServices},
    {Block::Streaming, "RTP_TCP", true, kCapabilities | kServices},
    {Block::Streaming, "RTP_RTSP_TCP", false, kCapabilities | kServices},
};

// Tries the alternatives in turn; after bool and int only the string is left, so the last get
// cannot throw. A new alternative in the variant needs its own branch here and in IsZero.
std::string ValueText(const Capability& c) {
  if (const bool* b = std::get_if<bool>(&c.value)) return soap::FormatBool(*b);
  if (const int* i = std::get_if<int>(&c.value)) return std::to_string(*i);
  return std::string(std::get<std::string_view>(c.value));
}

// Tells whether a value is the default that CapabilityAttributes may leave out: false, 0 or an
// empty string.
bool IsZero(const Capability& c) {
  if (const bool* b = std::get_if<bool>(&c.value)) return !*b;
  if (const int* i = std::get_if<int>(&c.value)) return *i == 0;
  return std::get<std::string_view>(c.value).empty();
}

// The block's GetCapabilities elements: plain ones, then extra (the
// supported versions), then the Extension ones inside Extension.
void CapabilityElements(XmlWriter& w, Block b, void (*extra)(XmlWriter&) = nullptr) {
  for (const Capability& c : kCaps) {
    // First pass: entries marked for Extension are held back, whatever their place in the table.
    // TLS1.0 stands first among the Security entries but is written after all the plain ones.
    if (c.block == b && (c.where & kCapabilities) && !(c.where & kExtension)) {
      w.Element(c.name, ValueText(c));
    }
  }
  // Runs between the two passes so that its elements land after the plain ones and before
  // Extension. Only the System block passes one.
  if (extra) extra(w);
  // Extension is opened at the first matching entry, not beforehand, so a block without such
  // entries, for example IO or Events, gets no empty Extension element. The flag also tells
  // whether there is anything to close.
  bool open = false;
  for (const Capability& c : kCaps) {
    if (c.block != b || !(c.where & kCapabilities) || !(c.where & kExtension)) continue;
    if (!open) w.Open("Extension");
    open = true;
    w.Element(c.name, ValueText(c));
  }
  if (open) w.Close();
}

// The block's GetServices attributes; the device blocks leave out false and 0.
void CapabilityAttributes(XmlWriter& w, Block b, bool omitZero) {
  // Call this right after opening the element and before writing any content, because attributes
  // can be added only while the start tag is open. With omitZero the Network block yields no
  // attributes at all, since its values are all false or 0, and System keeps just DiscoveryResolve
  // and HttpSupportInformation.
  for (const Capability& c : kCaps) {
    if (c.block == b && (c.where & kServices) && !(omitZero && IsZero(c))) {
      w.Attr(c.name, ValueText(c));
    }
  }
}

// Has the signature that CapabilityElements expects for extra, and writes one complete element per
// version, leaving the writer at the level where it found it.
void SupportedVersions(XmlWriter& w) {
  for (const Version& v : kVersions) {
    w.Open("SupportedVersions").Element("Major", v.major).Element("Minor", v.minor).Close();
  }
}

// Capabilities > Network, Security, System as attributes (device service).
void DeviceServiceCapabilities(XmlWriter& w) {
  w.Open("Capabilities");
  for (auto [name, block] :
       {std::pair{"Network", Block::Network}, std::pair{"Security", Block::Security},
        std::pair{"System", Block::System}}) {
    // Each block is an element with attributes only; it is closed at once, so the next one becomes
    // its sibling.
    w.Open(name);
    CapabilityAttributes(w, block, true);
    w.Close();
  }
  w.Close();
}

// A reply wrapper: prefixed, with the schema as default namespace.
void WriteDateTime(XmlWriter& w, std::string_view name, const struct tm& t) {
  w.Open(name);
  w.Open("Time").Element("Hour", t.tm_hour).Element("Minute", t.tm_min);
  w.Element("Second", t.tm_sec).Close();
  // struct tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 0 are written as
  // 2026 and 1. Hours, minutes, seconds and days need no shift.
  w.Open("Date").Element("Year", t.tm_year + 1900).Element("Month", t.tm_mon + 1);
  w.Element("Day", t.tm_mday).Close();
  w.Close();
}

// The instants the clock may be set to: the device keeps dates from 1970 on,
// and the clock's own count ends in 2262.
constexpr int64_t kLatestClockSecond = 7258118400;  // 2200-01-01

}  // namespace

Reply fGetCapabilities(OnvifService& s, const Request& req) {
  // Collects the categories first and writes afterwards, so repeated categories do no harm and the
  // order of the answer does not depend on the order of the request.
  bool device = false, media = false, events = false;
  for (const std::string& category : req.Texts("Category")) {
    if (category == "All") continue;
    if (category == "Device") {
      device = true;
    } else if (category == "Media") {
      media = true;
    } else if (category == "Events") {
      events = true;
    } else {
      // One unknown category fails the whole request, even if valid ones came before it. Nothing
      // has been written yet, so no partial answer has to be dropped.
      const Error e =
          Error::New("the requested WSDL service category is not supported by the device");
      return Reply::Failed(
          soap::MkFaultRespond("Receiver", "ter:ActionNotSupported", "ter:NoSuchService", e.Text()),
          e);
    }
  }
  // No Category at all, or just "All", leaves the three flags false, and that means everything.
  if (!device && !media && !events) device = media = events = true;

  XmlWriter w;
  // Both elements stay open on purpose: the sections below become children of tds:Capabilities,
  // and Take closes the two at the end.
  OpenResponse(w, "tds:GetCapabilitiesResponse").Open("tds:Capabilities");
  if (device) {
    w.Open("Device").Element("XAddr", s.getXAddr("/onvif/device_service"));
    w.Open("Network");
    CapabilityElements(w, Block::Network);
    w.Close().Open("System");
    CapabilityElements(w, Block::System, SupportedVersions);
    w.Close().Open("IO");
    CapabilityElements(w, Block::IO);
    w.Close().Open("Security");
    CapabilityElements(w, Block::Security);
    // The first Close ends Security, the second Device; without the second, Events and Media would
    // end up inside Device.
    w.Close().Close();
  }
  if (events) {
    w.Open("Events").Element("XAddr", s.getXAddr("/onvif/event_service"));
    CapabilityElements(w, Block::Events);
    w.Close();
  }
  if (media) {
    w.Open("Media").Element("XAddr", s.getXAddr("/onvif/media_service"));
    w.Open("StreamingCapabilities");
    CapabilityElements(w, Block::Streaming);
    w.Close();
    // The only entry of this block is marked for Extension, so the call writes an Extension
    // element holding MaximumNumberOfProfiles, placed directly in Media because
    // StreamingCapabilities is already closed.
    CapabilityElements(w, Block::MediaProfiles);
    w.Close();
  }
  return Reply::Ok(w.Take());
}

// Writes the media capabilities as attributes, including those that are false or 0, unlike the
// device blocks. The caller supplies the surrounding element and with it the default namespace
// that the unprefixed names fall into.
void MediaServiceCapabilities(XmlWriter& w, bool streamingDetails) {
  w.Open("Capabilities");
  CapabilityAttributes(w, Block::MediaService, false);
  // The attributes of Capabilities must be complete before this line, since opening a child ends
  // its start tag.
  w.Open("ProfileCapabilities");
  CapabilityAttributes(w, Block::MediaProfiles, false);
  w.Close().Open("StreamingCapabilities");
  CapabilityAttributes(w, Block::Streaming, false);
  // Works only because StreamingCapabilities has no content yet, so its start tag still accepts
  // attributes after those from the table.
  if (streamingDetails) w.Attr("NonAggregateControl", false).Attr("NoRTSPStreaming", false);
  w.Close().Close();
}

Reply fGetServices(OnvifService& s, const Request& req) {
  // An absent IncludeCapability counts as false, and the services are then listed without their
  // capabilities.
  const bool withCapabilities = req.Bool("IncludeCapability").value_or(false);
  XmlWriter w;
  OpenResponse(w, "tds:GetServicesResponse");
  // Writes one complete service entry. The capabilities come as a callable because they belong
  // between the address and the version, and so that nothing is written for them unless the client
  // asked.
  auto service = [&](std::string_view ns, std::string_view path, auto capabilities) {
    w.Open("tds:Service").Element("tds:Namespace", ns).Element("tds:XAddr", s.getXAddr(path));
    if (withCapabilities) capabilities();
    w.Open("tds:Version").Element("Major", kVersions[0].major);
    w.Element("Minor", kVersions[0].minor).Close().Close();
  };
  service(kNsDevice, "/onvif/device_service", [&] {
    w.Open("Capabilities").Attr("xmlns", kNsDevice);
    DeviceServiceCapabilities(w);
    w.Close();
  });
  service(kNsEvents, "/onvif/event_service", [&] {
    // The outer element is prefixed, while the inner one has no prefix and takes the events
    // namespace from the xmlns set here. Attr has to come before the second Open, which ends the
    // start tag.
    w.Open("tds:Capabilities").Attr("xmlns", kNsEvents).Open("Capabilities");
    CapabilityAttributes(w, Block::Events, false);
    w.Close().Close();
  });
  service(kNsMedia, "/onvif/media_service", [&] {
    w.Open("tds:Capabilities").Attr("xmlns", kNsMedia);
    MediaServiceCapabilities(w, false);
    w.Close();
  });
  return Reply::Ok(w.Take());
}

Reply fGetServiceCapabilities(OnvifService&, const Request&) {
  XmlWriter w;
  // The root has no prefix and declares the device namespace as the default, so all the unprefixed
  // elements below it belong to that namespace too.
  w.Open("GetServiceCapabilitiesResponse").Attr("xmlns", kNsDevice);
  DeviceServiceCapabilities(w);
  return Reply::Ok(w.Take());
}

Reply fGetDeviceInformation(OnvifService& s, const Request&) {
  Components& c = s.components();
  const StatusInfo status = c.DevInfo->GetStatus();
  // Stands in for an empty serial number or hardware id, so that the client gets "---" and not an
  // empty element.
  auto orDashes = [](std::string v) { return v.empty() ? std::string("---") : v; };
  std::string model = c.Utils->GetDeviceModel();
  XmlWriter w;
  OpenResponse(w, "tds:GetDeviceInformationResponse");
  w.Element("tds:Manufacturer", "ZORVA");
  w.Element("tds:Model", model.empty() ? std::string("unknown") : model);
  // The quotation marks are part of the value, and the writer turns them into character
  // references. Hashes a1 and b2 give "fw:a1web:b2", quotes included.
  w.Element("tds:FirmwareVersion", "\"fw:" + status.FirmwareHash + "web:" + status.WebHash + "\"");
  w.Element("tds:SerialNumber", orDashes(c.Utils->GetDeviceParam("s/n")));
  w.Element("tds:HardwareId", orDashes(c.Utils->GetDeviceParam("hwVersion")));
  return Reply::Ok(w.Take());
}

Reply fGetScopes(OnvifService&, const Request&) {
  XmlWriter w;
  OpenResponse(w, "tds:GetScopesResponse");
  // The scopes are literals that no request can alter, which is why each is reported as Fixed.
  for (std::string_view path :
       {"/name/VIDOR", "/Profile/Streaming", "/hardware", "/type/Network_Video_Transmitter"}) {
    w.Open("tds:Scopes").Element("ScopeDef", "Fixed");
    w.Element("ScopeItem", "onvif://www.onvif.org" + std::string(path)).Close();
  }
  return Reply::Ok(w.Take());
}

Reply fGetSystemDateAndTime(OnvifService&, const Request&) {
  // The clock is read once and rendered twice; two readings could straddle a second and make the
  // UTC and local times disagree.
  const auto now = platform::Now();
  const Zone zone = ProcessZone();
  XmlWriter w;
  OpenResponse(w, "tds:GetSystemDateAndTimeResponse").Open("tds:SystemDateAndTime");
  w.Element("DateTimeType", "NTP");
  // The process zone is a fixed offset: never daylight-saving time.
  w.Element("DaylightSavings", false);
  w.Open("TimeZone").Element("TZ", zone.name).Close();
  WriteDateTime(w, "UTCDateTime", CalendarIn(now, Zone{"UTC", 0}));
  WriteDateTime(w, "LocalDateTime", CalendarIn(now, zone));
  return Reply::Ok(w.Take());
}

// Sets the clock by an NTP sync or from the fields of the request. In the manual case the time
// zone, all six fields and the range are checked before SetClock runs, so a refused request leaves
// the clock as it was. The token cache hears of the step only after SetClock has succeeded.
Reply fSetSystemDateAndTime(OnvifService& s, const Request& req) {
  Components& c = s.components();
  const std::string type = req.Text("DateTimeType").value_or("");
  if (type.empty()) return InvalidArg(Error::New("invalid DateTimeType"));
  if (type == "NTP") {
    if (Result<NoAnswer> r = c.ZBus->Call(kNtpSync); !r) return InvalidArg(r.error());
  } else if (type == "Manual") {
    Result<ZoneInfo> zone = LoadLocation(req.Text("TimeZone>TZ").value_or(""));
    if (!zone) return InvalidArg(zone.error(), "ter:InvalidTimeZone");
    int64_t f[6];
    const char* paths[6] = {"UTCDateTime>Date>Year",   "UTCDateTime>Date>Month",
                            "UTCDateTime>Date>Day",    "UTCDateTime>Time>Hour",
                            "UTCDateTime>Time>Minute", "UTCDateTime>Time>Second"};
    // All six fields are required, and the error names the first one missing. The paths are the
    // ones declared as Int32 for this operation in the operation table; change both together.
    for (int i = 0; i < 6; ++i) {
      std::optional<int64_t> v = req.Int(paths[i]);
      if (!v) return InvalidArg(Errorf("missing %s", paths[i]));
      f[i] = *v;
    }
    const int64_t unix = zone->WallToUnix(f[0], f[1], f[2], f[3], f[4], f[5]);
    // The range includes 0 and excludes the upper limit: 7258118399 is accepted, 7258118400 is
    // refused.
    if (unix < 0 || unix >= kLatestClockSecond) {
      return InvalidArg(Error::New("UTCDateTime out of range"));
    }
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
    // Must be read before SetClock, since afterwards it would already show the new time and the
    // step would come out near zero. Setting 12:05 on a clock at 12:00 gives a step of plus five
    // minutes. The moment of the step is taken from the steady clock, which the change does not
    // move.
    const auto before = platform::Now();
    // A Zone holds a single fixed offset, so the one in force at the new instant is taken; a zone
    // with summer time gets its summer offset for a date in July on the northern half of the
    // globe.
    if (Error e = c.Utils->SetClock(t, Zone{zone->Name(), zone->OffsetAt(unix)})) {
      return InvalidArg(e);
    }
    // Clients that read the clock before this keep signing by it for a while.
    s.tokenCache()->NoteClockStep(t - before, std::chrono::steady_clock::now());
  } else {
    // The comparison is exact, so "manual" in lower case ends up here as well.
    return InvalidArg(Error::New("invalid DateTimeType: " + type));
  }
  return Reply::Ok("<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>");
}

Reply fGetDiscoveryMode(OnvifService&, const Request&) {
  XmlWriter w;
  OpenResponse(w, "tds:GetDiscoveryModeResponse").Element("tds:DiscoveryMode", "Discoverable");
  return Reply::Ok(w.Take());
}

Reply fGetWsdlUrl(OnvifService&, const Request&) {
  XmlWriter w;
  // As in fGetServiceCapabilities, the default namespace on the root also covers the unprefixed
  // WsdlUrl.
  w.Open("GetWsdlUrlResponse").Attr("xmlns", kNsDevice);
  w.Element("WsdlUrl", "http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
  return Reply::Ok(w.Take());
}

}  // namespace hovar::onvif
