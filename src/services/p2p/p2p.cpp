#include "services/p2p/p2p.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "components/run/service_run.h"
#include "components/sysutils/spawn.h"
#include "interfaces/readers.h"
#include "platform/platform.h"

namespace hovar::p2p {
namespace {

namespace fs = std::filesystem;

constexpr char kExchangeFolder[] = "/tmp/p2p";
constexpr char kExchangeDir[] = "/tmp/p2p/";
constexpr char kClientDir[] = "/zorva/p2p";
constexpr char kClientPattern[] = "*.run";
constexpr char kIdFile[] = "cloud.id";
constexpr char kStatusFile[] = "status.cloud";
constexpr mode_t kExchangeDirMode = 0700;
constexpr std::chrono::seconds kPollFilesEvery{1};

std::string ErrnoText(int err) { return std::strerror(err); }

// The exchange folder is made 0700 and used only when it is a real folder of
// ours that nobody else can write: the client's files become configuration.
Error PrepareExchangeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), kExchangeDirMode) != 0 && errno != EEXIST) {
    return Error::New("mkdir " + std::string(kExchangeDir) + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return Error::New("stat " + std::string(kExchangeDir) + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error::New(std::string(kExchangeDir) + " is not a folder");
  if (st.st_uid != geteuid())
    return Error::New(std::string(kExchangeDir) + " is owned by another user");
  if ((st.st_mode & 07777) != kExchangeDirMode) {
    return Error::New(std::string(kExchangeDir) + " is open to other users");
  }
  return Error();
}

Error WriteExchangeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  Error err;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New("write " + path + ": " + ErrnoText(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0 && !err) err = Error::New("close " + path + ": " + ErrnoText(errno));
  return err;
}

Result<std::string> ReadExchangeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  std::string text;
  char buf[4096];
  while (text.size() < kMaxExchangeFileBytes) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxExchangeFileBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Error::New("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// A regular file's size and change time, to tell whether it changed between two looks; not
// present for anything else.
struct FileStamp {
  bool present = false;
  off_t size = 0;
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The lexically first program matching the client pattern, or "".
std::string FindClient() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::MapPath(kClientDir), ec)) {
    std::string name = entry.path().filename().string();
    if (fnmatch(kClientPattern, name.c_str(), FNM_PERIOD) == 0)
      names.push_back(entry.path().string());
  }
  if (names.empty()) return "";
  return *std::min_element(names.begin(), names.end());
}

// The client inherits the daemon's environment; its 0, 1 and 2 lead to the null device.
Result<pid_t> SpawnClient(const std::string& path, const std::vector<std::string>& args) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Error::New("open /dev/null: " + ErrnoText(errno));
  sysutils::SpawnOptions options{.stdinFd = null, .stdoutFd = null, .stderrFd = null};
  for (char** e = environ; *e != nullptr; ++e) options.env.emplace_back(*e);
  Result<pid_t> pid = sysutils::Spawn(path, path, args, options);
  close(null);
  return pid;
}

// Waits for pid to end; kills it (SIGKILL) once ctx is done. Reaps it either way.
void WaitOrKill(pid_t pid, const Context& ctx) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    bool done = false;
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) done = ctx.Wait(std::chrono::milliseconds(100));
      done = done || ctx.Done();
    } else {
      done = ctx.Wait(std::chrono::milliseconds(100));
    }
    if (done) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
}

// Thread-safety: Start, Stop and the change handler may run concurrently;
// the runs, one at a time, belong to run_.
class P2p final : public Service {
 public:
  explicit P2p(Components* c)
      : c_(c), run_(c->Ctx, "p2p-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  void Start() override { run_.Start(); }

  void Stop() override {
    run_.Stop();
    c_->Log->Info("stop P2P service");
  }

  // The change handler: the running client is killed and a new run starts
  // once it has gone, so the caller of SetConfig (perhaps this service's own
  // watcher) is answered at once.
  Error Restart() {
    c_->Log->Info("stop P2P service");
    run_.Restart();
    return Error();
  }

 private:
  void Run(const Context& ctx) {
    c_->Log->Info("starting P2P service");
    Result<P2pConfig> cfg = ReadSection<P2pConfig>(*c_->Cfg, "p2p");
    if (!cfg) {
      c_->Log->Errorf("config P2P: %s", cfg.error().Text());
      return;
    }
    if (!cfg->Enabled) {
      c_->Log->Info("client P2P disabled");
      return;
    }
    const std::string folder = platform::MapPath(kExchangeFolder);
    const std::string dir = folder + "/";
    if (Error err = PrepareExchangeDir(folder)) {
      c_->Log->Error(err.Text());
      return;
    }
    if (!cfg->ID.empty()) WriteExchangeFiles(dir, *cfg);

    const std::string client = FindClient();
    if (client.empty()) {
      c_->Log->Error("p2p exec file not found");
      return;
    }
    const std::vector<std::string> args = {
        "-sleep=2s",
        "-http_camera_mode=1",
        "-config_dir=" + dir,
        "-vendor=zorva",
        "-model=" + c_->DevInfo->GetDeviceModel(),
        "-streams=rtsp://127.0.0.1/main,rtsp://127.0.0.1/sub",
    };
    Result<pid_t> pid = SpawnClient(client, args);
    if (!pid) {
      c_->Log->Error(pid.error().Text());
      return;
    }
    Thread watcher;
    if (cfg->ID.empty()) {
      watcher = StartThread("p2p-files", [this, dir, ctx] { ClientCnfToConfig(dir, ctx); });
    }
    WaitOrKill(*pid, ctx);
    // The watcher's SetConfig restarts the service, which ends ctx without
    // waiting for this run; so joining here cannot wait on ourselves.
    if (watcher.joinable()) watcher.join();
  }

  void WriteExchangeFiles(const std::string& dir, const P2pConfig& cfg) {
    if (Error err = WriteExchangeFile(dir + kIdFile, cfg.ID)) c_->Log->Error(err.Text());
    if (Error err = WriteExchangeFile(dir + kStatusFile, cfg.Chanels)) c_->Log->Error(err.Text());
  }

  // Once the client has written both files, stores them in section "p2p". A client may have
  // created a file and not yet written it: both are read once they are unchanged over a check.
  void ClientCnfToConfig(const std::string& dir, const Context& ctx) {
    const std::string idPath = dir + kIdFile;
    const std::string statusPath = dir + kStatusFile;
    FileStamp id = StampOf(idPath), status = StampOf(statusPath);
    while (true) {
      if (ctx.Wait(kPollFilesEvery)) return;
      const FileStamp idNow = StampOf(idPath), statusNow = StampOf(statusPath);
      if (idNow.present && statusNow.present && idNow == id && statusNow == status) break;
      id = idNow;
      status = statusNow;
    }
    auto read = [&](const std::string& path) {
      Result<std::string> text = ReadExchangeFile(path);
      if (text) return *text;
      c_->Log->Error(text.error().Text());
      return std::string();
    };
    nlohmann::json change = {{"p2p", {{kIdFile, read(idPath)}, {kStatusFile, read(statusPath)}}}};
    if (Error err = c_->Cfg->SetConfig(change)) c_->Log->Error(err.Text());
    c_->Log->Info("P2P cloud config file read and save");
  }

  Components* const c_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

std::shared_ptr<Service> NewP2p(Components* c) {
  auto service = std::make_shared<P2p>(c);
  std::weak_ptr<P2p> weak = service;
  c->Cfg->SetChecker("p2p", [](const nlohmann::json& requested) -> Error {
    Result<P2pConfig> cfg = FromJson<P2pConfig>(requested);
    return cfg ? Error() : cfg.error();
  });
  c->Cfg->SetHandler("p2p", [weak]() -> Error {
    auto s = weak.lock();
    return s ? s->Restart() : Error();
  });
  return service;
}

}  // namespace hovar::p2p
