/*
 * Runs the SOAP service for one configuration at a time. Each Run reads the configuration and
 * publishes a fresh immutable snapshot; if enabled, it then registers a bus command, when its port
 * is the web port, or opens a listener of its own. Both routes end in ServeHTTP, which answers
 * from the snapshot. The handlers set by Init start a new run when a configuration change calls
 * for it. The address helpers ask the system again on every call, so the URLs follow address
 * changes.
 */
#include "services/onvif/onvif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "components/http/http_listener.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/ws_discovery.h"

namespace hovar::onvif {
namespace {

constexpr int kDefaultRtspPort = 554;
// How often a listener whose port is still taken by another program tries again.
constexpr auto kListenRetry = std::chrono::milliseconds(250);

}  // namespace

IfAddrs::~IfAddrs() {
  if (list) ::freeifaddrs(list);
}

int PrefixLength(uint32_t maskHostOrder) {
  // 0xFFFFFF00 has 24 leading ones and nothing left after the shift, so it gives 24; 0xFF00FF00
  // has 8, but the shift leaves 0x00FF0000, so it gives 0. A count of 32 is tested first because
  // shifting a 32-bit value by 32 is undefined.
  int ones = std::countl_one(maskHostOrder);
  // Only a run of ones followed by zeros is a prefix.
  return (ones == 32 || (maskHostOrder << ones) == 0) ? ones : 0;
}

Error CheckConfig(const nlohmann::json& requested) {
  OnvifConfigObj rec;
  // Preset so that a section without a port passes the range check.
  rec.Port = 80;
  if (Error e = ReadJson(requested, rec, "OnvifConfigObj")) return e;
  if (rec.Port < 1 || rec.Port > 65535) return ErrNotSupport;
  return {};
}

Result<std::string> HardwareAddressHex(std::string_view interface) {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
    // The list has an entry for each address of an interface, and ifa_addr may be null; only the
    // AF_PACKET entry carries the hardware address.
    if (interface != a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    std::string hex;
    bool nonzero = false;
    // sll_addr holds 8 bytes, whatever length the entry reports.
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
      hex += Sprintf("%02x", static_cast<int>(ll->sll_addr[i]));
      nonzero = nonzero || ll->sll_addr[i] != 0;
    }
    return nonzero ? hex : std::string();
  }
  return Error::New("route ip+net: no such network interface");
}

std::pair<std::string, int> GetIP() {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return {"", 0};
  for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    uint32_t mask =
        a->ifa_netmask
            ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
            : 0;
    return {text, PrefixLength(mask)};
  }
  return {"", 0};
}

void OnvifService::Init() {
  // Weak, so the stored handlers do not keep the service alive and do nothing once it is gone.
  // shared_from_this needs an existing shared owner, which is why this is not done in the
  // constructor.
  std::weak_ptr<OnvifService> weak = shared_from_this();
  c_->Cfg->SetHandler("onvif", [weak]() -> Error {
    if (auto s = weak.lock()) return s->restart();
    return {};
  });
  c_->Cfg->SetChecker("onvif", CheckConfig);
  c_->Cfg->SetHandler("httpd", [weak]() -> Error {
    if (auto s = weak.lock()) return s->onWebConfigChange();
    return {};
  });
}

Error OnvifService::onWebConfigChange() {
  Result<HttpdConfigObj> web = HttpdConfig(*c_->Cfg);
  if (!web) return {};
  {
    MutexLock lock(mu_);
    if (!sharedWebPort_) return {};
    // With both ports at 80 the run is shared; a web port moved to 8080 makes the comparison false
    // against a stored true, so the run restarts. A further move to 8081 changes nothing. Run
    // takes mu_ too, so the lock ends before restart.
    if ((web->PortHttp == snapshot()->conf.Port) == *sharedWebPort_) return {};
  }
  return restart();
}

Error OnvifService::readConfig(Snapshot& s) {
  Result<OnvifConfigObj> conf = OnvifConfig(*c_->Cfg);
  if (!conf) return conf.error();
  s.conf = *conf;
  if (s.conf.NetIntf.empty()) s.conf.NetIntf = "eth0";
  // Kept when the hardware address cannot be read: that failure is only logged, and the run goes
  // on with the previous run's value, which is empty on the first run.
  s.devUUID = snapshot()->devUUID;
  Result<std::string> hw = HardwareAddressHex(s.conf.NetIntf);
  if (!hw) {
    c_->Log->Errorf("failed to get interface %s: %s", s.conf.NetIntf, hw.error());
    return {};
  }
  s.devUUID = std::string(kDevUUIDPrefix) + *hw;
  return {};
}

void OnvifService::Start() { run_.Start(); }

void OnvifService::Stop() { run_.Stop(); }

Error OnvifService::restart() {
  run_.Restart();
  return {};
}

void OnvifService::Run(const Context& ctx) {
  c_->Log->Info("Start onvif service");
  auto next = std::make_shared<Snapshot>();
  if (Error e = readConfig(*next)) {
    c_->Log->Errorf("read config failed: %s", e);
    return;
  }
  const bool enabled = next->conf.Enabled;
  const int port = next->conf.Port;
  if (enabled) next->srvDevice = newSrvDevice(*this);

  // Stays 0 when the web configuration cannot be read; no port in 1..65535 equals it, so the run
  // opens its own listener.
  int webPort = 0;
  if (enabled) {
    if (Result<HttpdConfigObj> web = HttpdConfig(*c_->Cfg); web) {
      webPort = web->PortHttp;
    } else {
      c_->Log->Error(web.error().Text());
    }
  }
  // Published before either route opens, so the first request already finds this run's server. A
  // disabled run publishes too, with a null srvDevice, which makes ServeHTTP return without an
  // answer.
  snapshot_.store(std::move(next));
  {
    MutexLock lock(mu_);
    sharedWebPort_ = enabled ? std::optional<bool>(webPort == port) : std::nullopt;
  }
  if (!enabled) {
    c_->Log->Debug("onvif disabled");
    return;
  }

  std::unique_ptr<http::HttpListener> listener;
  if (webPort == port) {
    std::weak_ptr<OnvifService> weak = shared_from_this();
    Error e = c_->ZBus->Register(kOnvifProxy, [weak](const Args& args) -> Result<Value> {
      if (auto s = weak.lock()) return s->httpProxy80(args);
      return Value();
    });
    if (e) c_->Log->Error(e.Text());
  } else {
    std::weak_ptr<OnvifService> weak = shared_from_this();
    http::ListenerOptions options;
    options.port = port;
    options.bodyCap = soap::kMaxBodyBytes;
    options.maxConnections = kMaxConnections;
    options.maxLoosePerAddress = kMaxLoosePerAddress;
    options.log = c_->Log;
    // Kept as a lambda because the retry loop repeats the same attempt; only the first failure is
    // logged.
    auto open = [&] {
      return http::HttpListener::Open(options, [weak](const std::shared_ptr<HttpResponseWriter>& w,
                                                      const std::shared_ptr<const HttpRequest>& r) {
        if (auto s = weak.lock()) s->ServeHTTP(*w, *r);
      });
    };
    Result<std::unique_ptr<http::HttpListener>> opened = open();
    if (!opened) c_->Log->Error(opened.error().Text());
    // A port another program holds for now may come free later.
    while (!opened && !ctx.Wait(kListenRetry)) opened = open();
    if (opened) {
      listener = std::move(*opened);
      c_->Log->Infof("Started SOAP listener at %d:/onvif", port);
    }
  }
  c_->Log->Infof("Proxy port %d", port);
  events_->Start();

  // Owned by this run: it ends within a moment of the run's context.
  Thread discovery = StartThread("onvif-discover", [this, ctx] {
    if (Error e = beDiscovered(*this, ctx)) c_->Log->Errorf("failed onvif discovered: %s", e);
  });
  // The run stays here until it is told to end; what follows undoes the set-up.
  ctx.WaitDone();
  c_->Log->Debug("Stop onvif service");
  (void)c_->ZBus->Unregister(kOnvifProxy);
  events_->Stop();
  // The thread uses this object, so the run must not return before it has ended.
  discovery.join();
  listener.reset();  // graceful: running requests get up to 5 s
}

Result<Value> OnvifService::httpProxy80(const Args& args) {
  if (args.size() != 2) return ErrNotAllArguments;
  const auto* w = args[0].As<std::shared_ptr<HttpResponseWriter>>();
  const auto* r = args[1].As<std::shared_ptr<const HttpRequest>>();
  // Checks the shared pointers as well as the pointers to them, since both are dereferenced below.
  if (!w || !r || !*w || !*r) return ErrIncorrectDataType;
  ServeHTTP(**w, **r);
  return Value();
}

void OnvifService::ServeHTTP(HttpResponseWriter& w, const HttpRequest& r) {
  // Holding the snapshot for the whole request keeps its server alive even if a restart swaps in
  // another.
  std::shared_ptr<const Snapshot> snap = snapshot();
  if (!snap->srvDevice) return;
  snap->srvDevice->ServeHTTP(w, r, c_->ConfigAuth.get(), c_->DigestAuth.get(), c_->Logins.get());
}

std::string OnvifService::getXAddr(std::string_view path) const {
  return Sprintf("http://%s:%d%s", GetIP().first, snapshot()->conf.Port, path);
}

std::string OnvifService::getRtspAddr(std::string_view path) const {
  // Stands unless "streamd" can be read and holds an integer "port_rtsp".
  int port = kDefaultRtspPort;
  if (Result<nlohmann::json> streamd = c_->Cfg->GetConfig("streamd"); streamd) {
    if (Result<int32_t> p = c_->Utils->GetInt(*streamd, "port_rtsp"); p) port = *p;
  }
  return Sprintf("rtsp://%s:%d%s", GetIP().first, port, path);
}

std::shared_ptr<Service> NewOnvif(Components* c) {
  auto s = std::make_shared<OnvifService>(c);
  // Must follow make_shared, because Init calls shared_from_this.
  s->Init();
  return s;
}

}  // namespace hovar::onvif
