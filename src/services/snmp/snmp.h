// The "snmp" service: an SNMP agent on UDP port 1161. The v1/v2c access
// string "public" sees only the private subtree with the device status; the
// access string of setting "std_community" sees the standard system,
// interface and storage objects; the one v3 user (MD5 authentication, DES
// privacy, authPriv only) sees both and the engine group.
//
// The agent library keeps global state and is not thread-safe: every call
// into it runs on one agent thread owned by the service, set up once per
// process. One such service per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"

namespace hovar::snmp {

// The maker's private enterprise number; 32473 is reserved for documentation
// until the maker's own is known.
inline constexpr uint32_t kEnterpriseNumber = 32473;
inline constexpr uint16_t kPort = 1161;
// The USM minimum; the agent library refuses shorter pass phrases.
inline constexpr size_t kMinPassPhrase = 8;
// Board path of the agent's persistent state (engine ID and boot count).
inline constexpr char kStateFolder[] = "/user_data/snmp";

// Section "snmp".
struct SnmpConfig {
  bool Enabled = false;
  std::string Username;
  std::string AuthPass;
  std::string PrivacyPass;
  std::string StdCommunity;  // "" turns that v1/v2c access off
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &SnmpConfig::Enabled),
                           Field("Username", "username", &SnmpConfig::Username),
                           Field("AuthPass", "authpass", &SnmpConfig::AuthPass),
                           Field("PrivacyPass", "privpass", &SnmpConfig::PrivacyPass),
                           Field("StdCommunity", "std_community", &SnmpConfig::StdCommunity));
  }
};

using Oid = std::vector<uint32_t>;

// 1.3.6.1.4.1 followed by the enterprise number.
inline Oid PrivateRoot() { return {1, 3, 6, 1, 4, 1, kEnterpriseNumber}; }

struct MibValue {
  Oid oid;
  std::string text;
  bool operator==(const MibValue&) const = default;
};

// The private subtree answering one request from status: exact (GET) or the
// first object after oid (GETNEXT). nullopt when there is none.
std::optional<MibValue> PrivateMibLookup(const StatusInfo& status, const Oid& oid, bool next);

// Registers the checker and the change handler of "snmp". c must outlive the
// service.
std::shared_ptr<Service> NewSnmp(Components* c);

}  // namespace hovar::snmp
