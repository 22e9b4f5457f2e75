/*
 * Runs the whole web service inside the test process against fakes of the network, media, clock
 * and configuration, with curl, openssl, ffmpeg and Python scripts as its clients. HttpdTest
 * builds the components and reserves two ports, WebApiTest also starts the service and waits until
 * it serves, and FactoryRolesTest swaps in other roles and users. Tests change a fake or a stored
 * section and then poll for the effect, because restarts happen on another thread. The recording
 * logger is shared with the service, so tests check log lines beside the answers.
 */
#include "services/httpd/httpd_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "components/auth/auth.h"
#include "components/logger/logger.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "interfaces/media_exchange.h"
#include "interfaces/picture.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"
#include "services/httpd/httpd.h"
#include "test_port.h"
#include "thread_census.h"

namespace hovar::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

// Listening TCP sockets of this process on port, from /proc (IPv4 and IPv6 tables).
int ListeningSockets(int port) {
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is its heading and would not parse as a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      // State 0A is a listening socket; connections, open or closing, on the same port have other
      // states and must not count.
      if (state != "0A") continue;
      // The local field is address:port in hexadecimal, so port 8080 ends in ":1F90". Cutting
      // after the last colon and reading base 16 gives 8080 back, for both address lengths.
      int p = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (p == port) ++n;
    }
  }
  return n;
}

// The network service as the web service sees it: an address and change events on demand.
class FakeNet {
 public:
  // Registers the three network calls the service makes. The handlers capture this, so the fake
  // has to live until the service is gone; the fixture's destructor sees to that by resetting the
  // service first.
  explicit FakeNet(ZBus& bus) {
    (void)bus.Register(kNetGetInfo, [this](const Args&) -> Result<Value> {
      // While ip_ is empty the answer carries no valid address, which keeps the service in its
      // polling loop until SetIP.
      std::lock_guard lock(mu_);
      return Value(NetInfo{ip_, "255.0.0.0", "127.0.0.1"});
    });
    (void)bus.Register(kNetAddNetChangeSub, [this](const Args& a) -> Result<Value> {
      // The first argument is the subscriber's name and the second its handler. Only one handler
      // is kept, so the subscription of a later run replaces the one before.
      if (a.size() < 2 || !a[1].Is<EventHandler>()) return ErrIncorrectDataType;
      std::lock_guard lock(mu_);
      handler_ = *a[1].As<EventHandler>();
      return Value();
    });
    (void)bus.Register(kNetDelNetChangeSub, [this](const Args&) -> Result<Value> {
      std::lock_guard lock(mu_);
      handler_ = nullptr;
      return Value();
    });
  }
  void SetIP(std::string ip) {
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
  }
  // The handler is copied and then called without mu_. It restarts the service's run, and a run
  // calls back into the handlers above, which take mu_; holding it here could lock both sides.
  void FireChange() {
    EventHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h({});
  }

 private:
  std::mutex mu_;
  std::string ip_;  // guarded by mu_
  EventHandler handler_;
};

class FakeDeviceInfo : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "test"; }
  StatusInfo GetStatus() override { return {}; }
};

// Keeps the instants the control channel sets.
class ClockUtils : public testing::FakeSysUtils {
 public:
  // Called on the service's threads while the test thread reads the list, hence the lock. The zone
  // is ignored, as the tests compare instants only.
  Error SetClock(std::chrono::system_clock::time_point at, const Zone&) override {
    std::lock_guard lock(mu);
    set.push_back(at);
    return {};
  }
  // Only counts, so the test process goes on and ControlChannel can check that exactly one reset
  // got through.
  void StopHovar() override { ++stops; }
  std::atomic<int> stops = 0;
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> set;  // guarded by mu
};

// Prepares all components but starts nothing, so a test can still change the address, a section or
// a certificate before StartService. The sandbox root holds the web pages, recordings and
// certificates the service reads.
class HttpdTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClockUtils> clock = std::make_shared<ClockUtils>();
  HttpdTest() : net(*bus) {
    c.Ctx = ctx;
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = bus;
    c.Buf = logger::NewBuffer();
    cfg->Put("httpd", {{"port_http", http}, {"port_https", https}});
    // This port differs from the reserved web port, so "/onvif/" is not forwarded unless a test
    // stores the web port here.
    cfg->Put("onvif", {{"port", 8899}, {"enabled", true}});
    cfg->Put("log", {{"level", 4}});
    cfg->Put("users", {testing::StoredUser("admin", kPassword, "admin"),
                       testing::StoredUser("viewer", kPassword, "user"),
                       // may read and change settings but not the users
                       testing::StoredUser("operator", kPassword, "operator")});
    // The role "user" stores set_users on purpose: LoginAnswersThroughZAuthenticate expects that
    // permission to be missing from what the viewer is told.
    cfg->Put("roles", {{"admin", {{"permissions", {"*"}}}},
                       {"operator", {{"permissions", {"config", "set"}}}},
                       {"user", {{"permissions", {"get_log", "set_users"}}}}});
    c.Utils = clock;
    c.DevInfo = std::make_shared<FakeDeviceInfo>();
    c.ConfigAuth = *auth::NewConfigAuth(cfg, c.Utils);
    c.DigestAuth =
        auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), c.ConfigAuth);
    testing::WriteWholeFile(root / "/zorva/web/index.html", "<html>camera</html>");
    std::string big;
    // Byte i is the letter at i % 26, so the content of a range shows the offset it was read from.
    // Offset 100 gives 100 % 26 = 22, the letter w.
    for (int i = 0; i < 1000; ++i) big += static_cast<char>('a' + i % 26);
    // The same clip and odd file name go below the card's folder and the web root. "/media/" is
    // open while "/rec/" wants credentials, so ranges and listings can be tried on both roads.
    testing::WriteWholeFile(root / "/tmp/sd/rec/2026/clip.mp4", big);
    testing::WriteWholeFile(root / "/tmp/sd/rec/a<b>.txt", "x");
    testing::WriteWholeFile(root / "/zorva/web/media/2026/clip.mp4", big);
    testing::WriteWholeFile(root / "/zorva/web/media/a<b>.txt", "x");
  }
  ~HttpdTest() override {
    // The cancel comes first, so waits on the context can end before the service's destructor
    // joins its threads. The service goes here because it uses c, which is a member of this
    // fixture.
    cancel();
    service.reset();
  }

  void StartService() {
    service = NewHttpd(&c);
    service->Start();
  }

  // A self-signed certificate for 127.0.0.1 in "/user_data"; returns its path.
  std::string MakeCert() {
    std::string crt = root / "/user_data/server.crt";
    std::string key = root / "/user_data/server.key";
    std::filesystem::create_directories(root / "/user_data");
    // curl checks the certificate against the address in the URL, so the address has to stand in
    // subjectAltName; with it, --cacert works without switching verification off.
    EXPECT_EQ(
        RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt})
            .exitCode,
        0);
    return crt;
  }

  std::string Url(std::string_view path, bool tls = false) const {
    return Sprintf("%s://127.0.0.1:%d%s", tls ? "https" : "http", tls ? https : http, path);
  }

  // curl's output with the given arguments; the status code when only the URL is given.
  std::string Curl(std::vector<std::string> args) {
    // The time limit turns a server that hangs into a failed check after 10 s, where the test
    // would otherwise block.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv).out;
  }
  // curl prints 000 as the code when no HTTP answer came, which the tests read as nothing
  // listening. Extra arguments go in front of the URL.
  std::string Status(std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(path));
    return Curl(args);
  }

  // Every caller expects the server up: the bound is for a sanitized build on a busy machine,
  // where a restart after a burst of network changes took longer than 5 s.
  // Fails with what the service logged, which says why it does not serve.
  ::testing::AssertionResult WaitServing(std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      // Right after a change this 200 can still come from the servers about to be replaced. A test
      // that needs the new ones has to poll for something that differs between the two.
      last = Status("/");
      if (last == "200") return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure()
           << "\"/\" answered " << last << "; the service logged:" << log->Text();
  }

  static constexpr std::string_view kPassword = "Pw-0f9e8d7c";

  // Initialisation follows this order: ctx and cancel are copied from rootCtx, and net registers
  // on bus, so rootCtx and bus must stay ahead of them.
  testing::SandboxRoot root;
  std::pair<Context, CancelFunc> rootCtx = Context::WithCancel(Context::Background());
  Context ctx = rootCtx.first;
  CancelFunc cancel = rootCtx.second;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
  std::shared_ptr<ZBus> bus = zbus::New();
  FakeNet net;
  Components c;
  int http = testing::ReservePort();
  int https = testing::ReservePort();
  std::shared_ptr<Service> service;
};

TEST_F(HttpdTest, OpensOnceAnAddressAppearsAndServesStaticFiles) {
  StartService();
  // Longer than two of the service's 250 ms polls, so the check below meets a service that has
  // asked for an address and is waiting, not one that has yet to start.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Status("/"), "000");  // no address yet, nothing listens
  net.SetIP("127.0.0.1");
  auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitServing());
  // The address is looked for four times a second; the bound leaves room for a loaded machine
  // (1.4 s in one run) and still tells a poll from a retry after a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 5s);

  EXPECT_EQ(Curl({Url("/")}), "<html>camera</html>");
  // Ranges, dates, listing, types.
  std::string clip = "/media/2026/clip.mp4";
  std::string body = Curl({"-r", "100-199", Url(clip)});
  EXPECT_EQ(body.size(), 100u);
  // Offsets 100 to 102 hold the letters numbered 22 to 24, counting a as 0. A range that began one
  // byte off would still be 100 long but fail here.
  EXPECT_EQ(body.substr(0, 3), "wxy");
  EXPECT_EQ(Status(clip, {"-r", "100-199"}), "206");
  // "-100" asks for the last 100 bytes, while "5000-" starts behind the end of the 1000-byte file
  // and cannot be satisfied.
  EXPECT_EQ(Curl({"-r", "-100", Url(clip)}).size(), 100u);
  EXPECT_EQ(Status(clip, {"-r", "5000-"}), "416");
  // The clip was written moments ago, so it is unchanged since a date far ahead and changed since
  // one long past.
  EXPECT_EQ(Status(clip, {"-H", "If-Modified-Since: Sun, 01 Jan 2090 00:00:00 GMT"}), "304");
  EXPECT_EQ(Status(clip, {"-H", "If-Modified-Since: Sun, 01 Jan 2000 00:00:00 GMT"}), "200");
  std::string head = Curl({"-I", Url(clip)});
  EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
  EXPECT_NE(head.find("Last-Modified: "), std::string::npos);
  std::string listing = Curl({Url("/media/")});
  EXPECT_NE(listing.find("<a href=\"2026/\">2026/</a>"), std::string::npos) << listing;
  // The file name contains angle brackets; unescaped, they would become markup in the listing.
  EXPECT_NE(listing.find("a&lt;b&gt;.txt</a>"), std::string::npos) << listing;
  // The listing's links are relative, as "2026/" is, so a folder has to be opened with its final
  // slash for them to resolve.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", Url("/media/2026")}),
            "301 " + Url("/media/2026/"));
  EXPECT_EQ(Status("/nosuch.html"), "404");

  // Traversal: nothing outside the roots, whatever the spelling.
  std::filesystem::create_symlink("/etc", root / "/zorva/web/etc-link");
  // --path-as-is stops curl from folding the dots away itself, without which the server would not
  // get to see them. The cases use plain and percent-encoded dots, encoded slashes, a double
  // slash, a followed redirect and a link that leads out of the root.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--path-as-is", Url("/rec/../../etc/passwd")},
           {"--path-as-is", Url("/%2e%2e/%2e%2e/etc/passwd")},
           {"--path-as-is", Url("/..%2f..%2fetc/passwd")},
           {"--path-as-is", Url("//etc/passwd")},
           {"-L", "--path-as-is", Url("/rec/../../etc/passwd")},
           {Url("/etc-link/passwd")},
       }) {
    std::string out = Curl(args);
    // The account file starts its lines with user names, so "root:" in the output means its
    // content came through. The status may differ from case to case and is left open.
    EXPECT_EQ(out.find("root:"), std::string::npos) << args.back();
  }
}

TEST_F(HttpdTest, OnvifForwardedOnlyWhileItSharesTheWebPort) {
  // Stored before the start, so the first front end already shares its port with ONVIF and hands
  // "/onvif/" to the bus command.
  cfg->Put("onvif", {{"port", http}});
  net.SetIP("127.0.0.1");
  StartService();
  ASSERT_TRUE(WaitServing());
  EXPECT_TRUE(
      log->Has(Severity::Info, Sprintf("Enable proxy %d:/onvif/* requests to onvif", http)));

  // Not registered: the bus error is the answer.
  EXPECT_EQ(Curl({"-X", "POST", Url("/onvif/device_service")}), "query failnot found\n");

  ASSERT_FALSE(bus->Register(kOnvifProxy, [](const Args& a) -> Result<Value> {
    // As gives null when the argument has another type, so a change in what the front end passes
    // on shows up as an error answer.
    auto* w = a.at(0).As<std::shared_ptr<HttpResponseWriter>>();
    auto* r = a.at(1).As<std::shared_ptr<const HttpRequest>>();
    if (w == nullptr || r == nullptr) return ErrIncorrectDataType;
    (*w)->SetHeader("Content-Type", "application/soap+xml");
    (*w)->Write("soap:" + (*r)->method + " " + (*r)->target + " " + (*r)->body);
    return Value();
  }));
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", "<x/>", Url("/onvif/device_service")}),
            "soap:POST /onvif/device_service <x/>");

  // Moved to a port of its own: the listeners reopen and "/onvif/" falls to the static files.
  ASSERT_FALSE(cfg->SetConfig({{"onvif", {{"port", 8899}}}}));
  // The new port differs from the one in use, so the change handler asks for a restart, which
  // happens on another thread. While the listeners are closed the status is 000, which keeps the
  // loop going as well.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (Status("/onvif/device_service") != "404" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Status("/onvif/device_service"), "404");
}

TEST_F(HttpdTest, CheckerRefusesBadPorts) {
  StartService();
  struct Case {
    nlohmann::json section;
    bool ok;
  };
  // A section with port_http alone must fail too: the checker judges the section as a whole, so a
  // missing port does not mean that the old one stays.
  for (const Case& tc : std::vector<Case>{
           {{{"port_http", 80}, {"port_https", 443}}, true},
           {{{"port_http", 80}, {"port_https", 80}}, false},
           {{{"port_http", 80}}, false},
           {{{"port_http", 0}, {"port_https", 443}}, false},
           {{{"port_http", 80}, {"port_https", 65536}}, false},
       }) {
    Error e = cfg->Checker("httpd")(tc.section);
    // The message prints the section because the cases share this one line.
    EXPECT_EQ(e.ok(), tc.ok) << tc.section.dump();
    if (!tc.ok) {
      EXPECT_TRUE(e.Is(ErrNotSupport)) << tc.section.dump();
    }
  }
}

TEST_F(HttpdTest, TlsWithCertificateAndWithout) {
  net.SetIP("127.0.0.1");
  StartService();
  ASSERT_TRUE(WaitServing());
  // The TLS server starts beside the plain one and may tell its failure later.
  const char* kNoCert = "http server error: open /user_data/server.crt";
  // At most 500 rounds of 20 ms, which makes 10 s; the loop ends as soon as the error is logged.
  for (int i = 0; i < 500 && !log->Has(Severity::Error, kNoCert); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(log->Has(Severity::Error, kNoCert));
  // 000 shows that no TLS answer came although -k accepts any certificate, while the plain server
  // passed WaitServing above.
  EXPECT_EQ(Curl({"-k", "-o", "/dev/null", "-w", "%{http_code}", Url("/", true)}), "000");

  std::string crt = MakeCert();
  // A TLS server that failed to start is not tried again by itself. The network change brings a
  // new run, which opens both servers afresh and finds the certificate.
  net.FireChange();
  auto end = std::chrono::steady_clock::now() + 5s;
  std::string code;
  // Trusting only the certificate just made means that a 200 also proves the server presents that
  // one.
  while ((code = Curl({"--cacert", crt, "-o", "/dev/null", "-w", "%{http_code}",
                       Url("/", true)})) != "200" &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(code, "200");
  // TLS 1.1 is refused even with every old cipher allowed.
  auto old = RunProgram({"/usr/bin/openssl", "s_client", "-connect", Sprintf("127.0.0.1:%d", https),
                         "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_NE(old.exitCode, 0);
}

TEST_F(HttpdTest, BurstOfNetworkChangesLeavesOnePairOfListeners) {
  // The certificate has to exist before the start, or the TLS port would have no listener to
  // count.
  MakeCert();
  net.SetIP("127.0.0.1");
  StartService();
  ASSERT_TRUE(WaitServing());
  std::this_thread::sleep_for(300ms);
  // Taken after a pause, so threads that live only during the start have ended and do not raise
  // the limit for the check at the end.
  const size_t baseline = testing::ThreadCount();
  // Fifty events at 100 ms spread over 5 s, so they can meet runs at different stages, before and
  // after the listeners have opened.
  for (int i = 0; i < 50; ++i) {
    net.FireChange();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitServing());
  auto end = std::chrono::steady_clock::now() + 15s;
  // All three conditions have to hold in the same round. Old servers may take a while to close, so
  // a count of two sockets or some extra threads is fine at first, but has to go within 15 s.
  while ((ListeningSockets(http) != 1 || ListeningSockets(https) != 1 ||
          testing::ThreadCount() > baseline) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ListeningSockets(http), 1);
  EXPECT_EQ(ListeningSockets(https), 1);
  EXPECT_LE(testing::ThreadCount(), baseline);
  EXPECT_EQ(Status("/"), "200");
}

}  // namespace
}  // namespace hovar::httpd

namespace hovar::httpd {
namespace {

TEST_F(HttpdTest, StalledReaderIsDroppedWhileOthersAreServed) {
  // Sparse: 256 MiB of zeros on disk for free.
  constexpr off_t kBig = 256 << 20;
  {
    std::ofstream(root / "/zorva/web/big.bin").close();
    // Growing the empty file sets its length without writing data, so the server has 256 MiB to
    // send while the disk holds next to nothing.
    std::filesystem::resize_file(root / "/zorva/web/big.bin", kBig);
  }
  net.SetIP("127.0.0.1");
  StartService();
  ASSERT_TRUE(WaitServing());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer fills at once, so the server's sends soon stop making progress. It is
  // set before connect because the window is agreed while the connection is set up.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto start = std::chrono::steady_clock::now();

  // While it stalls, others are answered.
  for (int i = 0; i < 5; ++i) {
    // Each round makes a new connection, so a server whose one I/O thread hung on the stalled
    // client would fail here.
    EXPECT_EQ(Status("/"), "200");
    std::this_thread::sleep_for(1s);
  }
  // With the five pauses above this makes at least 33 s in which the client reads nothing.
  std::this_thread::sleep_for(28s);
  // Drain what the kernel buffered: the end comes well before the whole file.
  size_t got = 0;
  char buf[65536];
  bool eof = false;
  while (std::chrono::steady_clock::now() - start < 45s) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second is not the end: the loop polls again until 45 s have passed since the
    // request.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close gives 0 and a reset gives -1; both mean the server has let the connection
    // go.
    if (n <= 0) {
      eof = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(eof);
  // Had the server merely waited, draining would have fetched the file to its last byte.
  EXPECT_LT(got, static_cast<size_t>(kBig));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace hovar::httpd

namespace hovar::httpd {
namespace {

// The media service as the web front end sees it: resolutions and raw pictures.
void FakeStreamd(ZBus& bus) {
  (void)bus.Register(kStreamdVideo, [](const Args& a) -> Result<Value> {
    // Knows the resolution query only, and refuses other actions or a first argument that is no
    // text.
    if (a.empty() || !a[0].Is<std::string>() ||
        *a[0].As<std::string>() != kStreamdGetVencRes.action) {
      return ErrIncorrectDataType;
    }
    return Value(std::vector<StStreamResolutions>{{"main", {{"1080p", 1080, 1920, 1, 25}}},
                                                  {"sub", {{"360p", 360, 640, 1, 25}}}});
  });
  (void)bus.Register(kStreamdImg, [](const Args& a) -> Result<Value> {
    const auto* name = a.empty() ? nullptr : a[0].As<std::string>();
    // Only "sub" has a picture, which lets SnapshotIsAQuality50Jpeg use "main" to provoke an error
    // of the media service.
    if (name == nullptr || *name != "sub") return Error::New("no picture of that stream");
    YCbCrPicture p;
    p.Width = 640;
    p.Height = 360;
    p.YStride = 672;  // padded rows, as the chip's buffers have
    p.CStride = 336;
    // Planes are sized by stride times height: 672 bytes a row for 640 pixels leaves 32 of
    // padding. The colour planes have half the stride and half the height, 336 by 180, as 4:2:0
    // needs.
    p.Y.resize(672 * 360);
    p.Cb.assign(336 * 180, 100);
    p.Cr.assign(336 * 180, 150);
    // i % 672 is the column, and dividing by 3 gives 0 to 223, which fits a byte. Each row thus
    // carries the same ramp from dark to light.
    for (size_t i = 0; i < p.Y.size(); ++i) p.Y[i] = static_cast<uint8_t>(i % 672 / 3);
    return Value(std::move(p));
  });
}

// The service already serves when a test body begins. What has to be in place before the front end
// is built must therefore go through the constructor, as FactoryRolesTest does with its roles.
class WebApiTest : public HttpdTest {
 protected:
  WebApiTest() : WebApiTest(std::nullopt) {}
  // roles, when given, replace the fixture's before the user store is made.
  explicit WebApiTest(std::optional<nlohmann::json> roles) {
    if (roles) {
      // The base fixture has already made its user store from the old roles, so it is made anew
      // from the changed configuration. The digest checker was built on the old store and has to
      // follow, both before StartService.
      cfg->Put("roles", *roles);
      c.ConfigAuth = *auth::NewConfigAuth(cfg, c.Utils);
      c.DigestAuth =
          auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), c.ConfigAuth);
    }
    FakeStreamd(*bus);
    net.SetIP("127.0.0.1");
    StartService();
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(WaitServing());
  }

  std::vector<std::string> Digest(std::string_view user = "admin") {
    return {"--digest", "-u", std::string(user) + ":" + std::string(kPassword)};
  }

  // "<status> <body>" of a call.
  std::string Call(std::vector<std::string> args) {
    // curl writes a blank and the code after the body, so the last blank in the output separates
    // the two even when the body has blanks: "not found 404" becomes "404 not found".
    args.insert(args.begin(), {"-w", " %{http_code}"});
    std::string out = Curl(args);
    size_t sp = out.rfind(' ');
    return out.substr(sp + 1) + " " + out.substr(0, sp);
  }

  // The tests read the lines by position: the status, the session id that the control channel
  // takes, and the permissions as JSON. After a refused login they look at the first line alone.
  std::vector<std::string> Login(std::string_view user, std::string_view password,
                                 std::string_view scheme = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(std::getenv("HOVAR_SOURCE_DIR")) +
                                         "/src/services/httpd/testdata/digest_login.py",
                                     Url("/get_user_info"), std::string(user),
                                     std::string(password)};
    if (!scheme.empty()) argv.emplace_back(scheme);
    return Lines(RunProgram(argv).out);
  }

  static std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // ws_check.py's output in one mode.
  std::string WsCheck(std::string_view mode, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(std::getenv("HOVAR_SOURCE_DIR")) + "/src/services/httpd/testdata/ws_check.py",
        Sprintf("http://127.0.0.1:%d", http), std::string(mode)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv).out;
  }

  // The control channel's answer to one request of the session.
  nlohmann::json Request(const std::string& session, const std::string& type,
                         const nlohmann::json& data) {
    std::string out = WsCheck(
        "request", {session, nlohmann::json{{"id", 1}, {"type", type}, {"data", data}}.dump()});
    // Only the first line of the output is the answer. Exceptions are off for the parse, so a
    // broken line gives a discarded value at this point.
    return nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  }

  // Each run that replaces the servers builds a new front end, so a pointer kept across a restart
  // belongs to a retired one.
  std::shared_ptr<Zweb> Web() { return std::dynamic_pointer_cast<Httpd>(service)->WebForTest(); }
};

// The peak resident size of this process in KiB.
long PeakKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // VmHWM is the highest resident size so far and does not fall when memory is freed, so even a
    // short-lived allocation shows. Its label is six characters long, and stol skips the blanks
    // and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(WebApiTest, LoginAnswersThroughZAuthenticate) {
  std::string head = Curl({"-si", Url("/get_user_info")});
  EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      head, m,
      std::regex("\\r\\nZ-Authenticate: Digest realm=\"kblwpFpdt\", qop=\"auth\", "
                 "nonce=\"[0-9a-f]{32}\"")))
      << head;
  // A browser answers WWW-Authenticate with a login dialog of its own; under the other header name
  // the page can handle the login itself.
  EXPECT_EQ(head.find("WWW-Authenticate"), std::string::npos);

  std::vector<std::string> ok = Login("admin", kPassword);
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0], "200");
  auto perms = nlohmann::json::parse(ok[2]);
  EXPECT_EQ(perms, nlohmann::json::parse(R"({"role":"admin","permissions":["*"]})"));
  auto viewer = Login("viewer", kPassword);
  ASSERT_EQ(viewer.size(), 3u);
  // The stored role "user" also lists set_users, which the answer must leave out.
  EXPECT_EQ(nlohmann::json::parse(viewer[2])["permissions"], nlohmann::json({"get_log"}));
  auto web = Web();
  ASSERT_NE(web->UserOf(ok[1]), nullptr);
  // Logins are kept as stored (scrambled); the log names the plain login, as the scrambled one
  // tells something of the password.
  std::string stored = cfg->GetRawConfig()["users"][0]["login"];
  // The session id from the login leads to the user, and the id below, which no login gave out,
  // leads to none.
  EXPECT_EQ(web->UserOf(ok[1])->GetUser(), stored);
  EXPECT_EQ(web->UserOf("0123"), nullptr);

  EXPECT_EQ(Login("admin", "wrong").at(0), "401");
  // The name of the scheme is matched exactly, so capitals are refused even with the right
  // password.
  EXPECT_EQ(Login("admin", kPassword, "DIGEST").at(0), "401");
  EXPECT_TRUE(log->Has(Severity::Info, "user admin authorize OK"));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.text.find(stored), std::string::npos);
}

TEST_F(WebApiTest, FormApiTable) {
  // want is compared as a prefix, so a case need not spell out the details a parser adds to its
  // error.
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "<status> <body prefix>"
  };
  std::string api = Url("/api");
  // Input that cannot be understood answers 400, and a change the checker refuses 500. The request
  // code may also come from the query string. A foreign Origin is refused despite valid
  // credentials, while the page's own passes.
  for (const Case& tc : std::vector<Case>{
           {{"-F", "req=reboot"}, "400 Unknown request code: 'reboot'\n"},
           {{"-F", "req=set"}, "400 Key 'config' not found \n"},
           {{"-F", "x=1"}, "400 Key 'req' not found\n"},
           {{"-F", "req=set", "-F", "config={bad"}, "400 JSON-type field 'config' parse error:"},
           {{"-F", "req=set", "-F", R"(config={"httpd":{"port_http":80,"port_https":80}})"},
            "500 SetConfig() fail: not support\n"},
           {{"-F", "req=set", "-F", "config={}"}, "200 "},
           {{"--data", "req=set"}, "500 Form parse error: "},
           {{"-F", "config={}", api + "?req=set"}, "200 "},
           {{"-X", "GET"}, "405 Method Not Allowed\n"},
           {{"-F", "req=set", "-H", "Origin: http://evil.test"}, "403 Forbidden\n"},
           {{"-F", "req=vencGetResList", "-H", "Origin: http://127.0.0.1:" + std::to_string(http)},
            "200 [\n {\n  \"array\": ["},
       }) {
    std::vector<std::string> args = Digest();
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    // A case whose last argument is already a URL keeps it; the others get the plain API address.
    // An Origin header does not count as one, since it starts with its name.
    if (tc.args.back().rfind("http", 0) != 0) args.push_back(api);
    std::string got = Call(args);
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << tc.args[0] << " " << tc.args.back();
  }
  // The resolution list is the bus answer, indented by one blank.
  std::string list =
      Curl({"--digest", "-u", "admin:" + std::string(kPassword), "-F", "req=vencGetResList", api});
  EXPECT_EQ(nlohmann::json::parse(list),
            ToJson(std::vector<StStreamResolutions>{{"main", {{"1080p", 1080, 1920, 1, 25}}},
                                                    {"sub", {{"360p", 360, 640, 1, 25}}}}));
  // Without credentials: the standard challenge.
  std::string head = Curl({"-si", "-F", "req=set", api});
  EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(head.find("WWW-Authenticate: Digest "), std::string::npos);
  // A body far over the cap is refused without being read.
  std::string big = (root / "/big-form").string();
  // 20 << 20 bytes are 20 MiB.
  testing::WriteWholeFile(big, std::string(20 << 20, 'x'));
  std::vector<std::string> args = Digest();
  // The "<" makes curl send the file's content as the value of the field, which keeps 20 MiB off
  // the command line.
  args.insert(args.end(), {"-F", "req=set", "-F", "config=<" + big, api});
  // The prefix is 24 characters: 22 of "500 Form parse error: " and the first two of the reason.
  EXPECT_EQ(Call(args).substr(0, 24), "500 Form parse error: ht");
}

TEST_F(WebApiTest, SecretsStayOutOfTheLog) {
  std::vector<std::string> args = Digest();
  args.insert(args.end(),
              {"-F", "req=set", "-F",
               R"(config={"pppoe":{"login":"me","Password":"ppp-secret-1"}})", Url("/api")});
  Curl(args);
  // Without this the search below could pass merely because the line was not logged at all.
  EXPECT_TRUE(log->Has(Severity::Debug, "form=map[config:["));
  // The stored form of the password is searched for as well as the plain one, as neither belongs
  // in the log.
  std::string stored = cfg->GetRawConfig()["users"][0]["password"];
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.text.find("ppp-secret-1"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(stored), std::string::npos) << line.text;
  }
  // The key is spelt with a capital here, so masking has to ignore letter case, and the key stays
  // readable while its value is hidden.
  EXPECT_TRUE(log->Has(Severity::Debug, R"("Password":"***")"));
}

// Every secret a section holds, in any letter case, as the form API's debug line would show it;
// also a "config" that is no JSON and a control-channel message cut inside a password.
TEST_F(WebApiTest, NoSecretOfAnySectionReachesTheLog) {
  struct Case {
    std::string section, key;
  };
  const Case cases[] = {
      {"snmp", "authpass"},    {"snmp", "privpass"},  {"snmp", "std_community"},
      {"snmp", "AuthPass"},    {"ftp", "password"},   {"pppoe", "password"},
      {"ddns", "Password"},    {"users", "password"}, {"users", "login"},
      {"network", "password"},  // a key named so is secret anywhere
  };
  std::vector<std::string> secrets;
  for (const Case& c : cases) {
    // Section and key are part of each secret, so the log line printed on a failure tells which
    // case leaked.
    std::string secret = "S3cret-" + c.section + "-" + c.key;
    secrets.push_back(secret);
    nlohmann::json value = {{c.key, secret}, {"enabled", true}};
    // "users" is a list of records, so its secrets sit one level deeper, inside an array.
    nlohmann::json config = {
        {c.section, c.section == "users" ? nlohmann::json::array({value}) : value}};
    std::vector<std::string> args = Digest();
    args.insert(args.end(), {"-F", "req=set", "-F", "config=" + config.dump(), Url("/api")});
    Curl(args);
  }
  secrets.push_back("S3cret-not-json");
  std::vector<std::string> args = Digest();
  // The text breaks off inside the value and cannot be parsed, so there are no keys to mask by;
  // nothing of the raw text may be logged then.
  args.insert(args.end(), {"-F", "req=set", "-F", R"(config={"snmp":{"authpass":"S3cret-not-json)",
                           Url("/api")});
  EXPECT_EQ(Call(args).substr(0, 4), "400 ");

  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  secrets.push_back("hunter2");
  EXPECT_EQ(WsCheck("send", {login[1], R"({"id":1,"type":"set","data":{"password":"hunter2)"}),
            "done\n");

  EXPECT_TRUE(log->Has(Severity::Debug, "form=map[config:["));
  EXPECT_TRUE(log->Has(Severity::Debug, R"("authpass":"***")"));
  // The decoder's error names a position only. A message that quoted the input would bring back
  // part of the password.
  EXPECT_TRUE(log->Has(Severity::Error, "failed to decode json: syntax error 101 at byte "));
  for (const auto& line : log->Lines()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
    // Not a byte of the message past its position.
    EXPECT_EQ(line.text.find("hunter"), std::string::npos) << line.text;
  }
}

TEST_F(WebApiTest, SnapshotIsAQuality50Jpeg) {
  std::string jpg = (root / "/s.jpg").string();
  std::vector<std::string> args = Digest();
  args.insert(args.end(), {"-o", jpg, "-w", "%{http_code} %{content_type}", Url("/snap/sub")});
  EXPECT_EQ(Curl(args), "200 image/jpeg");
  auto probe =
      RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,pix_fmt,width,height", "-of", "csv=p=0", jpg});
  // The width is 640 and not the stride of 672, so the padding at the end of the rows has not
  // become part of the picture.
  EXPECT_EQ(probe.out, "mjpeg,640,360,yuvj420p\n");
  // At this log level ffmpeg prints errors only, so empty output means the whole picture decodes
  // and not just its header.
  auto decode = RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", jpg, "-f", "null", "-"});
  EXPECT_EQ(decode.exitCode, 0);
  EXPECT_EQ(decode.out, "");
  // Quality 50 leaves the first quantisation table the standard luminance table (Annex K).
  auto dqt = RunProgram({"/usr/bin/python3", "-c", R"(
import sys
d = open(sys.argv[1], 'rb').read()
i = d.index(b'\xff\xdb')
zigzag = [0,1,8,16,9,2,3,10,17,24,32,25,18,11,4,5,12,19,26,33,40,48,41,34,27,20,13,6,7,14,21,
  28,35,42,49,56,57,50,43,36,29,22,15,23,30,37,44,51,58,59,52,45,38,31,39,46,53,60,61,54,47,55,62,63]
k = [16,11,10,16,24,40,51,61,12,12,14,19,26,58,60,55,14,13,16,24,40,57,69,56,14,17,22,29,51,87,80,62,
  18,22,37,56,68,109,103,77,24,35,55,64,81,104,113,92,49,64,78,87,103,121,120,101,72,92,95,98,112,100,103,99]
q = d[i + 5:i + 69]
print(all(q[n] == k[zigzag[n]] for n in range(64)))
)",
                         jpg});
  // The script finds the first table marker and skips five bytes: two of marker, two of length and
  // one that describes the table. The 64 entries behind it are stored in zigzag order, hence the
  // index list.
  EXPECT_EQ(dqt.out, "True\n");

  // A name that is no stream finds nothing, as over RTSP; a stream that is off has no
  // picture to give; a failure of the media service stays a server error.
  cfg->Put("videod", {{"common", {{"mirror", "disabled"}}},
                      {"streams",
                       {{"main_stream", {{"enabled", true}}},
                        {"sub_stream", {{"enabled", true}}},
                        {"mob_stream", {{"enabled", false}}}}}});
  // "main" is enabled but the fake has no picture of it, so its case reaches the media service and
  // brings back that service's own error.
  for (auto [path, want] : {std::pair{"/snap/nosuch", "404 stream not found\n"},
                            std::pair{"/snap/foo/", "404 stream not found\n"},
                            std::pair{"/snap/mob", "503 stream not enabled\n"},
                            std::pair{"/snap/main", "500 no picture of that stream\n"}}) {
    std::vector<std::string> bad = Digest();
    bad.push_back(Url(path));
    EXPECT_EQ(Call(bad), want) << path;
  }
  // Without credentials even a stream that exists answers 401.
  EXPECT_EQ(Status("/snap/sub"), "401");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", Url("/snap")}),
            "301 " + Url("/snap/"));
}

TEST_F(WebApiTest, ControlChannel) {
  std::vector<std::string> login = Login("admin", kPassword);
  std::vector<std::string> viewer = Login("viewer", kPassword);
  std::vector<std::string> op = Login("operator", kPassword);
  ASSERT_EQ(login.at(0), "200");
  ASSERT_EQ(viewer.at(0), "200");
  ASSERT_EQ(op.at(0), "200");
  // The script gets one session for each of three roles. What it did inside the service is checked
  // afterwards through the clock, the stop counter and the log.
  EXPECT_EQ(WsCheck("channel", {login[1], viewer[1], op[1]}), "done\n");
  // Only the well-formed "default" resets and stops; the malformed one changes nothing.
  EXPECT_EQ(clock->stops, 1);
  EXPECT_TRUE(log->Has(Severity::Warning, "has not access to request set"));
  {
    std::lock_guard lock(clock->mu);
    // "set_time" cuts toward zero; "default" then sets the factory clock.
    ASSERT_GE(clock->set.size(), 1u);
    // The first entry is checked and not the last, because the reset adds a later one.
    EXPECT_EQ(clock->set.front(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  EXPECT_TRUE(log->Has(Severity::Error, "failed to decode json: "));
  EXPECT_TRUE(log->Has(Severity::Error, "user with session nosuch isn't log in"));
  // Clients that close their connection are no error.
  EXPECT_TRUE(log->Has(Severity::Debug, "failed to read websocket data: "));
  EXPECT_FALSE(log->Has(Severity::Error, "failed to read websocket data: "));
}

// Stored text is not always UTF-8 (ONVIF passes names through) and stored numbers are doubles:
// answers replace the broken bytes, print whole numbers without a fraction, and never stall
// the connection's later requests.
TEST_F(WebApiTest, AnswersCarryAnyStoredValue) {
  // 0xFF occurs nowhere in UTF-8, and 0xC3 needs a continuation byte that "(" is not. Each becomes
  // one replacement character, the bytes EF BF BD, and the text behind them stays whole.
  cfg->Put("network", {{"dns_suffix", "lab\xff\xc3(x"}, {"mtu", 1500.0}, {"ratio", 0.5}});
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  std::vector<std::string> out =
      Lines(WsCheck("many", {login[1], "12", R"({"type": "config", "data": {}})"}));
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[1], "answered 13");
  const std::string network =
      "\"network\":{\"dns_suffix\":\"lab\xEF\xBF\xBD\xEF\xBF\xBD(x\",\"mtu\":1500,\"ratio\":0.5}";
  EXPECT_NE(out[0].find(network), std::string::npos) << out[0];
}

TEST_F(WebApiTest, UploadEndsWithItsConnectionAndTakesTheImageAtOnce) {
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  EXPECT_EQ(WsCheck("upload", {login[1]}), "done\n");
  // Image bytes taken for a request would leave this line in the log.
  EXPECT_FALSE(log->Has(Severity::Error, "failed to decode json"));
}

// A time the clock cannot hold is refused before it becomes one.
TEST_F(WebApiTest, SetTimeOutsideTheClockIsRefused) {
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  // A system clock that counts nanoseconds in 64 bits ends near 9.22e18, so 9300000000 s, or
  // 9.3e18 ns, would overflow in the conversion. Both signs are tried, as are values too large
  // even as seconds.
  for (double secs : {-62167219200.0,  // year 0
                      -62135596800.0,  // year 1
                      -9300000000.0,   // 1675
                      9300000000.0,    // 2264
                      253402300799.0,  // 9999-12-31
                      -1e18, 1e18, 9.3e18, -9.3e18}) {
    nlohmann::json answer = Request(login[1], "set_time", {{"time", secs}});
    EXPECT_EQ(answer.value("state", ""), "error") << secs << " " << answer;
    EXPECT_EQ(answer.value("error", ""), "incorrect data type") << secs;
  }
  // What the system clock holds but the camera's (unsigned 32-bit seconds) does not.
  for (double secs : {-1.0, -2147483649.0, 4294967296.0, 5e9}) {
    nlohmann::json answer = Request(login[1], "set_time", {{"time", secs}});
    EXPECT_EQ(answer.value("state", ""), "error") << secs << " " << answer;
    EXPECT_EQ(answer.value("error", ""),
              Sprintf("invalid 'time': %v, the clock holds 1970-01-01 to 2106-02-07: incorrect "
                      "data type",
                      secs));
  }
  std::lock_guard lock(clock->mu);
  // A refused time must not reach the clock at all, so the list is empty after both loops.
  EXPECT_TRUE(clock->set.empty());
}

TEST_F(WebApiTest, OsdPictureIsStoredForTheDisplay) {
  // Atomic because the bus handler runs on a thread of the service while the test thread reads the
  // count.
  std::atomic<int> updates = 0;
  (void)bus->Register(kOsdUpdateImage, [&](const Args&) -> Result<Value> {
    ++updates;
    return Value();
  });
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  // Read before the uploads, so the check below measures only what they add to the peak.
  long before = PeakKib();
  std::vector<std::string> out = Lines(WsCheck("osd", {login[1]}));
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[1], "done");
  ASSERT_EQ(out[0].rfind("osdimg ", 0), 0u);
  // The stored picture is the good one, as sent: the refused ones left it alone.
  EXPECT_EQ(cfg->GetExtraData()->value("OsdImg", ""), out[0].substr(7));
  // The display is told once, for the good picture, and not for those that were refused.
  EXPECT_EQ(updates, 1);
  // A header claiming 20000 x 20000 was refused before any pixel memory.
  EXPECT_LT(PeakKib() - before, 200 * 1024);
  EXPECT_TRUE(log->Has(Severity::Info, "Format osd image=png"));
  EXPECT_TRUE(log->Has(Severity::Error, "the image is too large: not support"));
  EXPECT_TRUE(log->Has(Severity::Debug, "OSD image update"));
}

// A failed card check answers its error with an empty status beside it, so the page reads the
// same record whatever the outcome.
TEST_F(WebApiTest, CardCommandsAnswerTheStatusRecordWithOrWithoutAnError) {
  std::atomic<bool> failing = false;
  (void)bus->Register(kSdcardFormat, [&](const Args& a) -> Result<Value> {
    // Switched by the test thread between requests and read on the service's threads, hence
    // atomic.
    if (failing) return Error::New("Failed to write partition table: Input/output error");
    // One bus command serves both requests, and its first argument tells them apart: true formats
    // the card, false only asks for its status.
    return Value(SdStatus{*a.at(0).As<bool>() ? "FORMATTED" : "NOT FORMATTED"});
  });
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  struct Case {
    bool failing;
    std::string type, state, error;
    nlohmann::json data;
  };
  const std::string ioError = "Failed to write partition table: Input/output error";
  for (const Case& tc : std::vector<Case>{
           {false, "format", "ok", "", {{"status", "FORMATTED"}}},
           {false, "sd_status", "ok", "", {{"status", "NOT FORMATTED"}}},
           {true, "format", "error", ioError, {{"status", ""}}},
           {true, "sd_status", "error", ioError, {{"status", ""}}},
       }) {
    failing = tc.failing;
    nlohmann::json answer = Request(login[1], tc.type, nlohmann::json::object());
    EXPECT_EQ(answer.value("state", ""), tc.state) << tc.type << " " << answer;
    EXPECT_EQ(answer.value("error", ""), tc.error) << tc.type;
    // In the failing cases the record is still there with an empty status, so this would catch a
    // null or a missing field.
    EXPECT_EQ(answer["data"], tc.data) << tc.type << " failing " << tc.failing;
  }
}

// The archive's times come as numbers or as decimal text, as the index converts both.
TEST_F(WebApiTest, ArchiveTimesAsNumbersOrDecimalText) {
  std::mutex mu;
  std::vector<std::string> seen;
  (void)bus->Register(kSdcardArchive, [&](const Args& a) -> Result<Value> {
    std::lock_guard lock(mu);
    for (const Value& v : a) {
      // The prefix "text " keeps the two types apart: without it a number and the same digits as
      // text would look alike in the list.
      if (const auto* d = v.As<double>()) seen.push_back(Sprintf("%v", *d));
      if (const auto* t = v.As<std::string>()) seen.push_back("text " + *t);
    }
    return Value(std::vector<ArchiveVideo>{});
  });
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  nlohmann::json answer =
      Request(login[1], "sd_archive", {{"timeStart", "1700000000"}, {"timeEnd", 1700003600.5}});
  EXPECT_EQ(answer.value("state", ""), "ok") << answer;
  // A boolean is neither a number nor text, so the request is refused before the bus is called.
  answer = Request(login[1], "sd_archive", {{"timeStart", true}, {"timeEnd", 1}});
  EXPECT_EQ(answer.value("error", ""), "incorrect data type") << answer;
  std::lock_guard lock(mu);
  // Only the two values of the first request are here. Had the refused one reached the bus, its
  // end time would have followed.
  EXPECT_EQ(seen, (std::vector<std::string>{"text 1700000000", "1700003600.5"}));
}

TEST_F(WebApiTest, StalledClientIsDroppedWhileOthersGetTheirStatus) {
  // Answers of 20 KB fill the stalled client's buffers quickly.
  cfg->Put("pad", {{"text", std::string(20000, 'p')}});
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  EXPECT_EQ(WsCheck("slow", {login[1]}), "done\n");
}

TEST_F(WebApiTest, SessionsMustComeSoonAndLastAsLongAsTheFrontEnd) {
  // The real time to log in: the server closes the silent one after 10 s.
  EXPECT_EQ(WsCheck("silent"), "done\n");
  EXPECT_TRUE(log->Has(Severity::Error, "read sessionId: no message in time"));

  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  EXPECT_EQ(WsCheck("session", {login[1], "ok"}), "done\n");
  // A network change rebuilds the front end, which knows no login.
  std::shared_ptr<Zweb> old = Web();
  net.FireChange();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (Web() == old && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // old still owns the former front end, so its address cannot be used again and a different
  // pointer does mean a new object.
  ASSERT_NE(Web(), old);
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(WsCheck("session", {login[1], "refused"}), "done\n");
  std::vector<std::string> again = Login("admin", kPassword);
  ASSERT_EQ(again.at(0), "200");
  EXPECT_EQ(WsCheck("session", {again[1], "ok"}), "done\n");
}

// The camera's factory roles, and one that may set everything but the users.
class FactoryRolesTest : public WebApiTest {
 protected:
  // The roles go through the base constructor, which builds the user store and starts the service.
  // The users are stored after that, while the service is already running.
  FactoryRolesTest()
      : WebApiTest(nlohmann::json{
            {"admin", {{"permissions", {"*"}}}},
            {"operator",
             {{"permissions",
               {"get_log", "get_res_list", "get_network_info", "sd_status", "sd_archive",
                "check_ftp", "osd", "set_time"}}}},
            {"user",
             {{"permissions", {"get_res_list", "get_network_info", "sd_status", "sd_archive"}}}},
            {"setter", {{"permissions", {"set"}}}}}) {
    // The order counts: NoPathLeavesTheCameraWithoutAnAdministrator takes the second entry, the
    // viewer, as a user who is no administrator.
    cfg->Put("users", {testing::StoredUser("admin", kPassword, "admin"),
                       testing::StoredUser("viewer", kPassword, "user"),
                       testing::StoredUser("operator", kPassword, "operator"),
                       testing::StoredUser("setter", kPassword, "setter")});
  }

  // The stored users with login's role made "admin": what a user would post to promote itself.
  nlohmann::json Promoted(std::string_view login) {
    nlohmann::json users = cfg->GetRawConfig()["users"];
    for (auto& u : users) {
      // Logins are stored scrambled, so the entry is found through the login StoredUser makes for
      // the same name and password; the plain name would match nothing.
      if (u["login"] == testing::StoredUser(login, kPassword, "")["login"]) u["role"] = "admin";
    }
    return users;
  }
};

TEST_F(FactoryRolesTest, OnlyTheRightRoleChangesSettingsUsersAndRoles) {
  struct Case {
    std::string who;
    std::string path;  // "form", "set" or "set_users" (control channel)
    std::string section;
    bool allowed;
  };
  // The cases run in this order on one configuration, and an allowed change stays in place for
  // those that follow.
  std::vector<Case> cases;
  for (std::string path : {"form", "set"}) {
    cases.push_back({"admin", path, "log", true});
    cases.push_back({"admin", path, "roles", true});
    cases.push_back({"setter", path, "log", true});
    cases.push_back({"setter", path, "users", false});
    cases.push_back({"setter", path, "roles", false});
    for (std::string who : {"operator", "viewer"}) {
      for (std::string section : {"log", "users", "roles"})
        cases.push_back({who, path, section, false});
    }
  }
  for (std::string who : {"setter", "operator", "viewer"})
    cases.push_back({who, "set_users", "users", false});
  // Last: the admin's own change of the users keeps it an administrator.
  for (std::string path : {"form", "set", "set_users"})
    cases.push_back({"admin", path, "users", true});

  std::map<std::string, std::string> nonces;
  for (const Case& tc : cases) {
    // The form API proves the user with each request, so only the control channel needs a session.
    // One login per user is enough, and its id is kept for later cases.
    if (tc.path != "form" && !nonces.count(tc.who)) {
      std::vector<std::string> login = Login(tc.who, kPassword);
      ASSERT_EQ(login.at(0), "200") << tc.who;
      nonces[tc.who] = login.at(1);
    }
    const nlohmann::json before = cfg->GetRawConfig();
    // For "users" each account tries to make itself an administrator. For the admin this list
    // equals the stored one, which is why its change can be allowed.
    nlohmann::json value = tc.section == "log"     ? nlohmann::json{{"level", 3}}
                           : tc.section == "users" ? Promoted(tc.who)
                                                   : before["roles"];
    // The roles sent must differ from the stored ones, or a refused change and an accepted one
    // would leave the same configuration.
    if (tc.section == "roles") value["user"]["permissions"].push_back("get_log");
    const nlohmann::json change = {{tc.section, value}};
    const std::string what = tc.who + " " + tc.path + " " + tc.section;
    if (tc.path == "form") {
      std::vector<std::string> args = Digest(tc.who);
      args.insert(args.end(), {"-F", "req=set", "-F", "config=" + change.dump(), Url("/api")});
      EXPECT_EQ(Call(args).substr(0, 4), tc.allowed ? "200 " : "403 ") << what;
    } else {
      EXPECT_EQ(Request(nonces[tc.who], tc.path, change).value("state", ""),
                tc.allowed ? "ok" : "error")
          << what;
    }
    if (!tc.allowed) {
      // The whole configuration is compared, so a refused request must not have changed another
      // section either.
      EXPECT_EQ(cfg->GetRawConfig(), before) << what;
    } else {
      EXPECT_EQ(cfg->GetRawConfig()[tc.section], value) << what;
    }
  }
  EXPECT_TRUE(log->Has(Severity::Warning, "user viewer has not access to request set"));
}

// A session lasts as long as its user's account stays as it was at login: deleting the user,
// or changing its role or password, ends the session at once on every road.
TEST_F(FactoryRolesTest, SessionsEndWithTheAccountTheyWereOpenedFor) {
  // A media service that feeds every live viewer until its connection ends.
  std::atomic<bool> feeding = true;
  std::mutex feedersMu;
  std::vector<std::thread> feeders;
  (void)bus->Register(kStreamdMp4,
                      [&](const std::string&, StreamType, const std::shared_ptr<Writer>& writer) {
                        std::lock_guard lock(feedersMu);
                        feeders.emplace_back([writer, &feeding] {
                          // Write turns false once the viewer's connection has ended, which ends
                          // this feeder. The flag stops those whose viewer is still connected at
                          // the end of the test.
                          while (feeding && writer->Write(std::string_view("media"))) {
                            std::this_thread::sleep_for(50ms);
                          }
                        });
                        return Error();
                      });
  const nlohmann::json users = cfg->GetRawConfig()["users"];
  // The original list is kept apart, so each case can build its outcome from it with or without
  // the extra account.
  nlohmann::json withTmp = users;
  withTmp.push_back(testing::StoredUser("tmpadm", kPassword, "admin"));
  struct Case {
    std::string what;
    nlohmann::json tmpadm;  // its entry afterwards; null: deleted
    std::string form;       // the status of its form API "set" afterwards
  };
  // After the demotion the credentials still hold but the role lacks the right, hence 403. With
  // the account deleted or its password changed the credentials themselves fail, hence 401.
  for (const Case& tc : std::vector<Case>{
           {"demoted", testing::StoredUser("tmpadm", kPassword, "user"), "403"},
           {"deleted", nullptr, "401"},
           {"new password", testing::StoredUser("tmpadm", "Other-Pw-42", "admin"), "401"},
       }) {
    SCOPED_TRACE(tc.what);
    // Brings the extra account back as it was, undoing what the case before did to it.
    cfg->Put("users", withTmp);
    std::vector<std::string> admin = Login("admin", kPassword);
    std::vector<std::string> tmp = Login("tmpadm", kPassword);
    ASSERT_EQ(admin.at(0), "200");
    ASSERT_EQ(tmp.at(0), "200");
    // Built once with the old password and sent before and after the change, so a different answer
    // can only come from the account.
    std::vector<std::string> form = Digest("tmpadm");
    form.insert(form.end(), {"-F", "req=set", "-F", R"(config={"log":{"level":3}})", Url("/api")});
    EXPECT_EQ(Call(form).substr(0, 3), "200");

    nlohmann::json after = users;
    if (!tc.tmpadm.is_null()) after.push_back(tc.tmpadm);
    EXPECT_EQ(WsCheck("revoked", {admin[1], tmp[1], after.dump()}), "done\n");
    EXPECT_EQ(Call(form).substr(0, 3), tc.form);
  }
  // Must come before the joins: a feeder whose viewer still takes data would not end otherwise.
  feeding = false;
  std::lock_guard lock(feedersMu);
  for (std::thread& t : feeders) t.join();
}

TEST_F(FactoryRolesTest, NoPathLeavesTheCameraWithoutAnAdministrator) {
  const nlohmann::json before = cfg->GetRawConfig()["users"];
  const nlohmann::json noAdmin = {{"users", nlohmann::json::array({before[1]})}};
  std::vector<std::string> login = Login("admin", kPassword);
  ASSERT_EQ(login.at(0), "200");
  // One list is empty and the other holds only the viewer, so merely counting the users would not
  // be enough to refuse both.
  for (const nlohmann::json& users : {nlohmann::json::array(), noAdmin["users"]}) {
    const nlohmann::json change = {{"users", users}};
    std::vector<std::string> args = Digest();
    args.insert(args.end(), {"-F", "req=set", "-F", "config=" + change.dump(), Url("/api")});
    // These 22 characters are the whole prefix up to the reason, which is left open.
    EXPECT_EQ(Call(args).substr(0, 22), "500 SetConfig() fail: ") << users;
    for (std::string type : {"set", "set_users"}) {
      EXPECT_EQ(Request(login[1], type, change).value("state", ""), "error") << type;
    }
    // Checked for each list, so a refusal that had already stored part of the change would be
    // noticed.
    EXPECT_EQ(cfg->GetRawConfig()["users"], before);
  }
}

// A file is opened by a C string while its type comes from the whole name: a decoded NUL or
// other control character in a path is refused, not cut.
TEST_F(WebApiTest, ControlCharactersInPathsAreRefused) {
  for (std::string path :
       {"/index.html%00.mp4", "/index.html%00", "/index%0a.html", "/index.html%0d%0a.mp4",
        "/index.html%1b", "/index.html%7f", "/rec/2026/clip.mp4%00.txt", "/snap/sub%00"}) {
    // Cut at the control character, names such as "/index.html" would exist and answer 200. The
    // "/rec/" and "/snap/" paths carry no credentials and still give 400 and not 401, so the path
    // is judged before the login.
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Url(path)}), "400") << path;
  }
  // The same page under its clean name is served, so the refusals above come from the control
  // characters.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{content_type}", Url("/index.html")}),
            "200 text/html; charset=utf-8");
}

// Every route of the front end refuses a request without credentials as its scheme says: a 401
// with the challenge in its header, or a WebSocket closed once it names an unknown session.
// Only the pages themselves are open.
TEST_F(WebApiTest, EveryRouteRefusesARequestWithoutCredentials) {
  std::vector<std::string> open;
  // The list comes from the running front end, so a new route is tested here without a change to
  // this test.
  for (const auto& [pattern, auth] : Web()->RoutesForTest()) {
    switch (auth.scheme) {
      case http::AuthScheme::kNone:
        open.push_back(pattern);
        break;
      case http::AuthScheme::kDigest: {
        // A POST from the page itself, which the form API takes as well.
        std::string head = Curl({"-si", "-d", "", Url(pattern)});
        EXPECT_EQ(head.rfind("HTTP/1.1 401 ", 0), 0u) << pattern << "\n" << head;
        // The header's name comes from the route itself, as the page's login uses another one than
        // the standard challenge.
        EXPECT_NE(head.find("\r\n" + auth.challengeHeader + ": Digest realm="), std::string::npos)
            << pattern << "\n"
            << head;
        break;
      }
      case http::AuthScheme::kSession:
        EXPECT_EQ(WsCheck("refused", {pattern, auth.refusedReason}), "done\n") << pattern;
        break;
    }
  }
  // A route registered without a scheme would appear in this list and fail the test.
  EXPECT_EQ(open, std::vector<std::string>{"/"});
}

TEST_F(WebApiTest, RecordingsNeedDigest) {
  std::string head = Curl({"-si", Url("/rec/")});
  EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
  EXPECT_NE(head.find("WWW-Authenticate: Digest "), std::string::npos);
  std::vector<std::string> args = Digest();
  args.push_back(Url("/rec/"));
  EXPECT_NE(Curl(args).find("<a href=\"2026/\">2026/</a>"), std::string::npos);
  args = Digest();
  args.insert(args.end(), {"-r", "0-99", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                           Url("/rec/2026/clip.mp4")});
  // Both ends of a range count, so 0-99 is 100 bytes, and the 206 shows that ranges work behind
  // the login too.
  EXPECT_EQ(Curl(args), "206 100");
  std::filesystem::remove_all(root / "/tmp/sd/rec");
  args = Digest();
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", Url("/rec/")});
  // With the recordings folder gone the route remains and still takes the credentials, but finds
  // nothing to list.
  EXPECT_EQ(Curl(args), "404");
}

}  // namespace
}  // namespace hovar::httpd
