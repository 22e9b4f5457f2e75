/*
 * Keeps one pair of web servers, plain and TLS, open for the current settings and replaces both on
 * a change. Each trigger ends in run_.Restart(): the run polls for an address, copies config_,
 * ends the old servers, retires the old front end and starts one thread per new server. Those
 * threads hold their servers until httpCancel_ fires. Fields shared between runs and change
 * handlers sit under mu_, which is not held while threads are joined. On the way down run_ stops
 * first, as a live run could open servers again.
 */
#include "services/httpd/httpd_service.h"

#include <arpa/inet.h>

#include "interfaces/bus_commands.h"
#include "interfaces/readers.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "services/httpd/httpd.h"

namespace hovar::httpd {

using http::HttpServer;
using http::ServerOptions;

namespace {

// Until the network service reports an address, it is asked again after this pause.
constexpr auto kAddressPoll = std::chrono::milliseconds(250);
// A server's graceful shut-down waits this long for running requests.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// The loop thread of every connection of the service; handlers that block run on the workers.
// One: a second only woke and handed work back and forth with the first, a quarter more CPU
// for many live-view viewers, and the loop never waits on anything.
constexpr int kIoThreads = 1;
constexpr int kWorkers = 8;
// httpStarter subscribes under this name and Stop removes the subscription by it, so both must use
// the same one.
constexpr std::string_view kNetSubscriber = "httpd";

// The buffer has the size of the larger IPv6 form because inet_pton writes its result there,
// though only the return value counts. Empty text matches neither family, so httpStarter goes on
// waiting.
bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool ValidPort(int32_t p) { return p >= 1 && p <= 65535; }

}  // namespace

// A section that does not convert gives the conversion's own error, a bad pair of ports
// ErrNotSupport. The ports must differ since both servers listen at the same time.
Error CheckConfig(const nlohmann::json& requested) {
  Result<HttpdConfigObj> cfg = FromJson<HttpdConfigObj>(requested);
  if (!cfg) return cfg.error();
  if (!ValidPort(cfg->PortHttp) || !ValidPort(cfg->PortHttps) || cfg->PortHttp == cfg->PortHttps) {
    return ErrNotSupport;
  }
  return {};
}

// Init is a separate step because weak_from_this is still empty while the constructor runs.
std::shared_ptr<Service> NewHttpd(Components* c) {
  auto s = std::make_shared<Httpd>(c);
  s->Init();
  return s;
}

Httpd::Httpd(Components* c)
    : c_(c),
      rt_(kIoThreads, kWorkers),
      run_(c->Ctx, "http-restart", [this](const ServiceRun::Run& r) { httpStarter(r.ctx); }) {
  // life_ spans the whole service, unlike the context httpStarter makes for each pair of servers,
  // so a restart does not cancel the status senders.
  auto [life, end] = Context::WithCancel(c->Ctx);
  life_ = life;
  endLife_ = end;
}

// With run_ stopped, no run can add servers or a status sender behind the steps that follow.
// endLife_ must precede Wait, which waits for senders that run on life_. After Stop the same steps
// find nothing left to end.
Httpd::~Httpd() {
  run_.Stop();
  EndServers();
  endLife_();
  statusSenders_.Wait();
}

// The handlers hold weak pointers: the configuration does not keep the service alive, and a change
// that comes after its end does nothing.
void Httpd::Init() {
  std::weak_ptr<Httpd> weak = weak_from_this();
  c_->Cfg->SetHandler("httpd", [weak]() -> Error {
    if (auto s = weak.lock()) s->Reconfigure();
    return {};
  });
  c_->Cfg->SetChecker("httpd", CheckConfig);
  c_->Cfg->SetHandler("onvif", [weak]() -> Error {
    if (auto s = weak.lock()) return s->onOnvifConfigUpdate();
    return {};
  });
  // A session lasts only as long as its user's account stays as it was at login.
  c_->Cfg->SetHandler("users", [weak]() -> Error {
    auto s = weak.lock();
    if (!s) return {};
    std::shared_ptr<Zweb> web;
    {
      // The pointer is copied under mu_ and used outside it, so ending sessions does not hold up a
      // run. It is null until the first run has built a front end.
      MutexLock lock(s->mu_);
      web = s->web_;
    }
    if (web) web->EndStaleSessions();
    return {};
  });
  c_->Cfg->SetChecker("log", CheckLogConfig);
  c_->Cfg->SetHandler("log", [weak]() -> Error {
    if (auto s = weak.lock()) return s->logConfigUpdate();
    return {};
  });
}

Result<HttpdConfigObj> Httpd::readConfig() {
  Result<nlohmann::json> section = c_->Cfg->GetConfig("httpd");
  if (!section) return section.error();
  return FromJson<HttpdConfigObj>(*section);
}

// On failure config_ keeps its former value and the callers skip the restart, so open servers go
// on with the old settings.
bool Httpd::ReadSettings() {
  c_->Log->Info("starting WEB service");
  Result<HttpdConfigObj> cfg = readConfig();
  if (!cfg) {
    c_->Log->Errorf("WEB config error: %s", cfg.error());
    return false;
  }
  MutexLock lock(mu_);
  config_ = *cfg;
  configured_ = true;
  return true;
}

// Returns at once: the run waits for an address on a thread of its own.
void Httpd::Start() {
  if (ReadSettings()) run_.Restart();
}

void Httpd::Reconfigure() {
  if (ReadSettings()) run_.Restart();
}

void Httpd::Stop() {
  // A run still waiting for an address gives up; the servers close.
  run_.Stop();
  EndServers();
  endLife_();
  statusSenders_.Wait();
  if (auto res = c_->ZBus->Call(kNetDelNetChangeSub, std::string(kNetSubscriber)); !res) {
    c_->Log->Error("failed to subscribe to net change events!");
  }
}

std::shared_ptr<Zweb> Httpd::WebForTest() {
  MutexLock lock(mu_);
  return web_;
}

// Only a new port matters to the web front end, so other ONVIF changes leave the listeners open.
// An empty currentOnvifPort_ differs from any port and leads to a restart.
Error Httpd::onOnvifConfigUpdate() {
  Result<OnvifConfigObj> onvif = OnvifConfig(*c_->Cfg);
  if (!onvif) return {};
  {
    MutexLock lock(mu_);
    if (currentOnvifPort_ == onvif->Port) return {};
    currentOnvifPort_ = onvif->Port;
  }
  run_.Restart();
  return {};
}

Error Httpd::logConfigUpdate() {
  Result<LogLevel> level = LogConfig(*c_->Cfg);
  if (!level) return level.error();
  if (level->Level != c_->Buf->ViewLevel()) c_->Buf->SetLevel(level->Level);
  return {};
}

// The cancel comes first because startHTTP sits in WaitDone until then. Threads are swapped out
// and joined without mu_, which leaves the lock free during a slow shut-down; a second call finds
// an empty list.
void Httpd::EndServers() {
  std::vector<Thread> ended;
  {
    MutexLock lock(mu_);
    if (httpCancel_) httpCancel_();
    httpCancel_ = nullptr;
    ended.swap(serverThreads_);
  }
  for (Thread& t : ended) t.join();
}

void Httpd::httpStarter(const Context& run) {
  std::string ip;
  for (;;) {
    Result<NetInfo> info = GetNetworkInfo(*c_->ZBus);
    // A failed bus call ends the run and leaves the present servers open; an answer without a
    // usable address is only asked for again.
    if (!info) {
      c_->Log->Errorf("failed to get network info: %s", info.error());
      return;
    }
    if (IsIP(info->IP)) {
      ip = info->IP;
      break;
    }
    if (run.Wait(kAddressPoll)) return;
  }

  HttpdConfigObj cfg;
  {
    MutexLock lock(mu_);
    if (!configured_) return;
    cfg = config_;
  }
  // The old pair is shut down and joined before the new threads start, so two pairs do not listen
  // side by side.
  EndServers();
  {
    MutexLock lock(mu_);
    if (web_) web_->Retire();
  }

  std::optional<int> onvifPort;
  std::shared_ptr<Zweb> web = Zweb::New(c_, cfg.PortHttp, &onvifPort);
  // The sender gets a weak pointer, so it does not by itself keep a retired front end alive.
  if (!statusSenders_.Start("ws-status", [weak = std::weak_ptr<Zweb>(web), life = life_] {
        Zweb::SendStatus(weak, life);
      })) {
    c_->Log->Error("failed to start the status sender");
  }
  {
    MutexLock lock(mu_);
    ethIP_ = ip;
    web_ = web;
    if (onvifPort) currentOnvifPort_ = onvifPort;
    // One context serves both threads, so a single cancel ends the pair.
    auto [ctx, cancel] = Context::WithCancel(c_->Ctx);
    httpCancel_ = cancel;
    for (bool tls : {false, true}) {
      serverThreads_.push_back(
          StartThread(tls ? "https-server" : "http-server",
                      [this, tls, cfg, web, ctx = ctx] { startHTTP(tls, cfg, web, ctx); }));
    }
  }

  std::weak_ptr<Httpd> weak = weak_from_this();
  EventHandler onChange = [weak](const Args&) {
    if (auto s = weak.lock()) s->run_.Restart();
  };
  if (auto res = c_->ZBus->Call(kNetAddNetChangeSub, std::string(kNetSubscriber), onChange); !res) {
    c_->Log->Errorf("failed to subscribe to net change events: %s", res.error());
  }
}

// cfg and web are copies, so this thread is untouched by later changes of config_ or web_. A
// failed listen ends this thread alone: without TLS the plain server still serves.
void Httpd::startHTTP(bool tls, HttpdConfigObj cfg, std::shared_ptr<Zweb> web, Context ctx) {
  ServerOptions options;
  options.port = tls ? cfg.PortHttps : cfg.PortHttp;
  options.tls = tls;
  options.certFile = std::string(kCertFile);
  options.keyFile = std::string(kKeyFile);
  auto server = HttpServer::Listen(
      rt_, options, [web](const HttpRequest& head) { return web->Dispatch(head); }, c_->Log);
  if (!server) {
    c_->Log->Errorf("failed to listen: %s", server.error());
    return;
  }
  if (Error e = (*server)->Serve()) {
    c_->Log->Errorf("http server error: %s", e);
    (void)(*server)->Shutdown(std::chrono::milliseconds(0));
  }
  ctx.WaitDone();
  c_->Log->Info(tls ? "stopping HTTPS server" : "stopping HTTP server");
  // Running requests can hold this up for kShutdownGrace, and EndServers with it. The two servers
  // wait in parallel, so a restart loses about 5 s here, not 10.
  if (Error e = (*server)->Shutdown(kShutdownGrace)) {
    c_->Log->Errorf("failed to stop http server: %s", e);
  }
}

}  // namespace hovar::httpd
