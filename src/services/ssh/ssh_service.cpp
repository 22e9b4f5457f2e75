#include "services/ssh/ssh_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "components/config/config_file.h"
#include "interfaces/fmt.h"
#include "platform/platform.h"
#include "services/ssh/ssh.h"
#include "services/ssh/ssh_hostkey.h"
#include "services/ssh/ssh_server.h"

namespace hovar::ssh {
namespace {

// Accepted connections probe an idle peer this often.
constexpr int kKeepAliveSeconds = 3;
// A connection whose client has said nothing waits this long in the kernel before the server
// takes it on: an SSH client sends its identification at once, and is taken on at once, while
// an address that floods with silent connections cannot churn them faster than this.
constexpr int kSilentDeferSeconds = 1;
// A failing accept (out of descriptors) is retried after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{100};

Result<int> OpenListener(Logger& log, int port) {
  if (port < 0 || port > UINT16_MAX) return Errorf("listen tcp 0.0.0.0:%d: invalid port", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(std::strerror(errno));
  log.Debugf("Control network: %s address: %s", "tcp4", Sprintf("0.0.0.0:%d", port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kSilentDeferSeconds, sizeof kSilentDeferSeconds);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp 0.0.0.0:%d: %s", port, std::strerror(err));
  }
  return fd;
}

void SetKeepAlive(int fd) {
  int one = 1;
  int period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

std::string PeerText(const sockaddr_in& a) {
  return Sprintf("%s:%d", AddrText(a), ntohs(a.sin_port));
}

}  // namespace

Error CheckConfig(const nlohmann::json& requested) {
  Result<SshConfig> cfg = FromJson<SshConfig>(requested);
  if (!cfg) return cfg.error();
  if (!(cfg->Port >= 1 && cfg->Port <= UINT16_MAX))
    return Error::New("SSH port must be in range 1..65535");
  return {};
}

SshService::SshService(Components* c)
    : c_(c), run_(c->Ctx, "ssh-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {
  auto [life, end] = Context::WithCancel(c->Ctx);
  life_ = life;
  endLife_ = end;
}

void SshService::Init() {
  std::weak_ptr<SshService> weak = shared_from_this();
  c_->Cfg->SetChecker("ssh", CheckConfig);
  c_->Cfg->SetHandler("ssh", [weak]() -> Error {
    if (auto s = weak.lock()) return s->restart();
    return {};
  });
}

Result<SshService::Settings> SshService::readConfig() {
  Result<nlohmann::json> section = c_->Cfg->GetConfig("ssh");
  if (!section) return Error::New("failed to get SSH object from config");
  Result<SshConfig> cfg = FromJson<SshConfig>(*section);
  if (!cfg) return cfg.error();
  Settings s;
  s.enabled = cfg->Enabled;
  if (s.enabled) {
    // Truncated toward zero; far-out values saturate instead of overflowing.
    s.port =
        static_cast<int>(std::clamp(std::trunc(cfg->Port), double{INT32_MIN}, double{INT32_MAX}));
  }
  return s;
}

void SshService::Start() { run_.Start(); }

void SshService::Run(const Context& ctx) {
  c_->Log->Info("starting SSH server");
  Result<Settings> settings = readConfig();
  if (!settings) {
    c_->Log->Errorf("SSH config error: %s", settings.error());
    return;
  }
  if (!settings->enabled) {
    c_->Log->Info("SSH server disabled");
    return;
  }

  const std::string keyPath = platform::MapPath(kHostKeyPath);
  if (!c_->Utils->FileExists(kHostKeyPath)) {
    if (Error e = WriteNewHostKey(keyPath)) {
      c_->Log->Errorf("failed to generate SSH key: %s", e);
      return;
    }
  }
  Result<std::string> pem = config::ReadFile(keyPath);
  if (!pem) {
    c_->Log->Errorf("failed to read ssh server key: %s", pem.error());
    return;
  }
  Result<std::string> key = OpenSshPrivateKey(*pem);
  std::fill(pem->begin(), pem->end(), '\0');
  if (!key) {
    c_->Log->Errorf("failed to parse ssh server key: %s", key.error());
    return;
  }
  Result<std::shared_ptr<Server>> server = Server::New(c_, *key);
  std::fill(key->begin(), key->end(), '\0');
  if (!server) {
    c_->Log->Errorf("failed to parse ssh server key: %s", server.error());
    return;
  }

  Result<int> fd = OpenListener(*c_->Log, settings->port);
  if (!fd) {
    c_->Log->Errorf("failed to listen on port %d: %s", settings->port, fd.error());
    return;
  }
  AcceptLoop(ctx, *fd, *server);
  // The port is free before the next run binds it.
  ::close(*fd);
  // Killed here, not only by the run's cancellation, so that none outlives
  // the run; shells go on.
  (*server)->KillCommands();
}

void SshService::AcceptLoop(const Context& ctx, int fd, const std::shared_ptr<Server>& server) {
  while (!ctx.Done()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      c_->Log->Errorf("failed to accept SSH connection: %s", std::strerror(errno));
      ctx.Wait(kAcceptRetry);
      continue;
    }
    if (ctx.Done()) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      c_->Log->Errorf("failed to accept SSH connection: %s", std::strerror(errno));
      ctx.Wait(kAcceptRetry);
      continue;
    }
    SetKeepAlive(conn);
    std::string remote = PeerText(peer);
    auto slot = std::make_shared<LoginSlot>(unauthenticated_, conn, remote);
    ConnectionSlots::Admission admitted = unauthenticated_->Take(AddrText(peer), slot);
    for (const auto& e : admitted.evicted) {
      c_->Log->Warnf("closing ssh connection from %s to make room for %s",
                     std::static_pointer_cast<LoginSlot>(e)->Remote(), remote);
      e->Evict();
    }
    if (!admitted.id) {
      ::close(conn);
      continue;
    }
    slot->SetId(*admitted.id);
    // The handshake runs on the connection's own thread: a slow client
    // never holds up another's login.
    bool started = connections_.Start("ssh-conn", [server, conn, remote, ctx, life = life_, slot] {
      server->Serve(conn, remote, ctx, life, slot);
    });
    if (!started) {
      c_->Log->Errorf("failed to accept SSH connection: %s", "no thread for the connection");
      slot->Release();
      ::close(conn);
    }
  }
}

void SshService::Stop() {
  run_.Stop();
  // The connections go with the service; the process's exit follows.
  endLife_();
  connections_.Wait();
}

Error SshService::restart() {
  run_.Restart();
  return {};
}

std::shared_ptr<Service> NewSsh(Components* c) {
  auto s = std::make_shared<SshService>(c);
  s->Init();
  return s;
}

}  // namespace hovar::ssh
