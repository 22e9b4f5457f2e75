/*
 * Checks the service on two levels: the envelope and answer functions on literal strings, and
 * whole runs against a Python peer process on loopback. Test and peer talk through files in a
 * temporary directory: the test writes "mode" to choose the gateway's behaviour and reads what was
 * received from "search" and "posts". Start blocks until the run is over, so results can be
 * checked right after it; runs that must be stopped midway are started on their own thread.
 */
#include "services/upnp/upnp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "peer_process.h"
#include "recording_logger.h"

namespace hovar::upnp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A missing file reads as empty text, so the comparison that follows fails rather than the read.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the peer can see the text before the
// test goes on.
void WriteText(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Compares the whole text, which pins element order as well as values. The two ports differ, so
// swapping them would show.
TEST(UpnpEnvelope, ElementsInOrderEscapedAndIntegersDecimal) {
  Result<std::string> env =
      BuildEnvelope({8555, "UDP", 6970, 0}, "10.77.0.2", "Cam <A&B> UPnP client");
  ASSERT_TRUE(env);
  EXPECT_EQ(
      *env,
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>8555</NewExternalPort><NewProtocol>UDP</NewProtocol>"
      "<NewInternalPort>6970</NewInternalPort><NewInternalClient>10.77.0.2"
      "</NewInternalClient><NewEnabled>0</NewEnabled><NewPortMappingDescription>Cam "
      "&lt;A&amp;B&gt; UPnP client</NewPortMappingDescription><NewLeaseDuration>0"
      "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
}

TEST(UpnpAnswers, LocationLineAndResponseElement) {
  struct LocCase {
    const char* answer;
    const char* location;  // "" for not found
  };
  // The second case has two location lines and expects the first, trimmed; the third has a blank
  // value and must count as not found.
  const LocCase locs[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://a:1/d.xml\r\n\r\n", "http://a:1/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation:\t http://a:1/  \r\nlocation: http://b/\r\n", "http://a:1/"},
      {"HTTP/1.1 200 OK\r\nLOCATION:  \r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},
  };
  for (const LocCase& c : locs) {
    Result<std::string> loc = ParseLocation(c.answer);
    if (*c.location) {
      EXPECT_EQ(loc.value_or(""), c.location);
    } else {
      EXPECT_EQ(loc.error().Text(), "device UPnP: not found");
    }
  }
  EXPECT_TRUE(
      HasMappingResponse("<s:Body><u:AddPortMappingResponse></u:AddPortMappingResponse>"
                         "</s:Body>"));
  EXPECT_TRUE(HasMappingResponse("<a><m:AddPortMappingResponse xmlns:m=\"x\"/></a>"));
  EXPECT_TRUE(HasMappingResponse("<AddPortMappingResponse/>"));
  // Near misses: an element inside a comment, and a longer name that merely begins with the right
  // one.
  EXPECT_FALSE(HasMappingResponse("<a><!-- <u:AddPortMappingResponse/> --></a>"));
  EXPECT_FALSE(HasMappingResponse("<u:AddPortMappingResponseX/>"));
  EXPECT_FALSE(HasMappingResponse("<u:AddPortMappingResponse>"));  // not a document
}

// Makes the description "HV-1 UPnP client", which the tests expect in both the search and the
// mapping request.
class FixedModel : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "HV-1"; }
  StatusInfo GetStatus() override { return {}; }
};

// The service against a stand-in gateway (SSDP and HTTP on loopback).
class UpnpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("upnp_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Written before the peer starts, so it finds a mode from the beginning.
    WriteText(dir_ / "mode", "ok");
    const char* src = std::getenv("HOVAR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(peer_.Start(
        {"/usr/bin/python3", std::string(src) + "/src/services/upnp/upnp_peer.py", dir_.string()}));
    std::istringstream ports(peer_.FirstLine());
    // Only the SSDP port is needed here; the HTTP address reaches the service through the search
    // answer.
    ports >> ssdpPort_;
    c_.Log = log_;
    c_.Cfg = cfg_;
    c_.DevInfo = std::make_shared<FixedModel>();
    c_.ZBus = zbus::New();
    // An Error converts to true on failure, hence ASSERT_FALSE. The first address is the one
    // expected as NewInternalClient.
    ASSERT_FALSE(c_.ZBus->Register("net", "getInfo", [](const Args&) -> Result<Value> {
      return Value(NetInfo{"10.77.0.2", "255.255.255.0", "10.77.0.1"});
    }));
  }
  void TearDown() override {
    // The peer goes first, so it cannot write into the directory while it is being removed.
    peer_.Stop();
    fs::remove_all(dir_);
  }

  std::shared_ptr<Service> NewService() {
    // Shortens the pause before each search from 5 s to 100 ms.
    return NewWith(&c_, Options{"127.0.0.1", ssdpPort_, 100ms});
  }

  fs::path dir_;
  testing::PeerProcess peer_;
  uint16_t ssdpPort_ = 0;
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg_ = std::make_shared<testing::FakeConfig>();
  Components c_;
};

// The second mapping has enabled 0 to show that it is requested all the same.
const nlohmann::json kTwoMappings = {
    {"enabled", true},
    {"mapping",
     {{{"external_port", 8554}, {"protocol", "TCP"}, {"internal_port", 554}, {"enabled", 1}},
      {{"external_port", 8555}, {"protocol", "UDP"}, {"internal_port", 6970}, {"enabled", 0}}}}};

TEST_F(UpnpTest, SearchesThenRequestsEveryMappingOnce) {
  struct Case {
    const char* mode;
    size_t successes;
    size_t failures;
  };
  const Case cases[] = {{"ok", 2, 0}, {"500", 0, 2}, {"none", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the previous case's requests, so the checks after the loop see those of the last
    // case only.
    fs::remove(dir_ / "posts");
    WriteText(dir_ / "mode", c.mode);
    // A new logger per case starts the counts at zero; c_ must be pointed at it too, since the
    // service logs through c_.
    log_ = std::make_shared<testing::RecordingLogger>();
    c_.Log = log_;
    cfg_->Put("upnp", kTwoMappings);
    auto svc = NewService();
    svc->Start();  // returns once every mapping was asked for
    EXPECT_EQ(log_->Count(Severity::Debug, "port mapping successful"), c.successes);
    EXPECT_EQ(log_->Count(Severity::Error, "port mapping failed: not support"), c.failures);
    svc->Stop();
  }
  // log_ now belongs to the last case, "none". The message gives the internal port before the
  // external one.
  EXPECT_TRUE(
      log_->Has(Severity::Error, "resolve upnp 6970:8555: port mapping failed: not support"));
  const std::string search = ReadText(dir_ / "search");
  EXPECT_EQ(search,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 3\r\nST: upnp:rootdevice\r\nUSER-AGENT: Linux UPnP/1.1 HV-1 UPnP client\r\n\r\n");
  const std::string posts = ReadText(dir_ / "posts");
  // The lines are the request path, the content type and the SOAPAction value, whose quotes are
  // part of the header.
  const std::string first =
      "/desc.xml/upnp/control/WANIPConn1\ntext/xml; charset=\"utf-8\"\n"
      "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\n";
  EXPECT_TRUE(posts.starts_with(first)) << posts;
  EXPECT_NE(posts.find("<NewExternalPort>8555</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                       "<NewInternalPort>6970</NewInternalPort><NewInternalClient>10.77.0.2"
                       "</NewInternalClient><NewEnabled>0</NewEnabled>"
                       "<NewPortMappingDescription>HV-1 UPnP client"),
            std::string::npos);
}

TEST_F(UpnpTest, SilentGatewayFailsAfterTheLimitAndStopIsImmediate) {
  WriteText(dir_ / "mode", "hang");
  cfg_->Put(
      "upnp",
      {{"enabled", true},
       {"mapping",
        {{{"external_port", 1}, {"protocol", "TCP"}, {"internal_port", 2}, {"enabled", 1}}}}});
  auto svc = NewService();
  const auto t0 = Clock::now();
  svc->Start();
  const auto took = Clock::now() - t0;
  // The exchange alone lasts its 10 s limit; the pause and search come on top, and 14 s leaves
  // room for a slow machine.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 14s);
  EXPECT_TRUE(log_->Has(Severity::Error, "resolve upnp 2:1: "));
  EXPECT_EQ(log_->Count(Severity::Debug, "port mapping successful"), 0u);

  // A run waiting on the silent gateway ends when stopped.
  auto svc2 = NewService();
  std::thread run([&] { svc2->Start(); });
  // One second is meant to outlast the 100 ms pause and the search, so that the stop arrives
  // during the HTTP exchange.
  std::this_thread::sleep_for(1s);
  const auto s0 = Clock::now();
  svc2->Stop();
  run.join();
  // Well below the 10 s limit, so the stop must have cut the exchange short.
  EXPECT_LT(Clock::now() - s0, 3s);
}

TEST_F(UpnpTest, DisabledSendsNothingAndNoGatewayKeepsSearching) {
  cfg_->Put("upnp", {{"enabled", false}, {"mapping", kTwoMappings["mapping"]}});
  auto svc = NewService();
  svc->Start();
  EXPECT_TRUE(log_->Has(Severity::Info, "client UPnP disabled"));
  EXPECT_FALSE(fs::exists(dir_ / "search"));
  // The checker must return an error, as a port given as text does not convert to an integer.
  EXPECT_TRUE(cfg_->Checker("upnp")({{"enabled", true}, {"mapping", {{{"external_port", "x"}}}}}));

  // Nobody answers on this port: each search times out after 3 s and the next follows.
  cfg_->Put("upnp", {{"enabled", true}});
  auto lost = NewWith(&c_, Options{"127.0.0.1", 9, 100ms});
  std::thread run([&] { lost->Start(); });
  // The first search ends after about 3.1 s, 100 ms of pause plus the 3 s limit, so its error is
  // logged by now and the stop falls into the second search.
  std::this_thread::sleep_for(3500ms);
  lost->Stop();
  run.join();
  EXPECT_TRUE(log_->Has(Severity::Error, "time exist, device UPnP: not found"));
}

}  // namespace
}  // namespace hovar::upnp
