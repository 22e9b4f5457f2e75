/*
 * Packs a DHCP message into a complete Ethernet frame and unpacks received frames. EncodeRequest
 * computes the size, writes the headers and message front to back, then patches in the two
 * checksums, which need the finished bytes. DecodeFrame works inwards from Ethernet to IPv4, UDP
 * and DHCP, checks each layer's lengths before using the next, and returns nullopt at the first
 * mismatch.
 */
#include "services/network/dhcp/dhcp_frame.h"

#include <algorithm>

#include "interfaces/byte_io.h"
#include "services/network/net_checksum.h"

namespace hovar::network::dhcp {
namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kIpVersionIhl = 0x45;  // version 4, five 32-bit words
constexpr uint8_t kTtl = 64;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kHtypeEthernet = 1;
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
// Offsets from the start of the frame: IPv4 checksum at 24, UDP header at 34, UDP checksum at 40.
constexpr size_t kIpChecksumAt = kEthernetHeaderSize + 10;
constexpr size_t kUdpAt = kEthernetHeaderSize + kIpv4HeaderSize;
constexpr size_t kUdpChecksumAt = kUdpAt + 6;

void Addr(SpanWriter& w, const Ipv4& a) { w.Bytes(a); }

}  // namespace

std::vector<uint8_t> EncodeRequest(const FrameAddress& to, const Message& m) {
  // Must match what is written below byte for byte. Options with 1, 6 and 0 data bytes take 3 + 8
  // + 2, plus the end byte 14; the message is then 254 bytes, the UDP length 262 and the IPv4
  // length 282.
  size_t optionsSize = 1;  // end
  for (const Option& o : m.options) optionsSize += 2 + o.Data.size();
  const size_t dhcpSize = kDhcpMinSize + optionsSize;
  const size_t udpSize = kUdpHeaderSize + dhcpSize;
  const size_t ipSize = kIpv4HeaderSize + udpSize;
  std::vector<uint8_t> frame(kEthernetHeaderSize + ipSize);
  SpanWriter w{std::span<uint8_t>(frame)};

  w.Bytes(to.dstMac);
  w.Bytes(to.srcMac);
  w.U16(kEtherTypeIpv4);

  w.U8(kIpVersionIhl);
  w.U8(0);  // TOS
  w.U16(static_cast<uint16_t>(ipSize));
  w.U16(0);  // identification
  w.U16(0);  // flags, fragment offset
  w.U8(kTtl);
  w.U8(kProtocolUdp);
  w.U16(0);  // checksum, patched below
  Addr(w, to.srcIp);
  Addr(w, to.dstIp);

  w.U16(kClientPort);
  w.U16(kServerPort);
  w.U16(static_cast<uint16_t>(udpSize));
  w.U16(0);  // checksum, patched below

  w.U8(m.op);
  w.U8(kHtypeEthernet);
  w.U8(static_cast<uint8_t>(m.chaddr.size()));
  w.U8(0);  // hops
  w.U32(m.xid);
  w.U16(0);  // secs
  w.U16(0);  // flags
  Addr(w, m.ciaddr);
  Addr(w, m.yiaddr);
  Addr(w, m.siaddr);
  Addr(w, m.giaddr);
  w.Bytes(m.chaddr);
  w.Zeros(16 - m.chaddr.size() + 64 + 128);  // chaddr padding, sname, file
  w.Bytes(kMagic);
  for (const Option& o : m.options) {
    w.U8(o.Type);
    // The length field is one byte, so an option may carry at most 255 bytes.
    w.U8(static_cast<uint8_t>(o.Data.size()));
    w.Bytes(o.Data);
  }
  w.U8(kOptEnd);

  const std::span<const uint8_t> all(frame);
  // Summed while the checksum field is still zero, as the algorithm requires.
  w.PatchU16(kIpChecksumAt, InternetChecksum(all.subspan(kEthernetHeaderSize, kIpv4HeaderSize)));
  // The UDP checksum covers a pseudo-header of addresses, protocol and length.
  uint32_t pseudo = ChecksumAdd(all.subspan(kEthernetHeaderSize + 12, 8));
  pseudo += kProtocolUdp + static_cast<uint32_t>(udpSize);
  uint16_t udpSum = InternetChecksum(all.subspan(kUdpAt), pseudo);
  // Over IPv4 a UDP checksum of zero means none was computed, so a computed zero is sent as
  // 0xFFFF.
  w.PatchU16(kUdpChecksumAt, udpSum == 0 ? 0xFFFF : udpSum);
  return frame;
}

std::optional<Received> DecodeFrame(std::span<const uint8_t> frame) {
  ByteReader eth(frame);
  Received out;
  std::span<const uint8_t> dst = eth.Bytes(6);
  std::span<const uint8_t> src = eth.Bytes(6);
  // Past this check the 14 header bytes are present, so the copy and the subspan below stay in
  // range.
  if (eth.U16() != kEtherTypeIpv4 || !eth.ok()) return std::nullopt;
  (void)dst;
  std::copy(src.begin(), src.end(), out.srcMac.begin());

  std::span<const uint8_t> ip = frame.subspan(kEthernetHeaderSize);
  if (ip.size() < kIpv4HeaderSize || (ip[0] >> 4) != 4) return std::nullopt;
  // The header length counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  // total may be smaller than the data, since short Ethernet frames are padded; bytes after it are
  // ignored.
  if (ihl < kIpv4HeaderSize || total < ihl + kUdpHeaderSize || total > ip.size()) {
    return std::nullopt;
  }
  // The mask covers the more-fragments bit and the high offset bits but lets the don't-fragment
  // bit, 0x40, pass.
  if (ip[9] != kProtocolUdp || (ip[6] & 0x3F) != 0 || ip[7] != 0) return std::nullopt;  // fragments

  ByteReader udp(ip.subspan(ihl, total - ihl));
  const uint16_t sport = udp.U16();
  const uint16_t dport = udp.U16();
  const size_t udpLen = udp.U16();
  udp.Skip(2);
  if (!udp.ok() || udpLen < kUdpHeaderSize || udpLen > total - ihl) return std::nullopt;
  if (sport != kServerPort && sport != kClientPort && dport != kServerPort &&
      dport != kClientPort) {
    return std::nullopt;
  }

  ByteReader r(ip.subspan(ihl + kUdpHeaderSize, udpLen - kUdpHeaderSize));
  if (r.Remaining() < kDhcpMinSize) return std::nullopt;
  Message& m = out.msg;
  m.op = r.U8();
  r.Skip(3);  // htype, hlen, hops
  m.xid = r.U32();
  r.Skip(4);  // secs, flags
  auto addr = [&r](Ipv4& a) {
    std::span<const uint8_t> b = r.Bytes(4);
    if (r.ok()) std::copy(b.begin(), b.end(), a.begin());
  };
  addr(m.ciaddr);
  addr(m.yiaddr);
  addr(m.siaddr);
  addr(m.giaddr);
  std::span<const uint8_t> ch = r.Bytes(16);
  // The field is 16 bytes wide; an Ethernet address fills the first six.
  if (r.ok()) std::copy(ch.begin(), ch.begin() + 6, m.chaddr.begin());
  r.Skip(64 + 128);
  std::span<const uint8_t> magic = r.Bytes(4);
  if (!r.ok() || !std::equal(magic.begin(), magic.end(), std::begin(kMagic))) return std::nullopt;

  // Pad and end are single bytes without a length. Anything after end is ignored, and a message
  // that stops without one is accepted.
  while (r.Remaining() > 0) {
    const uint8_t code = r.U8();
    if (code == kOptPad) continue;
    if (code == kOptEnd) break;
    const size_t len = r.U8();
    std::span<const uint8_t> data = r.Bytes(len);
    // An option that claims more than the message holds spoils the frame.
    if (!r.ok()) return std::nullopt;
    m.options.push_back({code, std::vector<uint8_t>(data.begin(), data.end())});
  }
  return out;
}

}  // namespace hovar::network::dhcp
