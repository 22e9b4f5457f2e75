// The one dynamic-DNS provider client: the dyndns2 update protocol over HTTPS.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "interfaces/context.h"
#include "interfaces/error.h"

namespace hovar::ddns {

// The value of "type" that selects this provider, and its update host.
inline constexpr char kDyndnsType[] = "dyndns";
inline constexpr char kDyndnsHost[] = "members.dyndns.org";
// Board path of the trusted certificate bundle.
inline constexpr char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The provider refused the account or the host name (or blocked it): the update protocol
// wants no retry until the settings change. An update error Is() this after such an answer;
// its text begins with the answer.
extern const Error ErrUpdatesStopped;  // "updates stop until the settings change"

class DdnsClient {
 public:
  virtual ~DdnsClient() = default;
  // One update request; cut off when ctx ends.
  virtual Error Update(const Context& ctx) = 0;
};

struct DyndnsAccount {
  std::string domain;
  std::string username;
  std::string password;
};

// host: "name" or "name:port" of the update server; caFile: a path on this host.
std::unique_ptr<DdnsClient> NewDyndnsClient(DyndnsAccount account, std::string host,
                                            std::string caFile);

// Percent-encoding of a query value: unreserved characters (RFC 3986) unchanged.
std::string QueryEscape(std::string_view text);

}  // namespace hovar::ddns
