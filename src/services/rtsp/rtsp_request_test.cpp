/*
 * Checks the RTSP text layer against literal strings: taking a request apart, cutting messages out
 * of a byte stream, the bytes of finished replies, and the Transport header. The larger tests walk
 * a table of named rows, each with an input or a finished reply beside the value it must equal, so
 * a new case is one more row. Replies share one fixed Date line, which keeps their text
 * independent of the clock. One test sets the platform's clock and has to put it back for those
 * that follow.
 */
#include "services/rtsp/rtsp_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_clock.h"
#include "platform/platform.h"
#include "sandbox_root.h"
#include "services/rtsp/transport/transport_header.h"

namespace hovar::rtsp {
namespace {

// Mon, 02 Jan 2006 15:04:05 GMT
constexpr std::time_t kFixedTime = 1136214245;
// Carries its own CRLF, so in the expected replies a CRLF straight after kDate is the empty line
// that ends the reply. It is a std::string so that literals can be joined to it with +.
const std::string kDate = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";

// With the time passed in, the result depends on no clock: 1136214245 gives 15:04:05 on a Monday,
// the day of the month padded to two digits.
TEST(DateHeader, RFC1123InGMT) { EXPECT_EQ(DateHeader(kFixedTime), kDate); }

// The Date line follows the platform's clock, so setting the time shows in
// replies.
TEST(DateHeader, FollowsThePlatformClock) {
  hovar::testing::SandboxRoot root;
  // The call yields something false on success. ASSERT stops the test here, since the comparison
  // below means nothing if the clock was not set.
  ASSERT_FALSE(platform::SetSystemClock(std::chrono::system_clock::from_time_t(kFixedTime)));
  // The last 8 characters, "05 GMT" and CRLF, are left out: the clock keeps running after it is
  // set, so the seconds may have moved on. What is compared ends at "15:04:". EXPECT rather than
  // ASSERT lets a mismatch still reach the line that restores the clock.
  EXPECT_EQ(DateHeader().substr(0, kDate.size() - 8), kDate.substr(0, kDate.size() - 8))
      << DateHeader();
  // Puts the host's time back, so that tests run later in this process do not see 2006.
  ASSERT_FALSE(platform::SetSystemClock(hovar::testing::HostNow()));
}

// The braces of want follow the field order of RTSPRequestInfo: Cseq, CmdName, SessionIDStr,
// URLPreSuffix, URLSuffix, ContentLength. When ok is false, want is not looked at.
struct ParseCase {
  const char* name;
  std::string request;
  bool ok;
  RTSPRequestInfo want;
};

TEST(ParseRTSPRequestString, Table) {
  // The URL rows pin the split at the last slash: "main/track1" gives "main" and "track1", "main/"
  // gives "main" and an empty suffix, and a bare host gives two empty parts. Without " RTSP/" on
  // the first line the URL parts stay empty, yet the headers are still read. The interleaved row
  // passes its length, 8, because the text holds a zero byte, and its literal is split so that
  // "abcd" is not read as part of the hex escape.
  const std::vector<ParseCase> cases = {
      {"options *",
       "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       true,
       {"1", "OPTIONS", "", "", "*", ""}},
      {"describe stream",
       "DESCRIBE rtsp://10.0.0.2:554/main RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       true,
       {"2", "DESCRIBE", "", "", "main", ""}},
      {"setup track",
       "SETUP rtsp://10.0.0.2:554/main/track1 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       true,
       {"3", "SETUP", "", "main", "track1", ""}},
      {"play trailing slash",
       "PLAY rtsp://h/main/ RTSP/1.0\r\nCSeq: 4\r\nSession: 0A1B2C3D\r\n\r\n",
       true,
       {"4", "PLAY", "0A1B2C3D", "main", "", ""}},
      {"lower-case cseq, no blank",
       "DESCRIBE rtsp://h/main RTSP/1.0\r\ncseq:7\r\n\r\n",
       true,
       {"7", "DESCRIBE", "", "", "main", ""}},
      {"cseq cut at colon",
       "OPTIONS * RTSP/1.0\r\nCSeq: 12:34\r\n\r\n",
       true,
       {"12", "OPTIONS", "", "", "*", ""}},
      {"session with timeout kept whole",
       "PLAY rtsp://h/main RTSP/1.0\r\nSession: 0A1B2C3D;timeout=60\r\n\r\n",
       true,
       {"", "PLAY", "0A1B2C3D;timeout=60", "", "main", ""}},
      {"no RTSP/ version",
       "DESCRIBE rtsp://h/main\r\nCSeq: 5\r\n\r\n",
       true,
       {"5", "DESCRIBE", "", "", "", ""}},
      {"one slash after scheme",
       "DESCRIBE rtsp:/main RTSP/1.0\r\n\r\n",
       true,
       {"", "DESCRIBE", "", "", "main", ""}},
      {"upper-case scheme",
       "DESCRIBE RTSP://h/main RTSP/1.0\r\n\r\n",
       true,
       {"", "DESCRIBE", "", "", "main", ""}},
      {"lower-case method kept",
       "describe rtsp://h/main RTSP/1.0\r\n\r\n",
       true,
       {"", "describe", "", "", "main", ""}},
      {"host only",
       "DESCRIBE rtsp://h:554 RTSP/1.0\r\n\r\n",
       true,
       {"", "DESCRIBE", "", "", "", ""}},
      {"later header wins",
       "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n",
       true,
       {"2", "OPTIONS", "", "", "*", ""}},
      {"context-length",
       "SET_PARAMETER * RTSP/1.0\r\ncontext-length: 9\r\n\r\n",
       true,
       {"", "SET_PARAMETER", "", "", "*", "9"}},
      {"empty", "", false, {}},
      {"interleaved frame",
       std::string("$\x01\x00\x04"
                   "abcd",
                   8),
       false,
       {}},
      {"leading blank", " OPTIONS * RTSP/1.0\r\n\r\n", false, {}},
      {"non-ASCII first byte",
       "\xC3"
       "OPTIONS * RTSP/1.0\r\n\r\n",
       false,
       {}},
      {"no blank after method", "OPTIONS", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRTSPRequestString(c.request);
    // Must be an ASSERT: were the parse to fail where success is expected, the dereference below
    // would read an empty optional. It ends the whole test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Replies, ExactText) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Shared by the 405 and 400 replies. It already includes the closing empty line, so those rows
  // add nothing after it.
  const std::string allow =
      "Allow: [OPTIONS DESCRIBE SETUP TEARDOWN PLAY PAUSE RECORD GET_PARAMETER "
      "SET_PARAMETER]\r\n\r\n";
  // The builders run while this table is filled. Rows worth knowing: an empty cseq still gives a
  // "CSeq: " line; Content-Length is 5 because "v=0" and CRLF are five bytes; Content-Base is the
  // stream URL plus a slash. The sequence number 65535 and the time 4294967295 are the largest of
  // their types and would come out negative if printed as signed. Scale has six decimals and
  // appears only when a value is passed.
  const std::vector<Case> cases = {
      {"status", StatusReply("3", kDate, "454 Session Not Found"),
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n" + kDate + "\r\n"},
      {"status without cseq", StatusReply("", kDate, "404 Stream Not Found"),
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: \r\n" + kDate + "\r\n"},
      {"status with session", StatusReplyWithSession("9", kDate, "200 OK", "0A1B2C3D"),
       "RTSP/1.0 200 OK\r\nCSeq: 9\r\n" + kDate + "Session: 0A1B2C3D\r\n\r\n"},
      {"options", OptionsReply("1", kDate),
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + kDate +
           "Public: OPTIONS ,DESCRIBE ,SETUP ,TEARDOWN ,PLAY ,PAUSE ,RECORD ,GET_PARAMETER "
           ",SET_PARAMETER\r\n\r\n"},
      {"405", NotSupportedReply("2", kDate),
       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\n" + kDate + allow},
      {"400", BadRequestReply("2", kDate),
       "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n" + kDate + allow},
      {"401", UnauthorizedReply("2", kDate, "Digest realm=\"r\", nonce=\"n\""),
       "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n" + kDate +
           "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n"},
      {"describe", DescribeReply("2", kDate, "rtsp://0.0.0.0:554/main", "v=0\r\n"),
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + kDate +
           "Content-Base: rtsp://0.0.0.0:554/main/\r\nContent-Type: "
           "application/sdp\r\nContent-Length: 5\r\n\r\n"
           "v=0\r\n"},
      {"setup",
       SetupReply("3", kDate,
                  "Transport: RTP/AVP/TCP;unicast;destination=a;source=b;interleaved=0-1", "AB"),
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\n" + kDate +
           "Transport: RTP/AVP/TCP;unicast;destination=a;source=b;interleaved=0-1\r\nSession: "
           "AB\r\n\r\n"},
      {"play, two tracks, numbers unsigned",
       PlayReply(
           "5", kDate, std::nullopt, "AB",
           {{"rtsp://h:554/main/track1", 65535, 4294967295u}, {"rtsp://h:554/main/track2", 0, 7}}),
       "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + kDate +
           "Range: npt=0.000-\r\nSession: AB\r\nRTP-INFO: "
           "url=rtsp://h:554/main/track1;seq=65535;rtptime=4294967295,"
           "url=rtsp://h:554/main/track2;seq=0;rtptime=7\r\n\r\n"},
      {"play with scale", PlayReply("5", kDate, 1.0, "AB", {{"u/track1", 1, 2}}),
       "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + kDate +
           "Scale: 1.000000\r\nRange: npt=0.000-\r\nSession: AB\r\nRTP-INFO: "
           "url=u/track1;seq=1;rtptime=2\r\n\r\n"},
  };
  // EXPECT with the row's name lets one run report every reply that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RequestScale, ReadsTheNumber) {
  // Comparing the optional with a number fails cleanly when it is empty, with no dereference. 2.5
  // is exact in binary, so plain equality will do.
  EXPECT_EQ(RequestScale("PLAY * RTSP/1.0\r\nScale:   2.5\r\n\r\n"), 2.5);
  // A value that is no number gives the same answer as a missing header, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(RequestScale("PLAY * RTSP/1.0\r\nScale: fast\r\n\r\n"), std::nullopt);
  EXPECT_EQ(RequestScale("PLAY * RTSP/1.0\r\n\r\n"), std::nullopt);
}

TEST(HeaderValue, RawValueAnyCase) {
  // Two blanks lead the value and one trails it, to be trimmed; the one inside the quotes must
  // survive, which ParseRTSPRequestString would not allow.
  std::string head =
      "DESCRIBE rtsp://h/main RTSP/1.0\r\nauthorization:  Digest username=\"a b\" \r\n\r\n";
  EXPECT_EQ(HeaderValue(head, "Authorization"), "Digest username=\"a b\"");
  EXPECT_EQ(HeaderValue(head, "Session"), "");
}

TEST(NextMessage, Framing) {
  const std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // Seven bytes: a header of four, whose last two give the length 3, then "abc". The explicit 4
  // keeps the zero byte in the string, and joining "abc" separately keeps its letters out of the
  // hex escape.
  const std::string rtcp = std::string("$\x01\x00\x03", 4) + "abc";
  struct Case {
    const char* name;
    std::string input;
    Message::Kind kind;
    size_t headSize;
    size_t size;
  };
  // For a request, size is head plus body: 47 + 4 = 51 in the counted row, whose body contains a
  // colon to show that it is not taken for a header. In the long frame the length bytes 0x10 0x00
  // mean 4096, so 4100 bytes are to be dropped although only 4 are there. A run of exactly
  // kMaxRequestSize bytes without an empty line is already too large.
  const std::vector<Case> cases = {
      {"empty", "", Message::kNeedMore, 0, 0},
      {"half a request", req.substr(0, 20), Message::kNeedMore, 0, 0},
      {"whole request", req, Message::kRequest, req.size(), req.size()},
      {"two requests: the first", req + req, Message::kRequest, req.size(), req.size()},
      {"bare LF line ends", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", Message::kRequest, 28, 28},
      {"body counted",
       "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4\r\n\r\nab: ", Message::kRequest, 47, 51},
      {"body not all there", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4\r\n\r\nab",
       Message::kNeedMore, 0, 0},
      {"interleaved frame", rtcp + req, Message::kSkip, 0, 7},
      {"interleaved header cut", rtcp.substr(0, 3), Message::kNeedMore, 0, 0},
      {"interleaved frame longer than the buffer", std::string("$\x00\x10\x00", 4), Message::kSkip,
       0, 4 + 4096},
      {"line ends between requests", "\r\n\r\n" + req, Message::kSkip, 0, 4},
      {"no end in sight", std::string(kMaxRequestSize, 'A'), Message::kTooLarge, 0, 0},
      {"body too large", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 20000\r\n\r\n",
       Message::kTooLarge, 0, 0},
      {"bad length", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", Message::kTooLarge,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = NextMessage(c.input);
    EXPECT_EQ(m.kind, c.kind);
    // The zeros that other rows give for headSize are not compared.
    if (c.kind == Message::kRequest) {
      EXPECT_EQ(m.headSize, c.headSize);
    }
    // A size is checked only where it tells the caller how many bytes to consume.
    if (c.kind == Message::kRequest || c.kind == Message::kSkip) {
      EXPECT_EQ(m.size, c.size);
    }
  }
}

TEST(ParseTransportHeader, Table) {
  // Puts the value between two other headers, so a parser that ran past the end of the line would
  // meet the Session header.
  auto with = [](std::string transport) {
    return "SETUP rtsp://h/main/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport +
           "\r\nSession: 1\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    TransportHeader want;
  };
  // The expected numbers begin with 0 for RTP over UDP, 1 for RTP over TCP and 2 for raw UDP. A
  // single client_port=5000 gives the pair 5000 and 5001, while raw UDP keeps 0 in second place.
  // Channels not given stay 255. Port 70000 does not fit 16 bits and channel 300 does not fit 8,
  // so both leave the defaults.
  const std::vector<Case> cases = {
      {"none", "SETUP rtsp://h/main/track1 RTSP/1.0\r\n\r\n", {}},
      {"udp pair",
       with("RTP/AVP;unicast;client_port=5000-5001"),
       {0, 5000, 5001, 255, 255, 255, "", ""}},
      {"udp one port",
       with("RTP/AVP/UDP;unicast;client_port=5000"),
       {0, 5000, 5001, 255, 255, 255, "", ""}},
      {"udp no port", with("RTP/AVP;unicast"), {}},
      {"interleaved", with("RTP/AVP/TCP;unicast;interleaved=0-1"), {1, 0, 1, 0, 1, 255, "", ""}},
      {"interleaved, any case", with("rtp/avp/tcp;interleaved=2-3"), {1, 0, 1, 2, 3, 255, "", ""}},
      {"tcp without channels", with("RTP/AVP/TCP"), {1, 0, 1, 255, 255, 255, "", ""}},
      {"raw udp",
       with("RAW/RAW/UDP;unicast;client_port=6000-6001"),
       {2, 6000, 0, 255, 255, 255, "", "RAW/RAW/UDP"}},
      {"mpeg-ts",
       with("MP2T/H2221/UDP;client_port=6000"),
       {2, 6000, 0, 255, 255, 255, "", "MP2T/H2221/UDP"}},
      {"destination and ttl kept apart",
       with("RTP/AVP;destination=10.9.9.9;ttl16;client_port=5000-5001"),
       {0, 5000, 5001, 255, 255, 16, "10.9.9.9", ""}},
      {"first transport only",
       with("RTP/AVP;client_port=5000-5001,RTP/AVP/TCP;interleaved=0-1"),
       {0, 5000, 5001, 255, 255, 255, "", ""}},
      {"port out of range ignored", with("RTP/AVP;client_port=70000-70001"), {}},
      {"channel out of range ignored",
       with("RTP/AVP/TCP;interleaved=300-301"),
       {1, 0, 1, 255, 255, 255, "", ""}},
  };
  // The empty braces above stand for a default TransportHeader, so those rows require that parsing
  // changed nothing.
  for (const Case& c : cases) EXPECT_EQ(ParseTransportHeader(c.request), c.want) << c.name;
}

}  // namespace
}  // namespace hovar::rtsp
