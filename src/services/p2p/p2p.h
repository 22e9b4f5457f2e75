// The "p2p" service: runs the peer-to-peer cloud client program on the
// camera's own RTSP streams, hands it its stored identity through two files in
// the exchange folder "/tmp/p2p/", and stores the identity the client makes on
// its first run in section "p2p" (which restarts the client).
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::p2p {

// Section "p2p"; both texts are opaque to the daemon.
struct P2pConfig {
  bool Enabled = false;
  std::string ID;
  std::string Chanels;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &P2pConfig::Enabled),
                           Field("ID", "cloud.id", &P2pConfig::ID),
                           Field("Chanels", "status.cloud", &P2pConfig::Chanels));
  }
};

// At most this much of each exchange file reaches the configuration.
inline constexpr size_t kMaxExchangeFileBytes = 64 * 1024;

// Registers the checker and the change handler of "p2p". c must outlive the
// service.
std::shared_ptr<Service> NewP2p(Components* c);

}  // namespace hovar::p2p
