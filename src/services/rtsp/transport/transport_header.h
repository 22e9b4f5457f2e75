// The Transport header of a SETUP request.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hovar::rtsp {

enum StreamingMode : uint32_t {
  kRtpUdp = 0,
  kRtpTcp = 1,  // interleaved in the RTSP connection
  kRawUdp = 2,
};

struct TransportHeader {
  uint32_t StreamingMode = kRtpUdp;
  uint32_t ClientRTPPortNum = 0;
  uint32_t ClientRTCPPortNum = 1;
  uint32_t RTPChannelID = 255;
  uint32_t RTCPChannelID = 255;
  uint32_t DestinationTTL = 255;  // parsed, not used
  std::string DestinationAddr;    // parsed, not used: RTP goes to the RTSP peer only
  std::string StreamingModeStr;   // the transport text as sent, for raw UDP
  bool operator==(const TransportHeader&) const = default;
};

// Reads the first transport of the request's Transport header line; the
// defaults above where the header or a field is missing. Ports above 65535
// and channels above 255 are ignored.
TransportHeader ParseTransportHeader(std::string_view request);

// False for a UDP transport without a port to send to: no client port (also
// no Transport header at all), port 0, or an RTCP port before the RTP port
// or past 65535. Interleaved transports need none.
bool UsableClientPorts(const TransportHeader& t);

}  // namespace hovar::rtsp
