#include "core/core.h"

#include "interfaces/bus_commands.h"
#include "interfaces/thread_annotations.h"

namespace hovar::core {

namespace {
// The web server is never stopped: it keeps answering while the rest stops
// and ends with the process.
constexpr std::string_view kNeverStopped = "http";
}  // namespace

Core::Core(Components* c, std::vector<ServiceEntry> table)
    : c_(c), table_(std::move(table)), running_(table_.size()) {}

Core::~Core() {
  MutexLock lock(mu_);
  for (auto& r : running_) {
    if (!r) continue;
    MutexLock join(r->joinMu);
    if (r->thread.joinable()) r->thread.detach();
  }
}

Error Core::StartServices() {
  Error reg = c_->ZBus->Register(kCoreStopStreamd, [this](const Args&) -> Result<Value> {
    stopAllServices();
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
    auto r = std::make_shared<Running>();
    r->service = s;
    c_->Log->Debugf("starting service %s", entry.Name);
    {
      // Published with its thread, so that a concurrent stop sequence that
      // sees the entry also joins the thread.
      MutexLock lock(mu_);
      if (entry.Name == kNeverStopped) {
        // Never stopped, so never joined: its thread ends with the process.
        Go("svc-" + entry.Name, [s] { s->Start(); });
      } else {
        MutexLock join(r->joinMu);
        r->thread = StartThread("svc-" + entry.Name, [s] { s->Start(); });
      }
      running_[i] = std::move(r);
    }
  }
  return {};
}

Error Core::StopServices() {
  stopAllServices();
  return {};
}

void Core::stopAllServices() {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].Name == kNeverStopped) continue;
    std::shared_ptr<Running> r;
    {
      MutexLock lock(mu_);
      r = running_[i];
    }
    if (!r) continue;
    c_->Log->Infof("stopping service %s", table_[i].Name);
    r->service->Stop();
    join(*r);
  }
}

void Core::join(Running& r) {
  MutexLock lock(r.joinMu);
  if (!r.thread.joinable()) return;
  if (r.thread.get_id() == std::this_thread::get_id()) {
    r.thread.detach();
    return;
  }
  r.thread.join();
}

}  // namespace hovar::core
