#include "core/core.h"

namespace hovar::core {

namespace {
// The web server is never stopped: it keeps answering while the rest stops
// and ends with the process.
constexpr std::string_view kNeverStopped = "http";
}  // namespace

Core::Core(Components* c, std::vector<ServiceEntry> table)
    : c_(c), table_(std::move(table)), services_(table_.size()) {}

Error Core::StartServices() {
  Error reg = c_->ZBus->Register("core", "stopStreamd", [this](const Args&) -> Result<Value> {
    stopStreamd();
    return Value();
  });
  if (reg) c_->Log->Error("failed to register stopStreamd ZBUS handler");

  for (size_t i = 0; i < table_.size(); ++i) {
    const auto& entry = table_[i];
    c_->Log->Debugf("adding service %s", entry.Name);
    if (!entry.Constructor) {
      c_->Log->Errorf("service %s has invalid constructor", entry.Name);
      continue;
    }
    std::shared_ptr<Service> s;
    try {
      s = entry.Constructor(c_);
    } catch (const std::exception& e) {
      c_->Log->Errorf("service %s constructor: %s", entry.Name, e.what());
    }
    if (!s) {
      c_->Log->Errorf("service %s constructor returned error", entry.Name);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      services_[i] = s;
    }
    c_->Log->Debugf("starting service %s", entry.Name);
    Go("svc-" + entry.Name, [s] { s->Start(); });
  }
  return {};
}

Error Core::StopServices() {
  stopStreamd();
  return {};
}

void Core::stopStreamd() {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].Name == kNeverStopped) continue;
    std::shared_ptr<Service> s;
    {
      std::lock_guard lock(mu_);
      s = services_[i];
    }
    if (!s) continue;
    c_->Log->Infof("stopping service %s", table_[i].Name);
    s->Stop();
  }
}

namespace {

class Placeholder final : public Service {
 public:
  Placeholder(Components* c, std::string name) : c_(c), name_(std::move(name)) {
    auto [ctx, cancel] = Context::WithCancel(c->Ctx);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Start() override {
    c_->Log->Infof("%s: starting (not available in this build)", name_);
    ctx_.WaitDone();
  }
  void Stop() override { cancel_(); }

 private:
  Components* c_;
  std::string name_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace

ServiceConstructor NewPlaceholder(std::string name) {
  return [name](Components* c) -> std::shared_ptr<Service> {
    return std::make_shared<Placeholder>(c, name);
  };
}

}  // namespace hovar::core
