// The "ntp" service: the process time zone from section "ntp" and, while
// enabled, the clock kept in step with an SNTP server; bus command
// kNtpSync for an immediate query.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "interfaces/interfaces.h"
#include "interfaces/record.h"

namespace hovar::ntp {

// Section "ntp".
struct NtpConfig {
  bool Enabled = false;
  double Period = 0;  // seconds; whole seconds are used
  std::string TimeZone;
  std::string Host;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &NtpConfig::Enabled),
                           Field("Period", "period", &NtpConfig::Period),
                           Field("TimeZone", "tz", &NtpConfig::TimeZone),
                           Field("Host", "host", &NtpConfig::Host));
  }
};

inline constexpr size_t kPacketSize = 48;
inline constexpr uint16_t kPort = 123;
// Start-up attempts stay one second apart even against a silent server.
inline constexpr auto kReplyWait = std::chrono::milliseconds(800);
// Longer periods are clamped before any timer arithmetic.
inline constexpr int64_t kMaxPeriodSeconds = int64_t{1} << 31;

// East of UTC in seconds for "GMT+3" and the like; 0 for what does not read.
int ZoneOffset(const std::string& tz);

Error CheckConfig(const nlohmann::json& requested);

// The request: version 4, client mode, transmit timestamp t1.
std::array<uint8_t, kPacketSize> Request(std::chrono::system_clock::time_point t1);

// Checks a reply to Request(t1) received at t4 and gives the server's time
// corrected by the measured offset; a reply that fails a check is an error.
Result<std::chrono::system_clock::time_point> ReplyTime(std::span<const uint8_t> reply,
                                                        std::chrono::system_clock::time_point t1,
                                                        std::chrono::system_clock::time_point t4);

// Registers the checker and change handler of "ntp". c must outlive the service.
std::shared_ptr<Service> NewNtp(Components* c);

}  // namespace hovar::ntp
