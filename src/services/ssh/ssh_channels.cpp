#include "services/ssh/ssh_channels.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/ssh/ssh_server.h"

namespace hovar::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes moved from a command or terminal to the channel in one step.
constexpr size_t kCopyChunk = 32 * 1024;
// Session channels one connection may hold open (each holds a terminal).
constexpr size_t kMaxSessions = 10;
// The exit status sent when a command did not start or was ended by a signal.
constexpr uint32_t kNoExitCode = 0xFFFFFFFF;

// The accessor for the terminal size is marked deprecated in favour of server
// callbacks, which cannot keep a request for a later reply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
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

// Data from the client: typed into a shell, ignored otherwise (a command
// has no standard input).
int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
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
void OnEof(ssh_session, ssh_channel, void* user) {
  static_cast<Chan*>(user)->remoteEof = true;
}
void OnClose(ssh_session, ssh_channel, void* user) {
  static_cast<Chan*>(user)->remoteClosed = true;
}


int OnReady(socket_t, int, void* flag) {
  *static_cast<bool*>(flag) = true;
  return 0;
}

}  // namespace

int MsUntil(Clock::time_point at) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxPollMs));
}

bool SessionAlive(ssh_session s) {
  return ssh_is_connected(s) && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

// --- the event loop ---------------------------------------------------------------

EventLoop::~EventLoop() {
  for (int fd : std::vector<int>(watched_)) Unwatch(fd);
  if (event_) {
    if (session_) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
}

bool EventLoop::Open(ssh_session session) {
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session) != SSH_OK) return false;
  session_ = session;
  return true;
}

void EventLoop::Watch(int fd, bool* flag) {
  if (fd < 0 || std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) return;
  if (ssh_event_add_fd(event_, fd, POLLIN, OnReady, flag) == SSH_OK) watched_.push_back(fd);
}

void EventLoop::Unwatch(int fd) {
  auto it = std::find(watched_.begin(), watched_.end(), fd);
  if (fd < 0 || it == watched_.end()) return;
  ssh_event_remove_fd(event_, fd);
  watched_.erase(it);
}

int EventLoop::Poll(int timeoutMs) { return ssh_event_dopoll(event_, timeoutMs); }

// --- the channels -------------------------------------------------------------------

Channels::~Channels() {
  for (auto& ch : chans_) drop(*ch);
  reapAll();
}

void Channels::EndCommands() {
  runEnded_ = true;
  for (auto& ch : chans_) {
    if (ch->kind == Chan::Kind::Exec && ch->child) ch->child->Signal(SIGKILL);
  }
}

void Channels::Tend() {
  for (auto& ch : chans_) pump(*ch);
  chans_.remove_if([this](const std::unique_ptr<Chan>& ch) {
    if (!ch->closed) return false;
    drop(*ch);
    return true;
  });
  tendReaping();
}

void Channels::Open(ssh_message msg) {
  int type = ssh_message_subtype(msg);
  if (type != SSH_CHANNEL_SESSION) {
    std::string name = ChannelTypeName(type);
    log_->Error("unknown channel type: ", name);
    if (ssh_message_reply_default(msg) != SSH_OK) {
      log_->Error("error on reject channel: ", ssh_get_error(s_));
    }
    return;
  }
  auto open = std::count_if(chans_.begin(), chans_.end(),
                            [](const auto& c) { return !c->closed && !c->remoteClosed; });
  if (static_cast<size_t>(open) >= kMaxSessions) {
    log_->Errorf("channel refused: %d sessions open", open);
    ssh_message_reply_default(msg);
    return;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) {
    log_->Error("accept channel ", ssh_get_error(s_));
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
    log_->Errorf("could not start pty: %s", pty.error());
    closeChannel(*chan);
  } else {
    chan->pty = *pty;
  }
  chans_.push_back(std::move(chan));
}

Chan* Channels::find(ssh_channel ch) {
  for (auto& c : chans_) {
    if (c->ch == ch && !c->closed) return c.get();
  }
  return nullptr;
}

void Channels::Request(ssh_message msg) {
  Chan* chan = find(ssh_message_channel_request_channel(msg));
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
      log_->Debug("requested shell");
      startShell(*chan, msg);
      return;
    case SSH_CHANNEL_REQUEST_EXEC:
      if (chan->kind != Chan::Kind::None) break;
      log_->Debug("requested exec");
      startExec(*chan, msg);
      return;
    default:
      break;
  }
  ssh_message_reply_default(msg);
}

void Channels::startShell(Chan& chan, ssh_message msg) {
  platform::ProcessOptions options{.env = {"TERM=xterm"},
                                   .controllingTerminal = chan.pty.slaveName};
  Result<Child> child = StartChild({}, options, true);
  if (!child) {
    log_->Error(child.error().Text());
    ssh_message_reply_default(msg);
    return;
  }
  CloseFd(chan.pty.slave);
  chan.kind = Chan::Kind::Shell;
  chan.child = *child;
  loop_.Watch(chan.pty.master, &chan.ptyReady);
  loop_.Watch(chan.child->pidfd, &chan.childReady);
  // Clients such as paramiko wait for this answer before they go on.
  ssh_message_channel_request_reply_success(msg);
}

// Answers the request as soon as the command has started (RFC 4254): its
// output, exit status and the channel's close follow. A client that has its
// request refused drops the channel, and with it what the command says and
// its exit code; so failure is only for a command that cannot start.
void Channels::startExec(Chan& chan, ssh_message msg) {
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
    err = spawnCommand(chan, command);
  }
  if (err) {
    log_->Error("handler exec: ", err.Text());
    reply(ssh_message_reply_default(msg));
    finishExec(chan, kNoExitCode);
    return;
  }
  reply(ssh_message_channel_request_reply_success(msg));
}

void Channels::reply(int rc) {
  if (rc != SSH_OK) log_->Errorf("failed to send reply to client: %s", ssh_get_error(s_));
}

Error Channels::spawnCommand(Chan& chan, const char* command) {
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
  loop_.Watch(chan.out, &chan.outReady);
  loop_.Watch(chan.err, &chan.errReady);
  loop_.Watch(chan.child->pidfd, &chan.childReady);
  return {};
}

// Ends the command's output, sends its exit status and closes the channel.
void Channels::finishExec(Chan& chan, uint32_t code) {
  if (!chan.remoteClosed) ssh_channel_send_eof(chan.ch);
  if (ssh_channel_request_send_exit_status(chan.ch, static_cast<int>(code)) != SSH_OK) {
    log_->Errorf("failed to send exit-status: %s", ssh_get_error(s_));
  }
  closeChannel(chan);
  log_->Debug("channel closed");
}

void Channels::closeChannel(Chan& chan) {
  if (chan.closed) return;
  chan.closed = true;
  if (!chan.remoteClosed && ssh_channel_close(chan.ch) != SSH_OK) {
    log_->Error("close channel error: ", ssh_get_error(s_));
  }
}

// Moves what is ready from the command or terminal to the channel, and
// ends the channel when its command or shell has ended.
void Channels::pump(Chan& chan) {
  if (chan.closed) return;
  if (chan.remoteClosed) {
    closeChannel(chan);
    return;
  }
  if (chan.childReady && chan.child) {
    loop_.Unwatch(chan.child->pidfd);
    chan.child->Reap();
    chan.childReady = false;
  }
  bool exited = chan.child && chan.child->exited;
  if (chan.kind == Chan::Kind::Exec) {
    copyOut(chan, chan.out, chan.outReady, false);
    copyOut(chan, chan.err, chan.errReady, true);
    if (exited && chan.out < 0 && chan.err < 0) {
      int st = chan.child->status;
      finishExec(chan, WIFEXITED(st) ? static_cast<uint32_t>(WEXITSTATUS(st)) : kNoExitCode);
    }
  } else if (chan.kind == Chan::Kind::Shell) {
    // After the shell has ended, what it wrote is still in the terminal:
    // drain it, then close.
    bool drained = copyOut(chan, chan.pty.master, chan.ptyReady, false, exited);
    if (drained || chan.remoteEof) {
      closeChannel(chan);
      log_->Debug("session closed");
    }
  }
}

// Copies one chunk from fd when it is ready and the client's window has
// room; closes fd at its end. With untilEmpty, an empty read also counts
// as the end. True once fd has ended.
bool Channels::copyOut(Chan& chan, int& fd, bool& ready, bool toStderr, bool untilEmpty) {
  if (fd < 0) return true;
  uint32_t window = ssh_channel_window_size(chan.ch);
  if (window == 0) {
    // Wait for the client to make room; the session socket wakes us.
    loop_.Unwatch(fd);
    return false;
  }
  loop_.Watch(fd, &ready);
  if (!ready && !untilEmpty) return false;
  ready = false;
  char buf[kCopyChunk];
  ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, window));
  if (n > 0) {
    int w = toStderr ? ssh_channel_write_stderr(chan.ch, buf, static_cast<uint32_t>(n))
                     : ssh_channel_write(chan.ch, buf, static_cast<uint32_t>(n));
    if (w == SSH_ERROR) log_->Errorf("failed copy from ssh to tty: %s", ssh_get_error(s_));
    return false;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !untilEmpty) return false;
  // End of file, EIO once the terminal's other side has gone, or drained.
  if (n < 0 && errno != EIO && errno != EAGAIN) {
    log_->Errorf("failed copy from ssh to tty: %s", std::strerror(errno));
  }
  loop_.Unwatch(fd);
  CloseFd(fd);
  return true;
}

// Releases a channel: its process is ended (a shell gets SIGHUP and some
// grace, a command SIGKILL) and reaped later, its descriptors closed.
void Channels::drop(Chan& chan) {
  for (int* fd : {&chan.out, &chan.err, &chan.pty.master, &chan.pty.slave}) {
    loop_.Unwatch(*fd);
    CloseFd(*fd);
  }
  if (chan.child) loop_.Unwatch(chan.child->pidfd);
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
    if (!chan.closed && !chan.remoteClosed && SessionAlive(s_)) ssh_channel_close(chan.ch);
    ssh_channel_free(chan.ch);
    chan.ch = nullptr;
  }
  chan.closed = true;
}

// Ended channels' processes: reaped once they end, killed at their time.
void Channels::tendReaping() {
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
void Channels::reapAll() {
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


}  // namespace hovar::ssh
