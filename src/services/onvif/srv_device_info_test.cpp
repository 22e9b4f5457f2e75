/*
 * Tests the time zone loader and the ONVIF device handlers. The zone tests convert wall times to
 * Unix seconds and compare them as UTC text. The handler tests send a request body through
 * RunOperation to a disabled service built on fakes, then check the reply's XML, its fault, or
 * what ClockUtils recorded. The process zone is shared by the whole test binary, so a test that
 * changes or reads it sets it first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/onvif/onvif.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/op_test_support.h"
#include "services/onvif/soapServer/xml.h"
#include "services/onvif/zone_file.h"

namespace hovar::onvif {
namespace {

using Clock = std::chrono::system_clock;

// The layout is written as a sample date in the form the output should take, so 0 gives
// "1970-01-01 00:00:00".
std::string Utc(int64_t unix) {
  return FormatTime(Clock::time_point(std::chrono::seconds(unix)), "2006-01-02 15:04:05",
                    Zone{"UTC", 0});
}

// The named zones come from the machine's own /usr/share/zoneinfo, linked into the sandbox root,
// so these cases need a host with the zone database installed.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "/usr/share");
    std::filesystem::create_directory_symlink("/usr/share/zoneinfo", root / "/usr/share/zoneinfo");
  }
  testing::SandboxRoot root;
};

TEST_F(ZoneTest, WallTimesInNamedZones) {
  struct Case {
    std::string_view zone;
    int y, mo, d, h, mi, s;
    std::string_view utc;
  };
  // An empty name reads as UTC, and fields beyond their range carry over: 30 February 2024 is one
  // day past the 29th and so 1 March, month 13 is January of the next year, and 23:59:60 is the
  // next midnight. The New York case falls on the day summer time starts; by noon the offset is
  // already four hours, hence 16:00 UTC.
  const Case cases[] = {
      {"Europe/Berlin", 2024, 7, 1, 12, 0, 0, "2024-07-01 10:00:00"},
      {"Europe/Berlin", 2024, 1, 15, 12, 0, 0, "2024-01-15 11:00:00"},
      {"Europe/Berlin", 2100, 7, 1, 12, 0, 0, "2100-07-01 10:00:00"},  // by the footer rule
      {"Asia/Kolkata", 2024, 7, 1, 12, 0, 0, "2024-07-01 06:30:00"},
      {"", 2024, 2, 30, 12, 0, 0, "2024-03-01 12:00:00"},
      {"UTC", 2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00"},
      {"UTC", 2024, 1, 1, 23, 59, 60, "2024-01-02 00:00:00"},
      {"America/New_York", 2024, 3, 10, 12, 0, 0, "2024-03-10 16:00:00"},
  };
  for (const Case& c : cases) {
    Result<ZoneInfo> z = LoadLocation(c.zone);
    // A fatal check, because the next line reads the value and a failed result has none.
    ASSERT_TRUE(z.ok()) << c.zone << ": " << z.error().Text();
    EXPECT_EQ(Utc(z->WallToUnix(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.utc) << c.zone;
  }
  // "Local" follows the process zone: noon at three hours ahead is 09:00 UTC. The zone is put back
  // before the first assertion, so a failure here can't leak it into later tests. The conversion
  // then runs after the reset, which also shows that the loaded ZoneInfo keeps the offset it was
  // loaded with.
  SetProcessZone(Zone{"GMT+3", 3 * 3600});
  Result<ZoneInfo> local = LoadLocation("Local");
  SetProcessZone(Zone{"GMT", 0});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(Utc(local->WallToUnix(2024, 7, 1, 12, 0, 0)), "2024-07-01 09:00:00");
}

TEST_F(ZoneTest, RefusedNames) {
  struct Case {
    std::string_view name;
    std::string_view error;
  };
  // Names that climb out with ".." or begin with a slash or backslash are refused by form. The
  // others are well formed but name no zone: "Europe" is only a directory in the database, and
  // "CST-8" is a POSIX rule rather than a database name.
  const Case cases[] = {
      {"../../etc/passwd", "time: invalid location name"},
      {"/Europe/Berlin", "time: invalid location name"},
      {"\\Europe", "time: invalid location name"},
      {"CST-8", "unknown time zone CST-8"},
      {"Europe", "unknown time zone Europe"},
      {"Mars/Olympus", "unknown time zone Mars/Olympus"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadLocation(c.name).error().Text(), c.error) << c.name;
}

// --- handlers ----------------------------------------------------------------------------

struct FakeDeviceInfo : DeviceInfo {
  // The empty model is what makes DeviceInformationDefaults expect "unknown".
  std::string GetDeviceModel() override { return ""; }
  StatusInfo GetStatus() override {
    StatusInfo s;
    s.FirmwareHash = "1.0.18";
    s.WebHash = "f306bf67";
    return s;
  }
};

// Records each clock change instead of making it, so tests can check the time and zone a handler
// chose without touching the machine's clock.
struct ClockUtils : testing::FakeSysUtils {
  std::string GetDeviceModel() override { return ""; }
  std::string GetDeviceParam(std::string_view key) override {
    // Only the hardware version has a value, the one expected back as HardwareId; other keys read
    // as empty.
    return key == "hwVersion" ? "rev-B" : "";
  }
  Error SetClock(Clock::time_point t, const Zone& z) override {
    set.emplace_back(t, z);
    return {};
  }
  std::vector<std::pair<Clock::time_point, Zone>> set;
};

class DeviceOpsTest : public ::testing::Test {
 protected:
  // The components have to be filled in before NewOnvif gets the pointer to them, and Start comes
  // last because it reads the configuration.
  void SetUp() override {
    c.Log = std::make_shared<testing::RecordingLogger>();
    c.Cfg = std::make_shared<testing::FakeConfig>(
        nlohmann::json{{"onvif", {{"enabled", false}, {"port", 8000}, {"netIntf", "lo"}}}});
    c.ZBus = zbus::New();
    c.Utils = utils;
    c.DevInfo = std::make_shared<FakeDeviceInfo>();
    service = std::dynamic_pointer_cast<OnvifService>(NewOnvif(&c));
    service->Start();  // reads the section (disabled: nothing runs)
  }

  // Runs a handler on a request body; the reply's body content or fault.
  soap::Reply Run(soap::Reply (*op)(OnvifService&, const soap::Request&), std::string body) {
    return RunOperation(*service, op, body);
  }

  // The local names of the children of the element at path in xml.
  static std::vector<std::string> Children(const std::string& xml, std::string_view path) {
    pugi::xml_document doc;
    // ParseDocument returns an error, so false means that the text parsed.
    EXPECT_FALSE(soap::ParseDocument(xml, doc)) << xml;
    std::vector<std::string> out;
    for (const pugi::xml_node& n : soap::FindAll(doc.document_element(), path)) {
      for (pugi::xml_node c : n.children()) {
        // Text nodes between elements are skipped; only elements count as children.
        if (c.type() == pugi::node_element) out.emplace_back(soap::LocalName(c));
      }
    }
    return out;
  }

  std::shared_ptr<ClockUtils> utils = std::make_shared<ClockUtils>();
  // Declared before service, so it is destroyed after it; the service was given a pointer to this
  // object.
  Components c;
  std::shared_ptr<OnvifService> service;
};

TEST_F(DeviceOpsTest, CapabilityCategories) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<std::string> categories;
    V blocks;  // empty: the NoSuchService fault
  };
  // No category, or "All" alone, gives every block, but "All" beside a named category gives just
  // the named one. One unknown name fails the whole request even next to a valid one, and names
  // are case-sensitive, so "media" is unknown.
  const Case cases[] = {
      {{}, {"Device", "Events", "Media"}},
      {{"All"}, {"Device", "Events", "Media"}},
      {{"Media"}, {"Media"}},
      {{"All", "Media"}, {"Media"}},
      {{"Device", "Events"}, {"Device", "Events"}},
      {{"Media", "PTZ"}, {}},
      {{"media"}, {}},
  };
  for (const Case& cs : cases) {
    std::string body = "<GetCapabilities>";
    for (const std::string& cat : cs.categories) body += "<Category>" + cat + "</Category>";
    soap::Reply r = Run(fGetCapabilities, body + "</GetCapabilities>");
    if (cs.blocks.empty()) {
      EXPECT_TRUE(r.err);
      EXPECT_NE(r.body.find("<Value>ter:NoSuchService</Value>"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Children(r.body, "Capabilities"), cs.blocks) << body;
  }
  soap::Reply all = Run(fGetCapabilities, "<GetCapabilities/>");
  // The vectors are compared whole, so the order of the elements is tested as well as their
  // presence.
  EXPECT_EQ(Children(all.body, "Capabilities>Device>Security"),
            (V{"TLS1.1", "TLS1.2", "OnboardKeyGeneration", "AccessPolicyConfig", "X.509Token",
               "SAMLToken", "KerberosToken", "RELToken", "Extension"}));
  EXPECT_NE(all.body.find("<SupportedVersions><Major>22</Major><Minor>6</Minor></SupportedVersions>"
                          "<SupportedVersions><Major>22</Major><Minor>12</Minor>"
                          "</SupportedVersions><Extension><HttpFirmwareUpgrade>"),
            std::string::npos);
  // The port is the one set in the fixture's configuration.
  EXPECT_NE(all.body.find(":8000/onvif/media_service</XAddr>"), std::string::npos);
}

TEST_F(DeviceOpsTest, ServicesWithAndWithoutCapabilities) {
  soap::Reply plain =
      Run(fGetServices, "<GetServices><IncludeCapability>false</IncludeCapability></GetServices>");
  EXPECT_EQ(plain.body.find("Capabilities"), std::string::npos);
  EXPECT_NE(plain.body.find("<tds:Version><Major>22</Major><Minor>6</Minor></tds:Version>"),
            std::string::npos);

  // The flag is accepted as "1" with spaces around it, not just as the word "true".
  soap::Reply full =
      Run(fGetServices, "<GetServices><IncludeCapability> 1 </IncludeCapability></GetServices>");
  pugi::xml_document doc;
  ASSERT_FALSE(soap::ParseDocument(full.body, doc));
  auto caps = soap::FindAll(doc.document_element(), "Service>Capabilities>Capabilities");
  // Fatal, since the checks below index the three entries: device first, then events, then media.
  ASSERT_EQ(caps.size(), 3u);
  std::vector<std::string> attrs;
  for (pugi::xml_node part : caps[0].children()) {
    for (pugi::xml_attribute a : part.attributes())
      attrs.push_back(std::string(a.name()) + "=" + a.value());
  }
  EXPECT_EQ(attrs, (std::vector<std::string>{
                       "DefaultAccessPolicy=true", "UsernameToken=true", "HttpDigest=true",
                       "MaxUsers=10", "MaxUserNameLength=32", "MaxPasswordLength=32",
                       "DiscoveryResolve=true", "HttpSupportInformation=true"}));
  // pugixml returns an empty string for a missing attribute too, so this check alone would pass
  // without it; the next one proves the attribute is there.
  EXPECT_EQ(caps[1].attribute("EventBrokerProtocols").value(), std::string());
  EXPECT_TRUE(caps[1].attribute("EventBrokerProtocols"));
  EXPECT_STREQ(caps[2].child("StreamingCapabilities").attribute("RTP_TCP").value(), "true");
}

TEST_F(DeviceOpsTest, DeviceInformationDefaults) {
  soap::Reply r = Run(fGetDeviceInformation, "<GetDeviceInformation/>");
  // The firmware version joins both hashes from FakeDeviceInfo inside literal quotes, which appear
  // in the XML as &#34;. The model and serial number show the placeholders used when no value is
  // known.
  EXPECT_NE(
      r.body.find("<tds:Manufacturer>ZORVA</tds:Manufacturer><tds:Model>unknown</tds:Model>"
                  "<tds:FirmwareVersion>&#34;fw:1.0.18web:f306bf67&#34;</tds:FirmwareVersion>"
                  "<tds:SerialNumber>---</tds:SerialNumber><tds:HardwareId>rev-B</tds:HardwareId>"),
      std::string::npos)
      << r.body;
}

TEST_F(DeviceOpsTest, SetSystemDateAndTime) {
  // DeviceOpsTest sets up no zone database, so this test links its own; the sandbox must live
  // until the last request has run.
  testing::SandboxRoot root;
  std::filesystem::create_directories(root / "/usr/share");
  std::filesystem::create_directory_symlink("/usr/share/zoneinfo", root / "/usr/share/zoneinfo");
  auto manual = [](std::string tz, std::string date) {
    return "<SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><DaylightSavings>false"
           "</DaylightSavings><TimeZone><TZ>" +
           tz + "</TZ></TimeZone><UTCDateTime>" + date + "</UTCDateTime></SetSystemDateAndTime>";
  };
  // The day doesn't exist on purpose: the handler should accept it and carry it over to 1 March.
  const std::string full =
      "<Date><Year>2024</Year><Month>2</Month><Day>30</Day></Date>"
      "<Time><Hour>12</Hour><Minute>0</Minute><Second>0</Second></Time>";
  struct Case {
    std::string body;
    std::string reason;  // "" when the clock is set
    std::string subSub;
  };
  // Dates the clock cannot hold, also far outside any calendar.
  auto year = [&](std::string y, std::string month = "1", std::string hour = "0") {
    // The years 1677 and 2263 sit just outside what a 64-bit count of nanoseconds around 1970 can
    // hold, which runs from September 1677 to April 2262. The 32-bit extremes check that the
    // calendar arithmetic itself copes before the range check refuses them.
    return manual("UTC", "<Date><Year>" + y + "</Year><Month>" + month +
                             "</Month><Day>1</Day></Date><Time><Hour>" + hour +
                             "</Hour><Minute>0</Minute><Second>0</Second></Time>");
  };
  const std::string outOfRange = "UTCDateTime out of range";
  const Case cases[] = {
      {manual("UTC", full), "", ""},
      {manual("Europe/Berlin", full), "", ""},
      {year("0"), outOfRange, ""},
      {year("1"), outOfRange, ""},
      {year("1677"), outOfRange, ""},
      {year("2263"), outOfRange, ""},
      {year("9999"), outOfRange, ""},
      {year("-2147483648", "-2147483648", "-2147483648"), outOfRange, ""},
      {year("2147483647", "2147483647", "2147483647"), outOfRange, ""},
      {manual("CST-8", full), "unknown time zone CST-8", "ter:InvalidTimeZone"},
      {manual("UTC", "<Date><Year>2024</Year></Date>"), "missing UTCDateTime>Date>Month", ""},
      {"<SetSystemDateAndTime/>", "invalid DateTimeType", ""},
      {"<SetSystemDateAndTime><DateTimeType>Later</DateTimeType></SetSystemDateAndTime>",
       "invalid DateTimeType: Later", ""},
      {"<SetSystemDateAndTime><DateTimeType>NTP</DateTimeType></SetSystemDateAndTime>", "not found",
       ""},
  };
  for (const Case& cs : cases) {
    // Cleared for each case, so the count below belongs to this request alone.
    utils->set.clear();
    soap::Reply r = Run(fSetSystemDateAndTime, cs.body);
    if (cs.reason.empty()) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.body, "<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>");
      EXPECT_EQ(utils->set.size(), 1u);
      continue;
    }
    EXPECT_EQ(r.err.Text(), cs.reason);
    EXPECT_NE(
        r.body.find("<Value>ter:InvalidArgVal</Value><Subcode><Value>" + cs.subSub + "</Value>"),
        std::string::npos);
    // A refused request must leave the clock untouched.
    EXPECT_TRUE(utils->set.empty());
  }
  // The carried-over date, 1 March, is still winter time in Berlin, so noon becomes 11:00 UTC and
  // the zone handed to SetClock has the offset for that date, 3600 seconds.
  Run(fSetSystemDateAndTime, manual("Europe/Berlin", full));
  ASSERT_EQ(utils->set.size(), 1u);
  EXPECT_EQ(
      Utc(std::chrono::duration_cast<std::chrono::seconds>(utils->set[0].first.time_since_epoch())
              .count()),
      "2024-03-01 11:00:00");
  EXPECT_EQ(utils->set[0].second, (Zone{"Europe/Berlin", 3600}));
}

TEST_F(DeviceOpsTest, DateAndTimeReportsTheProcessZone) {
  SetProcessZone(Zone{"GMT", 0});
  soap::Reply r = Run(fGetSystemDateAndTime, "<GetSystemDateAndTime/>");
  // The match stops at the opening Hour tag because the real time follows it and changes from run
  // to run.
  EXPECT_NE(r.body.find("<DateTimeType>NTP</DateTimeType><DaylightSavings>false</DaylightSavings>"
                        "<TimeZone><TZ>GMT</TZ></TimeZone><UTCDateTime><Time><Hour>"),
            std::string::npos);
  EXPECT_EQ(Children(r.body, "SystemDateAndTime>LocalDateTime>Date"),
            (std::vector<std::string>{"Year", "Month", "Day"}));
}

}  // namespace
}  // namespace hovar::onvif
