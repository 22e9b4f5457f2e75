// Small pieces shared by the operation handlers.
#pragma once

#include <string_view>

#include "services/onvif/soapServer/server.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif {

// Opens a reply element that declares ns as its default namespace.
inline soap::XmlWriter& OpenResponse(soap::XmlWriter& w, std::string_view name,
                                     std::string_view ns = soap::kNsSchema) {
  return w.Open(name).Attr("xmlns", ns);
}

// The refusal of a request argument: Sender / ter:InvalidArgVal / subSubcode.
inline soap::Reply InvalidArg(const Error& e, std::string_view subSubcode = "") {
  return soap::Reply::Failed(
      soap::MkFaultRespond("Sender", "ter:InvalidArgVal", subSubcode, e.Text()), e);
}

}  // namespace hovar::onvif
