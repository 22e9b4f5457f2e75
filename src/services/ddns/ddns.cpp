#include "services/ddns/ddns.h"

#include <cmath>

#include "components/run/service_run.h"
#include "interfaces/readers.h"
#include "platform/platform.h"
#include "services/ddns/client/dyndns.h"

namespace hovar::ddns {
namespace {

class Ddns final : public Service, public std::enable_shared_from_this<Ddns> {
 public:
  Ddns(Components* c, Endpoint endpoint, std::chrono::milliseconds unit)
      : c_(c),
        endpoint_(std::move(endpoint)),
        unit_(unit),
        run_(c->Ctx, "ddns-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  void Init() {
    std::weak_ptr<Ddns> weak = weak_from_this();
    c_->Cfg->SetHandler("ddns", [weak]() -> Error {
      if (auto s = weak.lock()) s->run_.Restart();
      return {};
    });
    c_->Cfg->SetChecker("ddns", CheckConfig);
  }

  void Start() override { run_.Start(); }
  // The registry's stop: also a Start that has not begun its run yet returns at once.
  void Stop() override { run_.Stop(); }

 private:
  void Run(const Context& ctx) {
    c_->Log->Info("starting DDNS client");
    Result<DdnsConfig> cfg = ReadSection<DdnsConfig>(*c_->Cfg, "ddns");
    if (!cfg) {
      c_->Log->Errorf("DDNS config error: %s", cfg.error().Text());
      return;
    }
    if (!cfg->Enabled) {
      c_->Log->Info("DDNS service disabled");
      return;
    }
    if (cfg->Provider != kDyndnsType) {
      c_->Log->Errorf("DDNS config error: %s",
                      Sprintf("unsupported DDNS provider %s", cfg->Provider));
      return;
    }
    // A whole part of 0 (or a value the checker never saw) still waits one unit.
    const double whole = std::floor(cfg->Period);
    const auto units = whole >= 1 ? static_cast<int64_t>(std::min(whole, 1e9)) : 1;
    const std::chrono::milliseconds period = unit_ * units;
    std::unique_ptr<DdnsClient> client = NewDyndnsClient(
        {cfg->Domain, cfg->Username, cfg->Password}, endpoint_.host, endpoint_.caFile);

    // Sequential: a tick that falls due during an update is taken after it.
    do {
      if (Error e = client->Update(ctx); e && !ctx.Done()) {
        c_->Log->Errorf("failed to update DDNS service: %s", e.Text());
        // The provider wants no more tries with these settings; a change of the section
        // starts a new run.
        if (e.Is(ErrUpdatesStopped)) return;
      }
    } while (!ctx.Wait(period));
  }

  Components* const c_;
  const Endpoint endpoint_;
  const std::chrono::milliseconds unit_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

Error CheckConfig(const nlohmann::json& requested) {
  Result<DdnsConfig> cfg = FromJson<DdnsConfig>(requested);
  if (!cfg) return cfg.error();
  if (cfg->Period <= 0) return Error::New("DDNS period must be greater than 0");
  return {};
}

Endpoint DefaultEndpoint() { return {kDyndnsHost, platform::MapPath(kCaBundle)}; }

std::shared_ptr<Service> NewDdnsAt(Components* c, Endpoint endpoint,
                                   std::chrono::milliseconds periodUnit) {
  auto s = std::make_shared<Ddns>(c, std::move(endpoint), periodUnit);
  s->Init();
  return s;
}

std::shared_ptr<Service> NewDdns(Components* c) {
  return NewDdnsAt(c, DefaultEndpoint(), std::chrono::minutes(1));
}

}  // namespace hovar::ddns
