// SDP text that describes what the packers send.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace hovar::rtp {

// The format parameters of an AAC track sent as RFC 3640 AAC-hbr, without a
// line end:
//   a=fmtp:<pt> streamtype=5;profile-level-id=15;mode=AAC-hbr;config=<hex>;
//   sizelength=13;indexlength=3;indexdeltalength=3
// config is the AudioSpecificConfig of the MP4 initialisation segment for the
// same rate and channel count, in lower-case hex, so an RTSP client and an
// MP4 player are told the same thing.
std::string AacFmtpAttribute(uint8_t payloadType, uint32_t sampleRate, uint32_t channels);

}  // namespace hovar::rtp
