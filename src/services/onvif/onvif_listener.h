// The ONVIF service's own HTTP listener, for when its port is not the web port.
//
// Thread-safety: Open and the destructor are called by the owner; the handler
// runs on the listener's request threads, several at once.
#pragma once

#include <functional>
#include <memory>

#include "interfaces/error.h"
#include "interfaces/http_exchange.h"

namespace hovar::onvif {

class OwnListener {
 public:
  using Handler = std::function<void(HttpResponseWriter& w, const HttpRequest& r)>;
  // Listens on all interfaces; a body over the SOAP cap arrives marked, unread.
  static Result<std::unique_ptr<OwnListener>> Open(int port, size_t maxConnections,
                                                   Handler handler);
  // Closes: running requests get up to 5 s.
  virtual ~OwnListener() = default;
};

}  // namespace hovar::onvif
