#include "components/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "components/http/http_listener.h"
#include "components/http/http_ws.h"
#include "host_clock.h"
#include "interfaces/fmt.h"
#include "loopback_client.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"
#include "thread_census.h"

namespace hovar::http {
namespace {

using testing::RunProgram;

using testing::ConnectFrom;

int Connect(int port) { return ConnectFrom(port, "127.0.0.1"); }

// True when the server closed fd within the time-out (a close with input unread resets).
bool ClosedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(HttpListenerTest, HandsRecordAndWriterToHandler) {
  std::mutex mu;
  HttpRequest seen;
  auto l = HttpListener::Open({.port = 0, .bodyCap = 16},
                              [&](const std::shared_ptr<HttpResponseWriter>& w,
                                  const std::shared_ptr<const HttpRequest>& r) {
                                {
                                  std::lock_guard lock(mu);
                                  seen = *r;
                                }
                                w->SetHeader("Content-Type", "application/soap+xml");
                                w->WriteHeader(202);
                                w->Write("<ok/>");
                              });
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::string url = "http://127.0.0.1:" + std::to_string((*l)->Port()) + "/onvif/device_service";

  auto res = RunProgram({"/usr/bin/curl", "-s", "-i", "-X", "POST", "-H", "X-Test: yes",
                         "--data-binary", "0123456789", url});
  ASSERT_EQ(res.exitCode, 0);
  EXPECT_NE(res.out.find("HTTP/1.1 202"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Content-Type: application/soap+xml"), std::string::npos);
  EXPECT_NE(res.out.find("\r\n\r\n<ok/>"), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/onvif/device_service");
    EXPECT_EQ(seen.Header("x-test"), "yes");
    EXPECT_EQ(seen.body, "0123456789");
    EXPECT_FALSE(seen.body_over_cap);
    EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
  }

  // Over the cap, by length and chunked: flagged, and the answer still arrives.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> argv = {
        "/usr/bin/curl",       "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
        std::string(100, 'x'), url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    res = RunProgram(argv);
    EXPECT_EQ(res.out, "202");
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.body_over_cap);
    EXPECT_LE(seen.body.size(), 16u);
  }
}

// A listener whose handler counts a request with "Authorization: yes" as logged in.
Result<std::unique_ptr<HttpListener>> OpenGuarded(ListenerOptions o) {
  return HttpListener::Open(o, [](const std::shared_ptr<HttpResponseWriter>& w,
                                  const std::shared_ptr<const HttpRequest>& r) {
    if (r->Header("Authorization") == "yes") w->SetAuthenticated();
  });
}

// Sends one request on fd and returns its status line; "" when the connection ended first.
std::string Request(int fd, std::string_view extra = "") {
  std::string req = "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return "";
  }
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char buf[1024];
    if (::poll(&p, 1, 10000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
  return in.substr(0, in.find("\r\n"));
}

// A request whose body cannot be framed is answered, then its connection closes: what follows
// its head cannot be told from the next request.
TEST(HttpListenerTest, BadBodyFramingIsAnsweredThenClosed) {
  auto l = OpenGuarded({.port = 0, .bodyCap = 16});
  ASSERT_TRUE(l.ok());
  struct Case {
    std::string name, request, status;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: t\r\n";
  for (const Case& tc : std::vector<Case>{
           {"length not a number", post + "Content-Length: abc\r\n\r\n", "400"},
           {"negative length", post + "Content-Length: -1\r\n\r\n", "400"},
           {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
           {"length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", "400"},
           {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
            "400"},
           {"chunk size past 64 bits",
            post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n", "400"},
       }) {
    int fd = Connect((*l)->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, tc.request.data(), tc.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(tc.request.size()));
    std::string in;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      char buf[1024];
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(in.substr(0, 12), "HTTP/1.1 " + tc.status) << tc.name << ": " << in;
    EXPECT_NE(in.find("Connection: close"), std::string::npos) << tc.name << ": " << in;
    ::close(fd);
  }
}

// At the cap the oldest connection without a login makes room for a newcomer, however many
// come; a logged-in connection stays and is served.
TEST(HttpListenerTest, FullServerEvictsOldestLooseConnectionNeverALoggedInOne) {
  auto l = OpenGuarded({.port = 0, .maxConnections = 2});
  ASSERT_TRUE(l.ok());
  const int port = (*l)->Port();
  int logged = Connect(port);
  ASSERT_EQ(Request(logged, "Authorization: yes\r\n"), "HTTP/1.1 200 OK");
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(port));
    ASSERT_GE(idle.back(), 0);
  }
  // Each newcomer pushed out the one before it; the last is served.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ClosedByPeer(idle[i], 5000)) << i;
  EXPECT_EQ(Request(idle[3]), "HTTP/1.1 200 OK");
  EXPECT_EQ(Request(logged, "Authorization: yes\r\n"), "HTTP/1.1 200 OK");
  for (int fd : idle) ::close(fd);
  ::close(logged);
}

// A connection that keeps asking without ever logging in is closed once its time is up; one
// that logged in is not.
TEST(HttpListenerTest, ConnectionWithoutLoginIsClosedAfterItsTime) {
  auto l = OpenGuarded({.port = 0, .authTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(l.ok());
  int loose = Connect((*l)->Port());
  int logged = Connect((*l)->Port());
  ASSERT_EQ(Request(logged, "Authorization: yes\r\n"), "HTTP/1.1 200 OK");
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = Request(loose).empty();
    ASSERT_EQ(Request(logged), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  ::close(loose);
  ::close(logged);
}

// One address holds a few connections without a login; more push out its own oldest, not
// another address's.
TEST(HttpListenerTest, OneAddressCannotTakeEverySlot) {
  auto log = std::make_shared<testing::RecordingLogger>();
  auto l = OpenGuarded({.port = 0, .maxConnections = 8, .maxLoosePerAddress = 2, .log = log});
  ASSERT_TRUE(l.ok());
  const int port = (*l)->Port();
  int other = ConnectFrom(port, "127.0.0.2");
  ASSERT_GE(other, 0);
  std::vector<int> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(ConnectFrom(port, "127.0.0.3"));
  EXPECT_TRUE(ClosedByPeer(mine[0], 5000));
  EXPECT_TRUE(ClosedByPeer(mine[1], 5000));
  EXPECT_EQ(Request(mine[3]), "HTTP/1.1 200 OK");
  EXPECT_EQ(Request(other), "HTTP/1.1 200 OK");
  // The service's own log names whom each went for.
  EXPECT_TRUE(log->Has(Severity::Warning, "closing http connection from 127.0.0.3:"));
  for (int fd : mine) ::close(fd);
  ::close(other);
}

// Upgrades fd to a WebSocket; the status line of the answer.
std::string Upgrade(int fd) {
  return Request(fd,
                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
}

// Sends one short text message, masked with a zero key as a client must mask.
void WsSendText(int fd, std::string_view text) {
  std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  frame += text;
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
}

// Sends one ping, masked as a client must mask; nothing when the connection has gone.
void WsSendPing(int fd) {
  const char frame[] = {'\x89', '\x80', 0, 0, 0, 0};
  (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
}

// Where a WebSocket handler may wait, on a worker, before it goes on.
enum class WsGate { kNone, kBeforeRead, kBeforeLogin };

// A server whose WebSocket handler counts a first message "ok" as a login. With a gate, the
// handler waits there until Open() has been called.
struct WsServer {
  explicit WsServer(ServerOptions o, WsGate gate = WsGate::kNone) {
    auto dispatch = [this, gate, logins = logins](const HttpRequest&) {
      RouteAction a;
      a.kind = RouteAction::Kind::kWebSocket;
      a.ws = [this, gate, logins](const std::shared_ptr<WsSession>& ws,
                                  const std::shared_ptr<const HttpRequest>&) {
        if (gate == WsGate::kBeforeRead) Wait();
        ws->AsyncRead([this, ws, gate, logins](Result<std::string> m, int) {
          if (!m.ok() || *m != "ok") return;
          if (gate == WsGate::kBeforeLogin) Wait();
          ws->SetAuthenticated();
          ++*logins;
          ws->Discard([] {});
        });
      };
      return a;
    };
    auto s = HttpServer::Listen(rt, o, dispatch, std::make_shared<testing::RecordingLogger>());
    if (s.ok() && !(*s)->Serve()) srv = *s;
  }
  ~WsServer() {
    Open();
    if (srv) (void)srv->Shutdown(std::chrono::milliseconds(1000));
  }
  // Connections the handler has seen log in (on a worker, some time after the message).
  std::shared_ptr<std::atomic<int>> logins = std::make_shared<std::atomic<int>>(0);
  void Wait() {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  // Blocks until a handler waits at the gate.
  bool WaitForGate() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [this] { return waiting; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // guarded by mu
  bool open = false;     // guarded by mu
  HttpRuntime rt{1, 2};
  std::shared_ptr<HttpServer> srv;
};

// Upgraded connections keep their slots and the rule of the cap: the oldest one without a login
// makes room, a logged-in one never does. None has a thread of its own.
TEST(HttpServerTest, WebSocketsStayCountedAndHaveNoThreadOfTheirOwn) {
  WsServer s({.port = 0, .maxConnections = 40, .maxLoosePerAddress = 100});
  ASSERT_TRUE(s.srv);
  const int port = s.srv->Port();
  const size_t threads = testing::ThreadCount();
  int logged = Connect(port);
  ASSERT_EQ(Upgrade(logged), "HTTP/1.1 101 Switching Protocols");
  WsSendText(logged, "ok");
  // Logged in before the others come, or it would be the oldest one that may go.
  for (int i = 0; i < 1000 && *s.logins == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(*s.logins, 1);
  std::vector<int> loose;
  for (int i = 0; i < 39; ++i) {
    loose.push_back(Connect(port));
    ASSERT_EQ(Upgrade(loose.back()), "HTTP/1.1 101 Switching Protocols") << i;
  }
  EXPECT_LT(testing::ThreadCount(), threads + 5);
  // Full: each plain newcomer pushes out the oldest upgraded one without a login.
  int a = Connect(port);
  int b = Connect(port);
  EXPECT_TRUE(ClosedByPeer(loose[0], 5000));
  EXPECT_TRUE(ClosedByPeer(loose[1], 5000));
  EXPECT_FALSE(ClosedByPeer(logged, 100));
  for (int fd : loose) ::close(fd);
  for (int fd : {logged, a, b}) ::close(fd);
}

// A login on its way is in hand, whether it still waits in the socket or a handler is checking
// it: newcomers from the same address push out the idle ones, never it.
TEST(HttpServerTest, LoginOnItsWayIsNotPushedOut) {
  for (WsGate gate : {WsGate::kBeforeRead, WsGate::kBeforeLogin}) {
    WsServer s({.port = 0, .maxLoosePerAddress = 2}, gate);
    ASSERT_TRUE(s.srv);
    const int port = s.srv->Port();
    int ws = Connect(port);
    ASSERT_EQ(Upgrade(ws), "HTTP/1.1 101 Switching Protocols");
    WsSendText(ws, "ok");
    ASSERT_TRUE(s.WaitForGate());
    std::vector<int> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(Connect(port));
    EXPECT_TRUE(ClosedByPeer(crowd[0], 5000)) << static_cast<int>(gate);
    EXPECT_TRUE(ClosedByPeer(crowd[1], 5000)) << static_cast<int>(gate);
    EXPECT_FALSE(ClosedByPeer(ws, 200)) << static_cast<int>(gate);
    s.Open();
    for (int fd : crowd) ::close(fd);
    ::close(ws);
  }
}

// A WebSocket whose peer has left frees its slot at once, also while its handler still holds
// it (as the mixer holds a live viewer's writer until its next write): viewers that come and go
// never crowd out other clients. Such a holder may even let it go after the server and its
// runtime have ended.
TEST(HttpServerTest, WebSocketWhosePeerLeftFreesItsSlot) {
  auto rt = std::make_unique<HttpRuntime>(1, 2);
  std::mutex mu;
  std::vector<std::shared_ptr<WsSession>> held;  // guarded by mu
  std::atomic<int> logins{0};
  std::atomic<int> ended{0};
  auto dispatch = [&](const HttpRequest& head) {
    RouteAction a;
    a.handler = [](const auto&, const auto&) {};
    if (head.Header("Upgrade").empty()) return a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.ws = [&](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      ws->AsyncRead([&, ws](Result<std::string> m, int) {
        if (!m.ok()) return;
        ws->SetAuthenticated();
        {
          std::lock_guard lock(mu);
          held.push_back(ws);
        }
        ws->Discard([&] { ++ended; });
        ++logins;
      });
    };
    return a;
  };
  auto srv = HttpServer::Listen(*rt, {.port = 0, .maxConnections = 4}, dispatch,
                                std::make_shared<testing::RecordingLogger>());
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE((*srv)->Serve());
  const int port = (*srv)->Port();
  auto waitFor = [](const std::atomic<int>& n, int want) {
    for (int i = 0; i < 1000 && n < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n >= want;
  };
  for (int i = 0; i < 10; ++i) {
    int fd = Connect(port);
    ASSERT_EQ(Upgrade(fd), "HTTP/1.1 101 Switching Protocols") << i;
    WsSendText(fd, "ok");
    ASSERT_TRUE(waitFor(logins, i + 1)) << i;
    ::close(fd);
    ASSERT_TRUE(waitFor(ended, i + 1)) << i;
  }
  int other = ConnectFrom(port, "127.0.0.2");
  EXPECT_EQ(Request(other), "HTTP/1.1 200 OK");
  ::close(other);
  (void)(*srv)->Shutdown(std::chrono::milliseconds(1000));
  (*srv).reset();
  rt.reset();
  std::lock_guard lock(mu);
  held.clear();
}

// A connection with an idle limit is closed once nothing has arrived for that long, pings or
// not; one that keeps sending stays.
TEST(HttpServerTest, ConnectionSilentPastItsIdleLimitIsClosed) {
  constexpr auto kLimit = std::chrono::seconds(2);
  HttpRuntime rt(1, 2);
  auto dispatch = [&](const HttpRequest&) {
    RouteAction a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.ws = [&](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      ws->AsyncRead([ws, &kLimit](Result<std::string> m, int) {
        if (!m.ok()) return;
        ws->SetAuthenticated();
        ws->SetIdleLimit(kLimit);
        ws->Discard([] {});
      });
    };
    return a;
  };
  auto srv =
      HttpServer::Listen(rt, {.port = 0}, dispatch, std::make_shared<testing::RecordingLogger>());
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE((*srv)->Serve());
  int silent = Connect((*srv)->Port());
  int pinging = Connect((*srv)->Port());
  int talking = Connect((*srv)->Port());
  for (int fd : {silent, pinging, talking}) {
    ASSERT_EQ(Upgrade(fd), "HTTP/1.1 101 Switching Protocols");
    WsSendText(fd, "ok");
  }
  const auto until = std::chrono::steady_clock::now() + 2 * kLimit + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    WsSendText(talking, "x");
    WsSendPing(pinging);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ClosedByPeer(silent, 5000));
  // Its pongs come first, then the close.
  bool pingerClosed = false;
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pingerClosed && std::chrono::steady_clock::now() < due) {
    pollfd p{pinging, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(pinging, buf, sizeof buf, MSG_DONTWAIT);
    pingerClosed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(pingerClosed);
  EXPECT_FALSE(ClosedByPeer(talking, 0));
  // Silent now in its turn.
  EXPECT_TRUE(ClosedByPeer(talking, 10000));
  ::close(silent);
  ::close(pinging);
  ::close(talking);
  (void)(*srv)->Shutdown(std::chrono::milliseconds(1000));
}

// An upgraded connection that names no login in time is closed.
TEST(HttpServerTest, SilentWebSocketIsClosedAfterItsTime) {
  WsServer s({.port = 0, .authTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(s.srv);
  int fd = Connect(s.srv->Port());
  ASSERT_EQ(Upgrade(fd), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(ClosedByPeer(fd, 5000));
  ::close(fd);
}

// A self-signed certificate for 127.0.0.1 as /user_data/server.crt and .key under root; the
// certificate's host path, empty when it could not be made.
std::string MakeTestCert(const testing::SandboxRoot& root) {
  const std::string crt = root / "/user_data/server.crt";
  const std::string key = root / "/user_data/server.key";
  std::filesystem::create_directories(root / "/user_data");
  const bool made =
      RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt})
          .exitCode == 0;
  return made ? crt : "";
}

// Listens on a free port, over TLS with tls using the certificate MakeTestCert made.
Result<std::shared_ptr<HttpServer>> ListenWithTestCert(HttpRuntime& rt, bool tls,
                                                       Dispatcher dispatch,
                                                       std::shared_ptr<Logger> log) {
  return HttpServer::Listen(rt,
                            {.port = 0,
                             .tls = tls,
                             .certFile = "/user_data/server.crt",
                             .keyFile = "/user_data/server.key"},
                            std::move(dispatch), std::move(log));
}

// Plays a stream of numbered messages to ws_stream_check.py, over TLS with tls.
void WebSocketStreamCheck(bool tls, const std::string& crt) {
  constexpr int kMessages = 300;
  // Messages sent beyond the client's last acknowledgement (it acknowledges every eighth one),
  // at most: at 150 KB each at most (75 on average), they fit the connection's send queue however
  // slowly a loaded machine lets the client read. This test is about order and framing, not
  // about dropping slow clients.
  constexpr int kAhead = 8;
  HttpRuntime rt(1, 2);
  auto log = std::make_shared<testing::RecordingLogger>();
  std::atomic<int> sent{0};
  const auto began = std::chrono::steady_clock::now();
  std::atomic<double> sentAt{0};  // seconds after began
  std::mutex mu;
  std::condition_variable cv;
  int acked = -1;      // under mu
  bool ended = false;  // under mu
  std::thread sender;  // under mu
  auto sendAll = [&](const std::shared_ptr<WsSession>& ws) {
    for (int i = 0; i < kMessages; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended || acked >= i - kAhead; });
        if (ended) return;
      }
      std::string m = std::to_string(i) + ":";
      if (i % 5 == 4) {
        for (int k = 0; k < 1 + i * 3; ++k) m += "text";
        ws->Send(std::move(m));
      } else {
        // Sizes from a few bytes to several frames' worth, sent in quick pairs.
        m.append(static_cast<size_t>((i * 7919) % 150000), static_cast<char>(i % 251));
        ws->SendBinary(std::move(m), i % 2 == 0);
      }
      sent = i + 1;
      sentAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
  };
  // Reads on while sending, as the live view does (pings are answered meanwhile), and takes the
  // client's acknowledgements.
  std::function<void(std::shared_ptr<WsSession>)> readAcks = [&](std::shared_ptr<WsSession> ws) {
    ws->AsyncRead([&, ws](Result<std::string> m, int) {
      {
        std::lock_guard lock(mu);
        if (m.ok()) {
          acked = std::max(acked, std::atoi(m->c_str()));
        } else {
          ended = true;
        }
      }
      cv.notify_all();
      if (m.ok()) readAcks(ws);
    });
  };
  auto dispatch = [&](const HttpRequest&) {
    RouteAction a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.ws = [&](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      ws->AsyncRead([&, ws](Result<std::string> m, int) {
        if (!m.ok()) return;
        // Its "go" logs it in, as a viewer's session does: a connection without a login is
        // closed 10 s after it came, and a loaded machine's stream takes longer than that.
        ws->SetAuthenticated();
        readAcks(ws);
        std::lock_guard lock(mu);
        sender = std::thread([&, ws] { sendAll(ws); });
      });
    };
    return a;
  };
  auto srv = ListenWithTestCert(rt, tls, dispatch, log);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  ASSERT_FALSE((*srv)->Serve());
  auto res = RunProgram(
      std::vector<std::string>{"/usr/bin/python3",
                               std::string(std::getenv("HOVAR_SOURCE_DIR")) +
                                   "/src/components/http/testdata/ws_stream_check.py",
                               Sprintf("%s://127.0.0.1:%d/s", tls ? "wss" : "ws", (*srv)->Port()),
                               std::to_string(kMessages), crt});
  int ackedLast;
  {
    std::lock_guard lock(mu);
    ackedLast = acked;
  }
  EXPECT_EQ(res.out, "ok\n") << " after " << sent << " sent, the last " << sentAt
                             << " s after the start, " << ackedLast
                             << " acknowledged; the server logged:" << log->Text();
  std::thread done;
  {
    std::lock_guard lock(mu);
    ended = true;
    done = std::move(sender);
  }
  cv.notify_all();
  if (done.joinable()) done.join();
  EXPECT_FALSE((*srv)->Shutdown(std::chrono::milliseconds(1000)));
}

// Messages go out in batches that share a send, or straight from the sender, beside the
// library's own control frames: a client that pings in the middle of the stream still gets every
// message whole and in order, compressed text between binary pairs included, over TLS too.
TEST(HttpServerTest, WebSocketStreamArrivesWholeBesidePings) {
  testing::SandboxRoot root;
  const std::string crt = MakeTestCert(root);
  ASSERT_FALSE(crt.empty());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WebSocketStreamCheck(tls, crt);
  }
}

// Binary messages leave framed as the WebSocket library frames them (one final unmasked frame,
// its length in the shortest form), own and shared ones, in pairs and alone, each length form
// at its edges, and a text message after them as before.
TEST(HttpServerTest, BinaryMessagesKeepTheirFramingOnTheWire) {
  const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 200000};
  std::string want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t n = sizes[i];
    want += '\x82';
    if (n < 126) {
      want += static_cast<char>(n);
    } else if (n <= 0xffff) {
      want += {'\x7e', static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
      want += '\x7f';
      for (int k = 7; k >= 0; --k) want += static_cast<char>(uint64_t{n} >> (8 * k));
    }
    want.append(n, static_cast<char>('a' + i));
  }
  want +=
      "\x81\x03"
      "end";

  HttpRuntime rt(1, 2);
  auto dispatch = [&](const HttpRequest&) {
    RouteAction a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.ws = [&](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      ws->AsyncRead([&, ws](Result<std::string> m, int) {
        if (!m.ok()) return;
        ws->Discard([] {});
        for (size_t i = 0; i < sizes.size(); ++i) {
          std::string body(sizes[i], static_cast<char>('a' + i));
          if (i % 3 == 1) {
            ws->SendShared(std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end()),
                           false);
          } else {
            ws->SendBinary(std::move(body), i % 3 == 0);
          }
        }
        ws->Send("end");
      });
    };
    return a;
  };
  auto srv =
      HttpServer::Listen(rt, {.port = 0}, dispatch, std::make_shared<testing::RecordingLogger>());
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  ASSERT_FALSE((*srv)->Serve());
  int fd = Connect((*srv)->Port());
  ASSERT_EQ(Upgrade(fd), "HTTP/1.1 101 Switching Protocols");
  WsSendText(fd, "go");
  std::string got;
  std::vector<char> buf(64 * 1024);
  while (got.size() < want.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
  EXPECT_FALSE((*srv)->Shutdown(std::chrono::milliseconds(1000)));
}

// Sends count pipelined GETs of target on fd and reads the answers. Returns how many arrived
// whole, and in cut whether the connection ended inside an answer or with answers still owed
// after the first one began.
int PipelinedGets(int fd, std::string_view target, int count, bool* cut) {
  std::string req;
  for (int i = 0; i < count; ++i) {
    req += "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  *cut = false;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return 0;
  }
  std::string head;
  size_t bodyLeft = 0;
  bool inBody = false;
  bool begun = false;
  int whole = 0;
  auto feed = [&](std::string_view in) {
    while (!in.empty()) {
      if (inBody) {
        size_t take = std::min(bodyLeft, in.size());
        bodyLeft -= take;
        in.remove_prefix(take);
        if (bodyLeft == 0) {
          inBody = false;
          ++whole;
        }
        continue;
      }
      const size_t before = head.size();
      head.append(in);
      size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end == std::string::npos) return;
      in.remove_prefix(end + 4 - before);
      size_t cl = head.find("Content-Length: ");
      bodyLeft = cl < end ? std::stoul(head.substr(cl + 16)) : 0;
      head.clear();
      if (bodyLeft == 0) {
        ++whole;
      } else {
        inBody = true;
      }
    }
  };
  std::vector<char> buf(64 * 1024);
  while (whole < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    begun = true;
    feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // Inside an answer: part of a head or of a body had come. A server may close between answers
  // (its login deadline, for one), and a client sends what was not answered again.
  *cut = begun && (inBody || !head.empty());
  return whole;
}

// A server of one static file: big enough to go out in several pieces.
struct FileServer {
  explicit FileServer(ServerOptions o) {
    std::ofstream(root.path() / "big.bin") << std::string(kSize, 'f');
    auto dispatch = [this](const HttpRequest&) {
      RouteAction a;
      a.kind = RouteAction::Kind::kFiles;
      a.root = root.path().string();
      a.relPath = "/big.bin";
      return a;
    };
    auto s = HttpServer::Listen(rt, o, dispatch, log);
    Error e = s.ok() ? (*s)->Serve() : s.error();
    if (e) {
      error = e.Text();
    } else {
      srv = *s;
    }
  }
  static constexpr size_t kSize = 300 * 1024;
  testing::SandboxRoot root;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  HttpRuntime rt{2, 2};
  std::shared_ptr<HttpServer> srv;
  std::string error;  // why srv is null
};

// Clients that download the file over and over, each on pipelined connections from addr,
// until stop; they count the connections that ended inside an answer.
struct Downloaders {
  Downloaders(int port, const char* addr, int n, int pipelined) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, port, addr, pipelined] {
        while (!stop) {
          int fd = ConnectFrom(port, addr);
          if (fd < 0) continue;
          bool c = false;
          answers += PipelinedGets(fd, "/big.bin", pipelined, &c);
          if (c) ++cut;
          ::close(fd);
        }
      });
    }
  }
  ~Downloaders() { Join(); }
  void Join() {
    stop = true;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<int> cut{0};
  std::vector<std::thread> threads;
};

// A connection that is sending a file has its request in hand: newcomers from its own address
// push out idle connections, never it, and its answers arrive whole. So they do when its login
// deadline passes during its pipelined answers: it closes after the answer under way (on a
// loaded machine, eight answers under ThreadSanitizer took longer than the 10 s deadline).
TEST(HttpServerTest, FileBeingSentIsNotPushedOut) {
  for (auto deadline : {std::chrono::steady_clock::duration(kAuthTimeout),
                        std::chrono::steady_clock::duration(std::chrono::milliseconds(2))}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
    FileServer s({.port = 0, .maxLoosePerAddress = 2, .authTimeout = deadline});
    ASSERT_TRUE(s.srv) << s.error;
    const int port = s.srv->Port();
    Downloaders d(port, "127.0.0.3", 4, 8);
    std::atomic<bool> stop{false};
    std::thread crowd([&] {
      while (!stop) {
        int fd = ConnectFrom(port, "127.0.0.3");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (fd >= 0) ::close(fd);
      }
    });
    // With a 2 ms deadline the crowd's connections may all end by it before one has to be
    // pushed out (so it went on a loaded machine); with the usual one, the crowd pushes out.
    const bool pushOut = deadline == std::chrono::steady_clock::duration(kAuthTimeout);
    auto pushedOut = [&] {
      return s.log->Has(Severity::Warning, "closing http connection from 127.0.0.3:");
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((d.answers < 300 || (pushOut && !pushedOut())) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    crowd.join();
    d.Join();
    EXPECT_GE(d.answers, 300);
    EXPECT_EQ(d.cut, 0);
    if (pushOut) {
      EXPECT_TRUE(pushedOut());
    }
  }
}

// So it goes for a request that comes in hand while the push-out of its connection is being
// decided on another thread: a crowd at full speed against clients that each send one request
// as soon as they are connected.
TEST(HttpServerTest, RequestThatCameDuringAPushOutIsAnsweredWhole) {
  FileServer s({.port = 0, .maxLoosePerAddress = 1});
  ASSERT_TRUE(s.srv) << s.error;
  const int port = s.srv->Port();
  Downloaders d(port, "127.0.0.3", 16, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 8; ++i) {
    crowd.emplace_back([&] {
      while (!stop) {
        int fd = ConnectFrom(port, "127.0.0.3");
        if (fd >= 0) ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& t : crowd) t.join();
  d.Join();
  EXPECT_GT(d.answers, 0);
  EXPECT_EQ(d.cut, 0);
}

// A server that stops while files go out ends those connections cleanly, again and again.
TEST(HttpServerTest, StopWhileFilesGoOut) {
  for (int round = 0; round < 20; ++round) {
    FileServer s({.port = 0});
    ASSERT_TRUE(s.srv) << s.error;
    Downloaders d(s.srv->Port(), "127.0.0.1", 4, 50);
    for (int i = 0; i < 1000 && d.answers < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(d.answers, 8) << round;
    (void)s.srv->Shutdown(std::chrono::milliseconds(0));
    d.Join();
  }
}

// An answer decided before the body is read (here the body is over the route's cap) reaches a
// client that is still sending that body, over TLS as over plain HTTP: the server takes in what
// the client still sends before it closes, so no reset destroys the answer on its way.
TEST(HttpServerTest, EarlyAnswerReachesAClientStillSendingItsBody) {
  testing::SandboxRoot root;
  const std::string crt = MakeTestCert(root);
  ASSERT_FALSE(crt.empty());
  const std::string body = root / "/body.bin";
  testing::WriteWholeFile(body, std::string(1 << 20, 'b'));
  constexpr int kTries = 24;
  for (bool tls : {false, true}) {
    HttpRuntime rt(1, 2);
    auto dispatch = [](const HttpRequest&) {
      RouteAction a;
      a.bodyCap = 16;
      a.handler = [](const std::shared_ptr<HttpResponseWriter>& w,
                     const std::shared_ptr<const HttpRequest>& r) {
        w->WriteHeader(r->body_over_cap ? 413 : 200);
        w->Write("request body too large");
      };
      return a;
    };
    auto srv = ListenWithTestCert(rt, tls, dispatch, std::make_shared<testing::RecordingLogger>());
    ASSERT_TRUE(srv.ok());
    ASSERT_FALSE((*srv)->Serve());
    const std::string url =
        Sprintf("%s://127.0.0.1:%d/api", tls ? "https" : "http", (*srv)->Port());
    int answered = 0;
    std::string codes;
    for (int i = 0; i < kTries; ++i) {
      // No "Expect: 100-continue": the body follows the head at once, as browsers send it.
      auto res = RunProgram({"/usr/bin/curl", "-s", "--cacert", crt, "-o", "/dev/null", "-w",
                             "%{http_code}", "-H", "Expect:", "--data-binary", "@" + body, url});
      codes += res.out + " ";
      if (res.out == "413") ++answered;
    }
    EXPECT_EQ(answered, kTries) << (tls ? "https: " : "http: ") << codes;
    (void)(*srv)->Shutdown(std::chrono::milliseconds(1000));
  }
}

TEST(HttpListenerTest, TakenPortIsAnError) {
  auto l = HttpListener::Open({.port = 0}, [](const auto&, const auto&) {});
  ASSERT_TRUE(l.ok());
  // SO_REUSEPORT lets a second socket of this user share the port, so take it without.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto l2 = HttpListener::Open({.port = port}, [](const auto&, const auto&) {});
  ASSERT_FALSE(l2.ok());
  EXPECT_EQ(l2.error().Text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ::close(fd);
}

// The Date line follows the platform's clock, so a time set on the camera
// shows in replies.
TEST(HttpListenerTest, DateFollowsThePlatformClock) {
  testing::SandboxRoot root;
  ASSERT_FALSE(platform::SetSystemClock(std::chrono::system_clock::from_time_t(1936785600)));
  auto l = HttpListener::Open(
      {.port = 0}, [](const std::shared_ptr<HttpResponseWriter>& w,
                      const std::shared_ptr<const HttpRequest>&) { w->WriteHeader(204); });
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto res =
      RunProgram({"/usr/bin/curl", "-s", "-i", "http://127.0.0.1:" + std::to_string((*l)->Port())});
  EXPECT_NE(res.out.find("Date: Sat, 17 May 2031 12:00:"), std::string::npos) << res.out;
  ASSERT_FALSE(platform::SetSystemClock(hovar::testing::HostNow()));
}

}  // namespace
}  // namespace hovar::http
