// How each codec travels over RTP: the one table of payload types, rtpmap
// encoding names, clock rates, format parameters and payload formats, read by
// the RTSP server's SDP writer and by the RTP packers alike, so what a client
// is told is what it receives.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/codec.h"

namespace hovar::media {

// The RTP clock of every video payload format (RFC 6184, 7798, 2435).
inline constexpr uint32_t kVideoClockRate = 90000;

// How a codec's frames are cut into RTP packets.
enum class RtpPayload : uint8_t {
  kH264,         // RFC 6184: single NAL unit packets and FU-A
  kH265,         // RFC 7798: single NAL unit packets and FUs
  kJpeg,         // RFC 2435, quantization tables in band
  kAacHbr,       // RFC 3640 AAC-hbr, one access unit per packet
  kSampleBytes,  // one byte a sample (G.711, RFC 3551)
  kFrameBytes,   // the frame's bytes as they come (G.726, RFC 3551)
};

struct RtpFormat {
  uint8_t payloadType = 0;    // static (RFC 3551) or dynamic, as announced
  std::string_view encoding;  // of a=rtpmap; empty for an audio codec without one
  uint32_t clockRate = 0;
  RtpPayload payload = RtpPayload::kFrameBytes;
  // The a=fmtp attribute, without line end, for a format that a receiver
  // cannot unpack without it; null: the format has none.
  std::string (*fmtp)(uint8_t payloadType, uint32_t clockRate, uint32_t channels) = nullptr;
};

// H.264 96 "H264", H.265 98 "H265", Motion JPEG 26 "JPEG", all at 90 kHz;
// none for an unknown codec: such a stream has no packer and no SDP lines.
std::optional<RtpFormat> VideoRtpFormat(VideoCodec codec);

// The clock is the sampling rate. AAC 96 "mpeg4-generic" with an fmtp;
// G.726 97 "G726-32" at 32000 Hz, else "G726-16"; G.711 A-law 8 "PCMA";
// µ-law 0 "PCMU". An unknown codec goes as payload type 0 without an encoding
// name, one byte a sample: the chip encodes it as G.711 A-law.
RtpFormat AudioRtpFormat(AudioCodec codec, uint32_t clockRate);

// The format parameters of an AAC track sent as RFC 3640 AAC-hbr:
//   a=fmtp:<pt> streamtype=5;profile-level-id=15;mode=AAC-hbr;config=<hex>;
//   sizelength=13;indexlength=3;indexdeltalength=3
// config is the AudioSpecificConfig of the MP4 initialisation segment for the
// same rate and channel count, in lower-case hex, so an RTSP client and an
// MP4 player are told the same thing.
std::string AacFmtpAttribute(uint8_t payloadType, uint32_t sampleRate, uint32_t channels);

}  // namespace hovar::media
