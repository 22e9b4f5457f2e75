// A small HTTP server for tests: every request is checked by a DigestAuth
// and answered 200 with the user's permissions, or 401 with the challenge.
// One thread, loopback only, one request per connection.
//
// Thread-safety: Headers() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"

namespace hovar::auth {

class DigestTestServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  explicit DigestTestServer(std::shared_ptr<DigestAuth> digest);
  ~DigestTestServer();
  DigestTestServer(const DigestTestServer&) = delete;
  DigestTestServer& operator=(const DigestTestServer&) = delete;

  std::string Url(std::string_view path) const;
  // Every Authorization header received, in order.
  std::vector<std::string> Headers() const;

 private:
  void Run();
  void Serve(int conn);

  // Constant after construction.
  const std::shared_ptr<DigestAuth> digest_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::vector<std::string> headers_;  // guarded by mu_

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace hovar::auth
