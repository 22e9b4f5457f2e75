// The "network" service (bus service "net"): addressing of eth0 from section
// "network", loopback, the resolver file, address-change and gateway events,
// and DSCP marking of the media ports other services report.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "platform/rtnl.h"

namespace hovar::network {

inline constexpr char kIfname[] = "eth0";

// What section "network" asks for. The addressing is read in "static" mode only.
struct NetSettings {
  std::string mode;
  bool qos = false;
  platform::Ipv4 ip{};
  platform::Ipv4 mask{};
  platform::Ipv4 gw{};
  std::vector<platform::Ipv4> dns;  // the parsable ones of dns1, dns2
};

Result<NetSettings> ReadNetConfig(const nlohmann::json& section, SettingFields& fields);

// The checker of "network": the mode is "dhcp" or "static"; in static mode the
// address, mask and gateway are dotted IPv4 addresses the interface can run
// with (a contiguous mask of /1 to /30, a unicast host address that is neither
// the subnet's network nor its broadcast address, a gateway other than the
// host inside the subnet) and the DNS servers are empty or unicast addresses.
// The refusal names the key and the reason.
Error CheckNetConfig(const nlohmann::json& section);

// The length of a contiguous run of leading ones; 0 for any other mask.
int MaskPrefix(const platform::Ipv4& mask);

// Runs a program to completion with an argument array (no shell, no PATH).
// Thread-safety: implementations are safe for concurrent use.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program's name; a non-zero exit is an error.
  virtual Error Run(const std::vector<std::string>& argv) = 0;
};

// Finds iptables in the system folders; every run passes the namespace guard.
std::shared_ptr<CommandRunner> NewIptablesRunner();

// The reported media source ports and their DSCP rules. While enabled, the
// rules in force are exactly one per list entry; while disabled, none.
// Thread-safety: safe for concurrent use; mu_ is held across the runs of one call.
class QosTable {
 public:
  QosTable(std::shared_ptr<Logger> log, std::shared_ptr<CommandRunner> runner)
      : log_(std::move(log)), runner_(std::move(runner)) {}

  // kNetQosPort after its argument checks. A protocol other than tcp
  // or udp (any case) or a port outside 1..65535 is logged and ignored.
  void Report(const std::string& protocol, const std::string& action, uint32_t port);
  // Adds every listed port's rule unless enabled already.
  void Enable();
  // Removes every listed port's rule unless disabled already.
  void Disable();

 private:
  struct Entry {
    std::string protocol;  // lower case
    uint32_t port;
  };
  void addRule(const Entry& e);
  void removeRule(const Entry& e);
  void runRule(const char* op, const Entry& e);

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<CommandRunner> runner_;
  Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  std::vector<Entry> ports_ GUARDED_BY(mu_);  // in report order, duplicates kept
};

// Registers the bus commands, brings up loopback and registers the change
// handler of "network". c must outlive the service.
std::shared_ptr<Service> NewNet(Components* c);

// As NewNet, with the program runner that QoS uses (tests record argv).
std::shared_ptr<Service> NewNetWithRunner(Components* c, std::shared_ptr<CommandRunner> runner);

// Test hook: what the gateway watch does when it finds the gateway lost, or
// answering again; net is a service made by NewNetWithRunner.
void ForTestGatewayEvent(Service& net, bool lost);

}  // namespace hovar::network
