/*
 * Exercises the reading and checking of section "network", the DSCP rule table and the service's
 * bus commands, without running iptables. The configuration tests pass JSON straight to the free
 * functions. The QoS tests drive a QosTable whose runner stores the argument arrays, so what they
 * compare is a list of command lines in order. The bus tests build a service on a bus with fake
 * configuration and system utilities and call its commands; gateway changes enter through the test
 * hook.
 */
#include "services/network/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "recording_logger.h"

namespace hovar::network {
namespace {

using platform::Ipv4;

// One section and what reading it must give. The dns list is compared for successful cases, so the
// refused ones leave it empty.
struct ConfigCase {
  const char* name;
  nlohmann::json section;
  const char* error;  // "" for success
  std::vector<Ipv4> dns;
};

TEST(NetworkConfig, ReadsModesAddressesAndDnsStrictly) {
  auto log = std::make_shared<testing::RecordingLogger>();
  auto utils = sysutils::New(log, [] {});
  const nlohmann::json base = {{"mode", "static"},
                               {"ip_addr", "10.77.0.2"},
                               {"netmask", "255.255.255.0"},
                               {"gateway", "10.77.0.1"},
                               {"dns1", "10.77.0.1"},
                               {"dns2", ""},
                               {"QoS", true}};
  // Changes one key in a copy of base, so that the cases stay independent and a failure points at
  // that key.
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json s = base;
    s[key] = std::move(v);
    return s;
  };
  // QoS is required in DHCP mode too, while a DNS entry that does not parse is dropped without an
  // error: "ns.example" beside an empty dns2 leaves an empty list.
  const ConfigCase cases[] = {
      {"static", base, "", {{10, 77, 0, 1}}},
      {"both dns", with("dns2", "8.8.4.4"), "", {{10, 77, 0, 1}, {8, 8, 4, 4}}},
      {"bad dns left out", with("dns1", "ns.example"), "", {}},
      {"bad ip", with("ip_addr", "10.77.0.256"), "failed to parse ip", {}},
      {"ipv6 mask", with("netmask", "ffff::"), "failed to parse netmask", {}},
      {"bad gateway", with("gateway", ""), "failed to parse gateway ip", {}},
      {"mode not text", with("mode", 1), "incorrect data type", {}},
      {"QoS missing", nlohmann::json{{"mode", "dhcp"}}, "not found", {}},
      // Outside "static" the addressing keys are not read at all.
      {"dhcp ignores addressing", {{"mode", "dhcp"}, {"ip_addr", "x"}, {"QoS", true}}, "", {}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NetSettings> s = ReadNetConfig(c.section, *utils);
    // True when the expected text has a first character, that is, when the case must fail.
    if (*c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->dns, c.dns);
    EXPECT_TRUE(s->qos);
    // The DHCP case carries an unreadable ip_addr and must still succeed, so the addresses are
    // compared in static mode only.
    if (s->mode == "static") {
      EXPECT_EQ(s->ip, (Ipv4{10, 77, 0, 2}));
      EXPECT_EQ(s->mask, (Ipv4{255, 255, 255, 0}));
      EXPECT_EQ(s->gw, (Ipv4{10, 77, 0, 1}));
    }
  }
}

TEST(NetworkConfig, PrefixOfContiguousMasksOnly) {
  const std::pair<Ipv4, int> cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
      {{255, 255, 240, 0}, 20}, {{128, 0, 0, 0}, 1},        {{255, 0, 255, 0}, 0},
      {{255, 255, 255, 1}, 0},  {{0, 0, 0, 255}, 0},
  };
  for (const auto& [mask, prefix] : cases) {
    EXPECT_EQ(MaskPrefix(mask), prefix) << platform::Ipv4Text(mask);
  }
}

// Only settings the interface can run with are stored: a bad static address would leave the
// camera unreachable after its next start.
TEST(NetworkConfig, CheckerRefusesAddressesTheInterfaceCannotRunWith) {
  // Accepted as it stands, so a refusal in the table below comes from the one key that its case
  // replaces.
  const nlohmann::json good = {{"mode", "static"},           {"ip_addr", "10.203.0.2"},
                               {"netmask", "255.255.255.0"}, {"gateway", "10.203.0.1"},
                               {"dns1", "10.203.0.1"},       {"dns2", ""},
                               {"dns_suffix", ""},           {"QoS", false}};
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {"mode", "static", ""},
      {"mode", "dhcp", ""},
      {"mode", "none", ""},
      {"ip_addr", "999.1.1.1", "invalid 'ip_addr': '999.1.1.1' is not a dotted IPv4 address"},
      {"ip_addr", "10.203.0", "invalid 'ip_addr': '10.203.0' is not a dotted IPv4 address"},
      {"ip_addr", "10.203.0.0",
       "invalid 'ip_addr': '10.203.0.0' is not a host address of 10.203.0.0/24"},
      {"ip_addr", "10.203.0.255",
       "invalid 'ip_addr': '10.203.0.255' is not a host address of 10.203.0.0/24"},
      {"ip_addr", "224.0.0.5",
       "invalid 'ip_addr': '224.0.0.5' is not a host address of 224.0.0.0/24"},
      {"ip_addr", "0.0.0.7", "invalid 'ip_addr': '0.0.0.7' is not a host address of 0.0.0.0/24"},
      {"netmask", "255.0.255.0",
       "invalid 'netmask': '255.0.255.0', must be a contiguous mask of /1 to /30"},
      {"netmask", "255.255.255.255",
       "invalid 'netmask': '255.255.255.255', must be a contiguous mask of /1 to /30"},
      {"netmask", "0.0.0.0",
       "invalid 'netmask': '0.0.0.0', must be a contiguous mask of /1 to /30"},
      {"netmask", "255.255.0.0", ""},
      {"gateway", "10.203.1.1",
       "invalid 'gateway': '10.203.1.1' is not another host of the address's subnet"},
      {"gateway", "10.203.0.2",
       "invalid 'gateway': '10.203.0.2' is not another host of the address's subnet"},
      {"gateway", "10.203.0.255",
       "invalid 'gateway': '10.203.0.255' is not another host of the address's subnet"},
      {"dns1", "8.8.8", "invalid 'dns1': '8.8.8' is not a unicast IPv4 address"},
      {"dns2", "255.255.255.255",
       "invalid 'dns2': '255.255.255.255' is not a unicast IPv4 address"},
      {"dns2", "9.9.9.9", ""},
  };
  for (const Case& c : cases) {
    nlohmann::json section = good;
    section[c.key] = c.value;
    // An accepted section gives an Error with empty text, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(CheckNetConfig(section).Text(), c.want) << c.key << " " << c.value;
  }
  // In DHCP mode the static addressing waits unused; it is judged when static mode returns.
  nlohmann::json dhcp = good;
  dhcp["mode"] = "dhcp";
  dhcp["ip_addr"] = "999.1.1.1";
  // An Error tests true when it holds a failure, so false here means the section was accepted.
  EXPECT_FALSE(CheckNetConfig(dhcp));
}

// Takes the place of iptables and keeps what it was asked to run. A run is stored before its
// result is chosen, so one told to fail is recorded too. Run and Joined lock mu; the tests also
// touch runs and fail directly, between calls made from their own thread.
class RecordingRunner : public CommandRunner {
 public:
  Error Run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu);
    runs.push_back(argv);
    return fail ? Error::New("exit status 4") : Error();
  }
  std::vector<std::string> Joined() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& argv : runs) {
      std::string line;
      // The space goes in front of an argument once the line has text, so the line has no leading
      // or trailing space.
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  bool fail = false;
};

// The command line expected for one port: op is "-A" to append the rule or "-D" to delete it. The
// protocol appears twice, as the packet match and as the match module that provides --sport, and
// must be given in lower case.
std::string Rule(const char* op, const char* p, int port) {
  return Sprintf(
      "iptables -t mangle %s POSTROUTING -p %s -m %s --sport %d -j DSCP "
      "--set-dscp-class AF41",
      op, p, p, port);
}

TEST(NetworkQos, RulesFollowTheListWhileEnabled) {
  auto log = std::make_shared<testing::RecordingLogger>();
  auto runner = std::make_shared<RecordingRunner>();
  QosTable t(log, runner);

  t.Report("TCP", "new", 554);  // disabled: listed only
  EXPECT_TRUE(runner->Joined().empty());
  // The port reported while the table was disabled gets its rule here, the first of the three
  // expected below.
  t.Enable();
  t.Enable();  // already on: nothing twice
  // Reporting a listed port again adds a second entry and a second rule, so the list now holds
  // tcp:554 twice.
  t.Report("TCP", "new", 554);
  t.Report("udp", "new", 5000);
  t.Report("tcp", "flush", 554);  // unknown action: nothing
  EXPECT_EQ(runner->Joined(),
            (std::vector<std::string>{Rule("-A", "tcp", 554), Rule("-A", "tcp", 554),
                                      Rule("-A", "udp", 5000)}));
  runner->runs.clear();
  // Two entries of one port: one "del" removes both, with two removals.
  t.Report("Tcp", "del", 554);
  EXPECT_EQ(runner->Joined(),
            (std::vector<std::string>{Rule("-D", "tcp", 554), Rule("-D", "tcp", 554)}));
  // The removal is logged per entry, not per report.
  EXPECT_EQ(log->Count(Severity::Info, "QoS disabled for tcp:554"), 2u);
  runner->runs.clear();
  t.Disable();
  t.Disable();
  // Both tcp entries left the list with the "del", so one rule remains to remove, and the second
  // Disable finds nothing to do.
  EXPECT_EQ(runner->Joined(), (std::vector<std::string>{Rule("-D", "udp", 5000)}));

  // A failing run is logged; the port stays listed.
  runner->runs.clear();
  runner->fail = true;
  // udp:5000 is still listed after Disable, so enabling again tries to add its rule, this time
  // with a failing runner.
  t.Enable();
  EXPECT_TRUE(log->Has(Severity::Error,
                       "failed to run [iptables -t mangle -A POSTROUTING -p udp "
                       "-m udp --sport 5000 -j DSCP --set-dscp-class AF41]:  "
                       "exit status 4"));
  EXPECT_TRUE(log->Has(Severity::Info, "QoS enabled for udp:5000"));
}

TEST(NetworkQos, ShapesThatCouldReachIptablesAreIgnored) {
  auto log = std::make_shared<testing::RecordingLogger>();
  auto runner = std::make_shared<RecordingRunner>();
  QosTable t(log, runner);
  // Enabled first, so that an accepted report would run a command at once; while disabled, an
  // empty record would prove nothing.
  t.Enable();
  // 0 and 65536 lie just outside the port range. "tcp -j DROP" would bring extra words into the
  // command if the protocol were not compared as a whole.
  const std::pair<const char*, uint32_t> bad[] = {
      {"icmp", 554}, {"tcp -j DROP", 554}, {"", 554}, {"tcp", 0}, {"udp", 65536},
  };
  for (const auto& [p, port] : bad) t.Report(p, "new", port);
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_EQ(log->Count(Severity::Error, "QoS port ignored"), std::size(bad));
}

// A service with its surroundings. The members have initializers, so the log, configuration and
// runner exist before the constructor body uses them. The service is declared after c and is
// therefore destroyed before it, as it keeps needing the components.
struct BusFixture {
  BusFixture() {
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<testing::FakeSysUtils>();
    service = NewNetWithRunner(&c, runner);
  }
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  Components c;
  std::shared_ptr<Service> service;
};

TEST(NetworkBus, CommandsCheckTheirArguments) {
  BusFixture f;
  ZBus& bus = *f.c.ZBus;
  EventHandler h = [](const Args&) {};
  struct Case {
    std::string_view cmd;
    Args args;
    const char* error;
  };
  // Too few and too many arguments get the same refusal. The port must be unsigned: Value(554) is
  // refused and Value(554u) accepted. The information command ignores extra arguments.
  const Case cases[] = {
      {kNetAddNetChangeSub.name, {Value("a")}, "not all arguments"},
      {kNetAddNetChangeSub.name, {Value("a"), Value(h), Value(1)}, "not all arguments"},
      {kNetAddNetChangeSub.name, {Value(1), Value(h)}, "incorrect data type"},
      {kNetAdd.name, {Value("a"), Value("h")}, "incorrect data type"},
      {kNetDel.name, {}, "not all arguments"},
      {kNetDel.name, {Value(7)}, "incorrect data type"},
      {kNetQosPort.name, {Value("tcp"), Value("new")}, "not all arguments"},
      {kNetQosPort.name, {Value("tcp"), Value("new"), Value(554)}, "incorrect data type"},
      {kNetQosPort.name, {Value("tcp"), Value("new"), Value(554u)}, ""},
      {kNetGetInfo.name, {Value(1), Value(2)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The untyped call lets wrong counts and types through to the service's own checks.
    Result<Value> r = bus.CallArgs(kNetAdd.service, c.cmd, c.args);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
  }
}

TEST(NetworkBus, SubscribersByNameInTwoSeparateTables) {
  BusFixture f;
  ZBus& bus = *f.c.ZBus;
  EventHandler h = [](const Args&) {};
  ASSERT_TRUE(bus.Call(kNetAdd, "web", h));
  ASSERT_TRUE(bus.Call(kNetAdd, "web", h));  // replaces
  // Registered for gateway events only: not an address-change subscriber.
  Result<NoAnswer> r = bus.Call(kNetDelNetChangeSub, "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "web: data exist");
  EXPECT_TRUE(r.error().Is(ErrDataExist));
  // One removal is enough although "web" was added twice, and the next one fails: the second add
  // replaced the first.
  EXPECT_TRUE(bus.Call(kNetDel, "web"));
  EXPECT_FALSE(bus.Call(kNetDel, "web"));

  // The fixture does not start the service, and all three fields then read "<nil>".
  Result<NetInfo> info = bus.Call(kNetGetInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (NetInfo{"<nil>", "<nil>", "<nil>"}));
}

// Gateway subscribers are called with no lock held: one that unsubscribes
// itself, or subscribes another, from its call neither hangs nor stops the
// others; only changes of the state are reported.
TEST(NetworkBus, GatewaySubscribersMayChangeTheTableFromTheirCall) {
  BusFixture f;
  ZBus& bus = *f.c.ZBus;
  std::vector<std::string> calls;
  // Records the flag it is given, which is true for a lost gateway.
  EventHandler steady = [&](const Args& a) {
    calls.push_back(*a.at(0).As<bool>() ? "steady true" : "steady false");
  };
  // Changes the table twice while the event is being delivered: it removes itself and enters
  // steady under a second name.
  EventHandler once = [&](const Args&) {
    calls.push_back("once");
    EXPECT_TRUE(bus.Call(kNetDel, "once"));
    EXPECT_TRUE(bus.Call(kNetAdd, "late", steady));
  };
  ASSERT_TRUE(bus.Call(kNetAdd, "once", once));
  ASSERT_TRUE(bus.Call(kNetAdd, "steady", steady));

  // Runs in another thread so that a deadlock shows as a timeout here. The vector needs no lock,
  // because it is read after the future is ready.
  auto events = std::async(std::launch::async, [&] {
    for (bool lost : {true, true, false}) ForTestGatewayEvent(*f.service, lost);
  });
  ASSERT_EQ(events.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a subscriber that changed the table hung the gateway watch";
  // The first loss reaches "once" and "steady"; "late", added during that round, is not called in
  // it. The repeated loss is no change and reports nothing. The recovery reaches "steady" and
  // "late", which share one handler, hence two equal lines.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"once", "steady true", "steady false", "steady false"}));
}

}  // namespace
}  // namespace hovar::network
