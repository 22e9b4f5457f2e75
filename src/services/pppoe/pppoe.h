// The "pppoe" service: runs the PPP daemon with its PPPoE plug-in on eth0
// from section "pppoe" and applies the link reports its hook sends over a
// Unix socket (default route through the PPP interface, resolver file).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "interfaces/interfaces.h"
#include "interfaces/record.h"

namespace hovar::pppoe {

inline constexpr char kPppd[] = "/usr/sbin/pppd";
inline constexpr char kOptionsFile[] = "/tmp/pppoe.options";
inline constexpr char kSocketPath[] = "/tmp/pppoe.sock";
// A report is one small JSON object; a client gets this long to send it.
inline constexpr size_t kMaxReportSize = 4096;
inline constexpr auto kReportDeadline = std::chrono::seconds(5);

// Section "pppoe".
struct PppConfig {
  bool Enabled = false;
  std::string Peer;
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &PppConfig::Enabled),
                           Field("Peer", "peer", &PppConfig::Peer),
                           Field("Username", "username", &PppConfig::Username),
                           Field("Password", "password", &PppConfig::Password));
  }
};

// The link report of the daemon's hook.
struct PppInfo {
  std::string Action;
  std::string Ifname;
  std::string Ip;
  std::string Dns1;
  std::string Dns2;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Action", "Action", &PppInfo::Action),
                           Field("Ifname", "Ifname", &PppInfo::Ifname),
                           Field("Ip", "Ip", &PppInfo::Ip), Field("Dns1", "Dns1", &PppInfo::Dns1),
                           Field("Dns2", "Dns2", &PppInfo::Dns2));
  }
};

// The checker: the section must read, and no value may hold a control
// character (a line break would start a pppd option of its own).
Error CheckConfig(const nlohmann::json& requested);

// The options file for trimmed settings; quoted values escape \ and '.
std::string OptionsText(const PppConfig& cfg);

// Registers the checker and change handler of "pppoe". c must outlive the service.
std::shared_ptr<Service> NewPppoe(Components* c);

}  // namespace hovar::pppoe
