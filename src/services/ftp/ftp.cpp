#include "services/ftp/ftp.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "components/events/event_queue.h"
#include "components/imaging/imaging.h"
#include "components/run/service_run.h"
#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/notice_queue.h"
#include "interfaces/picture.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "interfaces/zone.h"
#include "platform/platform.h"
#include "services/ftp/client/ftp_client.h"

namespace hovar::ftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAliveEvery = 180s;
constexpr auto kSubscribeEvery = 1s;
constexpr int kSubscribeLogEvery = 60;
constexpr int kJpegQuality = 50;
// The QUIT of a stop must not wait on a silent server.
constexpr auto kQuitTimeout = 2s;
// A server out of reach at start (a network not up yet after a boot, a server
// down) is tried again after these pauses, doubling, and at once after every
// network change.
constexpr auto kReachRetryFirst = 2s;
constexpr auto kReachRetryMax = 30s;
// The name of the service's network-change subscription.
constexpr char kNetSubscriber[] = "ftp";

bool HasLineBreakOrNul(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

Error CheckConfig(const nlohmann::json& requested) {
  Result<FtpConfig> cfg = FromJson<FtpConfig>(requested);
  if (!cfg) return cfg.error();
  if (cfg->Period < 0) {
    return Error::Wrap(Sprintf("period %v", cfg->Period), ErrNotSupport);
  }
  if (Error e = CheckNumberIn(requested, "port", kMinPort, kMaxPort, NumberKind::kWhole)) return e;
  // These reach the server's command line; a line break would start a command of its own.
  for (const auto& [key, value] :
       {std::pair{"path", &cfg->Path}, std::pair{"username", &cfg->Username},
        std::pair{"password", &cfg->Password}}) {
    if (HasLineBreakOrNul(*value)) return Error::Wrap(key, ErrNotSupport);
  }
  return Error();
}

// Whole NLST entries; servers list a folder as "name", "./name" or "name/".
bool Listed(const std::vector<std::string>& names, const std::string& path) {
  for (std::string n : names) {
    if (n.starts_with("./")) n.erase(0, 2);
    if (n.size() > 1 && n.back() == '/') n.pop_back();
    if (n == path) return true;
  }
  return false;
}

// Thread-safety: Start, Stop, the change handler and the bus commands may run concurrently;
// the runs, one at a time, belong to run_. mu_ serialises every command on the control
// connection; events_ hands motion changes to the upload loop, so the motion handler never
// waits on an upload.
class Ftp final : public Service, public std::enable_shared_from_this<Ftp> {
 public:
  explicit Ftp(Components* c)
      : c_(c),
        // A new run logs in anew: the connection of the run before is closed between.
        run_(
            c->Ctx, "ftp-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); },
            [this] { EndConnection(); }) {}
  ~Ftp() override { run_.Stop(); }

  void Start() override { run_.Start(); }

  void Stop() override {
    run_.Stop();
    EndConnection();
  }

  // The change handler: the running service stops and starts again on a thread of its own,
  // so the caller of SetConfig is answered at once, even while a silent server holds the QUIT.
  Error Restart() {
    c_->Log->Debug("FTP service restart");
    run_.Restart();
    return Error();
  }

  Result<Value> CheckFtp() {
    std::shared_ptr<const FtpConfig> cfg = Config();
    CheckFtpAnswer answer;
    answer.Status = "NOT OK";
    if (!cfg) return Value(answer);
    answer.IP = cfg->Server;
    answer.User = cfg->Username;
    answer.Port = cfg->Port;
    if (Error err = DialTest(*cfg, c_->Ctx)) {
      c_->Log->Error(err.Text());
    } else {
      answer.Status = "OK";
    }
    return Value(answer);
  }

  void EventHandle(const Args& args) {
    if (args.empty()) {
      c_->Log->Error("need more args");
      return;
    }
    const bool* value = args[0].As<bool>();
    if (value == nullptr) {
      c_->Log->Error("can't cast bool from arg");
      return;
    }
    switch (events_.Push(*value)) {
      case events::EventQueue::Pushed::kClosed:
        c_->Log->Errorf("motion %v dropped: no upload loop running", *value);
        return;
      case events::EventQueue::Pushed::kFull:
        c_->Log->Errorf("motion %v dropped: %d changes already waiting", *value, kEventQueue);
        return;
      case events::EventQueue::Pushed::kQueued:
      case events::EventQueue::Pushed::kUnchanged:
        return;
    }
  }

 private:
  std::shared_ptr<const FtpConfig> Config() {
    MutexLock lock(cfgMu_);
    return config_;
  }

  Error ReadConfig() {
    Result<FtpConfig> cfg = ReadSection<FtpConfig>(*c_->Cfg, "ftp");
    if (!cfg) return cfg.error();
    MutexLock lock(cfgMu_);
    config_ = std::make_shared<const FtpConfig>(std::move(*cfg));
    return Error();
  }

  // Answers on the live connection if there is one, else logs in and out again.
  Error DialTest(const FtpConfig& cfg, const Context& ctx) {
    {
      MutexLock lock(mu_);
      if (conn_) {
        auto [cmdCtx, cancel] = Context::WithTimeout(ctx, kCommandTimeout);
        Result<Reply> r = conn_->Cmd(cmdCtx, 200, "NOOP");
        cancel();
        if (r) return Error();
        // A dead connection says nothing about the server: the next upload logs in anew,
        // and the test does so now.
        conn_.reset();
      }
    }
    Result<std::unique_ptr<Client>> conn = Login(cfg, ctx);
    if (!conn) return conn.error();
    return (*conn)->Quit(ctx);
  }

  Error DialLocked(const FtpConfig& cfg, const Context& ctx) REQUIRES(mu_) {
    Result<std::unique_ptr<Client>> conn = Login(cfg, ctx);
    if (!conn) return conn.error();
    conn_ = std::move(*conn);
    return Error();
  }

  static Result<std::unique_ptr<Client>> Login(const FtpConfig& cfg, const Context& ctx) {
    Result<std::unique_ptr<Client>> conn = Client::Dial(ctx, cfg.Server, Sprintf("%v", cfg.Port));
    if (!conn) return conn;
    if (Error err = (*conn)->Login(ctx, cfg.Username, cfg.Password)) return err;
    return conn;
  }

  // Connects, then makes sure the folder exists and enters it.
  Error Check(const FtpConfig& cfg, const Context& ctx) {
    MutexLock lock(mu_);
    return EnterLocked(cfg, ctx);
  }

  // A failure leaves no connection.
  Error EnterLocked(const FtpConfig& cfg, const Context& ctx) REQUIRES(mu_) {
    Error err = EnterFolderLocked(cfg, ctx);
    if (err) conn_.reset();
    return err;
  }

  Error EnterFolderLocked(const FtpConfig& cfg, const Context& ctx) REQUIRES(mu_) {
    if (!conn_) {
      if (Error err = DialLocked(cfg, ctx)) return err;
    }
    Result<std::vector<std::string>> names = conn_->NameList(ctx, ".");
    if (!names) return names.error();
    if (!Listed(*names, cfg.Path)) {
      if (Result<Reply> r = conn_->Cmd(ctx, 257, "MKD " + cfg.Path); !r) return r.error();
    }
    Result<Reply> r = conn_->Cmd(ctx, 250, "CWD " + cfg.Path);
    return r ? Error() : r.error();
  }

  Result<std::vector<uint8_t>> GetImage(const FtpConfig& cfg) {
    Result<YCbCrPicture> pic = c_->ZBus->Call(kStreamdImg, cfg.Stream);
    if (!pic) return pic.error();
    if (cfg.ImageFormat == "jpg") return imaging::EncodeJpeg(*pic, kJpegQuality);
    if (cfg.ImageFormat == "png") return imaging::EncodePng(*pic);
    return ErrNotSupport;
  }

  Error SetImage(const FtpConfig& cfg, const std::vector<uint8_t>& bytes, const Context& ctx)
      REQUIRES(mu_) {
    if (!conn_) return Errorf("not connection to %v", cfg.Server);
    const std::string name =
        Sprintf("%s.%s", FormatTime(platform::Now(), kLayoutFileName), cfg.ImageFormat);
    if (Error err = conn_->Store(ctx, name, bytes)) {
      return Errorf("can't save %v to %v: %v", name, cfg.Server, err.Text());
    }
    c_->Log->Infof("Save %v to %v", name, cfg.Server);
    return Error();
  }

  void Upload(const FtpConfig& cfg, const Context& ctx) {
    MutexLock lock(mu_);
    Result<std::vector<uint8_t>> bytes = GetImage(cfg);
    if (!bytes) {
      c_->Log->Error(bytes.error().Text());
      return;
    }
    ReportLocked(cfg, StoreLocked(cfg, *bytes, ctx));
  }

  // A failed command drops the connection: a server that restarted, or
  // a camera whose address changed, gets the picture over a new login, at once when the old
  // connection turns out to be dead.
  Error StoreLocked(const FtpConfig& cfg, const std::vector<uint8_t>& bytes, const Context& ctx)
      REQUIRES(mu_) {
    const bool fresh = !conn_;
    if (fresh) {
      if (Error err = EnterLocked(cfg, ctx)) return err;
    }
    Error err = SetImage(cfg, bytes, ctx);
    if (err && !fresh && !ctx.Done()) {
      conn_.reset();
      if (Error again = EnterLocked(cfg, ctx)) return again;
      err = SetImage(cfg, bytes, ctx);
    }
    if (err) conn_.reset();
    return err;
  }

  // An outage is logged once, not with every picture it loses.
  void ReportLocked(const FtpConfig& cfg, const Error& err) REQUIRES(mu_) {
    if (!err) {
      if (outage_) c_->Log->Infof("FTP server %v takes uploads again", cfg.Server);
      outage_ = false;
      return;
    }
    if (outage_) {
      c_->Log->Debug(err.Text());
      return;
    }
    outage_ = true;
    c_->Log->Error(err.Text());
  }

  void EndConnection() {
    {
      MutexLock lock(mu_);
      if (conn_) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kQuitTimeout);
        if (Error err = conn_->Quit(ctx)) c_->Log->Error(err.Text());
        cancel();
        conn_.reset();
      }
    }
    c_->Log->Debug("FTP service stop");
  }

  void Run(const Context& ctx) {
    c_->Log->Info("starting FTP service");
    if (Error err = ReadConfig()) {
      c_->Log->Errorf("FTP config error: %s", err.Text());
      return;
    }
    const std::shared_ptr<const FtpConfig> cfg = Config();
    if (!cfg->Enabled) {
      c_->Log->Info("FTP client disabled");
      return;
    }
    bool late = false;
    if (!Reach(*cfg, ctx, &late)) return;

    auto [keepCtx, stopKeepAlive] = Context::WithCancel(ctx);
    Thread keepAlive =
        StartThread("ftp-keepalive", [this, keepCtx, cfg] { KeepAlive(keepCtx, cfg); });
    auto endKeepAlive = [&, stop = stopKeepAlive] {
      stop();
      keepAlive.join();
    };

    const double behaviour = cfg->Behaviour;
    if (behaviour != 0 && behaviour != 1) {
      c_->Log->Errorf("unknown parameter behavior: %v", behaviour);
      endKeepAlive();
      return;
    }
    const bool motion = behaviour == 1;
    const auto minutes = static_cast<int64_t>(std::trunc(cfg->Period));
    std::optional<std::chrono::steady_clock::duration> period;
    if (!motion) {
      if (minutes >= 1) {
        period = std::chrono::minutes(minutes);
      } else {
        c_->Log->Errorf("period %v: not support", cfg->Period);
      }
    }
    Thread subscriber;
    if (motion) {
      subscriber = StartThread("ftp-subscribe", [this, ctx] { Subscribe(ctx); });
      events_.Open();
    }

    // A period ends each wait at its next tick; in motion mode only a change ends it. A
    // server reached only after an outage gets the picture that came due meanwhile at once.
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + (late ? 0s : period.value_or(0s));
    while (!ctx.Done()) {
      std::optional<bool> change = events_.Take(ctx, period ? next : Clock::time_point::max());
      if (ctx.Done()) break;
      if (!change) {
        if (!period) continue;
        next += *period;
        if (next < Clock::now()) next = Clock::now() + *period;
      }
      Upload(*cfg, ctx);
    }

    if (motion) {
      events_.Close();
      subscriber.join();
      if (Result<NoAnswer> r = c_->ZBus->Call(kMdDelHandle, "ftp"); !r) {
        c_->Log->Errorf("zbus.Call() fail: %v", r.error().Text());
      }
    }
    endKeepAlive();
  }

  // Logs in and enters the folder, trying again until it works; false once ctx ended first.
  // The first failure is logged, the later ones of the same outage at debug level; *late
  // tells whether there was one.
  bool Reach(const FtpConfig& cfg, const Context& ctx, bool* late) {
    auto changed = std::make_shared<NoticeQueue>();
    EventHandler onChange = [changed](const Args&) { changed->Signal(); };
    const bool subscribed =
        static_cast<bool>(c_->ZBus->Call(kNetAddNetChangeSub, kNetSubscriber, onChange));
    bool reached = false;
    bool logged = false;
    for (auto pause = std::chrono::steady_clock::duration(kReachRetryFirst); !ctx.Done();) {
      Error err = Check(cfg, ctx);
      if (!err) {
        if (logged) c_->Log->Infof("FTP server %v reached", cfg.Server);
        *late = logged;
        reached = true;
        break;
      }
      if (ctx.Done()) break;
      if (logged) {
        c_->Log->Debugf("check: %v", err.Text());
      } else {
        c_->Log->Errorf("check: %v", err.Text());
        logged = true;
      }
      (void)changed->WaitFor(ctx, pause);
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kReachRetryMax);
    }
    if (subscribed) (void)c_->ZBus->Call(kNetDelNetChangeSub, kNetSubscriber);
    return reached;
  }

  void KeepAlive(const Context& ctx, const std::shared_ptr<const FtpConfig>& cfg) {
    while (!ctx.Wait(kKeepAliveEvery)) {
      MutexLock lock(mu_);
      if (!conn_) continue;
      Result<Reply> r = conn_->Cmd(ctx, 200, "NOOP");
      if (r || ctx.Done()) continue;
      conn_.reset();  // the next upload logs in anew
      ReportLocked(*cfg, r.error());
    }
  }

  // Detection keeps its subscribers only while it runs; until then "MD" answers "not found".
  void Subscribe(const Context& ctx) {
    std::weak_ptr<Ftp> weak = weak_from_this();
    EventHandler handler = [weak](const Args& args) {
      if (auto self = weak.lock()) self->EventHandle(args);
    };
    int failures = 0;
    while (!ctx.Wait(kSubscribeEvery)) {
      Result<bool> r = c_->ZBus->Call(kMdAddHandle, "ftp", handler);
      if (r) {
        c_->Log->Debug("zbus.Call(MD) OK");
        return;
      }
      if (failures == kSubscribeLogEvery) {
        c_->Log->Errorf("zbus.Call(MD) fail: %v", r.error().Text());
        failures = 1;
      } else {
        ++failures;
      }
    }
  }

  Components* const c_;

  Mutex cfgMu_;
  std::shared_ptr<const FtpConfig> config_ GUARDED_BY(cfgMu_);  // replaced whole

  Mutex mu_;
  std::unique_ptr<Client> conn_ GUARDED_BY(mu_);
  bool outage_ GUARDED_BY(mu_) = false;  // an upload failure was logged

  // Motion changes for the upload loop, open while one runs in motion mode.
  events::EventQueue events_{kEventQueue};

  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

}  // namespace

std::shared_ptr<Service> NewFtp(Components* c) {
  auto service = std::make_shared<Ftp>(c);
  std::weak_ptr<Ftp> weak = service;
  c->Cfg->SetHandler("ftp", [weak]() -> Error {
    auto s = weak.lock();
    return s ? s->Restart() : Error();
  });
  c->Cfg->SetChecker("ftp", CheckConfig);
  if (Error err = c->ZBus->Register(kFtpCheckFtp, [weak](const Args&) -> Result<Value> {
        auto s = weak.lock();
        if (!s) return ErrNotFound;
        return s->CheckFtp();
      })) {
    c->Log->Errorf("can't register checkFTP: %s", err.Text());
  }
  return service;
}

}  // namespace hovar::ftp
