// The "ssh" service object: configuration, host key, listener and accept
// loop; the protocol side is Server (ssh_server.h).
//
// Thread-safety: Start, Stop and the change handler may run concurrently;
// the run's fields are guarded by mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "components/connlimit/connection_slots.h"
#include "components/run/service_run.h"
#include "components/run/thread_group.h"
#include "interfaces/interfaces.h"
#include "interfaces/record.h"

namespace hovar::ssh {

class Server;

// Section "ssh".
struct SshConfig {
  bool Enabled = false;
  double Port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &SshConfig::Enabled),
                           Field("Port", "port", &SshConfig::Port));
  }
  bool operator==(const SshConfig&) const = default;
};

// At most this many connections may be waiting for their login at once; for a
// further one the oldest of them is closed.
inline constexpr int kMaxUnauthenticated = 10;
// Of them, at most this many from one address; a further one from there closes
// that address's oldest.
inline constexpr size_t kMaxUnauthenticatedPerAddress = 3;

// The checker of section "ssh": the port must lie in 1..65535, also when
// only "enabled" changes.
Error CheckConfig(const nlohmann::json& requested);

class SshService : public Service, public std::enable_shared_from_this<SshService> {
 public:
  explicit SshService(Components* c);

  // Registers the checker and change handler.
  void Init();

  void Start() override;
  void Stop() override;

 private:
  struct Settings {
    bool enabled = false;
    int port = 0;
  };
  Result<Settings> readConfig();
  Error restart();
  // One run: the listener, until ctx ends; then its commands are killed.
  void Run(const Context& ctx);
  // Takes accepted connections until ctx ends.
  void AcceptLoop(const Context& ctx, int fd, const std::shared_ptr<Server>& server);

  Components* c_;
  // One table for every run: connections outlive the run that took them.
  std::shared_ptr<ConnectionSlots> unauthenticated_ =
      std::make_shared<ConnectionSlots>(kMaxUnauthenticated, kMaxUnauthenticatedPerAddress);
  // The connections' life: ends with Stop, which then joins them.
  Context life_;
  CancelFunc endLife_;
  ThreadGroup connections_;
  // Last: its runs end before what they use goes.
  ServiceRun run_;
};

}  // namespace hovar::ssh
