// WS-Discovery (2005/04): the Hello announcement, the Probe listener and the
// process-wide message counter.
//
// Thread-safety: the counter is atomic; the message builders are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/logger.h"

namespace hovar::onvif {

class OnvifService;

inline constexpr std::string_view kDiscoveryGroup = "239.255.255.250";
inline constexpr int kDiscoveryPort = 3702;
// A whole UDP datagram fits.
inline constexpr size_t kProbeBufferBytes = 64 * 1024;
// Every message the camera sends fits one datagram on an Ethernet link unfragmented: a
// fragment of a multicast datagram is often dropped, and with it the whole message.
inline constexpr size_t kEthernetMtu = 1500;
inline constexpr size_t kMaxDatagramBytes = kEthernetMtu - 20 - 8;  // less IPv4 and UDP headers
static_assert(kMaxDatagramBytes == 1472);

// Increases the message counter and returns its new value.
uint64_t NextMessageNumber();
// A random (version 4) UUID, lower-case with hyphens.
std::string NewUuid();

// What the messages say about this device.
struct DiscoveryIdentity {
  std::string endpoint;  // devUUID
  std::string xaddr;     // the device-service address
};

// The Hello on one line, without declaration.
std::string BuildHello(const DiscoveryIdentity& id, std::string_view uuid, uint64_t number);
// The ProbeMatches on one line after the XML declaration.
std::string BuildProbeMatches(const DiscoveryIdentity& id, std::string_view uuid,
                              std::string_view relatesTo, std::string_view types);

// The text up to the end of its first root element (the whole text when the
// root never ends).
std::string_view CutAtRootEnd(std::string_view text);

// The answer to one received datagram (already cut to the buffer), or
// nullopt when it is dropped. Parse failures, and a probe whose answer would
// not fit one datagram (its MessageID comes back in it), are returned as
// errors so the caller can log them.
struct ProbeOutcome {
  std::optional<std::string> reply;
  Error err;
  bool disabled = false;  // a probe that would have been answered
};
ProbeOutcome AnswerProbe(std::string datagram, bool bufferFilled, bool discoveryEnabled,
                         const DiscoveryIdentity& id);

// What the listener reads when a probe arrives.
struct ProbeSettings {
  bool enabled = false;
  DiscoveryIdentity id;
};

// Answers probes arriving on fd, from fd to their sender, until ctx ends
// (noticed within 3 seconds at the latest).
void probeListener(Logger& log, int fd, const Context& ctx,
                   const std::function<ProbeSettings()>& current);

// Opens a discovery socket: UDP, port 3702 on all addresses with address
// reuse, member of the group on the default multicast interface, loopback off.
Result<int> OpenDiscoverySocket();

// Sends one Hello for the service's current run.
Error sendHello(OnvifService& s);

// Opens the socket, announces the device and answers probes until ctx ends.
// Returns only after the listener has ended; an error means discovery never
// started.
Error beDiscovered(OnvifService& s, const Context& ctx);

}  // namespace hovar::onvif
