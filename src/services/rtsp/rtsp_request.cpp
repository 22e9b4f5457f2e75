/*
 * Splits a client's byte stream into RTSP messages, parses requests and writes the replies.
 * NextMessage comes first: it looks at the buffered input and tells whether to wait, skip bytes,
 * refuse or take a complete request of known size. ParseRTSPRequestString then takes the method,
 * the last two parts of the URL path and a few headers from such a request. The reply functions
 * share StatusHead for the opening lines and add their own headers, the closing blank line and,
 * for DESCRIBE, the body.
 */
#include "services/rtsp/rtsp_request.h"

#include <charconv>
#include <chrono>

#include "interfaces/fmt.h"
#include "platform/platform.h"

namespace hovar::rtsp {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr char kInterleavedMark = '$';
constexpr size_t kInterleavedHeaderSize = 4;  // '$', channel, 16-bit length

// The nine methods in the order the Public and Allow lines give them.
constexpr std::string_view kMethods[] = {"OPTIONS",  "DESCRIBE",      "SETUP",
                                         "TEARDOWN", "PLAY",          "PAUSE",
                                         "RECORD",   "GET_PARAMETER", "SET_PARAMETER"};

// Changes ASCII letters only, so header and track names compare the same under any locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A '\r' is dropped only at the end, where it is left over from splitting lines at '\n'. The
// result is a view into the same text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Headers as the request parser reads them: every blank dropped, the name
// lower-cased, the value up to the next ':'; a later line wins.
void ReadHeaders(std::string_view text, RTSPRequestInfo& info) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view raw = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    std::string line;
    for (char c : raw) {
      if (c != '\r' && c != ' ' && c != '\t') line.push_back(c);
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = Lower(c);
    std::string value = line.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    if (name == "cseq") {
      info.Cseq = value;
    } else if (name == "session") {
      info.SessionIDStr = value;
    } else if (name == "context-length") {
      info.ContentLength = value;
    }
  }
}

// The date has to be a whole header line with its CRLF, as DateHeader makes it. The head ends
// without a blank line, so callers can add headers but must close it themselves.
std::string StatusHead(std::string_view status, std::string_view cseq, std::string_view date) {
  return Sprintf("RTSP/1.0 %s\r\nCSeq: %s\r\n%s", status, cseq, date);
}

std::string AllowList() {
  std::string list = "[";
  for (std::string_view m : kMethods) {
    // The list starts with "[", so a size above 1 means that a method is already there and a space
    // is due.
    if (list.size() > 1) list += ' ';
    list += m;
  }
  return list + "]";
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<RTSPRequestInfo> ParseRTSPRequestString(std::string_view r) {
  // The length is signed because n - 8 and n - 5 go negative for a short request; as size_t they
  // would wrap and the loops would read past the end.
  const long n = static_cast<long>(r.size());
  // A request must start with a visible ASCII character. A byte above 0x7F fails whether char is
  // signed (negative, so below 0x21) or unsigned.
  if (n == 0 || r[0] == kInterleavedMark || r[0] < 0x21 || r[0] > 0x7E) return std::nullopt;

  RTSPRequestInfo info;
  long i = 0;
  while (i < n && !IsBlank(r[i])) ++i;
  if (i == n) return std::nullopt;
  info.CmdName = std::string(r.substr(0, i));

  long j = i;
  while (j < n && IsBlank(r[j])) ++j;

  // Skip "rtsp://host:port" (any case), or stop at the slash of "rtsp:/".
  for (long k = j; k < n - 8; ++k) {
    if (EqualFold(r.substr(k, 4), "rtsp") && r.substr(k + 4, 2) == ":/") {
      if (r[k + 6] == '/') {
        // k + 7 is the first character of the host. The scan also stops at a space, for a URL
        // without a path.
        i = k + 7;
        while (i < n && r[i] != '/' && r[i] != ' ') ++i;
      } else {
        i = k + 5;
      }
      break;
    }
  }

  // The path ends before "RTSP/"; its last slash parts pre-suffix and suffix.
  for (long k = i + 1; k < n - 5; ++k) {
    if (r.substr(k, 5) != "RTSP/") continue;
    long e = k - 1;
    while (e >= i && r[e] == ' ') --e;
    // Nothing but blanks lies between the host and "RTSP/", so both URL parts stay empty.
    if (e < i) break;
    long s = e;
    while (s > i && r[s] != '/') --s;
    info.URLSuffix = std::string(r.substr(s + 1, e - s));
    // Skipped when the last slash is the one at i or follows it directly, as there is nothing
    // between the two.
    if (s - 1 >= i + 1) info.URLPreSuffix = std::string(r.substr(i + 1, s - 1 - i));
    break;
  }

  ReadHeaders(r, info);
  return info;
}

// The first matching line wins, and the result points into head, so it must not outlive that
// buffer. A missing header and one with an empty value both give an empty view.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(TrimBlanks(line.substr(0, colon)), name))
      return TrimBlanks(line.substr(colon + 1));
  }
  return {};
}

Message NextMessage(std::string_view input) {
  if (input.empty()) return {};
  if (input[0] == kInterleavedMark) {
    if (input.size() < kInterleavedHeaderSize) return {};
    // The length is big-endian: bytes 1 and 2 mean 258, so 262 bytes are skipped with the header.
    // The casts stop bytes from 0x80 up from being sign-extended. The count may exceed the input,
    // as the frame's data is not waited for.
    size_t len = static_cast<uint8_t>(input[2]) << 8 | static_cast<uint8_t>(input[3]);
    return {Message::kSkip, 0, kInterleavedHeaderSize + len};
  }
  // Stray line ends between messages are skipped, or they would be taken for the start of a
  // request.
  if (input[0] == '\r' || input[0] == '\n') {
    size_t n = input.find_first_not_of("\r\n");
    return {Message::kSkip, 0, n == std::string_view::npos ? input.size() : n};
  }

  // Limiting the search keeps head at or below kMaxRequestSize, which the subtraction further down
  // relies on.
  std::string_view window = input.substr(0, kMaxRequestSize);
  size_t crlf = window.find("\r\n\r\n");
  size_t lf = window.find("\n\n");
  size_t head = std::string_view::npos;
  if (crlf != std::string_view::npos) head = crlf + 4;
  // The header ends at whichever terminator finishes first: "\r\n\r\n" at 40 ends at 44, but
  // "\n\n" at 30 ends at 32 and wins.
  if (lf != std::string_view::npos && (head == std::string_view::npos || lf + 2 < head))
    head = lf + 2;
  if (head == std::string_view::npos) {
    return {input.size() >= kMaxRequestSize ? Message::kTooLarge : Message::kNeedMore};
  }

  size_t body = 0;
  std::string_view length = HeaderValue(input.substr(0, head), "Content-Length");
  if (!length.empty()) {
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), body);
    if (ec == std::errc::result_out_of_range) return {Message::kTooLarge, head};
    // Text that is not a plain number, such as "-1" or "12abc", sets the last field, which tells
    // it from a length that is merely too large.
    if (ec != std::errc() || end != length.data() + length.size())
      return {Message::kTooLarge, head, 0, true};
  }
  // Written as a subtraction because head + body could overflow for a huge length.
  if (body > kMaxRequestSize - head) return {Message::kTooLarge, head};
  if (input.size() < head + body) return {};
  return {Message::kRequest, head, head + body};
}

std::string DateHeader(std::time_t now) {
  // Fixed English names keep the date independent of the process locale. Time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  return Sprintf("Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DateHeader() {
  return DateHeader(std::chrono::system_clock::to_time_t(platform::Now()));
}

std::string StatusReply(std::string_view cseq, std::string_view date, std::string_view status) {
  return StatusHead(status, cseq, date) + std::string(kCRLF);
}

std::string StatusReplyWithSession(std::string_view cseq, std::string_view date,
                                   std::string_view status, std::string_view session) {
  return StatusHead(status, cseq, date) + Sprintf("Session: %s\r\n\r\n", session);
}

std::string OptionsReply(std::string_view cseq, std::string_view date) {
  std::string list;
  for (std::string_view m : kMethods) {
    list += m;
    list += " ,";
  }
  // Cuts the " ," that the loop adds after the last method.
  list.resize(list.size() - 2);
  return StatusHead(kStatusOK, cseq, date) + Sprintf("Public: %s\r\n\r\n", list);
}

std::string NotSupportedReply(std::string_view cseq, std::string_view date) {
  return StatusHead("405 Method Not Allowed", cseq, date) +
         Sprintf("Allow: %s\r\n\r\n", AllowList());
}

std::string BadRequestReply(std::string_view cseq, std::string_view date) {
  return StatusHead("400 Bad Request", cseq, date) + Sprintf("Allow: %s\r\n\r\n", AllowList());
}

std::string UnauthorizedReply(std::string_view cseq, std::string_view date,
                              std::string_view challenge) {
  return StatusHead("401 Unauthorized", cseq, date) +
         Sprintf("WWW-Authenticate: %s\r\n\r\n", challenge);
}

// The slash after streamUrl makes it a base for the relative control names in the SDP, so track1
// resolves to streamUrl/track1. The length counts the bytes of the SDP alone.
std::string DescribeReply(std::string_view cseq, std::string_view date, std::string_view streamUrl,
                          std::string_view sdp) {
  return StatusHead(kStatusOK, cseq, date) +
         Sprintf("Content-Base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n",
                 streamUrl, sdp.size()) +
         std::string(sdp);
}

std::string SetupReply(std::string_view cseq, std::string_view date, std::string_view transportLine,
                       std::string_view session) {
  return StatusHead(kStatusOK, cseq, date) +
         Sprintf("%s\r\nSession: %s\r\n\r\n", transportLine, session);
}

// Scale is sent only when a value is given, and 1 is written as 1.000000. Entries are joined by
// commas; with no entries the RTP-INFO header is still sent, with an empty value.
std::string PlayReply(std::string_view cseq, std::string_view date, std::optional<double> scale,
                      std::string_view session, const std::vector<RtpInfoEntry>& rtpInfo) {
  std::string out = StatusHead(kStatusOK, cseq, date);
  if (scale) out += Sprintf("Scale: %f\r\n", *scale);
  out += Sprintf("Range: npt=%.3f-\r\nSession: %s\r\nRTP-INFO: ", 0.0, session);
  for (size_t i = 0; i < rtpInfo.size(); ++i) {
    if (i) out += ',';
    out += Sprintf("url=%s;seq=%d;rtptime=%d", rtpInfo[i].url, rtpInfo[i].seq, rtpInfo[i].rtptime);
  }
  return out + "\r\n\r\n";
}

std::optional<double> RequestScale(std::string_view request) {
  size_t at = request.find("Scale:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = request.substr(at + 6);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  double v = 0;
  // from_chars reads a decimal point under any locale and stops at the first character that does
  // not fit, so "2.0x" gives 2. Text without a leading number gives no scale.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return v;
}

}  // namespace hovar::rtsp
