// Runs one operation handler on a request body, for the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "services/onvif/onvif_service.h"

namespace hovar::onvif {

// The reply's body content or fault; caller is the authenticated user, if any.
inline soap::Reply RunOperation(OnvifService& s,
                                soap::Reply (*op)(OnvifService&, const soap::Request&),
                                const std::string& body,
                                std::shared_ptr<SingleUser> caller = nullptr) {
  soap::Envelope env;
  EXPECT_FALSE(soap::Probe("<s:Envelope xmlns:s=\"" + std::string(soap::kNsSoap11) + "\"><s:Body>" +
                               body + "</s:Body></s:Envelope>",
                           env));
  return op(s, soap::Request(env, std::move(caller)));
}

}  // namespace hovar::onvif
