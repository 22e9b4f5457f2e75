// The "reset" service: watches the reset button (GPIO 66, "0" while pressed)
// once a second; after five pressed samples in a row it deletes the user
// configuration and the extra data and stops the daemon, and repeats both each
// further second the button stays held. Stop ends the watch.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::reset {

// Registers nothing. c must outlive the service.
std::shared_ptr<Service> NewReset(Components* c);

}  // namespace hovar::reset
