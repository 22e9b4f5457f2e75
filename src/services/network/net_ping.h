// One ICMP echo exchange, for the gateway watch.
//
// Thread-safety: plain functions; each call uses a socket of its own.
#pragma once

#include <chrono>
#include <cstdint>

#include "interfaces/error.h"
#include "platform/rtnl.h"

namespace hovar::network {

// Sends one echo request with id and seq to dst and waits up to limit for the
// reply from dst that carries both. True: answered; false: no answer in time.
// An error: the exchange could not be made (no raw socket, send refused).
Result<bool> Ping(const platform::Ipv4& dst, uint16_t id, uint16_t seq,
                  std::chrono::milliseconds limit);

}  // namespace hovar::network
