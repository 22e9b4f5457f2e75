/*
 * Checks zone text parsing, configuration checking and the reading of a server packet, with no
 * network and no change to the clock. The packets are built with Request itself, whose last eight
 * bytes carry its timestamp, so Answer needs no encoder of its own. The reply test first shows
 * that the untouched packet passes, then spoils one field at a time, so that each refusal has a
 * single cause.
 */
#include "services/ntp/ntp.h"

#include <gtest/gtest.h>

namespace hovar::ntp {
namespace {

using std::chrono::system_clock;

TEST(NtpZone, OffsetFromTheTzText) {
  // ZoneOffset is laxer than the checker: GMT12 gives 12 * 3600 = 43200 here, though CheckConfig
  // refuses it. Text with a tail that does not read, such as GMT+05:30, gives 0 and not five
  // hours.
  const std::pair<const char*, int> cases[] = {
      {"GMT+3", 10800}, {"GMT-5", -18000},      {"GMT", 0},       {"GMT+05:30", 0},
      {"GMT+0", 0},     {"GMT12", 43200},       {"UTC+3", 0},     {"", 0},
      {"GMT+", 0},      {"GMT+99999999999", 0}, {"TMG-2", -7200},
  };
  for (const auto& [tz, offset] : cases) EXPECT_EQ(ZoneOffset(tz), offset) << tz;
}

TEST(NtpConfig, CheckerRefusesNegativePeriodsAndZonesTheClockDoesNotRun) {
  auto section = [](nlohmann::json period, std::string tz) {
    return nlohmann::json{{"enabled", true}, {"period", period}, {"tz", tz}, {"host", "x"}};
  };
  EXPECT_TRUE(CheckConfig(section(-1, "GMT")).Is(ErrNotSupport));
  EXPECT_FALSE(CheckConfig(section("5", "GMT")).ok());
  const std::string forms =
      "', must be GMT or GMT followed by a signed number of hours, such as GMT+3 or GMT-5";
  // 24 hours is the last value accepted; GMT+25 is in the refused list below.
  for (const char* tz : {"GMT", "GMT+3", "GMT-5", "GMT+0", "GMT-12", "GMT+14", "GMT+24"}) {
    EXPECT_EQ(CheckConfig(section(0.5, tz)).Text(), "") << tz;
  }
  for (const char* tz : {"Europe/Berlin", "", "UTC+3", "GMT12", "GMT+", "GMT+05:30", "GMT+25",
                         "GMT+123", "gmt+3", "GMT +3"}) {
    EXPECT_EQ(CheckConfig(section(0.5, tz)).Text(), std::string("invalid 'tz': '") + tz + forms)
        << tz;
  }
}

// A server's answer to Request(t1): it received at t1 + 100.25 s, sent 1 ms later.
std::array<uint8_t, kPacketSize> Answer(system_clock::time_point t1) {
  auto req = Request(t1);
  // Used only as an encoder: bytes 40 to 47 of this packet are copied into the answer.
  auto rep = Request(t1 + std::chrono::milliseconds(100251));
  auto recv = Request(t1 + std::chrono::milliseconds(100250));
  std::array<uint8_t, kPacketSize> p{};
  p[0] = 0 << 6 | 4 << 3 | 4;                                // no leap warning, version 4, server
  p[1] = 2;                                                  // stratum
  std::copy(req.begin() + 40, req.end(), p.begin() + 24);    // originate = our transmit
  std::copy(recv.begin() + 40, recv.end(), p.begin() + 32);  // receive
  std::copy(rep.begin() + 40, rep.end(), p.begin() + 40);    // transmit
  return p;
}

TEST(NtpReply, ForgedRepliesAreRefusedBeforeTheClockMoves) {
  const auto t1 = system_clock::time_point(std::chrono::seconds(1797286746));
  const auto t4 = t1 + std::chrono::milliseconds(2);
  auto good = Answer(t1);
  Result<system_clock::time_point> t = ReplyTime(good, t1, t4);
  ASSERT_TRUE(t) << t.error().Text();
  // Offset ((T2-T1)+(T3-T4))/2 = (100.25 + 100.249)/2 on top of t4.
  EXPECT_NEAR(std::chrono::duration<double>(*t - t4).count(), 100.2495, 1e-4);

  struct Case {
    const char* name;
    std::function<void(std::array<uint8_t, kPacketSize>&)> forge;
  };
  const Case cases[] = {
      {"wrong originate", [](auto& p) { p[31] ^= 1; }},
      {"client mode", [](auto& p) { p[0] = (p[0] & ~7) | 3; }},
      {"stratum 0", [](auto& p) { p[1] = 0; }},
      {"stratum 16", [](auto& p) { p[1] = 16; }},
      {"leap 3", [](auto& p) { p[0] |= 3 << 6; }},
      {"zero transmit", [](auto& p) { std::fill(p.begin() + 40, p.end(), 0); }},
  };
  for (const Case& c : cases) {
    auto p = good;
    c.forge(p);
    EXPECT_FALSE(ReplyTime(p, t1, t4)) << c.name;
  }
  // One byte short of a full packet.
  EXPECT_FALSE(ReplyTime(std::span<const uint8_t>(good.data(), 47), t1, t4));
}

}  // namespace
}  // namespace hovar::ntp
