// The SSH protocol side of the service: one Server per run holds the host key
// and identification; every accepted connection is served on a thread of its
// own (handshake, password check, session channels with exec and shell).
//
// Thread-safety: Serve may be called from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "components/connlimit/connection_slots.h"
#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"

namespace hovar::ssh {

// Before login a connection gets this long for handshake and password: a client
// that means to log in does so in seconds, and a slot is not held longer.
inline constexpr std::chrono::seconds kLoginDeadline{20};
// Password attempts one connection may make.
inline constexpr int kMaxPasswordAttempts = 6;
// A refused password costs the client this long.
inline constexpr std::chrono::seconds kRefusalDelay{3};
// A shell whose channel closed gets SIGHUP, then SIGKILL after this long.
inline constexpr std::chrono::seconds kShellHangupGrace{2};

// A connection's place among those waiting for their login. When it is needed
// for a newcomer, its socket is shut down, which ends the login at once. Once
// the client has sent anything (its identification) the connection is in hand,
// like a web request in transit: its key exchange and login are under way, and
// only silent connections make room.
//
// Thread-safety: safe for concurrent use.
class LoginSlot : public SlotHolder {
 public:
  LoginSlot(std::shared_ptr<ConnectionSlots> slots, int fd, std::string remote)
      : slots_(std::move(slots)), remote_(std::move(remote)), fd_(fd) {}
  ~LoginSlot() override { Release(); }
  void SetId(uint64_t id);
  // The connection has logged in or ended: it leaves the slots, and is never shut down from
  // here after.
  void Release();
  bool Kept() const override;
  void Evict() override;
  const std::string& Remote() const { return remote_; }

 private:
  const std::shared_ptr<ConnectionSlots> slots_;
  const std::string remote_;
  mutable Mutex mu_;
  int fd_ GUARDED_BY(mu_);  // -1 once released
  uint64_t id_ GUARDED_BY(mu_) = 0;
};

class Server {
 public:
  // hostKeyPem: the host key in the OpenSSH private-key form.
  static Result<std::shared_ptr<Server>> New(Components* c, const std::string& hostKeyPem);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the accepted socket fd (owned from here on) until the client
  // leaves or life ends. runCtx is the service run's context: when it ends,
  // running commands are killed; shells go on until life, the service's,
  // ends. loginSlot is released once the client has logged in or the
  // connection ends, whichever comes first.
  void Serve(int fd, std::string remote, Context runCtx, Context life,
             std::shared_ptr<LoginSlot> loginSlot);

  // Kills every command still running on this server's connections, and
  // every one started from here on; shells go on.
  void KillCommands();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hovar::ssh
