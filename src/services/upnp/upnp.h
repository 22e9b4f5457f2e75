// The "upnp" service: finds the Internet gateway with an SSDP search and asks
// it once for each configured port mapping (SOAP AddPortMapping), the
// camera's address being the internal client. Nothing is renewed or deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/record.h"

namespace hovar::upnp {

struct Mapping {
  int32_t ExternalPort = 0;
  std::string Protocol;
  int32_t InternalPort = 0;
  int32_t Enabled = 0;  // passed on as given; a 0 mapping is still requested
  static constexpr auto Fields() {
    return std::make_tuple(Field("ExternalPort", "external_port", &Mapping::ExternalPort),
                           Field("Protocol", "protocol", &Mapping::Protocol),
                           Field("InternalPort", "internal_port", &Mapping::InternalPort),
                           Field("Enabled", "enabled", &Mapping::Enabled));
  }
};

// Section "upnp".
struct UpnpConfig {
  bool Enabled = false;
  std::vector<Mapping> Mappings;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &UpnpConfig::Enabled),
                           Field("Mapping", "mapping", &UpnpConfig::Mappings));
  }
};

// The SOAP AddPortMapping request for one mapping.
Result<std::string> BuildEnvelope(const Mapping& m, std::string_view internalClient,
                                  std::string_view description);

// The location named by an SSDP answer (header name in any letter case).
Result<std::string> ParseLocation(std::string_view answer);

// True when body holds an AddPortMappingResponse element (any prefix).
bool HasMappingResponse(std::string_view body);

struct Options {
  std::string ssdpAddr = "239.255.255.250";
  uint16_t ssdpPort = 1900;
  std::chrono::milliseconds searchEvery{5000};
};

// c must outlive the service.
std::shared_ptr<Service> NewUpnp(Components* c);
std::shared_ptr<Service> NewWith(Components* c, Options options);

}  // namespace hovar::upnp
