/*
 * Runs the DNS and interface changes against a fake configuration and checks the replies, the
 * stored section and the log. Each test sends a request body through Run, which calls the
 * operation directly, and then reads the result through Stored, which first waits for the change
 * gate. The configuration and the logger are shared between fixture and service, so delayed work
 * shows up in them after the reply.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "recording_logger.h"
#include "services/onvif/onvif.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/op_test_support.h"

namespace hovar::onvif {
namespace {

// The netmask and gateway are both usable, so a static change is completed from the store and the
// results do not depend on the test machine's own routes or prefix.
const nlohmann::json kNetwork = {
    {"mode", "static"},       {"ip_addr", "10.77.0.2"}, {"netmask", "255.255.255.0"},
    {"gateway", "10.77.0.1"}, {"dns1", "10.77.0.1"},    {"dns2", ""},
    {"dns_suffix", ""}};

// Merges a stored section's keys the way the real store does.
struct MergingConfig : testing::FakeConfig {
  using FakeConfig::FakeConfig;
  // A change carries just some keys of its section. Without the merge, storing mode and address
  // would drop the gateway and DNS servers, and later reads would see a cut-down section.
  Error SetConfig(const nlohmann::json& sections) override {
    nlohmann::json merged = sections;
    for (const auto& [name, value] : sections.items()) {
      // A section that does not exist yet is stored as given.
      if (Result<nlohmann::json> current = GetConfig(name); current) {
        current->update(value);
        merged[name] = *current;
      }
    }
    return FakeConfig::SetConfig(merged);
  }
};

class NetworkOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<testing::FakeSysUtils>();
    // The factory's result is cast to the concrete class because the tests need its netWriter and
    // pass it to the operations. The components are filled in before this call.
    service = std::dynamic_pointer_cast<OnvifService>(NewOnvif(&c));
    service->Start();  // disabled: reads the section only
  }

  soap::Reply Run(soap::Reply (*op)(OnvifService&, const soap::Request&), std::string body) {
    return RunOperation(*service, op, body);
  }
  // The stored section once every admitted change has been stored.
  nlohmann::json Stored() {
    // Admit blocks while an earlier change still awaits its store, so the read below sees final
    // values. Release must follow, or the next change would wait forever.
    service->netWriter().Admit();
    service->netWriter().Release();
    return *cfg->GetConfig("network");
  }

  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<MergingConfig> cfg = std::make_shared<MergingConfig>(
      nlohmann::json{{"onvif", {{"enabled", false}, {"port", 8000}}}, {"network", kNetwork}});
  // Declared before the service, which receives its address, so it is destroyed after the fixture
  // lets go of the service.
  Components c;
  std::shared_ptr<OnvifService> service;
};

// DHCP is false in the body, so an accepted request always takes the static path. The prefix is
// text so that out-of-range values can be sent too.
std::string Interface(std::string_view token, std::string_view address, std::string prefix) {
  return "<SetNetworkInterfaces><InterfaceToken>" + std::string(token) +
         "</InterfaceToken><NetworkInterface><IPv4><Enabled>true</Enabled><Manual><Address>" +
         std::string(address) + "</Address><PrefixLength>" + prefix +
         "</PrefixLength></Manual><DHCP>false</DHCP></IPv4></NetworkInterface>"
         "</SetNetworkInterfaces>";
}

std::string Dns(std::string_view server) {
  return "<SetDNS><DNSManual><Type>IPv4</Type><IPv4Address>" + std::string(server) +
         "</IPv4Address></DNSManual><SearchDomain>lab</SearchDomain></SetDNS>";
}

TEST_F(NetworkOpsTest, RefusedAddressesStoreNothing) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {Interface("eth0", "999.1.1.1", "24"), "invalid IPv4 address: \"999.1.1.1\""},
      {Interface("eth0", "abc", "24"), "invalid IPv4 address: \"abc\""},
      {Interface("eth0", "", "24"), "invalid IPv4 address: \"\""},
      {Interface("eth0", "224.0.0.1", "24"), "invalid IPv4 address: \"224.0.0.1\""},
      {Interface("eth0", "10.77.0.9", "0"), "invalid PrefixLength"},
      {Interface("eth0", "10.77.0.9", "33"), "invalid PrefixLength"},
      {"<SetNetworkInterfaces/>", "missing InterfaceToken"},
      {Dns("999.1.1.1"), "invalid DNS server: \"999.1.1.1\""},
      {Dns("224.0.0.1"), "invalid DNS server: \"224.0.0.1\""},
      {"<SetDNS><DNSManual><IPv4Address>8.8.8.8</IPv4Address></DNSManual></SetDNS>",
       "DNSManual without Type"},
  };
  // The two bad DNS addresses are refused only after admission. Each refusal has to give the gate
  // back, or the following request and the final Stored call would hang.
  for (const Case& k : cases) {
    // The body's start picks the operation; anything not beginning with "<SetDNS" goes to the
    // interface change.
    soap::Reply r = Run(k.body.starts_with("<SetDNS") ? fSetDNS : fSetNetworkInterfaces, k.body);
    EXPECT_EQ(r.err.Text(), k.reason) << k.body;
    EXPECT_NE(r.body.find("ter:InvalidArgVal"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Stored(), kNetwork);
}

TEST_F(NetworkOpsTest, UnknownInterfaceToken) {
  // Address and prefix are valid, so the token alone causes the refusal.
  soap::Reply r = Run(fSetNetworkInterfaces, Interface("eth1", "10.77.0.9", "24"));
  EXPECT_EQ(r.err.Text(), "eth1 not found");
  EXPECT_NE(r.body.find("ter:InvalidNetworkInterface"), std::string::npos) << r.body;
}

TEST_F(NetworkOpsTest, ChangesAreStoredAfterTheReply) {
  soap::Reply r = Run(fSetNetworkInterfaces, Interface("eth0", "192.168.1.50", "16"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(r.body.find("<tds:RebootNeeded>false</tds:RebootNeeded>"), std::string::npos);
  // The next change waits for this one's store, so it sees its values.
  r = Run(fSetDNS,
          "<SetDNS><DNSManual><Type>IPv6</Type><IPv6Address>::1</IPv6Address></DNSManual>"
          "<DNSManual><Type>IPv4</Type><IPv4Address>8.8.8.8</IPv4Address></DNSManual>"
          "<SearchDomain>lab</SearchDomain><SearchDomain>other</SearchDomain></SetDNS>");
  ASSERT_FALSE(r.err) << r.err.Text();
  nlohmann::json stored = Stored();
  EXPECT_EQ(stored["mode"], "static");
  EXPECT_EQ(stored["ip_addr"], "192.168.1.50");
  EXPECT_EQ(stored["dns1"], "10.77.0.1");
  EXPECT_EQ(stored["dns2"], "8.8.8.8");
  EXPECT_EQ(stored["dns_suffix"], "lab");
}

// The Hello after an address change says how it went, whether or not the test's network
// lets it out.
TEST_F(NetworkOpsTest, HelloAfterAnAddressChangeIsLogged) {
  ASSERT_FALSE(Run(fSetNetworkInterfaces, Interface("eth0", "10.9.8.7", "24")).err);
  // The Hello is due 3 seconds after the request, so 20 seconds leaves ample room; the loop ends
  // as soon as either outcome is logged.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log->Has(Severity::Error, "sendHello() error: '") &&
         !log->Has(Severity::Debug, "sendHello() OK") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(log->Has(Severity::Error, "sendHello() error: '") ||
              log->Has(Severity::Debug, "sendHello() OK"));
}

TEST_F(NetworkOpsTest, PrefixLengthBecomesTheNetmask) {
  ASSERT_FALSE(Run(fSetNetworkInterfaces, Interface("eth0", "10.9.8.7", "20")).err);
  nlohmann::json stored = Stored();
  // A prefix of 20 leaves 12 host bits: the mask is 0xFFFFF000 and the third octet 240. It
  // replaces the stored 255.255.255.0.
  EXPECT_EQ(stored["netmask"], "255.255.240.0");
  EXPECT_EQ(stored["ip_addr"], "10.9.8.7");
}

}  // namespace
}  // namespace hovar::onvif
