#include "services/ssh/ssh_server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "services/ssh/ssh_channels.h"
#include "services/ssh/ssh_child.h"
#include "services/ssh/ssh_login.h"

namespace hovar::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kIdentification[] = "ZORVA";  // sent as "SSH-2.0-ZORVA"
// How often processes of ended channels are looked at while they remain.
constexpr int kReapPollMs = 50;

// The accessor for the password is marked deprecated in favour of server
// callbacks, which cannot keep a request for a later reply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string OfferedPassword(ssh_message msg) {
  const char* p = ssh_message_auth_password(msg);
  return p ? p : "";
}
#pragma GCC diagnostic pop

// Serves one client connection on the calling thread: every callback and
// every libssh call of the session happen here.
class Connection {
 public:
  Connection(Components* c, ssh_session session, std::string remote, Context runCtx, Context life,
             std::shared_ptr<CommandSet> commands, std::shared_ptr<LoginSlot> loginSlot)
      : c_(c),
        s_(session),
        remote_(std::move(remote)),
        runCtx_(std::move(runCtx)),
        life_(std::move(life)),
        commands_(std::move(commands)),
        loginSlot_(std::move(loginSlot)) {}

  ~Connection() {
    ReleaseLoginSlot();
    // The channels go before the loop: dropping one takes its descriptors off the loop.
    channels_.reset();
  }

  void Run() {
    if (!Handshake()) return;
    if (!Login()) return;
    ReleaseLoginSlot();
    Serve();
    c_->Log->Debug("session closing");
  }

 private:
  // --- before login ---------------------------------------------------------

  void HandshakeFailed(std::string_view why) { c_->Log->Errorf("handshake: %s", why); }

  bool Handshake() {
    deadline_ = Clock::now() + kLoginDeadline;
    ssh_set_blocking(s_, 0);
    int rc = ssh_handle_key_exchange(s_);
    if (!loop_.Open(s_)) {
      HandshakeFailed("cannot watch the connection");
      return false;
    }
    // The service's stop wakes every wait of the connection.
    loop_.Watch(life_.Fd(), &lifeEnded_);
    while (rc == SSH_AGAIN) {
      if (life_.Done()) return false;
      if (Clock::now() >= deadline_) {
        HandshakeFailed("login deadline passed");
        return false;
      }
      if (loop_.Poll(MsUntil(deadline_)) == SSH_ERROR || !Alive()) break;
      rc = ssh_handle_key_exchange(s_);
    }
    if (rc != SSH_OK) {
      HandshakeFailed(ssh_get_error(s_));
      return false;
    }
    ssh_set_auth_methods(s_, SSH_AUTH_METHOD_PASSWORD);
    return true;
  }

  bool Alive() const { return SessionAlive(s_); }

  bool Login() {
    int attempts = 0;
    for (;;) {
      while (ssh_message msg = ssh_message_get(s_)) {
        bool done = false;
        if (ssh_message_type(msg) == SSH_REQUEST_AUTH &&
            ssh_message_subtype(msg) == SSH_AUTH_METHOD_PASSWORD) {
          ++attempts;
          done = CheckPassword(msg);
        } else {
          ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(msg);
        }
        ssh_message_free(msg);
        if (done) return true;
        if (attempts >= kMaxPasswordAttempts) {
          HandshakeFailed("too many authentication failures");
          return false;
        }
      }
      if (!Alive()) {
        HandshakeFailed(std::string("connection closed before login: ") + ssh_get_error(s_));
        return false;
      }
      if (life_.Done()) return false;
      if (Clock::now() >= deadline_) {
        HandshakeFailed("login deadline passed");
        return false;
      }
      if (loop_.Poll(MsUntil(deadline_)) == SSH_ERROR && !Alive()) {
        HandshakeFailed(std::string("connection closed before login: ") + ssh_get_error(s_));
        return false;
      }
    }
  }

  bool CheckPassword(ssh_message msg) {
    const char* offered = ssh_message_auth_user(msg);
    std::string user = offered ? offered : "";
    std::string password = OfferedPassword(msg);
    LoginGuard* guard = c_->Logins.get();
    // A peer that backs off is refused without a check, like any wrong password.
    const bool checked = !guard || guard->Allowed(remote_);
    Error err = checked ? CheckLogin(*c_->ConfigAuth, *c_->Cfg, user, password)
                        : Error::New("login refused while backing off");
    std::fill(password.begin(), password.end(), '\0');
    if (guard && checked) {
      if (err) {
        guard->Failed(remote_);
      } else {
        guard->Succeeded(remote_);
      }
    }
    if (!err) {
      c_->Log->Debug("authentication by user: ", EscapeForLog(user));
      ssh_message_auth_reply_success(msg, 0);
      const char* banner = ssh_get_clientbanner(s_);
      c_->Log->Infof("new ssh connection from %s (%s)", remote_,
                     EscapeForLog(banner ? banner : ""));
      return true;
    }
    c_->Log->Infof("auth failed for user %s", EscapeForLog(user));
    life_.Wait(kRefusalDelay);
    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(msg);
    return false;
  }

  void ReleaseLoginSlot() {
    if (loginSlot_) loginSlot_->Release();
    loginSlot_.reset();
  }

  // --- after login ------------------------------------------------------------

  void Serve() {
    channels_.emplace(c_->Log, s_, loop_, runCtx_, commands_);
    loop_.Watch(runCtx_.Fd(), &runEnded_);
    while (!life_.Done()) {
      while (ssh_message msg = ssh_message_get(s_)) Handle(msg);
      if (runEnded_ && !runEndHandled_) {
        // The service stopped: running commands end, shells go on.
        runEndHandled_ = true;
        loop_.Unwatch(runCtx_.Fd());
        channels_->EndCommands();
      }
      channels_->Tend();
      if (!Alive()) break;
      // Ended channels' processes are not watched: look at them often.
      int timeout = channels_->Reaping() ? kReapPollMs : kMaxPollMs;
      if (loop_.Poll(timeout) == SSH_ERROR && !Alive()) break;
    }
  }

  void Handle(ssh_message msg) {
    switch (ssh_message_type(msg)) {
      case SSH_REQUEST_CHANNEL_OPEN:
        channels_->Open(msg);
        break;
      case SSH_REQUEST_CHANNEL:
        channels_->Request(msg);
        break;
      default:
        // Global requests (forwarding among them) and anything else: refused.
        ssh_message_reply_default(msg);
        break;
    }
    ssh_message_free(msg);
  }

  Components* c_;
  ssh_session s_;
  std::string remote_;
  Context runCtx_;
  const Context life_;  // ends with the service: the connection closes
  bool lifeEnded_ = false;
  std::shared_ptr<CommandSet> commands_;
  std::shared_ptr<LoginSlot> loginSlot_;
  Clock::time_point deadline_;
  EventLoop loop_;
  std::optional<Channels> channels_;  // once logged in
  bool runEnded_ = false;
  bool runEndHandled_ = false;
};

}  // namespace

struct Server::Impl {
  Components* c = nullptr;
  std::shared_ptr<CommandSet> commands = std::make_shared<CommandSet>();
  Mutex mu;
  ssh_bind bind = nullptr;  // guarded by mu while a connection is taken on

  ~Impl() {
    if (bind) ssh_bind_free(bind);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::New(Components* c, const std::string& hostKeyPem) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(hostKeyPem.c_str(), nullptr, nullptr, nullptr, &key) !=
      SSH_OK) {
    return Error::New("the SSH library refused the host key");
  }
  auto impl = std::make_unique<Impl>();
  impl->c = c;
  impl->bind = ssh_bind_new();
  if (!impl->bind) {
    ssh_key_free(key);
    return Error::New("out of memory");
  }
  // Only what is set here: no system-wide libssh server configuration.
  bool processConfig = false;
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_BANNER, kIdentification) != SSH_OK) {
    ssh_key_free(key);
    return Error::New(ssh_get_error(impl->bind));
  }
  // The bind owns the key from here on.
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    return Error::New(ssh_get_error(impl->bind));
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

void LoginSlot::SetId(uint64_t id) {
  MutexLock lock(mu_);
  id_ = id;
}

void LoginSlot::Release() {
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    fd_ = -1;
    id = std::exchange(id_, 0);
  }
  if (id != 0) slots_->Release(id);
}

bool LoginSlot::Kept() const {
  // The kernel's count of what the client sent: the identification may have arrived, or be
  // in the middle of being read, before the connection's thread has seen it.
  MutexLock lock(mu_);
  tcp_info info{};
  socklen_t len = sizeof info;
  return fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_bytes_received > 0;
}

void LoginSlot::Evict() {
  // Under the lock: the descriptor is still the connection's, not closed and reused.
  MutexLock lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Server::Serve(int fd, std::string remote, Context runCtx, Context life,
                   std::shared_ptr<LoginSlot> loginSlot) {
  ssh_session session = ssh_new();
  if (!session) {
    if (loginSlot) loginSlot->Release();
    ::close(fd);
    impl_->c->Log->Error("handshake: out of memory");
    return;
  }
  int rc;
  {
    MutexLock lock(impl_->mu);
    rc = ssh_bind_accept_fd(impl_->bind, session, fd);
  }
  if (rc != SSH_OK) {
    impl_->c->Log->Errorf("handshake: %s", ssh_get_error(impl_->bind));
    if (loginSlot) loginSlot->Release();
    if (ssh_get_fd(session) != fd) ::close(fd);
    ssh_free(session);
    return;
  }
  {
    // Released before the session closes the descriptor.
    Connection conn(impl_->c, session, std::move(remote), std::move(runCtx), std::move(life),
                    impl_->commands, std::move(loginSlot));
    conn.Run();
  }
  ssh_disconnect(session);
  ssh_free(session);
}

void Server::KillCommands() { impl_->commands->KillAll(); }

}  // namespace hovar::ssh
