// The ONVIF service object: configuration, the run's SOAP server, the
// listener or the web-port route, and the address helpers the operations use.
//
// Thread-safety: Start, Stop and the change handler may run concurrently
// (the runs, one at a time, belong to run_); request threads read the run's
// settings through one immutable snapshot swapped atomically.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "components/run/service_run.h"
#include "interfaces/http_exchange.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/onvif/net_writer.h"
#include "services/onvif/soapServer/access.h"
#include "services/onvif/soapServer/server.h"
#include "services/onvif/soapServer/xml.h"
#include "services/onvif/srv_events.h"

namespace hovar::onvif {

// A run's settings: replaced whole by every Start, read by requests.
struct Snapshot {
  OnvifConfigObj conf;
  std::string devUUID;
  std::shared_ptr<const soap::Server> srvDevice;
};

inline constexpr std::string_view kDevUUIDPrefix = "urn:uuid:caf9a1fc-d34e-0187-4170-";
// The own listener serves this many connections at once; at the cap the oldest one without a
// login makes room for the next.
inline constexpr size_t kMaxConnections = 32;
// Connections of one address without a login on that port: a quarter, so one host cannot take
// them all.
inline constexpr size_t kMaxLoosePerAddress = 8;

// The checker of "onvif": "port" (80 when absent) must lie in 1..65535.
Error CheckConfig(const nlohmann::json& requested);

// The hardware address of an interface as lower-case hex digits without
// separators ("" when it has none).
Result<std::string> HardwareAddressHex(std::string_view interface);

// The system's interface address list, freed with its owner.
struct IfAddrs {
  struct ifaddrs* list = nullptr;
  IfAddrs() = default;
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
  ~IfAddrs();
};

// The length of a contiguous mask (host byte order); 0 for any other mask.
int PrefixLength(uint32_t maskHostOrder);

// The first IPv4 address of an up, non-loopback interface, in the system's
// order, with its prefix length (0 when the mask is not contiguous);
// ("", 0) when there is none.
std::pair<std::string, int> GetIP();

class OnvifService : public Service, public std::enable_shared_from_this<OnvifService> {
 public:
  explicit OnvifService(Components* c)
      : c_(c),
        events_(Events::New(c)),
        run_(c->Ctx, "onvif-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  // Registers the change handler and the checker.
  void Init();

  void Start() override;
  void Stop() override;

  // The bus handler of kOnvifProxy: (writer, request).
  Result<Value> httpProxy80(const Args& args);
  // Serves one request with the current run's SOAP server.
  void ServeHTTP(HttpResponseWriter& w, const HttpRequest& r);

  // "http://" address ":" port path.
  std::string getXAddr(std::string_view path) const;
  // "rtsp://" address ":" RTSP port path.
  std::string getRtspAddr(std::string_view path) const;
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(); }
  Components& components() const { return *c_; }
  const std::shared_ptr<soap::TokenCache>& tokenCache() const { return tokenCache_; }
  NetWriter& netWriter() { return netWriter_; }
  Events& events() const { return *events_; }

 private:
  Error readConfig(Snapshot& s);
  Error restart();
  // Change handler of "httpd": a run whose port the web server has come onto
  // or left starts again, to be served through it or on a listener of its own.
  Error onWebConfigChange();
  // One run: the listener or the web-port route, the motion link and
  // discovery, until the run's context ends.
  void Run(const Context& ctx);

  Components* c_;
  // Outlives every run, so a restart does not make used tokens acceptable again.
  const std::shared_ptr<soap::TokenCache> tokenCache_ = std::make_shared<soap::TokenCache>();
  // Subscriptions outlive runs.
  const std::shared_ptr<Events> events_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_{std::make_shared<const Snapshot>()};

  Mutex mu_;
  // Whether the current run is served through the web server's port; none
  // without an enabled run.
  std::optional<bool> sharedWebPort_ GUARDED_BY(mu_);
  // Its pending stores run while the rest of the service still exists.
  NetWriter netWriter_;
  // Last: its runs, which use all of the above, end first.
  ServiceRun run_;
};

// What a set operation makes of a section as stored: the value to store (for an object the
// keys that change; null or an empty object: nothing changes), or the fault that refuses it.
using SectionEdit = std::variant<nlohmann::json, soap::Reply>;

// Reads, changes and stores section in one Update of the store, so that no other change
// (another client's, a web "set") slips in between its read and its write. Nothing when it is
// stored (or nothing changed); else the refusal, or the store's error as a failed reply.
std::optional<soap::Reply> UpdateSection(
    Components& c, std::string_view section,
    const std::function<SectionEdit(const nlohmann::json&)>& edit);

// The operation table of the device, media and event services.
std::shared_ptr<soap::Server> newSrvDevice(OnvifService& s);

// Device information, capabilities, scopes and the clock.
soap::Reply fGetCapabilities(OnvifService& s, const soap::Request& req);
soap::Reply fGetServices(OnvifService& s, const soap::Request& req);
soap::Reply fGetDeviceInformation(OnvifService& s, const soap::Request& req);
soap::Reply fGetScopes(OnvifService& s, const soap::Request& req);
soap::Reply fGetServiceCapabilities(OnvifService& s, const soap::Request& req);
soap::Reply fGetSystemDateAndTime(OnvifService& s, const soap::Request& req);
soap::Reply fSetSystemDateAndTime(OnvifService& s, const soap::Request& req);
soap::Reply fGetDiscoveryMode(OnvifService& s, const soap::Request& req);
soap::Reply fGetWsdlUrl(OnvifService& s, const soap::Request& req);

// The media service's Capabilities element; the media service's own answer
// adds the two streaming details GetServices leaves out.
void MediaServiceCapabilities(soap::XmlWriter& w, bool streamingDetails);

// Media profiles, configurations, addresses and the set operations.
soap::Reply fGetServiceMediaCapabilities(OnvifService& s, const soap::Request& req);
soap::Reply fGetProfiles(OnvifService& s, const soap::Request& req);
soap::Reply fGetProfile(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoSources(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioOutputs(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoSourceConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoSourceConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioSourceConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioSourceConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoEncoderConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoEncoderConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioEncoderConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioEncoderConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fGetCompatibleVideoSourceConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetCompatibleVideoEncoderConfigurations(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoSourceConfigurationOptions(OnvifService& s, const soap::Request& req);
soap::Reply fGetVideoEncoderConfigurationOptions(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioSourceConfigurationOptions(OnvifService& s, const soap::Request& req);
soap::Reply fGetAudioEncoderConfigurationOptions(OnvifService& s, const soap::Request& req);
soap::Reply fGetGuaranteedNumberOfVideoEncoderInstances(OnvifService& s, const soap::Request& req);
soap::Reply fGetStreamUri(OnvifService& s, const soap::Request& req);
soap::Reply fGetSnapshotUri(OnvifService& s, const soap::Request& req);
soap::Reply fSetVideoEncoderConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fSetVideoSourceConfiguration(OnvifService& s, const soap::Request& req);
soap::Reply fSetAudioEncoderConfiguration(OnvifService& s, const soap::Request& req);

// Network settings.
soap::Reply fGetNetworkInterfaces(OnvifService& s, const soap::Request& req);
soap::Reply fGetDNS(OnvifService& s, const soap::Request& req);
soap::Reply fGetHostname(OnvifService& s, const soap::Request& req);
soap::Reply fGetNTP(OnvifService& s, const soap::Request& req);
soap::Reply fGetNetworkDefaultGateway(OnvifService& s, const soap::Request& req);
soap::Reply fGetNetworkProtocols(OnvifService& s, const soap::Request& req);
soap::Reply fSetDNS(OnvifService& s, const soap::Request& req);
soap::Reply fSetNetworkInterfaces(OnvifService& s, const soap::Request& req);
// The event service; the subscription operations read the id from the URL path.
soap::Reply fGetServiceEventsCapabilities(OnvifService& s, const soap::Request& req);
soap::Reply fGetEventProperties(OnvifService& s, const soap::Request& req);
soap::Reply fSubscribe(OnvifService& s, const soap::Request& req);
soap::Reply fUnsubscribe(OnvifService& s, const soap::Request& req, std::string_view urlPath);
soap::Reply fRenew(OnvifService& s, const soap::Request& req, std::string_view urlPath);
soap::Reply fSetSynchronizationPoint(OnvifService& s, const soap::Request& req,
                                     std::string_view urlPath);

}  // namespace hovar::onvif
