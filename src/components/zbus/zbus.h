// The in-process message bus: services call each other by (service, command)
// name pairs without holding references to each other.
//
// Thread-safety: safe for concurrent use. A handler runs on the caller's
// thread with no bus lock held, so it may call, register or unregister on the
// bus itself (its own pair included); a handler removed while a call of it
// runs finishes that call. Handlers that keep state guard it themselves.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::zbus {

// An empty bus.
std::shared_ptr<ZBus> New();

}  // namespace hovar::zbus
