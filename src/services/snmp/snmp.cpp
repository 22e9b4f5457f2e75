#include "services/snmp/snmp.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "components/run/service_run.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/snmp/agent_module.h"

namespace hovar::snmp {

std::optional<MibValue> PrivateMibLookup(const StatusInfo& s, const Oid& oid, bool next) {
  const Oid root = PrivateRoot();
  auto at = [&](uint32_t sub) {
    Oid o = root;
    o.push_back(sub);
    return o;
  };
  // In OID order; the sub-identifiers follow the status record's field order.
  const std::vector<MibValue> table = {
      {root, "Zorva Corporation"},
      {at(1), s.Dev},
      {at(2), s.SerialNum},
      {at(3), s.MacAddr},
      {at(4), std::to_string(s.Uptime)},
      {at(5), std::to_string(s.Mem)},
      {at(6), std::to_string(s.Time)},
      {at(7), s.WebHash},
      {at(8), s.WebDate},
      {at(9), s.FirmwareHash},
      {at(10), s.FirmwareDate},
  };
  for (const MibValue& v : table) {
    if (next ? std::lexicographical_compare(oid.begin(), oid.end(), v.oid.begin(), v.oid.end())
             : v.oid == oid) {
      return v;
    }
  }
  return std::nullopt;
}

namespace fs = std::filesystem;

std::vector<std::string> AgentModuleCandidates() {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((self.parent_path() / kAgentModule).string());
  // The program's library search path (its run path among it), each folder named in full: a
  // sanitizer's dlopen wrapper searches as its own runtime library would, not as the program.
  if (void* program = dlopen(nullptr, RTLD_NOW)) {
    Dl_serinfo size{};
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
      std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
      auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
      *info = size;
      if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
        for (unsigned i = 0; i < info->dls_cnt; ++i) {
          out.push_back((fs::path(info->dls_serpath[i].dls_name) / kAgentModule).string());
        }
      }
    }
    dlclose(program);
  }
  return out;
}

AgentEntry LoadAgentEntry(const std::vector<std::string>& candidates, std::string& why) {
  for (const std::string& path : candidates) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* err = dlerror();
      why += (why.empty() ? "" : "; ") + std::string(err != nullptr ? err : path);
      continue;
    }
    if (void* entry = dlsym(module, kAgentEntry)) return reinterpret_cast<AgentEntry>(entry);
    why += (why.empty() ? "" : "; ") + path + " has no " + kAgentEntry;
    dlclose(module);
  }
  return nullptr;
}

namespace {

// Owns the agent thread, started when the service first serves; every call into the
// agent module runs there.
class Agent final : public AgentHost {
 public:
  explicit Agent(Components* c) : c_(c) {}
  ~Agent() {
    Post([this] { quit_ = true; }, false);
    Thread thread;
    int wake = -1;
    {
      MutexLock lock(mu_);
      thread = std::move(thread_);
      wake = wake_;
    }
    if (thread.joinable()) thread.join();
    if (wake >= 0) close(wake);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void Serve(AgentSettings s) {
    Post(
        [this, s = std::move(s)]() mutable {
          if (!engine_) engine_ = OpenEngine();
          if (engine_) engine_->Serve(s);
          std::fill(s.authPass.begin(), s.authPass.end(), '\0');
          std::fill(s.privPass.begin(), s.privPass.end(), '\0');
        },
        true);
  }
  void Stop() {
    Post(
        [this] {
          if (engine_) engine_->Unserve();
        },
        false);
  }

  void Log(Severity level, const std::string& text) override {
    c_->Log->Log(level, text, std::source_location::current());
  }
  std::optional<MibValue> Lookup(const Oid& oid, bool next) override {
    return PrivateMibLookup(c_->DevInfo->GetStatus(), oid, next);
  }

 private:
  // start: whether fn needs the thread; one that does not (a stop) is dropped when
  // there is no thread, as there is nothing to stop.
  void Post(std::function<void()> fn, bool start) {
    int wake = -1;
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) {
        if (!start) return;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = StartThread("snmp-agent", [this] { Loop(); });
      }
      queue_.push_back(std::move(fn));
      wake = wake_;
    }
    uint64_t one = 1;
    if (wake < 0 || write(wake, &one, sizeof one) < 0) {
      // Without a wake-up descriptor the loop polls its queue.
    }
  }

  void RunQueue() {
    std::deque<std::function<void()>> jobs;
    {
      MutexLock lock(mu_);
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
  }

  std::unique_ptr<AgentEngine> OpenEngine() {
    // Opened once for the process (agents of two service instances may ask at once).
    static std::string why;
    static const AgentEntry entry = LoadAgentEntry(AgentModuleCandidates(), why);
    if (entry == nullptr) {
      c_->Log->Errorf("snmp-agent: cannot open the agent module %s, SNMP stays off: %s",
                      kAgentModule, why);
      return nullptr;
    }
    // Absolute: a relative path scatters the library's files.
    std::error_code ec;
    const fs::path state = fs::absolute(platform::MapPath(kStateFolder), ec);
    return std::unique_ptr<AgentEngine>(entry(this, state.c_str()));
  }

  void Loop() {
    int wake = -1;
    {
      MutexLock lock(mu_);
      wake = wake_;
    }
    const int ctxFd = c_->Ctx.Fd();
    bool rootDone = false;
    while (!quit_) {
      RunQueue();
      if (quit_) break;
      if (!rootDone && c_->Ctx.Done()) {
        rootDone = true;
        if (engine_) engine_->Unserve();
      }
      int also[2];
      size_t n = 0;
      if (wake >= 0) also[n++] = wake;
      if (!rootDone && ctxFd >= 0) also[n++] = ctxFd;
      // No wake-up descriptor: look at the queue every 100 ms.
      const int maxWaitMs = wake >= 0 ? -1 : 100;
      if (engine_) {
        engine_->Wait({also, n}, maxWaitMs);
      } else {
        pollfd fds[2];
        for (size_t i = 0; i < n; ++i) fds[i] = {also[i], POLLIN, 0};
        if (poll(fds, n, maxWaitMs) < 0 && errno != EINTR) {
          c_->Log->Errorf("snmp-agent: poll: %s", std::strerror(errno));
        }
      }
      uint64_t count = 0;
      if (wake >= 0 && read(wake, &count, sizeof count) < 0) {
        // Nothing to drain.
      }
    }
    engine_.reset();
  }

  Components* const c_;
  Mutex mu_;
  int wake_ GUARDED_BY(mu_) = -1;
  Thread thread_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // The rest belongs to the agent thread.
  bool quit_ = false;
  std::unique_ptr<AgentEngine> engine_;
};

Error CheckConfig(const nlohmann::json& requested) {
  Result<SnmpConfig> cfg = FromJson<SnmpConfig>(requested);
  if (!cfg) return cfg.error();
  for (const auto& [key, value] :
       {std::pair{"authpass", &cfg->AuthPass}, std::pair{"privpass", &cfg->PrivacyPass}}) {
    if (!value->empty() && value->size() < kMinPassPhrase) {
      return Errorf("%s: a pass phrase needs at least %d characters", key,
                    static_cast<int>(kMinPassPhrase));
    }
  }
  return Error();
}

// Thread-safety: Start, Stop and the change handler may run concurrently; the
// runs, one at a time, belong to run_ and only post to the agent thread, which
// runs the posts in order.
class Snmp final : public Service {
 public:
  explicit Snmp(Components* c)
      : c_(c),
        agent_(c),
        run_(
            c->Ctx, "snmp-restart", [this](const ServiceRun::Run&) { Run(); },
            [this] { agent_.Stop(); }) {}

  void Start() override { run_.Start(); }

  // No Serve is posted after the run has ended, so the agent stays stopped.
  void Stop() override {
    run_.Stop();
    agent_.Stop();
    c_->Log->Debug("SNMP service stop");
  }

  // The change handler: the agent stops and serves the new settings; the caller is
  // answered at once.
  Error Restart() {
    run_.Restart();
    return Error();
  }

 private:
  void Run() {
    c_->Log->Info("starting SNMP service");
    Result<SnmpConfig> cfg = ReadSection<SnmpConfig>(*c_->Cfg, "snmp");
    if (!cfg) {
      c_->Log->Errorf("snmp-agent: %s", cfg.error().Text());
      return;
    }
    bool enabled = cfg->Enabled;
    if (enabled && (cfg->Username.empty() || cfg->AuthPass.empty() || cfg->PrivacyPass.empty())) {
      c_->Log->Error("no SNMP security settings are set");
      enabled = false;
    }
    if (!enabled) {
      c_->Log->Info("SNMP disabled");
      return;
    }
    agent_.Serve({cfg->Username, cfg->AuthPass, cfg->PrivacyPass, cfg->StdCommunity});
  }

  Components* const c_;
  Agent agent_;
  // Last: its runs end before the agent goes.
  ServiceRun run_;
};

}  // namespace

std::shared_ptr<Service> NewSnmp(Components* c) {
  auto service = std::make_shared<Snmp>(c);
  std::weak_ptr<Snmp> weak = service;
  c->Cfg->SetChecker("snmp", CheckConfig);
  c->Cfg->SetHandler("snmp", [weak]() -> Error {
    auto s = weak.lock();
    return s ? s->Restart() : Error();
  });
  return service;
}

}  // namespace hovar::snmp
