/*
 * Open here listens on nothing: every call returns an error that names the port.
 */
#include "services/onvif/onvif_listener.h"

#include "interfaces/fmt.h"

namespace hovar::onvif {

Result<std::unique_ptr<OwnListener>> OwnListener::Open(int port, size_t, Handler) {
  return Errorf("listen tcp :%d: no HTTP layer in this build", port);
}

}  // namespace hovar::onvif
