/*
 * Runs the ONVIF service from its configuration check to live requests, with a fake configuration,
 * a recording logger and a bus of its own. The fixture builds the service, and the tests reach it
 * through the bus route, by direct method calls or over loopback TCP. Which of the two request
 * paths is open depends on whether "onvif" and "httpd" name the same port. A Start that serves
 * blocks its thread, so it runs on a second one; the tests poll for a log line or an answer, and
 * must call Stop before joining.
 */
#include "services/onvif/onvif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "recording_logger.h"
#include "services/onvif/onvif_service.h"
#include "test_port.h"

namespace hovar::onvif {
namespace {

using testing::FakeConfig;
using testing::RecordingLogger;

// The empty object stands for a missing port and passes. 65535 is the highest value accepted, and
// the string "80" is refused although its text would be a valid port.
TEST(OnvifConfigCheck, PortDefaultsTo80AndMustLieInRange) {
  struct Case {
    nlohmann::json requested;
    bool ok;
  };
  const Case cases[] = {
      {nlohmann::json::object(), true},
      {{{"port", 8080}}, true},
      {{{"port", 65535}, {"enabled", false}}, true},
      {{{"port", 0}}, false},
      {{{"port", 70000}}, false},
      {{{"port", "80"}}, false},
  };
  for (const Case& c : cases) {
    Error e = CheckConfig(c.requested);
    // An Error converts to true when it holds a failure, so !e means the configuration was
    // accepted. The dumped JSON names the failing case.
    EXPECT_EQ(!e, c.ok) << c.requested.dump();
  }
  EXPECT_TRUE(CheckConfig({{"port", 0}}).Is(ErrNotSupport));
}

// System utilities whose GetInt reads numbers, for the RTSP port.
struct NumberUtils : testing::FakeSysUtils {
  // Only a JSON number is read, so a test can make a port unreadable by storing a string, as
  // AddressesUseTheConfiguredPorts does with "x". Going through double drops a fraction: 8554.9
  // would give 8554.
  Result<int32_t> GetInt(const nlohmann::json& o, std::string_view key) override {
    auto it = o.find(std::string(key));
    if (it == o.end() || !it->is_number()) return ErrIncorrectDataType;
    return static_cast<int32_t>(it->get<double>());
  }
};

// Keeps the status and body of an answer and drops its headers. A status of 0 means that
// WriteHeader was not called.
struct RecordingWriter : HttpResponseWriter {
  void SetHeader(std::string, std::string) override {}
  void WriteHeader(int s) override { status = s; }
  // Appends, since an answer may come in several pieces. Two requests on one writer therefore run
  // together in body.
  void Write(std::string_view data) override { body += data; }
  int status = 0;
  std::string body;
};

class OnvifServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "onvif" and "httpd" share port 80, which makes the service answer over the bus instead of
    // opening a socket. Tests that want a listener replace these sections before calling Start.
    cfg = std::make_shared<FakeConfig>(nlohmann::json{
        {"onvif", {{"enabled", true}, {"port", 80}, {"netIntf", "lo"}}},
        {"httpd", {{"port_http", 80}, {"port_https", 443}}},
        {"streamd", {{"port_rtsp", 8554}}},
    });
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<NumberUtils>();
    // The concrete type gives the tests access to snapshot, httpProxy80 and the address methods.
    // NewOnvif is handed the address of c, which is declared before service and so outlives the
    // fixture's own reference to it.
    service = std::dynamic_pointer_cast<OnvifService>(NewOnvif(&c));
  }
  void TearDown() override {
    // Stop has to come first, because the join waits for Start to return. For tests that already
    // stopped the service this is a second Stop, which must do no harm.
    service->Stop();
    // Not joinable when the test never started the thread or has joined it itself.
    if (runner.joinable()) runner.join();
  }

  void StartAndWaitForProxy() {
    runner = std::thread([this] { service->Start(); });
    // Waits up to 500 rounds of 10 ms, about 5 seconds, for the log line that marks the bus route
    // as ready. Running out of rounds is not reported here; the caller's next check fails instead.
    for (int i = 0; i < 500 && !log->Has(Severity::Info, "Proxy port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends a request without a body over the bus. The result tells only whether the call was
  // delivered and accepted: ErrNotFound means no route is registered, while the HTTP status and
  // text end up in writer.
  Result<NoAnswer> Proxy(std::string method) {
    auto r = std::make_shared<HttpRequest>();
    r->method = std::move(method);
    r->target = "/onvif/device_service";
    return c.ZBus->Call(kOnvifProxy, std::shared_ptr<HttpResponseWriter>(writer),
                        std::shared_ptr<const HttpRequest>(r));
  }

  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeConfig> cfg;
  Components c;
  std::shared_ptr<OnvifService> service;
  // Shared by all Proxy calls of a test. Tests that judge each answer by itself put a new writer
  // here before each request.
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the program.
  std::thread runner;
};

TEST_F(OnvifServiceTest, SharedWebPortAnswersThroughTheBusUntilStop) {
  StartAndWaitForProxy();
  ASSERT_TRUE(Proxy("GET").ok());
  EXPECT_EQ(writer->status, 200);
  EXPECT_NE(writer->body.find("you have to POST soap requests"), std::string::npos);
  // Loopback has no hardware address: the identity is the prefix alone.
  EXPECT_EQ(service->snapshot()->devUUID, kDevUUIDPrefix);

  service->Stop();
  // Once Start has returned, the route must be gone, so the check below needs no polling. The join
  // also makes TearDown skip its own.
  runner.join();
  EXPECT_TRUE(Proxy("GET").error().Is(ErrNotFound));
}

// The daemon's stop sequence can reach the service before its start thread
// has run: that Start must end at once and serve nothing, and a later change
// of "onvif" must not start a run either.
TEST_F(OnvifServiceTest, StopBeforeStartWins) {
  // A context the test can cancel is the way out if Start wrongly keeps running: the future from
  // std::async waits for its thread when destroyed, and the test would hang.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c.Ctx = ctx;
  service->Stop();
  auto started = std::async(std::launch::async, [this] { service->Start(); });
  // EXPECT rather than ASSERT, so that a failure here still goes on towards the cancel at the end.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Start after Stop kept running";
  // Writes the section back with the same content; the write itself is the change the service must
  // ignore. SetConfig returns an Error, so false means it succeeded.
  ASSERT_FALSE(cfg->SetConfig({{"onvif", cfg->GetConfig("onvif").value()}}));
  // There is no event to wait for when nothing should happen, so a wrongly started run gets 200 ms
  // to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Proxy("GET").error().Is(ErrNotFound));
  EXPECT_FALSE(log->Has(Severity::Info, "Proxy port"));
  cancel();  // ends a run that the failure above left behind
  started.wait();
}

// The handler wants exactly two arguments, the writer and then the request. One or three give
// ErrNotAllArguments, and the right two in the wrong order give ErrIncorrectDataType. It is called
// directly, so no Start is needed.
TEST_F(OnvifServiceTest, ProxyArgumentsChecked) {
  auto w = std::shared_ptr<HttpResponseWriter>(writer);
  auto r = std::shared_ptr<const HttpRequest>(std::make_shared<HttpRequest>());
  EXPECT_TRUE(service->httpProxy80({Value(w)}).error().Is(ErrNotAllArguments));
  EXPECT_TRUE(service->httpProxy80({Value(w), Value(r), Value(1)}).error().Is(ErrNotAllArguments));
  EXPECT_TRUE(service->httpProxy80({Value(r), Value(w)}).error().Is(ErrIncorrectDataType));
  EXPECT_TRUE(service->httpProxy80({Value(w), Value(r)}).ok());
}

TEST_F(OnvifServiceTest, DisabledStartsNothingAndMissingInterfaceKeepsIdentity) {
  cfg->Put("onvif", {{"enabled", false}, {"port", 80}, {"netIntf", "lo"}});
  // Runs on the test's own thread, since Start returns by itself in all three cases here. If one
  // of them began to serve, the test would block at that call.
  service->Start();
  EXPECT_TRUE(log->Has(Severity::Debug, "onvif disabled"));
  EXPECT_TRUE(Proxy("GET").error().Is(ErrNotFound));
  EXPECT_EQ(service->snapshot()->devUUID, kDevUUIDPrefix);  // read before the check

  // An unknown interface is logged as an error, but the identity found by the run before must
  // survive.
  cfg->Put("onvif", {{"enabled", false}, {"netIntf", "nosuch0"}});
  service->Start();
  EXPECT_TRUE(log->Has(Severity::Error, "failed to get interface nosuch0: "));
  EXPECT_EQ(service->snapshot()->devUUID, kDevUUIDPrefix);

  // A string where a boolean belongs makes reading the section fail, and Start gives up with an
  // error in the log.
  cfg->Put("onvif", {{"enabled", "yes"}});
  service->Start();
  EXPECT_TRUE(log->Has(Severity::Error, "read config failed: "));
}

TEST_F(OnvifServiceTest, AddressesUseTheConfiguredPorts) {
  StartAndWaitForProxy();
  auto [ip, prefix] = GetIP();
  // The port is written out even when it is 80, the default for http.
  EXPECT_EQ(service->getXAddr("/onvif/device_service"),
            "http://" + ip + ":80/onvif/device_service");
  EXPECT_EQ(service->getRtspAddr("/main"), "rtsp://" + ip + ":8554/main");
  // NumberUtils refuses the string, and the address falls back to port 554.
  cfg->Put("streamd", {{"port_rtsp", "x"}});
  EXPECT_EQ(service->getRtspAddr("/main"), "rtsp://" + ip + ":554/main");
  // A host with no address besides loopback may yield an empty ip. The comparisons above still
  // hold then, as both sides use the same value.
  if (!ip.empty()) {
    EXPECT_GT(prefix, 0);
    // Searching backwards from position 0 can match only at the start, so 0 would mean that ip
    // begins with "127.".
    EXPECT_NE(ip.rfind("127.", 0), 0u);
  }
}

// The device service has an operation of the same name, so a 200 alone would not show which table
// was used. The ProfileCapabilities element in the body does.
TEST_F(OnvifServiceTest, MediaPathBelowItsRootReachesTheMediaTable) {
  StartAndWaitForProxy();
  auto post = [&](std::string_view target, std::string_view op) {
    auto r = std::make_shared<HttpRequest>();
    r->method = "POST";
    r->target = target;
    r->body = "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body><" +
              std::string(op) + "/></Body></Envelope>";
    writer = std::make_shared<RecordingWriter>();
    EXPECT_TRUE(c.ZBus
                    ->Call(kOnvifProxy, std::shared_ptr<HttpResponseWriter>(writer),
                           std::shared_ptr<const HttpRequest>(r))
                    .ok());
  };
  post("/onvif/media_service/x", "GetServiceCapabilities");
  EXPECT_EQ(writer->status, 200);
  EXPECT_NE(writer->body.find("<ProfileCapabilities MaximumNumberOfProfiles=\"3\">"),
            std::string::npos);
}

// Every typed field of the set operations is read as its type: a malformed value fails the
// request before the operation runs, as a value the operation reads does.
TEST_F(OnvifServiceTest, MalformedTypedFieldsFailTheRequest) {
  StartAndWaitForProxy();
  struct Case {
    std::string_view target, op, content;
    // True when the request must fail while its fields are being read, before the operation runs.
    bool refused;
  };
  // Each bad case holds one malformed value, so a failure points to one field. For booleans "2",
  // "yes" and "on" are refused while "1" and "true" pass, and the blanks in " 1 " do not spoil a
  // number.
  const Case cases[] = {
      {"/onvif/media_service", "SetVideoEncoderConfiguration",
       "<Configuration token=\"x\"></Configuration><ForcePersistence>maybe</ForcePersistence>",
       true},
      {"/onvif/media_service", "SetVideoEncoderConfiguration",
       "<Configuration><H264><GovLength>ten</GovLength></H264></Configuration>", true},
      {"/onvif/media_service", "SetVideoEncoderConfiguration",
       "<Configuration><MPEG4><GovLength>1.5</GovLength></MPEG4></Configuration>", true},
      {"/onvif/media_service", "SetVideoEncoderConfiguration",
       "<Configuration><Multicast><Port>x</Port></Multicast></Configuration>", true},
      {"/onvif/media_service", "SetVideoEncoderConfiguration",
       "<Configuration><Multicast><AutoStart>2</AutoStart></Multicast></Configuration>", true},
      {"/onvif/media_service", "SetVideoSourceConfiguration",
       "<Configuration><UseCount>one</UseCount></Configuration>", true},
      {"/onvif/media_service", "SetVideoSourceConfiguration",
       "<Configuration><Bounds x=\"0\" y=\"0\" width=\"wide\" height=\"1080\"/></Configuration>",
       true},
      {"/onvif/media_service", "SetVideoSourceConfiguration",
       "<Configuration><Bounds q:x=\"a\" xmlns:q=\"urn:q\"/></Configuration>", true},
      {"/onvif/media_service", "SetVideoSourceConfiguration",
       "<Configuration></Configuration><ForcePersistence>yes</ForcePersistence>", true},
      {"/onvif/media_service", "SetAudioEncoderConfiguration",
       "<Configuration></Configuration><ForcePersistence>yes</ForcePersistence>", true},
      {"/onvif/media_service", "SetAudioEncoderConfiguration",
       "<Configuration><Multicast><TTL>x</TTL></Multicast></Configuration>", true},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><MTU>big</MTU></NetworkInterface>", true},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><Enabled>yes</Enabled></NetworkInterface>", true},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><Link><AutoNegotiation>on</AutoNegotiation></Link></NetworkInterface>",
       true},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><Link><Speed>fast</Speed></Link></NetworkInterface>", true},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><IPv4><Enabled>1x</Enabled></IPv4></NetworkInterface>", true},
      // Well-formed values pass on to the operation.
      {"/onvif/media_service", "SetVideoSourceConfiguration",
       "<Configuration><UseCount> 1 </UseCount><Bounds x=\"0\" y=\"0\" width=\"1920\" "
       "height=\"1080\"/></Configuration><ForcePersistence>true</ForcePersistence>",
       false},
      {"/onvif/device_service", "SetNetworkInterfaces",
       "<NetworkInterface><Enabled>true</Enabled><Link><AutoNegotiation>1</AutoNegotiation>"
       "<Speed>100</Speed><Duplex>Full</Duplex></Link><MTU>1500</MTU></NetworkInterface>",
       false},
  };
  for (const Case& k : cases) {
    auto r = std::make_shared<HttpRequest>();
    r->method = "POST";
    r->target = k.target;
    r->body = "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body><" +
              std::string(k.op) + ">" + std::string(k.content) + "</" + std::string(k.op) +
              "></Body></Envelope>";
    writer = std::make_shared<RecordingWriter>();
    ASSERT_TRUE(c.ZBus
                    ->Call(kOnvifProxy, std::shared_ptr<HttpResponseWriter>(writer),
                           std::shared_ptr<const HttpRequest>(r))
                    .ok());
    // Looks only for the message of a failed read. A well-formed request may still get another
    // fault from the operation itself and count as not refused.
    EXPECT_EQ(writer->body.find("could not unmarshal request:: ") != std::string::npos, k.refused)
        << k.op << " " << k.content << ": " << writer->body;
  }
}

// One request over loopback TCP; the whole answer, "" when nothing listens.
std::string Exchange(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE would
  // end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    // Reads until the peer closes the connection, so a request must ask for "Connection: close" or
    // this loop may wait on an idle connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

TEST_F(OnvifServiceTest, OwnPortServesEveryPathAndRestartsHandOver) {
  const int port = testing::ReservePort();
  cfg->Put("onvif", {{"enabled", true}, {"port", port}, {"netIntf", "lo"}});
  // Started directly, because StartAndWaitForProxy waits for a log line of the bus route, which
  // this setup does not use.
  runner = std::thread([this] { service->Start(); });
  const std::string get = "GET /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = Exchange(port, get);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("you have to POST soap requests"), std::string::npos);
  EXPECT_TRUE(Proxy("GET").error().Is(ErrNotFound));  // no web-port route

  // Quick successive changes: each run takes over the port from the one before.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(cfg->SetConfig({{"onvif", cfg->GetConfig("onvif").value()}}));
  // Without the clear, the answer from before the changes would end the loop at once and prove
  // nothing about the last run.
  answer.clear();
  for (int i = 0; i < 1000 && answer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = Exchange(port, get);
  }
  EXPECT_NE(answer.find("you have to POST soap requests"), std::string::npos);
  // A run that tried to listen before its predecessor had let go of the port would have left this
  // error.
  EXPECT_EQ(log->Count(Severity::Error, "listen tcp"), 0u);

  // The restarted runs live on threads of their own: wait for their listener to close.
  service->Stop();
  for (int i = 0; i < 600 && !Exchange(port, get).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Exchange(port, get), "");
}

// When the web server moves off ONVIF's port, ONVIF opens a listener of its own there (once the
// web server has let the port go); when the web server comes back to it, ONVIF is served
// through it again.
TEST_F(OnvifServiceTest, FollowsTheWebServerOffAndOntoItsPort) {
  const int port = testing::ReservePort();
  cfg->Put("onvif", {{"enabled", true}, {"port", port}, {"netIntf", "lo"}});
  cfg->Put("httpd", {{"port_http", port}, {"port_https", 443}});
  StartAndWaitForProxy();
  ASSERT_TRUE(Proxy("GET").ok());
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The route exists on the bus only: no web server runs in this test, and ONVIF must not have
  // opened the port itself.
  EXPECT_EQ(Exchange(port, get), "");

  // Another program holds the port for a moment: the listener comes once it is free.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The address is left at zero, which is INADDR_ANY, so the port is held on every local address.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  // Moving the web server to port + 1 leaves ONVIF alone on its port. Only the setting changes;
  // nothing here listens on the new port.
  ASSERT_FALSE(cfg->SetConfig({{"httpd", {{"port_http", port + 1}, {"port_https", 443}}}}));
  // Keeps the port occupied while the service reacts, so that it has to cope with a busy port
  // before it gets a free one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(held);
  std::string answer;
  for (int i = 0; i < 1000 && answer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = Exchange(port, get);
  }
  EXPECT_NE(answer.find("you have to POST soap requests"), std::string::npos) << answer;
  EXPECT_TRUE(Proxy("GET").error().Is(ErrNotFound));

  // Back onto ONVIF's port: the own listener closes and the web route returns.
  ASSERT_FALSE(cfg->SetConfig({{"httpd", {{"port_http", port}, {"port_https", 443}}}}));
  bool proxied = false;
  // The switch happens on another thread, so the route is polled for. The port is polled
  // separately below, as the listener may close at a different moment.
  for (int i = 0; i < 1000 && !proxied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxied = Proxy("GET").ok();
  }
  EXPECT_TRUE(proxied);
  for (int i = 0; i < 600 && !Exchange(port, get).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Exchange(port, get), "");
  // A change of the web server's other settings leaves ONVIF alone.
  const size_t starts = log->Count(Severity::Info, "Start onvif service");
  // Only port_https differs from the section before, and the number of starts must stay the same.
  ASSERT_FALSE(cfg->SetConfig({{"httpd", {{"port_http", port}, {"port_https", 8443}}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log->Count(Severity::Info, "Start onvif service"), starts);
}

}  // namespace
}  // namespace hovar::onvif
