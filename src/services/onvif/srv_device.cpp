// The operation table of the device, media and event services.
#include <vector>

#include "services/onvif/onvif_service.h"
#include "services/onvif/srv_users.h"

namespace hovar::onvif {
namespace {

using soap::AccessClassType;
using soap::FieldKind;
using soap::Reply;
using soap::Request;
using soap::TypedPath;

// GetServiceCapabilities is registered under each of these three paths with a different handler,
// so an operation name alone does not pick the handler; the path has to go with it.
constexpr std::string_view kDevice = "/onvif/device_service";
constexpr std::string_view kEvents = "/onvif/event_service";
constexpr std::string_view kMedia = "/onvif/media_service";

using Handler = Reply (*)(OnvifService& s, const Request& req);
// A handler that also reads the request's URL path.
using PathHandler = Reply (*)(OnvifService& s, const Request& req, std::string_view urlPath);

// One operation and what is needed to register it. The rows are filled by position, so the order
// of the fields is part of the table: a new field belongs at the end with a default, or the
// existing rows no longer fit. Each row sets exactly one of handler and withPath; with both null,
// the call would go through a null pointer.
struct Row {
  std::string_view path;
  std::string_view operation;
  AccessClassType access;
  Handler handler;
  // Request fields that have a type other than text, handed to the server at registration. A path
  // joins local names with ">", and "@" marks an attribute: Configuration>Bounds>@width is the
  // width attribute of Bounds inside Configuration. Rows that name no such fields get an empty
  // list.
  std::vector<TypedPath> typed = {};
  // Takes precedence over handler when set. Because the fields are positional, such a row has to
  // spell out nullptr and {} for the two before it, as Unsubscribe, SetSynchronizationPoint and
  // Renew do.
  PathHandler withPath = nullptr;
};

// Builds a new table on each call, so the caller owns the rows and may move the typed paths out of
// them, as newSrvDevice does. Turning this into a shared static table would leave those lists
// empty for a second server.
std::vector<Row> Rows() {
  // How the rows use the classes: kAnyone covers the capability queries, GetEventProperties and
  // the clock reading, which a client needs before it can sign requests with the device's time.
  // kUser covers the other queries and the handling of an existing subscription. kOperator covers
  // the three media setters. kAdmin covers the device setters, reboot, factory default, Subscribe
  // and all the user operations, including the query GetUsers.
  constexpr AccessClassType kAnyone = soap::kAccessAnyone;
  constexpr AccessClassType kUser = soap::kAccessUser;
  constexpr AccessClassType kOperator = soap::kAccessOperator;
  constexpr AccessClassType kAdmin = soap::kAccessAdmin;
  // In registration order.
  return {
      {kDevice, "GetCapabilities", kAnyone, fGetCapabilities},
      {kDevice, "GetServices", kAnyone, fGetServices, {{"IncludeCapability", FieldKind::Bool}}},
      {kDevice, "GetDeviceInformation", kUser, fGetDeviceInformation},
      {kDevice, "GetScopes", kUser, fGetScopes},
      {kDevice, "GetServiceCapabilities", kAnyone, fGetServiceCapabilities},
      {kDevice, "GetSystemDateAndTime", kAnyone, fGetSystemDateAndTime},
      {kDevice,
       "SetSystemDateAndTime",
       kAdmin,
       fSetSystemDateAndTime,
       {{"DaylightSavings", FieldKind::Bool},
        {"UTCDateTime>Date>Year", FieldKind::Int32},
        {"UTCDateTime>Date>Month", FieldKind::Int32},
        {"UTCDateTime>Date>Day", FieldKind::Int32},
        {"UTCDateTime>Time>Hour", FieldKind::Int32},
        {"UTCDateTime>Time>Minute", FieldKind::Int32},
        {"UTCDateTime>Time>Second", FieldKind::Int32}}},
      {kDevice, "GetNetworkInterfaces", kUser, fGetNetworkInterfaces},
      {kDevice, "GetDNS", kUser, fGetDNS},
      {kDevice, "GetHostname", kUser, fGetHostname},
      {kDevice, "GetNTP", kUser, fGetNTP},
      {kDevice, "GetNetworkDefaultGateway", kUser, fGetNetworkDefaultGateway},
      {kDevice, "GetNetworkProtocols", kUser, fGetNetworkProtocols},
      {kDevice, "GetDiscoveryMode", kUser, fGetDiscoveryMode},
      {kDevice, "SetDNS", kAdmin, fSetDNS, {{"FromDHCP", FieldKind::Bool}}},
      {kDevice,
       "SetNetworkInterfaces",
       kAdmin,
       fSetNetworkInterfaces,
       {{"NetworkInterface>Enabled", FieldKind::Bool},
        {"NetworkInterface>Link>AutoNegotiation", FieldKind::Bool},
        {"NetworkInterface>Link>Speed", FieldKind::Int32},
        {"NetworkInterface>MTU", FieldKind::Int32},
        {"NetworkInterface>IPv4>Enabled", FieldKind::Bool},
        {"NetworkInterface>IPv4>DHCP", FieldKind::Bool},
        {"NetworkInterface>IPv4>Manual>PrefixLength", FieldKind::Int32},
        {"NetworkInterface>IPv6>Enabled", FieldKind::Bool},
        {"NetworkInterface>IPv6>AcceptRouterAdvert", FieldKind::Bool},
        {"NetworkInterface>IPv6>Manual>PrefixLength", FieldKind::Int32}}},
      {kDevice, "GetUsers", kAdmin, fGetUsers},
      {kDevice, "CreateUsers", kAdmin, fCreateUsers},
      {kDevice, "DeleteUsers", kAdmin, fDeleteUsers},
      {kDevice, "SetUser", kAdmin, fSetUser},
      {kDevice, "SystemReboot", kAdmin, fSystemReboot},
      {kDevice, "GetWsdlUrl", kUser, fGetWsdlUrl},
      {kDevice, "SetSystemFactoryDefault", kAdmin, fSetSystemFactoryDefault},
      {kEvents, "GetServiceCapabilities", kAnyone, fGetServiceEventsCapabilities},
      {kEvents, "GetEventProperties", kAnyone, fGetEventProperties},
      {kEvents, "Subscribe", kAdmin, fSubscribe},
      {kEvents, "Unsubscribe", kUser, nullptr, {}, fUnsubscribe},
      {kEvents, "SetSynchronizationPoint", kUser, nullptr, {}, fSetSynchronizationPoint},
      {kEvents, "Renew", kUser, nullptr, {}, fRenew},
      {kMedia, "GetServiceCapabilities", kAnyone, fGetServiceMediaCapabilities},
      {kMedia, "GetVideoSourceConfigurations", kUser, fGetVideoSourceConfigurations},
      {kMedia, "GetVideoSourceConfiguration", kUser, fGetVideoSourceConfiguration},
      {kMedia, "GetAudioSourceConfigurations", kUser, fGetAudioSourceConfigurations},
      {kMedia, "GetAudioSourceConfiguration", kUser, fGetAudioSourceConfiguration},
      {kMedia, "GetVideoEncoderConfiguration", kUser, fGetVideoEncoderConfiguration},
      {kMedia, "GetVideoEncoderConfigurations", kUser, fGetVideoEncoderConfigurations},
      {kMedia, "GetVideoSourceConfigurationOptions", kUser, fGetVideoSourceConfigurationOptions},
      {kMedia, "GetVideoEncoderConfigurationOptions", kUser, fGetVideoEncoderConfigurationOptions},
      {kMedia, "GetAudioEncoderConfiguration", kUser, fGetAudioEncoderConfiguration},
      {kMedia, "GetAudioEncoderConfigurations", kUser, fGetAudioEncoderConfigurations},
      {kMedia, "GetAudioSourceConfigurationOptions", kUser, fGetAudioSourceConfigurationOptions},
      {kMedia, "GetAudioEncoderConfigurationOptions", kUser, fGetAudioEncoderConfigurationOptions},
      {kMedia, "GetProfiles", kUser, fGetProfiles},
      {kMedia, "GetProfile", kUser, fGetProfile},
      {kMedia, "GetSnapshotUri", kUser, fGetSnapshotUri},
      {kMedia, "GetAudioOutputs", kUser, fGetAudioOutputs},
      {kMedia, "GetVideoSources", kUser, fGetVideoSources},
      {kMedia, "GetStreamUri", kUser, fGetStreamUri},
      {kMedia, "GetCompatibleVideoSourceConfigurations", kUser,
       fGetCompatibleVideoSourceConfigurations},
      {kMedia, "GetCompatibleVideoEncoderConfigurations", kUser,
       fGetCompatibleVideoEncoderConfigurations},
      {kMedia, "GetGuaranteedNumberOfVideoEncoderInstances", kUser,
       fGetGuaranteedNumberOfVideoEncoderInstances},
      {kMedia,
       "SetVideoSourceConfiguration",
       kOperator,
       fSetVideoSourceConfiguration,
       {{"Configuration>UseCount", FieldKind::Int32},
        {"Configuration>Bounds>@x", FieldKind::Int32},
        {"Configuration>Bounds>@y", FieldKind::Int32},
        {"Configuration>Bounds>@width", FieldKind::Int32},
        {"Configuration>Bounds>@height", FieldKind::Int32},
        {"ForcePersistence", FieldKind::Bool}}},
      {kMedia,
       "SetVideoEncoderConfiguration",
       kOperator,
       fSetVideoEncoderConfiguration,
       {{"Configuration>UseCount", FieldKind::Int32},
        {"Configuration>Quality", FieldKind::Float32},
        {"Configuration>Resolution>Width", FieldKind::Int32},
        {"Configuration>Resolution>Height", FieldKind::Int32},
        {"Configuration>RateControl>FrameRateLimit", FieldKind::Int32},
        {"Configuration>RateControl>EncodingInterval", FieldKind::Int32},
        {"Configuration>RateControl>BitrateLimit", FieldKind::Int32},
        {"Configuration>MPEG4>GovLength", FieldKind::Int32},
        {"Configuration>H264>GovLength", FieldKind::Int32},
        {"Configuration>Multicast>Port", FieldKind::Int32},
        {"Configuration>Multicast>TTL", FieldKind::Int32},
        {"Configuration>Multicast>AutoStart", FieldKind::Bool},
        {"ForcePersistence", FieldKind::Bool}}},
      {kMedia,
       "SetAudioEncoderConfiguration",
       kOperator,
       fSetAudioEncoderConfiguration,
       {{"Configuration>UseCount", FieldKind::Int32},
        {"Configuration>Bitrate", FieldKind::Int32},
        {"Configuration>SampleRate", FieldKind::Int32},
        {"Configuration>Multicast>Port", FieldKind::Int32},
        {"Configuration>Multicast>TTL", FieldKind::Int32},
        {"Configuration>Multicast>AutoStart", FieldKind::Bool},
        {"ForcePersistence", FieldKind::Bool}}},
  };
}

}  // namespace

// Creates the server and registers every row of the table with it. The registered callbacks keep a
// reference to s, not a copy, so s must outlive the returned server and whoever else shares it.
// The server also gets the service's token cache, the same one that fSetSystemDateAndTime tells
// about clock steps.
std::shared_ptr<soap::Server> newSrvDevice(OnvifService& s) {
  auto srv = std::make_shared<soap::Server>(s.tokenCache());
  // The loop keeps the temporary table alive until its last pass. The reference is not const
  // because the typed paths are moved out of the row below.
  for (Row& row : Rows()) {
    // Copied out of the row because the table is gone by the time a request arrives; the callback
    // captures these two pointers by value and must not capture row.
    Handler h = row.handler;
    PathHandler ph = row.withPath;
    // Path and name are copied into strings, while the typed list is moved, which leaves row.typed
    // unusable from here on.
    srv->RegisterHandler(
        std::string(row.path), std::string(row.operation), std::move(row.typed),
        [&s, h, ph](const Request& req, soap::ResponseWriter&, const HttpRequest& r) {
          // Only handlers of the withPath kind see the URL path, cut from the target of the HTTP
          // request. Both kinds return their Reply, so the response writer stays unnamed and
          // untouched.
          return ph ? ph(s, req, soap::UrlPath(r.target)) : h(s, req);
        },
        row.access);
  }
  return srv;
}

}  // namespace hovar::onvif
