/*
 * Answers HTTP requests on a loopback port by asking a DigestAuth, so that separate client
 * programs can log in against it. The constructor listens and starts a thread; Run accepts one
 * connection at a time, and Serve reads one request head, records its Authorization headers and
 * replies with the user's permissions or a new challenge. The destructor ends the thread through a
 * pipe that is polled next to the listener. The test reads the recorded headers from its own
 * thread, so they are kept under mu_.
 */
#include "digest_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "fakes.h"

namespace hovar::auth {
namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;
// Connections are served one after another, so a silent client would otherwise hold up all later
// ones.
constexpr int kReadTimeoutSec = 5;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a client that has hung up would end the test program with SIGPIPE. send
    // may take just a part, hence the loop.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

DigestTestServer::DigestTestServer(std::shared_ptr<DigestAuth> digest)
    : digest_(std::move(digest)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the system picks a free one, and getsockname reads it back for Url.
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("test server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

DigestTestServer::~DigestTestServer() {
  (void)!write(stopPipe_[1], "x", 1);
  // The descriptors may be closed only after the thread has stopped polling them.
  thread_.join();
  close(listener_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::string DigestTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> DigestTestServer::Headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

void DigestTestServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a waiting connection does not delay the stop.
    if (fds[1].revents) return;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Serve(conn);
    close(conn);
  }
}

void DigestTestServer::Serve(int conn) {
  timeval timeout{kReadTimeoutSec, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return;
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }

  std::string_view rest = head;
  std::string_view requestLine = rest.substr(0, rest.find("\r\n"));
  const size_t blank = requestLine.find(' ');
  std::string_view method = requestLine.substr(0, blank);
  // "GET /api HTTP/1.1" has its blank at 3 and gives "GET" and "/api". Without a blank, npos + 1
  // wraps to 0 and both are the whole line.
  std::string_view target = requestLine.substr(std::min(blank + 1, requestLine.size()));
  target = target.substr(0, target.find(' '));
  std::string authorization;
  for (size_t eol; (eol = rest.find("\r\n")) != std::string_view::npos && eol > 0;
       rest.remove_prefix(eol + 2)) {
    std::string_view line = rest.substr(0, eol);
    constexpr std::string_view kName = "authorization:";
    if (StartsWithNoCase(line, kName)) {
      line.remove_prefix(kName.size());
      // For a value of blanks alone the search gives npos, and min then removes the whole line.
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      authorization = std::string(line);
      std::lock_guard lock(mu_);
      headers_.push_back(authorization);
    }
  }

  AuthResult auth = digest_->CheckAuth(authorization, method, target, "");
  std::string reply;
  if (auth.ok) {
    // Collected first, because Content-Length must be known before the body is sent.
    testing::StringWriter body;
    (void)auth.user->SendPermissions(body);
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.text.size()) + "\r\nConnection: close\r\n\r\n" + body.text;
  } else {
    reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + auth.challenge +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  SendAll(conn, reply);
}

}  // namespace hovar::auth
