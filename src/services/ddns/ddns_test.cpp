#include "services/ddns/ddns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/deviceinfo/deviceinfo.h"
#include "fakes.h"
#include "peer_process.h"
#include "recording_logger.h"
#include "run_program.h"
#include "services/ddns/client/dyndns.h"

namespace hovar::ddns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// A provider stand-in over HTTPS with a certificate for "localhost", trusted through
// its own file only.
class DdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ddns_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto gen = testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                    (dir_ / "key.pem").string(), "-out", (dir_ / "ca.pem").string(),
                                    "-days", "1", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=DNS:localhost"});
    ASSERT_EQ(gen.exitCode, 0);
    WriteText(dir_ / "answer", "good 10.77.0.2\n");
    const char* src = std::getenv("HOVAR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(
        peer_.Start({"/usr/bin/python3", std::string(src) + "/src/services/ddns/ddns_peer.py",
                     (dir_ / "ca.pem").string(), (dir_ / "key.pem").string(), dir_.string()}));
    endpoint_ = {"localhost:" + peer_.FirstLine(), (dir_ / "ca.pem").string()};
  }
  void TearDown() override {
    peer_.Stop();
    fs::remove_all(dir_);
  }

  // One update. A try that a starved machine ends at the client's one-second connection limit
  // is made again, as the service makes it again later: no case here wants a timeout.
  Error UpdatePastTimeouts(DdnsClient& client) {
    Error e;
    for (int i = 0; i < 5; ++i) {
      fs::remove(dir_ / "requests");
      fs::remove(dir_ / "agents");
      e = client.Update(Context::Background());
      if (!e || e.Text().find("Timeout was reached") == std::string::npos) break;
    }
    return e;
  }

  std::string Requests() { return ReadText(dir_ / "requests"); }
  size_t RequestCount() {
    const std::string r = Requests();
    return static_cast<size_t>(std::count(r.begin(), r.end(), '\n'));
  }

  fs::path dir_;
  testing::PeerProcess peer_;
  Endpoint endpoint_;
};

TEST_F(DdnsTest, UpdateRequestsAndAnswers) {
  struct Case {
    const char* name;
    DyndnsAccount account;
    std::string answer;
    bool trusted;
    const char* error;    // "" for success; otherwise a part of the error text
    const char* request;  // the logged request line; "" for none
  };
  const std::string big(70 * 1024, 'g');
  const Case cases[] = {
      {"good",
       {"cam.example.test", "cam", "secret"},
       "good 10.77.0.2\n",
       true,
       "",
       "/nic/update?hostname=cam.example.test Basic Y2FtOnNlY3JldA==\n"},
      {"nochg with text",
       {"cam.example.test", "cam", "secret"},
       "nochg 1.2.3.4",
       true,
       "",
       "/nic/update?hostname=cam.example.test Basic Y2FtOnNlY3JldA==\n"},
      {"refused: the whole answer",
       {"cam.example.test", "cam", "wrong"},
       "<html>badauth</html>",
       true,
       "<html>badauth</html>",
       "/nic/update?hostname=cam.example.test Basic Y2FtOndyb25n\n"},
      {"no user, no authorization",
       {"cam.example.test", "", "secret"},
       "good",
       true,
       "",
       "/nic/update?hostname=cam.example.test -\n"},
      {"domain escaped",
       {"a&myip=6.6.6.6 x", "", ""},
       "good",
       true,
       "",
       "/nic/update?hostname=a%26myip%3D6.6.6.6%20x -\n"},
      {"answer over the cap", {"cam.example.test", "", ""}, big, true, "larger than", "?"},
      {"untrusted certificate", {"cam.example.test", "", ""}, "good", false, "SSL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_ / "answer", c.answer);
    auto client = NewDyndnsClient(c.account, endpoint_.host,
                                  c.trusted ? endpoint_.caFile : (dir_ / "absent.pem").string());
    Error e = UpdatePastTimeouts(*client);
    if (*c.error) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    if (std::string_view(c.request) != "?") {
      EXPECT_EQ(Requests(), c.request);
    }
    // The update protocol wants every client to name itself and its version.
    if (*c.request) {
      EXPECT_EQ(ReadText(dir_ / "agents"),
                "hovar/" + std::string(deviceinfo::kFirmwareVersion) + "\n");
    }
  }
}

// The one-second limit bounds the connection, not the TLS handshake after it (a distant
// provider, or a slow CPU loading its trusted certificates, takes longer); a connection that
// does not stand within it still ends the try then.
TEST_F(DdnsTest, ConnectionLimitLeavesTheHandshakeItsTime) {
  WriteText(dir_ / "handshake_delay", "1.5");
  auto client =
      NewDyndnsClient({"cam.example.test", "cam", "secret"}, endpoint_.host, endpoint_.caFile);
  Error e = client->Update(Context::Background());
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(RequestCount(), 1u);

  // A listener whose queue is full drops the connection's SYN: it never stands.
  const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(full, 0), 0);
  ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(queued, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&a), len), 0);
  auto stuck = NewDyndnsClient({"cam.example.test", "", ""},
                               "localhost:" + std::to_string(ntohs(a.sin_port)), endpoint_.caFile);
  const auto began = std::chrono::steady_clock::now();
  e = stuck->Update(Context::Background());
  const auto took = std::chrono::steady_clock::now() - began;
  close(queued);
  close(full);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("Timeout was reached"), std::string::npos) << e.Text();
  // The exchange's own limit is 30 s.
  EXPECT_LT(took, 20s);
}

// The answers after which the protocol wants no retry until the settings change, and some
// after which a later retry is right.
TEST_F(DdnsTest, AnswersThatStopUpdates) {
  struct Case {
    const char* answer;
    bool stop;
  };
  const Case cases[] = {
      {"badauth", true},   {"nohost\n", true},
      {"notfqdn", true},   {"abuse", true},
      {"badagent", true},  {"badauth\r\n", true},
      {"911", false},      {"dnserr", false},
      {"numhost", false},  {"<html>badauth</html>", false},
      {"badauthx", false},
  };
  auto client =
      NewDyndnsClient({"cam.example.test", "cam", "secret"}, endpoint_.host, endpoint_.caFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    WriteText(dir_ / "answer", c.answer);
    Error e = UpdatePastTimeouts(*client);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Is(ErrUpdatesStopped), c.stop) << e.Text();
    EXPECT_TRUE(e.Text().starts_with(std::string_view(c.answer).substr(0, 3))) << e.Text();
  }
}

TEST(DdnsCheck, PeriodMustBePositive) {
  EXPECT_FALSE(CheckConfig({{"enabled", true}, {"period", 0.5}}));
  for (double p : {0.0, -1.0}) {
    EXPECT_EQ(CheckConfig({{"enabled", true}, {"period", p}}).Text(),
              "DDNS period must be greater than 0");
  }
  EXPECT_TRUE(CheckConfig({{"period", "1"}}));  // a conversion error
}

struct ServiceBed {
  explicit ServiceBed(nlohmann::json section) {
    c.Log = log;
    c.Cfg = cfg;
    cfg->Put("ddns", std::move(section));
  }
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
  Components c;
};

TEST_F(DdnsTest, ServiceUpdatesAtStartThenEveryPeriodUntilStopped) {
  ServiceBed bed({{"enabled", true},
                  {"domain", "cam.example.test"},
                  {"username", "cam"},
                  {"password", "secret"},
                  {"type", kDyndnsType},
                  {"period", 0.4}});  // whole part 0 counts as one unit
  auto svc = NewDdnsAt(&bed.c, endpoint_, 300ms);
  auto lines = [&] {
    std::string requests = Requests();
    return std::count(requests.begin(), requests.end(), '\n');
  };
  auto began = std::chrono::steady_clock::now();
  std::thread run([&] { svc->Start(); });
  for (int i = 0; i < 400 && lines() < 3; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  auto took = std::chrono::steady_clock::now() - began;
  svc->Stop();
  run.join();
  ASSERT_GE(lines(), 3);
  // One at the start, then one a period: the third comes two periods after the start at the
  // earliest, however busy the machine.
  EXPECT_GE(took, 600ms);
  // Stopped: no more.
  auto stopped = lines();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(lines(), stopped);

  // A failed update is logged with the answer and retried; the password never shows.
  fs::remove(dir_ / "requests");
  WriteText(dir_ / "answer", "dnserr");
  svc = NewDdnsAt(&bed.c, endpoint_, 300ms);
  ASSERT_FALSE(bed.cfg->SetConfig({{"ddns",
                                    {{"enabled", true},
                                     {"domain", "cam.example.test"},
                                     {"username", "cam"},
                                     {"password", "secret"},
                                     {"type", kDyndnsType},
                                     {"period", 1}}}}));
  for (int i = 0; i < 100 && bed.log->Count(Severity::Error, "dnserr") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  svc->Stop();
  EXPECT_GE(bed.log->Count(Severity::Error, "failed to update DDNS service: dnserr"), 2u);
  for (const auto& line : bed.log->Lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos);
}

// A refused account gets one request and one log line, not one every period, until the
// section changes.
TEST_F(DdnsTest, RefusedAccountWaitsForNewSettings) {
  nlohmann::json section = {{"enabled", true},     {"domain", "cam.example.test"},
                            {"username", "cam"},   {"password", "wrong"},
                            {"type", kDyndnsType}, {"period", 1}};
  ServiceBed bed(section);
  WriteText(dir_ / "answer", "badauth");
  auto svc = NewDdnsAt(&bed.c, endpoint_, 200ms);
  std::thread run([&] { svc->Start(); });
  for (int i = 0; i < 200 && RequestCount() < 1; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1200ms);  // six periods
  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_EQ(bed.log->Count(Severity::Error, "failed to update DDNS service: badauth"), 1u);

  WriteText(dir_ / "answer", "good 10.77.0.2");
  section["password"] = "secret";
  ASSERT_FALSE(bed.cfg->SetConfig({{"ddns", section}}));
  for (int i = 0; i < 200 && RequestCount() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(RequestCount(), 3u);  // the new settings are tried, then every period again
  svc->Stop();
  run.join();
  EXPECT_EQ(bed.log->Count(Severity::Error, "badauth"), 1u);
}

TEST_F(DdnsTest, ServiceRefusesOtherProvidersAndStaysOffWhenDisabled) {
  struct Case {
    nlohmann::json section;
    const char* log;
  };
  const Case cases[] = {
      {{{"enabled", true}, {"domain", "d"}, {"type", "other"}, {"period", 1}},
       "DDNS config error: unsupported DDNS provider other"},
      {{{"enabled", false}, {"type", kDyndnsType}, {"period", 1}}, "DDNS service disabled"},
      {{{"enabled", "yes"}}, "DDNS config error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ServiceBed bed(c.section);
    auto svc = NewDdnsAt(&bed.c, endpoint_, 100ms);
    svc->Start();  // returns at once
    EXPECT_TRUE(bed.log->Has(Severity::Info, c.log) || bed.log->Has(Severity::Error, c.log));
    svc->Stop();
  }
  EXPECT_EQ(Requests(), "");
}

}  // namespace
}  // namespace hovar::ddns
