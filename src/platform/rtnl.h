// IPv4 addressing over rtnetlink: link lookup and up, address list, add and
// delete, route replace. The network, PPPoE and ONVIF code share it.
//
// Every change first passes GuardNetworkChange, so a host build never alters
// the machine's own network. Kernel refusals keep their errno's identity
// where callers branch on it (ErrExists for EEXIST), never their text.
//
// Thread-safety: one Rtnl handle belongs to one thread at a time; distinct
// handles may be used concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

struct nl_sock;

namespace hovar::platform {

// The kernel refused to add what is there already (EEXIST): "file exists".
extern const Error ErrExists;

using Ipv4 = std::array<uint8_t, 4>;

// Dotted-quad text only ("10.0.0.1"); nullopt for anything else.
std::optional<Ipv4> ParseIpv4(std::string_view text);
std::string Ipv4Text(const Ipv4& a);

struct Ipv4Prefix {
  Ipv4 addr{};
  int length = 0;  // 0..32
  bool operator==(const Ipv4Prefix&) const = default;
};

struct LinkInfo {
  int index = 0;
  std::string name;
  bool adminUp = false;  // IFF_UP
  bool operUp = false;   // operational state "up"
  std::array<uint8_t, 6> mac{};
};

// Routing protocol number of the routes this system installs.
inline constexpr uint8_t kRouteProtocol = 16;
// Route scopes as the kernel numbers them.
inline constexpr uint8_t kScopeUniverse = 0;
inline constexpr uint8_t kScopeLink = 253;

struct RouteSpec {
  int ifindex = 0;
  Ipv4Prefix dst;               // 0.0.0.0/0 for the default route
  std::optional<Ipv4> gateway;  // none: the destination is on the link
  std::optional<Ipv4> prefSrc;  // preferred source address
  uint8_t scope = kScopeUniverse;
  uint8_t protocol = kRouteProtocol;
};

class Rtnl {
 public:
  // Opens and connects a route socket (close-on-exec).
  static Result<std::unique_ptr<Rtnl>> Open();
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  Result<LinkInfo> LinkByName(std::string_view name);
  Error SetLinkUp(const LinkInfo& link);
  // The link's IPv4 addresses, in the kernel's order.
  Result<std::vector<Ipv4Prefix>> Addresses(const LinkInfo& link);
  Error AddAddress(const LinkInfo& link, const Ipv4Prefix& a);
  Error DeleteAddress(const LinkInfo& link, const Ipv4Prefix& a);
  // Creates the route in the main table or overwrites the one with the same key.
  Error ReplaceRoute(const RouteSpec& r);

 private:
  explicit Rtnl(nl_sock* sock) : sock_(sock) {}
  nl_sock* sock_;
};

}  // namespace hovar::platform
