#include "services/httpd/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "recording_logger.h"
#include "run_program.h"
#include "services/httpd/http_listener.h"
#include "services/httpd/http_ws.h"

namespace hovar::httpd {
namespace {

using testing::RunProgram;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed fd within the time-out.
bool ClosedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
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

TEST(HttpListenerTest, ConnectionCapClosesExtraConnections) {
  auto l = HttpListener::Open({.port = 0, .maxConnections = 2}, [](const auto&, const auto&) {});
  ASSERT_TRUE(l.ok());
  int a = Connect((*l)->Port());
  int b = Connect((*l)->Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = Connect((*l)->Port());
  ASSERT_GE(c, 0);
  EXPECT_TRUE(ClosedByPeer(c, 2000));
  EXPECT_FALSE(ClosedByPeer(a, 100));
  ::close(a);
  ::close(b);
  ::close(c);
  // Once the idle ones are gone, a new connection is served again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto res = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://127.0.0.1:" + std::to_string((*l)->Port()) + "/"});
  EXPECT_EQ(res.out, "200");
}

// Messages go out in batches that share a send, beside the library's own control frames: a
// client that pings in the middle of the stream still gets every message whole and in order,
// compressed text between binary pairs included.
TEST(HttpServerTest, WebSocketStreamArrivesWholeBesidePings) {
  constexpr int kMessages = 300;
  HttpRuntime rt(1, 2);
  auto log = std::make_shared<testing::RecordingLogger>();
  std::atomic<int> sent{0};
  auto dispatch = [&](const HttpRequest&) {
    RouteAction a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.ws = [&](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      int code = 0;
      if (!ws->Read(&code).ok()) return;
      // As the live view does: read on (and answer pings) while sending.
      auto left = std::make_shared<std::promise<void>>();
      ws->Discard([left] { left->set_value(); });
      for (int i = 0; i < kMessages; ++i) {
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
        // Leave the queue room: this test is about order, not about dropping slow clients.
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      left->get_future().wait();
    };
    return a;
  };
  auto srv = HttpServer::Listen(rt, {.port = 0}, dispatch, log);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  ASSERT_FALSE((*srv)->Serve());
  auto res = RunProgram(std::vector<std::string>{
      "/usr/bin/python3",
      std::string(std::getenv("HOVAR_SOURCE_DIR")) +
          "/src/services/httpd/testdata/ws_stream_check.py",
      "ws://127.0.0.1:" + std::to_string((*srv)->Port()) + "/s", std::to_string(kMessages)});
  EXPECT_EQ(res.out, "ok\n") << " after " << sent << " sent";
  EXPECT_FALSE((*srv)->Shutdown(std::chrono::milliseconds(1000)));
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

}  // namespace
}  // namespace hovar::httpd
