// The "watchdog" service: arms the hardware watchdog with a 3-second time-out
// at Start and feeds it every 2 seconds until the root context ends or the
// service stops; Stop disarms and releases it.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::watchdog {

// Registers nothing. c must outlive the service.
std::shared_ptr<Service> NewWatchdog(Components* c);

}  // namespace hovar::watchdog
