#include "services/ssh/ssh_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "components/logger/logger.h"
#include "fakes.h"
#include "loopback_client.h"
#include "sandbox_root.h"
#include "services/ssh/ssh.h"
#include "test_port.h"
#include "thread_census.h"

namespace hovar::ssh {
namespace {

TEST(SshConfigCheck, PortMustLieInRangeEvenWhenOnlyEnabledChanges) {
  struct Case {
    const char* json;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"enabled": true, "port": 22})", ""},
      {R"({"enabled": false, "port": 1})", ""},
      {R"({"port": 65535})", ""},
      {R"({"enabled": true, "port": 2222.5})", ""},
      {R"({"enabled": false})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 0})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 65536})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": -22})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 0.5})", "SSH port must be in range 1..65535"},
  };
  for (const Case& c : cases) {
    Error err = CheckConfig(nlohmann::json::parse(c.json));
    EXPECT_EQ(err.Text(), c.error) << c.json;
  }
  // A value of the wrong shape fails with the reader's error.
  for (const char* bad : {R"({"enabled": "yes", "port": 22})", R"({"port": "22"})", "[]", "7"}) {
    Error err = CheckConfig(nlohmann::json::parse(bad));
    EXPECT_TRUE(err) << bad;
    EXPECT_NE(err.Text(), "SSH port must be in range 1..65535") << bad;
  }
}

// A sandbox board and the components the service uses, "ssh" enabled on port.
struct SshBed {
  explicit SshBed(int port) {
    std::filesystem::create_directories(root / "/user_data");
    std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    c.Ctx = ctx;
    c.Log = logger::New(logger::NewBuffer());
    cfg->Put("ssh", {{"enabled", true}, {"port", port}});
    c.Cfg = cfg;
    c.Utils = std::make_shared<testing::FakeSysUtils>();
  }
  testing::SandboxRoot root;
  Context ctx;
  CancelFunc cancel;
  Components c;
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
};

// The daemon's stop sequence can reach the service before its start thread
// has run: that Start must not open a listener that nothing ends, and a later
// change of "ssh" must not start one either.
TEST(SshServiceStop, StopBeforeStartWins) {
  SshBed bed(0);
  auto& c = bed.c;
  auto& cfg = bed.cfg;

  std::shared_ptr<Service> service = NewSsh(&c);
  service->Stop();
  auto started = std::async(std::launch::async, [service] { service->Start(); });
  const bool returned = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Start after Stop kept serving";
  EXPECT_FALSE(cfg->SetConfig({{"ssh", {{"enabled", true}, {"port", 2222}}}}));
  bed.cancel();  // ends a run that the failure above left behind
  started.wait();
}

// What the server sends until it closes fd, or the time-out passes; closed tells which.
std::string ReadAll(int fd, int ms, bool* closed) {
  std::string in;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return in;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return in;
    }
    in.append(buf, static_cast<size_t>(n));
  }
}

// A connection the server greets (and so has admitted), kept open without a login. A silent
// one is taken on only after a while.
int Greeted(int port, const char* src) {
  int fd = testing::ConnectFrom(port, src);
  std::string banner;
  bool closed = false;
  for (int i = 0; i < 100 && banner.find('\n') == std::string::npos && !closed; ++i) {
    banner += ReadAll(fd, 100, &closed);
  }
  EXPECT_EQ(banner.rfind("SSH-2.0-ZORVA\r\n", 0), 0u) << src << " " << banner;
  EXPECT_FALSE(closed) << src;
  return fd;
}

bool ClosedByServer(int fd) {
  bool closed = false;
  ReadAll(fd, 10000, &closed);
  return closed;
}

// The service running on a free loopback port; at the end every connection's thread has ended
// (they use the components) before the service stops and the bed goes.
struct RunningSsh {
  RunningSsh() {
    served = std::async(std::launch::async, [this] { service->Start(); });
    int ready = -1;
    for (int i = 0; i < 400 && ready < 0; ++i) {
      ready = testing::ConnectFrom(port, "127.0.0.1");
      if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(ready, 0);
    if (ready >= 0) ::close(ready);
  }
  ~RunningSsh() {
    for (int i = 0; i < 400 && testing::ThreadCount("ssh-conn") > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(testing::ThreadCount("ssh-conn"), 0u);
    service->Stop();
    bed.cancel();
    served.wait();
  }
  const int port = testing::ReservePort();
  SshBed bed{port};
  std::shared_ptr<Service> service = NewSsh(&bed.c);
  std::future<void> served;
};

// Connections that never log in cannot keep a login out: at the bound of one address the
// oldest of that address makes room, at the overall bound the oldest of all.
TEST(SshServiceLogin, SilentConnectionsMakeRoomForNewcomers) {
  RunningSsh ssh;
  const int port = ssh.port;
  std::vector<int> same;
  for (size_t i = 0; i <= kMaxUnauthenticatedPerAddress; ++i) {
    same.push_back(Greeted(port, "127.0.0.2"));
  }
  EXPECT_TRUE(ClosedByServer(same[0]));
  // Others fill the rest, a few from each address.
  std::vector<int> others;
  for (int i = 0; same.size() - 1 + others.size() < kMaxUnauthenticated; ++i) {
    std::string src = "127.0.0." + std::to_string(3 + i / 2);
    others.push_back(Greeted(port, src.c_str()));
  }
  int last = Greeted(port, "127.0.0.100");
  EXPECT_TRUE(ClosedByServer(same[1]));
  for (int fd : same) ::close(fd);
  for (int fd : others) ::close(fd);
  ::close(last);
}

// A connection in its key exchange is in hand: the silent newcomers of its own address push
// out only each other, so a real client behind an address that floods still logs in.
TEST(SshServiceLogin, AKeyExchangeUnderWayIsNotPushedOut) {
  RunningSsh ssh;
  int client = Greeted(ssh.port, "127.0.0.2");
  const std::string hello = "SSH-2.0-OpenSSH_9.2p1\r\n";
  ASSERT_EQ(::send(client, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  std::vector<int> silent;
  for (size_t i = 0; i < 3 * kMaxUnauthenticatedPerAddress; ++i) {
    silent.push_back(Greeted(ssh.port, "127.0.0.2"));
  }
  EXPECT_TRUE(ClosedByServer(silent[0]));
  // Each newcomer was admitted, and any connection it pushed out closed, before its greeting.
  bool closed = false;
  ReadAll(client, 500, &closed);
  EXPECT_FALSE(closed) << "the connection in its key exchange was pushed out";
  ::close(client);
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace hovar::ssh
