// The session channels of one logged-in SSH connection and what runs on them:
// a shell on a pseudo-terminal, or a command whose output, exit status and
// close follow its start. Also the event loop of the connection's thread, which
// wakes it for the session's socket and for every descriptor it watches.
//
// Thread-safety: both belong to the connection's thread; every libssh call
// of the session happens there.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/logger.h"
#include "services/ssh/ssh_child.h"

namespace hovar::ssh {

// The longest a loop waits without looking at its deadlines again.
inline constexpr int kMaxPollMs = 1000;

// Milliseconds until at, at most kMaxPollMs, 0 once it has passed.
int MsUntil(std::chrono::steady_clock::time_point at);

// Whether the session is still connected and not closed.
bool SessionAlive(ssh_session s);

// The session's event loop: the socket and the watched descriptors, each of
// which sets its flag when it is readable.
class EventLoop {
 public:
  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches session's socket from here on; false when it cannot.
  bool Open(ssh_session session);
  void Watch(int fd, bool* flag);
  void Unwatch(int fd);
  // Waits up to timeoutMs for the socket or a watched descriptor; libssh's
  // SSH_OK, SSH_AGAIN or SSH_ERROR.
  int Poll(int timeoutMs);

 private:
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  std::vector<int> watched_;
};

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

// A connection's channels. runCtx is the service run's: once it ends no command
// starts, and EndCommands kills the running ones; shells go on. At its end
// every channel's process is ended and reaped.
class Channels {
 public:
  Channels(std::shared_ptr<Logger> log, ssh_session session, EventLoop& loop, Context runCtx,
           std::shared_ptr<CommandSet> commands)
      : log_(std::move(log)),
        s_(session),
        loop_(loop),
        runCtx_(std::move(runCtx)),
        commands_(std::move(commands)) {}
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // A channel-open request: a session channel is accepted, up to kMaxSessions.
  void Open(ssh_message msg);
  // A request on a channel: pty, window-change, shell or exec.
  void Request(ssh_message msg);
  // The service stopped: running commands end.
  void EndCommands();
  // Moves output to the client, closes ended channels and tends the
  // processes of dropped ones.
  void Tend();
  // Whether processes of ended channels remain, which are not watched.
  bool Reaping() const { return !reaping_.empty(); }

 private:
  Chan* find(ssh_channel ch);
  void startShell(Chan& chan, ssh_message msg);
  void startExec(Chan& chan, ssh_message msg);
  void reply(int rc);
  Error spawnCommand(Chan& chan, const char* command);
  void finishExec(Chan& chan, uint32_t code);
  void closeChannel(Chan& chan);
  void pump(Chan& chan);
  bool copyOut(Chan& chan, int& fd, bool& ready, bool toStderr, bool untilEmpty = false);
  void drop(Chan& chan);
  void tendReaping();
  void reapAll();

  const std::shared_ptr<Logger> log_;
  const ssh_session s_;
  EventLoop& loop_;
  const Context runCtx_;
  const std::shared_ptr<CommandSet> commands_;
  bool runEnded_ = false;
  std::list<std::unique_ptr<Chan>> chans_;
  std::list<Child> reaping_;
};

}  // namespace hovar::ssh
