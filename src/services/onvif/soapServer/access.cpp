#include "services/onvif/soapServer/server.h"

namespace hovar::onvif::soap {

bool CheckAuthorization(ResponseWriter& w, const HttpRequest&, const Header&, ConfigAuth&,
                        DigestAuth&, AccessClassType accessClass) {
  if (accessClass == kAccessAnyone) return true;
  // No credential check exists yet: nothing above the open class runs.
  Server::SendFault(
      w, 400, RenderFault(MkFaultRespond("Sender", "Fault", "ter:NotAuthorized", "unauthorized")));
  return false;
}

}  // namespace hovar::onvif::soap
