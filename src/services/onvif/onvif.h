// The "onvif" service: the ONVIF device, media and event services over SOAP,
// on a port of its own or, when that port is the web port, through the web
// server's forwarding of "/onvif/" (bus command kOnvifProxy).
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::onvif {

// Registers the change handler and checker of section "onvif". Never fails.
// c must outlive the service.
std::shared_ptr<Service> NewOnvif(Components* c);

}  // namespace hovar::onvif
