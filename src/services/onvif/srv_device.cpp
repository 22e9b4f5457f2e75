// The operation table of the device, media and event services.
#include <vector>

#include "services/onvif/onvif_service.h"

namespace hovar::onvif {
namespace {

using soap::AccessClassType;
using soap::FieldKind;
using soap::Reply;
using soap::Request;
using soap::TypedPath;

constexpr std::string_view kDevice = "/onvif/device_service";
constexpr std::string_view kEvents = "/onvif/event_service";
constexpr std::string_view kMedia = "/onvif/media_service";

using Handler = Reply (*)(OnvifService& s, const Request& req);
// A handler that also reads the request's URL path.
using PathHandler = Reply (*)(OnvifService& s, const Request& req, std::string_view urlPath);

// An operation whose behaviour is not built yet.
Reply NotBuilt(OnvifService&, const Request&) {
  return Reply::Failed(
      soap::MkFaultRespond("Receiver", "ter:ActionNotSupported", "", ErrNotSupport.Text()),
      ErrNotSupport);
}

struct Row {
  std::string_view path;
  std::string_view operation;
  AccessClassType access;
  Handler handler = NotBuilt;
  std::vector<TypedPath> typed = {};
  PathHandler withPath = nullptr;
};

std::vector<Row> Rows() {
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
      {kDevice, "GetNetworkInterfaces", kUser},
      {kDevice, "GetDNS", kUser},
      {kDevice, "GetHostname", kUser},
      {kDevice, "GetNTP", kUser},
      {kDevice, "GetNetworkDefaultGateway", kUser},
      {kDevice, "GetNetworkProtocols", kUser},
      {kDevice, "GetDiscoveryMode", kUser, fGetDiscoveryMode},
      {kDevice, "SetDNS", kAdmin},
      {kDevice, "SetNetworkInterfaces", kAdmin},
      {kDevice, "GetUsers", kAdmin},
      {kDevice, "CreateUsers", kAdmin},
      {kDevice, "DeleteUsers", kAdmin},
      {kDevice, "SetUser", kAdmin},
      {kDevice, "SystemReboot", kAdmin},
      {kDevice, "GetWsdlUrl", kUser, fGetWsdlUrl},
      {kDevice, "SetSystemFactoryDefault", kAdmin},
      {kEvents, "GetServiceCapabilities", kAnyone, fGetServiceEventsCapabilities},
      {kEvents, "GetEventProperties", kAnyone, fGetEventProperties},
      {kEvents, "Subscribe", kAdmin, fSubscribe},
      {kEvents, "Unsubscribe", kUser, nullptr, {}, fUnsubscribe},
      {kEvents, "SetSynchronizationPoint", kUser, nullptr, {}, fSetSynchronizationPoint},
      {kEvents, "Renew", kUser, nullptr, {}, fRenew},
      {kMedia, "GetServiceCapabilities", kAnyone},
      {kMedia, "GetVideoSourceConfigurations", kUser},
      {kMedia, "GetVideoSourceConfiguration", kUser},
      {kMedia, "GetAudioSourceConfigurations", kUser},
      {kMedia, "GetAudioSourceConfiguration", kUser},
      {kMedia, "GetVideoEncoderConfiguration", kUser},
      {kMedia, "GetVideoEncoderConfigurations", kUser},
      {kMedia, "GetVideoSourceConfigurationOptions", kUser},
      {kMedia, "GetVideoEncoderConfigurationOptions", kUser},
      {kMedia, "GetAudioEncoderConfiguration", kUser},
      {kMedia, "GetAudioEncoderConfigurations", kUser},
      {kMedia, "GetAudioSourceConfigurationOptions", kUser},
      {kMedia, "GetAudioEncoderConfigurationOptions", kUser},
      {kMedia, "GetProfiles", kUser},
      {kMedia, "GetProfile", kUser},
      {kMedia, "GetSnapshotUri", kUser},
      {kMedia, "GetAudioOutputs", kUser},
      {kMedia, "GetVideoSources", kUser},
      {kMedia, "GetStreamUri", kUser},
      {kMedia, "GetCompatibleVideoSourceConfigurations", kUser},
      {kMedia, "GetCompatibleVideoEncoderConfigurations", kUser},
      {kMedia, "GetGuaranteedNumberOfVideoEncoderInstances", kUser},
      {kMedia, "SetVideoSourceConfiguration", kOperator},
      {kMedia, "SetVideoEncoderConfiguration", kOperator},
      {kMedia, "SetAudioEncoderConfiguration", kOperator},
  };
}

}  // namespace

std::shared_ptr<soap::Server> newSrvDevice(OnvifService& s) {
  auto srv = std::make_shared<soap::Server>(s.tokenCache());
  for (Row& row : Rows()) {
    Handler h = row.handler;
    PathHandler ph = row.withPath;
    srv->RegisterHandler(
        std::string(row.path), std::string(row.operation), std::move(row.typed),
        [&s, h, ph](const Request& req, soap::ResponseWriter&, const HttpRequest& r) {
          return ph ? ph(s, req, soap::UrlPath(r.target)) : h(s, req);
        },
        row.access);
  }
  return srv;
}

}  // namespace hovar::onvif
