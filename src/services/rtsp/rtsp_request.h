// The RTSP wire format of the server: cutting the byte stream of a
// connection into messages, taking one request apart, and the exact text of
// every reply.
//
// Every reply line ends with CRLF and every reply with an empty line; there
// is no Server header. Builders take the whole Date line (DateHeader) so
// callers and tests choose the clock.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hovar::rtsp {

// One request with its body must fit here; real requests are a few hundred
// bytes, a long Digest Authorization header included.
inline constexpr size_t kMaxRequestSize = 10000;

// Status texts used by more than one handler.
inline constexpr std::string_view kStatusOK = "200 OK";
inline constexpr std::string_view kStatusStreamNotFound = "404 Stream Not Found";
inline constexpr std::string_view kStatusFileNotFound =
    "404 File Not Found, Or In Incorrect Format";
inline constexpr std::string_view kStatusSessionNotFound = "454 Session Not Found";
inline constexpr std::string_view kStatusNotEnoughBandwidth = "453 Not Enough Bandwidth";
inline constexpr std::string_view kStatusInternalError = "500 Internal Server Error";
inline constexpr std::string_view kStatusTooLarge = "413 Request Entity Too Large";
inline constexpr std::string_view kStatusUnsupportedTransport = "461 Unsupported Transport";

struct RTSPRequestInfo {
  std::string Cseq;
  std::string CmdName;
  std::string SessionIDStr;
  std::string URLPreSuffix;
  std::string URLSuffix;
  std::string ContentLength;  // of a header named "context-length"; not used
  bool operator==(const RTSPRequestInfo&) const = default;
};

// ASCII comparison without regard to case, as header names, the URL scheme
// and track ids compare.
bool EqualFold(std::string_view a, std::string_view b);

// Takes one request apart. Fails (nullopt) on empty text, an interleaved
// frame ("$"), a first byte outside printable ASCII, or a method without a
// blank or tab after it. The URL is split at its last slash; header values
// lose every blank and end at the next ':'.
std::optional<RTSPRequestInfo> ParseRTSPRequestString(std::string_view request);

// The raw value of the first header line called name (compared without
// regard to case), blanks trimmed at both ends; "" when absent. For values
// whose blanks matter, such as Authorization.
std::string_view HeaderValue(std::string_view head, std::string_view name);

// What the front of a connection's input holds.
struct Message {
  enum Kind {
    kNeedMore,  // no whole message yet
    kRequest,   // a request: head of headSize bytes, then its body
    kSkip,  // bytes to drop: an interleaved frame from the client, or line ends between requests
    kTooLarge,  // a request that cannot fit kMaxRequestSize, or whose Content-Length is bad
  };
  Kind kind = kNeedMore;
  // kRequest, and kTooLarge for a whole head with a bad Content-Length: up to
  // and including the empty line (0 for a head that does not fit)
  size_t headSize = 0;
  size_t size = 0;  // kRequest: head and body; kSkip: bytes to drop (may exceed what is buffered)
  bool badLength = false;  // kTooLarge: the Content-Length is not a decimal size at all
};

// Frames the next message of a connection's input. Interleaved frames are
// "$", a channel byte and a 16-bit big-endian length; a request ends with an
// empty line and carries Content-Length bytes of body after it.
Message NextMessage(std::string_view input);

// "Date: Sat, 02 Jan 2006 15:04:05 GMT" with CRLF, for the time given, or
// by default for the platform's clock.
std::string DateHeader(std::time_t now);
std::string DateHeader();

// Reply builders. date is a whole line from DateHeader.
std::string StatusReply(std::string_view cseq, std::string_view date, std::string_view status);
std::string StatusReplyWithSession(std::string_view cseq, std::string_view date,
                                   std::string_view status, std::string_view session);
std::string OptionsReply(std::string_view cseq, std::string_view date);
std::string NotSupportedReply(std::string_view cseq, std::string_view date);  // 405
std::string BadRequestReply(std::string_view cseq, std::string_view date);    // 400
std::string UnauthorizedReply(std::string_view cseq, std::string_view date,
                              std::string_view challenge);
std::string DescribeReply(std::string_view cseq, std::string_view date, std::string_view streamUrl,
                          std::string_view sdp);
// transportLine is the whole "Transport: ..." text without its CRLF.
std::string SetupReply(std::string_view cseq, std::string_view date, std::string_view transportLine,
                       std::string_view session);

struct RtpInfoEntry {
  std::string url;  // stream URL, "/" and track id
  uint16_t seq = 0;
  uint32_t rtptime = 0;
};
// scale: the accepted scale when the request carried a Scale header.
std::string PlayReply(std::string_view cseq, std::string_view date, std::optional<double> scale,
                      std::string_view session, const std::vector<RtpInfoEntry>& rtpInfo);

// The number after "Scale:" (blanks skipped) when the request has one.
std::optional<double> RequestScale(std::string_view request);

}  // namespace hovar::rtsp
