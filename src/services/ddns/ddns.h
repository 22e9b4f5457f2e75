// The "ddns" service: keeps a host name at the dynamic-DNS provider pointed at
// the camera, with one update at start and one per period (in minutes).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "interfaces/interfaces.h"
#include "interfaces/record.h"

namespace hovar::ddns {

// Section "ddns".
struct DdnsConfig {
  bool Enabled = false;
  std::string Domain;
  std::string Username;
  std::string Password;
  std::string Provider;
  double Period = 0;  // minutes; the whole part is used, at least 1
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &DdnsConfig::Enabled),
                           Field("Domain", "domain", &DdnsConfig::Domain),
                           Field("Username", "username", &DdnsConfig::Username),
                           Field("Password", "password", &DdnsConfig::Password),
                           Field("Provider", "type", &DdnsConfig::Provider),
                           Field("Period", "period", &DdnsConfig::Period));
  }
};

// The checker of section "ddns".
Error CheckConfig(const nlohmann::json& requested);

// Where the provider is reached; tests point it at a local server.
struct Endpoint {
  std::string host;    // "name" or "name:port"
  std::string caFile;  // a path on this host
};
Endpoint DefaultEndpoint();

// c must outlive the service.
std::shared_ptr<Service> NewDdns(Components* c);
std::shared_ptr<Service> NewDdnsAt(Components* c, Endpoint endpoint,
                                   std::chrono::milliseconds periodUnit);

}  // namespace hovar::ddns
