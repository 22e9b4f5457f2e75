/*
 * Exercises the SNMP service from a plain table lookup up to a live agent on its UDP port. The
 * tests that run a service fill a Fixture with fakes, hand its Components to NewSnmp, then drive
 * it through Start, configuration changes and Stop. The agent works on its own thread, so its
 * effects are read from outside: log records, and counts of threads, descriptors, mapped libraries
 * and bound sockets under /proc. Tests that depend on process-wide state use child processes or a
 * private network namespace.
 */
#include "services/snmp/snmp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/snmp/agent_module.h"
#include "skip.h"

namespace hovar::snmp {
namespace {

namespace fs = std::filesystem;

// The ten values all differ, so a lookup answering from the wrong field fails its comparison. They
// are given by position and must follow the member order of StatusInfo.
StatusInfo FakeStatus() {
  return {"HV-TEST",  "SN42",    "02:00:00:00:00:01", 77,       2048,
          1700000000, "webhash", "webdate",           "fwhash", "fwdate"};
}

class FakeDeviceInfo : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "HV-TEST"; }
  StatusInfo GetStatus() override { return FakeStatus(); }
};

// Builds an OID under the private root: E() is the root itself, E({3, 5}) is
// 1.3.6.1.4.1.32473.3.5.
Oid E(std::initializer_list<uint32_t> tail = {}) {
  Oid o = PrivateRoot();
  o.insert(o.end(), tail);
  return o;
}

TEST(SnmpTest, PrivateSubtreeAnswersGetAndGetNextInFieldOrder) {
  const StatusInfo s = FakeStatus();
  struct Case {
    Oid asked;
    bool next;
    std::optional<MibValue> want;
  };
  // GET needs an exact match, so E({1, 0}), a child of an existing object, finds nothing. GETNEXT
  // compares number by number: E({3, 5}) sorts after object 3 and before object 4, so it yields
  // "77". 1.3.6.1.4.2 is shorter than the root but already larger at its sixth number, so nothing
  // follows it.
  const std::vector<Case> cases = {
      {E(), false, MibValue{E(), "Zorva Corporation"}},
      {E({1}), false, MibValue{E({1}), "HV-TEST"}},
      {E({2}), false, MibValue{E({2}), "SN42"}},
      {E({3}), false, MibValue{E({3}), "02:00:00:00:00:01"}},
      {E({4}), false, MibValue{E({4}), "77"}},
      {E({5}), false, MibValue{E({5}), "2048"}},
      {E({6}), false, MibValue{E({6}), "1700000000"}},
      {E({7}), false, MibValue{E({7}), "webhash"}},
      {E({8}), false, MibValue{E({8}), "webdate"}},
      {E({9}), false, MibValue{E({9}), "fwhash"}},
      {E({10}), false, MibValue{E({10}), "fwdate"}},
      {E({11}), false, std::nullopt},
      {E({1, 0}), false, std::nullopt},
      {{1, 3, 6, 1, 4, 1}, false, std::nullopt},
      // GETNEXT: from before the subtree, inside it, between objects, and past its end.
      {{1, 3, 6, 1, 4, 1}, true, MibValue{E(), "Zorva Corporation"}},
      {E(), true, MibValue{E({1}), "HV-TEST"}},
      {E({3, 5}), true, MibValue{E({4}), "77"}},
      {E({9}), true, MibValue{E({10}), "fwdate"}},
      {E({10}), true, std::nullopt},
      {E({10, 1}), true, std::nullopt},
      {{1, 3, 6, 1, 4, 2}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateMibLookup(s, c.asked, c.next), c.want)
        << "oid length " << c.asked.size() << " last " << c.asked.back() << " next " << c.next;
  }
}

// NewSnmp keeps a pointer to c, so declare the fixture before the service; it is then destroyed
// after it.
struct Fixture {
  explicit Fixture(nlohmann::json snmp) {
    c.Log = log;
    c.Cfg = cfg;
    c.DevInfo = std::make_shared<FakeDeviceInfo>();
    cfg->Put("snmp", std::move(snmp));
  }
  // Declared first, so the sandbox is set up before the other members and removed after them.
  testing::SandboxRoot sandbox;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
  Components c;
};

// A complete, enabled section; callers vary only the pass phrases, the part the checker measures.
nlohmann::json Section(std::string auth, std::string priv = "privpass1") {
  return {{"enabled", true},
          {"username", "admin"},
          {"authpass", std::move(auth)},
          {"privpass", std::move(priv)},
          {"std_community", "brevalkor"}};
}

TEST(SnmpTest, CheckerRefusesShortPassPhrasesAndWrongShapes) {
  Fixture f(Section("authpass1"));
  auto service = NewSnmp(&f.c);
  ConfigChecker check = f.cfg->Checker("snmp");
  ASSERT_TRUE(check);
  // An Error tests true when it holds a failure, so EXPECT_FALSE means accepted. This phrase has
  // exactly 8 characters, the minimum; the 7-character one below is refused.
  EXPECT_FALSE(check(Section("8charsok")));
  // The checker measures a pass phrase only when one is set, so unset ones pass here; Run is what
  // declines to serve without them.
  EXPECT_FALSE(check(Section("", "")));
  EXPECT_NE(check(Section("7chars!")).Text().find("authpass"), std::string::npos);
  EXPECT_NE(check(Section("authpass1", "short")).Text().find("privpass"), std::string::npos);
  // A string where a boolean belongs already fails in FromJson, before any length is looked at.
  EXPECT_TRUE(check({{"enabled", "yes"}}));
}

TEST(SnmpTest, IncompleteSecuritySettingsDisableTheService) {
  // The checker would accept this section, but Run needs the user name and both pass phrases, so
  // it logs the error and returns before agent_.Serve.
  Fixture f(Section("authpass1", ""));
  auto service = NewSnmp(&f.c);
  service->Start();
  EXPECT_TRUE(f.log->Has(Severity::Error, "no SNMP security settings are set"));
  EXPECT_TRUE(f.log->Has(Severity::Info, "SNMP disabled"));
  service->Stop();
}

int CountAgentThreads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "snmp-agent") ++n;
  }
  return n;
}

// What the process has mapped of the agent module and the agent library.
bool MapsAgentLibrary() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The prefix also matches the library's sibling files, so either the module or any part of the
    // library counts.
    if (line.find(kAgentModule) != std::string::npos ||
        line.find("libnetsnmp") != std::string::npos)
      return true;
  }
  return false;
}

TEST(SnmpTest, AServiceThatDoesNotServeOpensNoModuleAndStartsNoAgentThread) {
  // A fresh process for each case: a module once opened stays for the process's life.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    nlohmann::json section;
  } cases[] = {
      {"off", {{"enabled", false}}},
      {"no privacy pass phrase", Section("authpass1", "")},
  };
  for (const auto& c : cases) {
    // Only the exit status and standard error come back from the child, so the findings are
    // printed as well as deciding the exit code. Their initial values would all fail the check.
    EXPECT_EXIT(
        {
          bool sawLog = false;
          bool mapped = true;
          int threads = -1;
          {  // the fixture's sandbox folder goes before _Exit, which runs no destructor
            Fixture f(c.section);
            auto service = NewSnmp(&f.c);
            service->Start();
            sawLog = f.log->Has(Severity::Info, "SNMP disabled");
            threads = CountAgentThreads();
            mapped = MapsAgentLibrary();
            service->Stop();
          }
          std::fprintf(stderr, "log %d threads %d mapped %d\n", sawLog, threads, mapped);
          std::_Exit(sawLog && threads == 0 && !mapped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "log 1 threads 0 mapped 0")
        << c.name;
  }
}

TEST(SnmpTest, TheAgentModuleIsFoundFromTheBuildTreeAndAMissingOneIsNamed) {
  std::vector<std::string> missingFirst = AgentModuleCandidates();
  missingFirst.insert(missingFirst.begin(), "/nonexistent/hovar-snmp.so");
  const struct {
    const char* name;
    std::vector<std::string> candidates;
    bool found;
    const char* why;  // a part of the reason when not found
  } cases[] = {
      {"the daemon's own list", AgentModuleCandidates(), true, ""},
      {"missing", {"/nonexistent/hovar-snmp.so"}, false, "/nonexistent/hovar-snmp.so"},
      {"a library without the entry",
       {"libc.so.6"},
       false,
       "libc.so.6 has no hovar_snmp_agent_new_v1"},
      {"missing, then found", missingFirst, true, ""},
  };
  for (const auto& c : cases) {
    std::string why;
    // Called directly, so each case makes its own search instead of sharing the entry OpenEngine
    // keeps. Reasons accumulate: in the last case why still names the first path although the
    // entry is found.
    const AgentEntry entry = LoadAgentEntry(c.candidates, why);
    EXPECT_EQ(entry != nullptr, c.found) << c.name << ": " << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

// Sockets bound to the agent's UDP port, from the kernel's table of this namespace.
int CountBoundPort() {
  std::ifstream udp("/proc/self/net/udp");
  char port[8];
  // The table prints ports as four upper-case hex digits, so 1161 becomes ":0489".
  snprintf(port, sizeof port, ":%04X", kPort);
  int n = 0;
  std::string line;
  std::getline(udp, line);  // header
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.ends_with(port)) ++n;
  }
  return n;
}

int CountDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted too, equally in each call, so comparisons with a
  // baseline still hold.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits up to 3 s for cond.
template <class F>
bool Eventually(F cond) {
  // 60 tries 50 ms apart; the call after the loop covers the last sleep.
  for (int i = 0; i < 60; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

TEST(SnmpTest, TwentyPassPhraseChangesLeaveOneAgentOnePortAndNoLeakedDescriptors) {
  // A network namespace of our own, so the port is ours alone.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
    HOVAR_SKIP("needs root for a network namespace");
  // unshare moves only the calling thread, and later threads inherit its namespace, so the service
  // must be created after it.
  Fixture f(Section("authpass0"));
  {
    auto service = NewSnmp(&f.c);
    service->Start();
    ASSERT_TRUE(Eventually([] { return CountBoundPort() == 1; }))
        << "the agent never bound its port";
    // The library's one-time set-up has run; what it keeps open is the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int baseline = CountDescriptors();
    for (int i = 1; i <= 20; ++i) {
      const auto before = std::chrono::steady_clock::now();
      ASSERT_FALSE(f.cfg->SetConfig({{"snmp", Section("authpass" + std::to_string(i))}}));
      // The change only posts to the agent thread.
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    }
    // Changes are carried out later on the agent thread, so the counts are polled until the old
    // sockets are closed and one is bound again.
    EXPECT_TRUE(Eventually([&] { return CountDescriptors() == baseline && CountBoundPort() == 1; }))
        << "descriptors " << CountDescriptors() << " (baseline " << baseline << "), port bound "
        << CountBoundPort() << " times";
    // Post starts a thread only when none is joinable, so restarts reuse the first one.
    EXPECT_EQ(CountAgentThreads(), 1);
    EXPECT_FALSE(f.log->Has(Severity::Error, "snmp-agent"));

    // Stop frees the port; the thread stays until the service goes.
    service->Stop();
    // Stop only posts the Unserve job, so the port may be freed shortly after it returns.
    EXPECT_TRUE(Eventually([] { return CountBoundPort() == 0; }));
    EXPECT_EQ(CountAgentThreads(), 1);
    // A start thread that runs only after the stop sequence, or a change that comes then,
    // binds nothing.
    service->Start();
    ASSERT_FALSE(f.cfg->SetConfig({{"snmp", Section("authpass21")}}));
    // A fixed pause, because the port is already free and Eventually would succeed at once without
    // giving a late bind time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CountBoundPort(), 0);
  }
  // The change handler holds only a weak pointer, so the service died with the scope above. The
  // Agent destructor joins its thread, so no polling is needed.
  EXPECT_EQ(CountAgentThreads(), 0);
  // The state folder is the board's, never the working folder.
  EXPECT_TRUE(fs::is_directory(f.sandbox.path() / "user_data/snmp"));
}

}  // namespace
}  // namespace hovar::snmp
