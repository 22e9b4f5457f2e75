// Small pieces shared by the fan-out benchmark's receiver and floor sender: RTSP head fields,
// base64 and readings of another process from /proc.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hovar::bench {

// The trimmed value of the first header `name` (compared case-insensitively) in a message
// head; nothing when absent.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name);

// The value of parameter `name` in a ';'-separated header value ("RTP/AVP;client_port=5000-5001"
// gives "5000-5001" for "client_port"); an empty string for a parameter without '='.
std::optional<std::string> HeaderParameter(std::string_view value, std::string_view name);

// "a-b" or "a"; second is first + 1 when absent.
bool ParsePortPair(std::string_view text, int* first, int* second);

// A non-negative decimal number; nothing for anything else or above `max`.
std::optional<long> ParseNumber(std::string_view text, long max);

std::string Base64(std::span<const uint8_t> data);

// CPU time (user + system, every thread) of process pid in seconds; nothing once it is gone.
std::optional<double> ProcessCpuSeconds(pid_t pid);
// CPU time of those threads of process pid whose name starts with prefix, in seconds (threads
// that ended are not counted).
double ThreadsCpuSeconds(pid_t pid, std::string_view prefix);
// Resident memory of process pid in KiB (VmRSS); nothing once it is gone.
std::optional<long> ProcessRssKib(pid_t pid);

}  // namespace hovar::bench
