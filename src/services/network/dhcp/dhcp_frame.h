// DHCPv4 messages inside Ethernet, IPv4 and UDP: the one encoder and decoder
// of the client's frames.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/rtnl.h"

namespace hovar::network::dhcp {

using Mac = std::array<uint8_t, 6>;
using platform::Ipv4;

inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kIpv4HeaderSize = 20;  // no options
inline constexpr size_t kUdpHeaderSize = 8;
// op .. file, without the magic cookie.
inline constexpr size_t kBootpFixedSize = 4 + 4 + 2 + 2 + 4 * 4 + 16 + 64 + 128;
inline constexpr size_t kDhcpMinSize = kBootpFixedSize + 4;  // with the magic cookie
inline constexpr size_t kFrameHeadersSize = kEthernetHeaderSize + kIpv4HeaderSize + kUdpHeaderSize;
static_assert(kBootpFixedSize == 236);

inline constexpr uint16_t kClientPort = 68;
inline constexpr uint16_t kServerPort = 67;
inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;

// Option codes used by name.
enum : uint8_t {
  kOptPad = 0,
  kOptSubnetMask = 1,
  kOptRouter = 3,
  kOptTimeServer = 4,
  kOptDns = 6,
  kOptHostname = 12,
  kOptDomainName = 15,
  kOptBroadcast = 28,
  kOptRequestedIp = 50,
  kOptLeaseTime = 51,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptParamRequest = 55,
  kOptRenewalTime = 58,
  kOptRebindingTime = 59,
  kOptEnd = 255,
};

// Message types (option 53).
enum : uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
};

struct Option {
  uint8_t Type = 0;
  std::vector<uint8_t> Data;
  bool operator==(const Option&) const = default;
};

struct Message {
  uint8_t op = kBootRequest;
  uint32_t xid = 0;
  Ipv4 ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  Mac chaddr{};
  std::vector<Option> options;  // in message order, pad and end left out
};

// Ethernet and IP addressing of one frame.
struct FrameAddress {
  Mac srcMac{};
  Mac dstMac{};
  Ipv4 srcIp{};
  Ipv4 dstIp{};
};

// A client request: UDP 68 to 67, TTL 64, checksums filled; options are
// written in order after none of their own, then end, without padding.
std::vector<uint8_t> EncodeRequest(const FrameAddress& to, const Message& m);

struct Received {
  Mac srcMac{};
  Message msg;
};

// A frame that holds a whole, well-formed DHCP message to or from a DHCP
// port; nullopt for anything else (never reads past frame).
std::optional<Received> DecodeFrame(std::span<const uint8_t> frame);

}  // namespace hovar::network::dhcp
