/*
 * Turns the Transport header of a SETUP request into a TransportHeader and judges whether its
 * client ports can be used. ParseTransportHeader cuts the first transport into fields at the
 * semicolons and matches each against the known forms; Pattern and Number read the numeric ones. A
 * field that fails to match leaves the defaults in place, so parsing has no error result, and
 * UsableClientPorts is the separate step that refuses ports.
 */
#include "services/rtsp/transport/transport_header.h"

#include <charconv>
#include <optional>

#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {
namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxChannel = 255;  // one byte in the interleaved frame

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal number at the front of s, no larger than max; s moves past it.
std::optional<uint32_t> Number(std::string_view& s, uint32_t max) {
  // from_chars takes no sign or leading space for an unsigned type and reports overflow through
  // ec. On failure s stays where it was.
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > max) return std::nullopt;
  s.remove_prefix(end - s.data());
  return v;
}

// "<prefix><a>-<b>" (pair) or "<prefix><a>"; text after the numbers is ignored.
struct Numbers {
  uint32_t first = 0;
  std::optional<uint32_t> second;
};
std::optional<Numbers> Pattern(std::string_view field, std::string_view prefix, uint32_t max) {
  if (field.substr(0, prefix.size()) != prefix) return std::nullopt;
  field.remove_prefix(prefix.size());
  std::optional<uint32_t> a = Number(field, max);
  if (!a) return std::nullopt;
  Numbers out{*a, std::nullopt};
  // A bad second number leaves only second empty: "client_port=5000-99999" gives first 5000 and no
  // second, as if the range had not been written.
  if (!field.empty() && field.front() == '-') {
    field.remove_prefix(1);
    out.second = Number(field, max);
  }
  return out;
}

}  // namespace

TransportHeader ParseTransportHeader(std::string_view request) {
  TransportHeader t;
  // Only the first of several comma-separated transports is read.
  std::string_view value = HeaderValue(request, "Transport");
  value = value.substr(0, value.find(','));

  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view field = Trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);

    if (EqualFold(field, "RTP/AVP/TCP")) {
      t.StreamingMode = kRtpTcp;
    } else if (EqualFold(field, "RAW/RAW/UDP") || EqualFold(field, "MP2T/H2221/UDP")) {
      t.StreamingMode = kRawUdp;
      t.StreamingModeStr = std::string(field);
    } else if (field.find("destination=") != std::string_view::npos) {
      t.DestinationAddr = std::string(field.substr(12));
    } else if (auto ttl = Pattern(field, "ttl", UINT32_MAX)) {
      t.DestinationTTL = ttl->first;
    } else if (auto ports = Pattern(field, "client_port=", kMaxPort)) {
      t.ClientRTPPortNum = ports->first;
      // Depends on the mode field standing before client_port in the header, since fields are
      // applied in the order they come.
      if (t.StreamingMode == kRawUdp) {
        t.ClientRTCPPortNum = 0;
      } else if (ports->second) {
        t.ClientRTCPPortNum = *ports->second;
      } else {
        // A lone port 65535 gives 65536 here; UsableClientPorts then refuses it.
        t.ClientRTCPPortNum = ports->first + 1;
      }
    } else if (auto channels = Pattern(field, "interleaved=", kMaxChannel);
               channels && channels->second) {
      t.RTPChannelID = channels->first;
      t.RTCPChannelID = *channels->second;
    }
  }
  return t;
}

bool UsableClientPorts(const TransportHeader& t) {
  if (t.StreamingMode == kRtpTcp) return true;
  if (t.ClientRTPPortNum == 0 || t.ClientRTPPortNum > kMaxPort) return false;
  if (t.StreamingMode == kRawUdp) return true;  // no RTCP
  // Equal RTP and RTCP ports pass.
  return t.ClientRTCPPortNum >= t.ClientRTPPortNum && t.ClientRTCPPortNum <= kMaxPort;
}

}  // namespace hovar::rtsp
