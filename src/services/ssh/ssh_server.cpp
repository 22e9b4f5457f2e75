#include "services/ssh/ssh_server.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/ssh/ssh_login.h"

extern char** environ;

namespace hovar::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kIdentification[] = "ZORVA";  // sent as "SSH-2.0-ZORVA"
constexpr char kShell[] = "/bin/sh";
// Bytes moved from a command or terminal to the channel in one step.
constexpr size_t kCopyChunk = 32 * 1024;
// Session channels one connection may hold open (each holds a terminal).
constexpr size_t kMaxSessions = 10;
// The longest a loop waits without looking at its deadlines again.
constexpr int kMaxPollMs = 1000;
// How often processes of ended channels are looked at while they remain.
constexpr int kReapPollMs = 50;
// The exit status sent when a command did not start or was ended by a signal.
constexpr uint32_t kNoExitCode = 0xFFFFFFFF;

int MsUntil(Clock::time_point at) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxPollMs));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The accessors for password and terminal size are marked deprecated in
// favour of server callbacks, which cannot keep a request for a later reply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string OfferedPassword(ssh_message msg) {
  const char* p = ssh_message_auth_password(msg);
  return p ? p : "";
}
winsize RequestedSize(ssh_message msg) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(std::max(0, ssh_message_channel_request_pty_width(msg)));
  ws.ws_row = static_cast<unsigned short>(std::max(0, ssh_message_channel_request_pty_height(msg)));
  ws.ws_xpixel =
      static_cast<unsigned short>(std::max(0, ssh_message_channel_request_pty_pxwidth(msg)));
  ws.ws_ypixel =
      static_cast<unsigned short>(std::max(0, ssh_message_channel_request_pty_pxheight(msg)));
  return ws;
}
#pragma GCC diagnostic pop

std::string ChannelTypeName(int subtype) {
  switch (subtype) {
    case SSH_CHANNEL_SESSION:
      return "session";
    case SSH_CHANNEL_DIRECT_TCPIP:
      return "direct-tcpip";
    case SSH_CHANNEL_FORWARDED_TCPIP:
      return "forwarded-tcpip";
    case SSH_CHANNEL_X11:
      return "x11";
    case SSH_CHANNEL_AUTH_AGENT:
      return "auth-agent@openssh.com";
    default:
      return "unknown";
  }
}

// A pseudo-terminal pair, both ends close-on-exec, the daemon's end non-blocking.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
};

Result<Pty> OpenPty() {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p.master < 0) return Error::New(std::strerror(errno));
  char name[64];
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 ||
      ptsname_r(p.master, name, sizeof name) != 0) {
    Error e = Error::New(std::strerror(errno));
    CloseFd(p.master);
    return e;
  }
  p.slaveName = name;
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) {
    Error e = Error::New(std::strerror(errno));
    CloseFd(p.master);
    return e;
  }
  return p;
}

std::vector<std::string> DaemonEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

// The commands running on the connections of one run, so that Stop can kill
// them itself before it returns. Each leads its process group; a group is
// left here until its leader is reaped, so its id cannot name another group.
struct CommandSet {
  Mutex mu;
  std::vector<pid_t> groups GUARDED_BY(mu);
  bool killed GUARDED_BY(mu) = false;

  void Add(pid_t group) {
    MutexLock lock(mu);
    if (killed) ::kill(-group, SIGKILL);
    groups.push_back(group);
  }
  void KillAll() {
    MutexLock lock(mu);
    killed = true;
    for (pid_t g : groups) ::kill(-g, SIGKILL);
  }
};

namespace {

// A child process watched through a pollable descriptor.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool shell = false;              // a shell gets SIGHUP and some grace before SIGKILL
  CommandSet* commands = nullptr;  // a command's run, which may kill it
  bool exited = false;
  int status = 0;
  std::optional<Clock::time_point> killAt;

  // To the child's whole process group: what a shell or command started
  // goes with it.
  void Signal(int sig) const {
    if (pid > 0 && !exited) ::kill(-pid, sig);
  }
  // Reaps the child if it has ended; true once reaped.
  bool Reap() {
    if (exited) return true;
    if (!commands) return TryWait();
    // Reaped and dropped from the groups in one step under the table's lock.
    MutexLock lock(commands->mu);
    if (TryWait()) std::erase(commands->groups, pid);
    return exited;
  }
  // Reaps the child without waiting for it; true once it has ended.
  bool TryWait() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      status = st;
      CloseFd(pidfd);
    }
    return exited;
  }
};

Result<Child> StartChild(const std::vector<std::string>& args,
                         const platform::ProcessOptions& options, bool shell) {
  Result<pid_t> pid = platform::StartBoardProcess(kShell, kShell, args, options);
  if (!pid) return pid.error();
  Child child{.pid = *pid, .shell = shell};
  // The system library's pidfd_open declaration lacks C linkage for C++.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (child.pidfd < 0) {
    // Without a descriptor to watch the child cannot be served; end it.
    Error e = Error::New(std::strerror(errno));
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  return child;  // process descriptors are always close-on-exec
}

// One session channel and what runs on it.
struct Chan {
  enum class Kind { None, Exec, Shell };

  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Kind kind = Kind::None;
  Pty pty;
  int out = -1;  // exec: the command's standard output
  int err = -1;  // exec: the command's standard error
  std::optional<Child> child;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool closed = false;  // we have closed it
  // Readiness reported by the event loop.
  bool outReady = false, errReady = false, ptyReady = false, childReady = false;
};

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
    for (auto& ch : chans_) Drop(*ch);
    for (int fd : std::vector<int>(watched_)) Unwatch(fd);
    if (event_) {
      ssh_event_remove_session(event_, s_);
      ssh_event_free(event_);
    }
    ReapAll();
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
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, s_) != SSH_OK) {
      HandshakeFailed("cannot watch the connection");
      return false;
    }
    // The service's stop wakes every wait of the connection.
    Watch(life_.Fd(), &lifeEnded_);
    while (rc == SSH_AGAIN) {
      if (life_.Done()) return false;
      if (Clock::now() >= deadline_) {
        HandshakeFailed("login deadline passed");
        return false;
      }
      if (ssh_event_dopoll(event_, MsUntil(deadline_)) == SSH_ERROR || !Alive()) break;
      rc = ssh_handle_key_exchange(s_);
    }
    if (rc != SSH_OK) {
      HandshakeFailed(ssh_get_error(s_));
      return false;
    }
    ssh_set_auth_methods(s_, SSH_AUTH_METHOD_PASSWORD);
    return true;
  }

  bool Alive() const {
    return ssh_is_connected(s_) && (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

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
      if (ssh_event_dopoll(event_, MsUntil(deadline_)) == SSH_ERROR && !Alive()) {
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
    Watch(runCtx_.Fd(), &runEnded_);
    while (!life_.Done()) {
      while (ssh_message msg = ssh_message_get(s_)) Handle(msg);
      if (runEnded_ && !runEndHandled_) {
        // The service stopped: running commands end, shells go on.
        runEndHandled_ = true;
        Unwatch(runCtx_.Fd());
        for (auto& ch : chans_) {
          if (ch->kind == Chan::Kind::Exec && ch->child) ch->child->Signal(SIGKILL);
        }
      }
      for (auto& ch : chans_) Pump(*ch);
      chans_.remove_if([this](const std::unique_ptr<Chan>& ch) {
        if (!ch->closed) return false;
        Drop(*ch);
        return true;
      });
      TendReaping();
      if (!Alive()) break;
      // Ended channels' processes are not watched: look at them often.
      int timeout = reaping_.empty() ? kMaxPollMs : kReapPollMs;
      if (ssh_event_dopoll(event_, timeout) == SSH_ERROR && !Alive()) break;
    }
  }

  void Handle(ssh_message msg) {
    switch (ssh_message_type(msg)) {
      case SSH_REQUEST_CHANNEL_OPEN:
        OpenChannel(msg);
        break;
      case SSH_REQUEST_CHANNEL:
        ChannelRequest(msg);
        break;
      default:
        // Global requests (forwarding among them) and anything else: refused.
        ssh_message_reply_default(msg);
        break;
    }
    ssh_message_free(msg);
  }

  void OpenChannel(ssh_message msg) {
    int type = ssh_message_subtype(msg);
    if (type != SSH_CHANNEL_SESSION) {
      std::string name = ChannelTypeName(type);
      c_->Log->Error("unknown channel type: ", name);
      if (ssh_message_reply_default(msg) != SSH_OK) {
        c_->Log->Error("error on reject channel: ", ssh_get_error(s_));
      }
      return;
    }
    auto open = std::count_if(chans_.begin(), chans_.end(),
                              [](const auto& c) { return !c->closed && !c->remoteClosed; });
    if (static_cast<size_t>(open) >= kMaxSessions) {
      c_->Log->Errorf("channel refused: %d sessions open", open);
      ssh_message_reply_default(msg);
      return;
    }
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (!ch) {
      c_->Log->Error("accept channel ", ssh_get_error(s_));
      return;
    }
    auto chan = std::make_unique<Chan>();
    chan->ch = ch;
    ssh_callbacks_init(&chan->callbacks);
    chan->callbacks.userdata = chan.get();
    chan->callbacks.channel_data_function = OnData;
    chan->callbacks.channel_eof_function = OnEof;
    chan->callbacks.channel_close_function = OnClose;
    ssh_set_channel_callbacks(ch, &chan->callbacks);
    Result<Pty> pty = OpenPty();
    if (!pty) {
      c_->Log->Errorf("could not start pty: %s", pty.error());
      Close(*chan);
    } else {
      chan->pty = *pty;
    }
    chans_.push_back(std::move(chan));
  }

  Chan* Find(ssh_channel ch) {
    for (auto& c : chans_) {
      if (c->ch == ch && !c->closed) return c.get();
    }
    return nullptr;
  }

  void ChannelRequest(ssh_message msg) {
    Chan* chan = Find(ssh_message_channel_request_channel(msg));
    if (!chan) {
      ssh_message_reply_default(msg);
      return;
    }
    switch (ssh_message_subtype(msg)) {
      case SSH_CHANNEL_REQUEST_PTY:
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE: {
        // OpenSSH asks for 0 x 0 when it has no terminal itself.
        winsize ws = RequestedSize(msg);
        if (ws.ws_col > 0 && ws.ws_row > 0 && chan->pty.master >= 0) {
          ::ioctl(chan->pty.master, TIOCSWINSZ, &ws);
        }
        if (ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_PTY) {
          ssh_message_channel_request_reply_success(msg);
        }
        return;
      }
      case SSH_CHANNEL_REQUEST_SHELL:
        if (chan->kind != Chan::Kind::None) break;
        c_->Log->Debug("requested shell");
        StartShell(*chan, msg);
        return;
      case SSH_CHANNEL_REQUEST_EXEC:
        if (chan->kind != Chan::Kind::None) break;
        c_->Log->Debug("requested exec");
        StartExec(*chan, msg);
        return;
      default:
        break;
    }
    ssh_message_reply_default(msg);
  }

  void StartShell(Chan& chan, ssh_message msg) {
    platform::ProcessOptions options{.env = {"TERM=xterm"},
                                     .controllingTerminal = chan.pty.slaveName};
    Result<Child> child = StartChild({}, options, true);
    if (!child) {
      c_->Log->Error(child.error().Text());
      ssh_message_reply_default(msg);
      return;
    }
    CloseFd(chan.pty.slave);
    chan.kind = Chan::Kind::Shell;
    chan.child = *child;
    Watch(chan.pty.master, &chan.ptyReady);
    Watch(chan.child->pidfd, &chan.childReady);
    // Clients such as paramiko wait for this answer before they go on.
    ssh_message_channel_request_reply_success(msg);
  }

  // Answers the request as soon as the command has started (RFC 4254): its
  // output, exit status and the channel's close follow. A client that has its
  // request refused drops the channel, and with it what the command says and
  // its exit code; so failure is only for a command that cannot start.
  void StartExec(Chan& chan, ssh_message msg) {
    chan.kind = Chan::Kind::Exec;
    CloseFd(chan.pty.slave);
    CloseFd(chan.pty.master);
    const char* command = ssh_message_channel_request_command(msg);
    Error err;
    if (!command) {
      err = Error::New("no command in exec request");
    } else if (runEnded_ || runCtx_.Done()) {
      err = runCtx_.Err();
    } else {
      err = SpawnCommand(chan, command);
    }
    if (err) {
      c_->Log->Error("handler exec: ", err.Text());
      Reply(ssh_message_reply_default(msg));
      FinishExec(chan, kNoExitCode);
      return;
    }
    Reply(ssh_message_channel_request_reply_success(msg));
  }

  void Reply(int rc) {
    if (rc != SSH_OK) c_->Log->Errorf("failed to send reply to client: %s", ssh_get_error(s_));
  }

  Error SpawnCommand(Chan& chan, const char* command) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error::New(std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      Error e = Error::New(std::strerror(errno));
      ::close(out[0]);
      ::close(out[1]);
      return e;
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    platform::ProcessOptions options{.stdinFd = devNull,
                                     .stdoutFd = out[1],
                                     .stderrFd = err[1],
                                     .env = DaemonEnvironment(),
                                     .newProcessGroup = true};
    Result<Child> child = devNull < 0 ? Result<Child>(Error::New(std::strerror(errno)))
                                      : StartChild({"-c", command}, options, false);
    if (devNull >= 0) ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    if (!child) {
      ::close(out[0]);
      ::close(err[0]);
      return child.error();
    }
    for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    chan.out = out[0];
    chan.err = err[0];
    chan.child = *child;
    chan.child->commands = commands_.get();
    commands_->Add(chan.child->pid);
    Watch(chan.out, &chan.outReady);
    Watch(chan.err, &chan.errReady);
    Watch(chan.child->pidfd, &chan.childReady);
    return {};
  }

  // Ends the command's output, sends its exit status and closes the channel.
  void FinishExec(Chan& chan, uint32_t code) {
    if (!chan.remoteClosed) ssh_channel_send_eof(chan.ch);
    if (ssh_channel_request_send_exit_status(chan.ch, static_cast<int>(code)) != SSH_OK) {
      c_->Log->Errorf("failed to send exit-status: %s", ssh_get_error(s_));
    }
    Close(chan);
    c_->Log->Debug("channel closed");
  }

  void Close(Chan& chan) {
    if (chan.closed) return;
    chan.closed = true;
    if (!chan.remoteClosed && ssh_channel_close(chan.ch) != SSH_OK) {
      c_->Log->Error("close channel error: ", ssh_get_error(s_));
    }
  }

  // Moves what is ready from the command or terminal to the channel, and
  // ends the channel when its command or shell has ended.
  void Pump(Chan& chan) {
    if (chan.closed) return;
    if (chan.remoteClosed) {
      Close(chan);
      return;
    }
    if (chan.childReady && chan.child) {
      Unwatch(chan.child->pidfd);
      chan.child->Reap();
      chan.childReady = false;
    }
    bool exited = chan.child && chan.child->exited;
    if (chan.kind == Chan::Kind::Exec) {
      CopyOut(chan, chan.out, chan.outReady, false);
      CopyOut(chan, chan.err, chan.errReady, true);
      if (exited && chan.out < 0 && chan.err < 0) {
        int st = chan.child->status;
        FinishExec(chan, WIFEXITED(st) ? static_cast<uint32_t>(WEXITSTATUS(st)) : kNoExitCode);
      }
    } else if (chan.kind == Chan::Kind::Shell) {
      // After the shell has ended, what it wrote is still in the terminal:
      // drain it, then close.
      bool drained = CopyOut(chan, chan.pty.master, chan.ptyReady, false, exited);
      if (drained || chan.remoteEof) {
        Close(chan);
        c_->Log->Debug("session closed");
      }
    }
  }

  // Copies one chunk from fd when it is ready and the client's window has
  // room; closes fd at its end. With untilEmpty, an empty read also counts
  // as the end. True once fd has ended.
  bool CopyOut(Chan& chan, int& fd, bool& ready, bool toStderr, bool untilEmpty = false) {
    if (fd < 0) return true;
    uint32_t window = ssh_channel_window_size(chan.ch);
    if (window == 0) {
      // Wait for the client to make room; the session socket wakes us.
      Unwatch(fd);
      return false;
    }
    Watch(fd, &ready);
    if (!ready && !untilEmpty) return false;
    ready = false;
    char buf[kCopyChunk];
    ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, window));
    if (n > 0) {
      int w = toStderr ? ssh_channel_write_stderr(chan.ch, buf, static_cast<uint32_t>(n))
                       : ssh_channel_write(chan.ch, buf, static_cast<uint32_t>(n));
      if (w == SSH_ERROR) c_->Log->Errorf("failed copy from ssh to tty: %s", ssh_get_error(s_));
      return false;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !untilEmpty) return false;
    // End of file, EIO once the terminal's other side has gone, or drained.
    if (n < 0 && errno != EIO && errno != EAGAIN) {
      c_->Log->Errorf("failed copy from ssh to tty: %s", std::strerror(errno));
    }
    Unwatch(fd);
    CloseFd(fd);
    return true;
  }

  // Data from the client: typed into a shell, ignored otherwise (a command
  // has no standard input).
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    auto* chan = static_cast<Chan*>(user);
    if (chan->kind != Chan::Kind::Shell || isStderr || chan->pty.master < 0)
      return static_cast<int>(len);
    ssize_t n = ::write(chan->pty.master, data, len);
    if (n < 0) {
      if (errno == EAGAIN) return 0;  // the rest stays with libssh until the shell reads
      return static_cast<int>(len);
    }
    return static_cast<int>(n);
  }
  static void OnEof(ssh_session, ssh_channel, void* user) {
    static_cast<Chan*>(user)->remoteEof = true;
  }
  static void OnClose(ssh_session, ssh_channel, void* user) {
    static_cast<Chan*>(user)->remoteClosed = true;
  }

  // Releases a channel: its process is ended (a shell gets SIGHUP and some
  // grace, a command SIGKILL) and reaped later, its descriptors closed.
  void Drop(Chan& chan) {
    for (int* fd : {&chan.out, &chan.err, &chan.pty.master, &chan.pty.slave}) {
      Unwatch(*fd);
      CloseFd(*fd);
    }
    if (chan.child) Unwatch(chan.child->pidfd);
    if (chan.child && !chan.child->Reap()) {
      Child k = *chan.child;
      if (k.shell) {
        k.Signal(SIGHUP);
        k.killAt = Clock::now() + kShellHangupGrace;
      } else {
        k.Signal(SIGKILL);
        k.killAt = Clock::now();
      }
      reaping_.push_back(k);
    }
    chan.child.reset();
    if (chan.ch) {
      ssh_remove_channel_callbacks(chan.ch, &chan.callbacks);
      if (!chan.closed && !chan.remoteClosed && Alive()) ssh_channel_close(chan.ch);
      ssh_channel_free(chan.ch);
      chan.ch = nullptr;
    }
    chan.closed = true;
  }

  // Ended channels' processes: reaped once they end, killed at their time.
  void TendReaping() {
    reaping_.remove_if([](Child& k) {
      if (k.Reap()) return true;
      if (k.killAt && Clock::now() >= *k.killAt) {
        k.Signal(SIGKILL);
        k.killAt.reset();
      }
      return false;
    });
  }

  // At the connection's end: waits out every grace period and reaps all.
  void ReapAll() {
    for (Child& k : reaping_) {
      while (!k.Reap()) {
        int ms = k.killAt ? MsUntil(*k.killAt) : kMaxPollMs;
        if (k.killAt && ms == 0) {
          k.Signal(SIGKILL);
          k.killAt.reset();
          continue;
        }
        pollfd p{k.pidfd, POLLIN, 0};
        ::poll(&p, 1, ms);
      }
    }
    reaping_.clear();
  }

  // --- descriptors watched by the session's event loop ---------------------

  static int OnReady(socket_t, int, void* flag) {
    *static_cast<bool*>(flag) = true;
    return 0;
  }
  void Watch(int fd, bool* flag) {
    if (fd < 0 || std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) return;
    if (ssh_event_add_fd(event_, fd, POLLIN, OnReady, flag) == SSH_OK) watched_.push_back(fd);
  }
  void Unwatch(int fd) {
    auto it = std::find(watched_.begin(), watched_.end(), fd);
    if (fd < 0 || it == watched_.end()) return;
    ssh_event_remove_fd(event_, fd);
    watched_.erase(it);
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
  ssh_event event_ = nullptr;
  std::list<std::unique_ptr<Chan>> chans_;
  std::list<Child> reaping_;
  std::vector<int> watched_;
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
