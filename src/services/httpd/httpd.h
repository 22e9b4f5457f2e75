// The "http" service: the web interface and API over HTTP and HTTPS on the ports of section
// "httpd", opened once the network service reports an address and reopened on every network
// change and every change of the ONVIF port.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::httpd {

// Registers the checker and change handlers of "httpd", "onvif" and "log". c must outlive the
// service.
std::shared_ptr<Service> NewHttpd(Components* c);

}  // namespace hovar::httpd
