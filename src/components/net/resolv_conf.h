// The resolver file that the network and PPPoE services both rewrite.
//
// Thread-safety: plain functions; concurrent writers race, the last one wins.
#pragma once

#include <string>
#include <vector>

#include "interfaces/interfaces.h"

namespace hovar::net {

inline constexpr char kResolvConf[] = "/etc/resolv.conf";

// Writes one "nameserver <server>" line per entry, in order, into the board's
// /etc/resolv.conf (created or truncated, and made 0644 either way). An open or write failure is
// returned; a failure of the close is logged and not returned.
Error WriteResolvConf(Logger& log, const std::vector<std::string>& servers);

}  // namespace hovar::net
