// Every service of the registry through the lifecycles a camera puts it
// through: a stop sequence that comes before its start, a start after a stop,
// two changes of its section a millisecond apart, and a SIGTERM while it
// starts. Each must end without a hang, leave no run or thread behind, no
// child process and no port open.
//
// The services run on a sandbox board in a network namespace of the test's
// own, so their factory ports are free and nothing reaches the machine's
// network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "components/auth/auth.h"
#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "core/core.h"
#include "platform/platform.h"
#include "run_program.h"

namespace hovar::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Far above any real stop; a hang ends the program with the threads named.
constexpr auto kHangBound = 60s;
// How long a service runs before it is changed or stopped.
constexpr auto kSettle = 300ms;

// Every TCP port a service of the table listens on, factory and changed.
constexpr uint16_t kPorts[] = {554, 8554, 8555, 80, 443, 8080, 8081, 8899, 8898, 22, 2222, 2223};

struct Row {
  std::string service;
  // Two changes of one section, each different from the other and from the
  // section before; empty for a service without settings.
  nlohmann::json first, second;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.service; }

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {"rtsp", {{"streamd", {{"port_rtsp", 8554}}}}, {{"streamd", {{"port_rtsp", 8555}}}}},
      {"network", {{"network", {{"QoS", true}}}}, {{"network", {{"QoS", false}}}}},
      {"ddns",
       {{"ddns", {{"enabled", true}, {"domain", "cam.example"}, {"period", 1}}}},
       {{"ddns", {{"period", 2}}}}},
      {"http", {{"httpd", {{"port_http", 8080}}}}, {{"httpd", {{"port_http", 8081}}}}},
      {"ftp",
       {{"ftp", {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 2121}}}},
       {{"ftp", {{"port", 2122}}}}},
      {"ntp", {{"ntp", {{"enabled", true}, {"host", "127.0.0.1"}}}}, {{"ntp", {{"period", 60}}}}},
      {"onvif", {{"onvif", {{"port", 8899}}}}, {{"onvif", {{"port", 8898}}}}},
      {"pppoe",
       {{"pppoe", {{"enabled", true}, {"username", "u"}, {"password", "p"}}}},
       {{"pppoe", {{"username", "v"}}}}},
      {"pwm", {{"pwm", {{"enabled", true}, {"duty", 1}, {"period", 2}}}}, {{"pwm", {{"duty", 0}}}}},
      {"reset", {}, {}},
      {"sdcard", {{"sdcard", {{"store_enable", true}}}}, {{"sdcard", {{"store_enable", false}}}}},
      {"ssh", {{"ssh", {{"port", 2222}}}}, {{"ssh", {{"port", 2223}}}}},
      {"streamd", {{"audiod", {{"enabled", false}}}}, {{"audiod", {{"enabled", true}}}}},
      {"snmp",
       {{"snmp", {{"enabled", true}, {"authpass", "authpass1"}, {"privpass", "privpass1"}}}},
       {{"snmp", {{"std_community", "other"}}}}},
      // Enabled from the start: each change replaces a running cloud client.
      {"p2p", {{"p2p", {{"cloud.id", "a"}}}}, {{"p2p", {{"cloud.id", "b"}}}}},
      {"watchdog", {}, {}},
      {"upnp", {{"upnp", {{"enabled", true}}}}, {{"upnp", {{"enabled", false}}}}},
  };
  return rows;
}

// Runs fn; a hang fails the test and ends the program, naming the threads.
void WithinBound(const std::string& what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (ended.wait_for(kHangBound) == std::future_status::ready) return;
  std::string threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads += " " + name;
  }
  ADD_FAILURE() << what << " hangs; threads:" << threads;
  std::fflush(stdout);
  std::_Exit(1);
}

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// The threads beyond those of before, less the process's one deadline timer
// and unnamed threads (the test's own helpers, a sanitizer's runtime): every
// thread the daemon starts has a name.
std::vector<std::string> ExtraThreads(const std::multiset<std::string>& before) {
  std::multiset<std::string> now = ThreadNames();
  for (const std::string& n : before) {
    if (auto it = now.find(n); it != now.end()) now.erase(it);
  }
  now.erase("ctx-deadline");
  std::ifstream comm("/proc/self/comm");
  std::string program;
  if (std::getline(comm, program)) now.erase(program);
  return {now.begin(), now.end()};
}

// Threads that run a service's run after a restart.
std::vector<std::string> RunThreads() {
  std::vector<std::string> out;
  for (const std::string& n : ThreadNames()) {
    if (n.ends_with("-restart") || n.ends_with("-run")) out.push_back(n);
  }
  return out;
}

// Processes whose parent is this one and that have not been reaped.
std::vector<std::string> Children() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::ifstream stat(p.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(line.substr(0, close + 1));
  }
  return out;
}

std::vector<uint16_t> OpenPorts() {
  std::vector<uint16_t> open;
  for (uint16_t port : kPorts) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) open.push_back(port);
    ::close(fd);
  }
  return open;
}

template <class T>
bool Eventually(const std::function<T()>& probe, std::chrono::milliseconds bound = 15s) {
  for (auto until = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(20ms)) {
    if (probe().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += " " + x;
  return s;
}

// One service on a fresh sandbox board with the shared components main builds.
class Bed {
 public:
  explicit Bed(const Row& row) : row_(row) {
    char tmpl[] = "/tmp/hovar-lifecycle-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const std::string board = root_ + "/board";
    const char* bin = std::getenv("HOVAR_BINARY_DIR");
    EXPECT_TRUE(bin != nullptr);
    testing::ProgramResult made =
        testing::RunProgram({std::string(bin ? bin : ".") + "/sim/board/hovar-board", board});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    ::setenv("HOVAR_ROOT", board.c_str(), 1);
    if (Error e = platform::Init()) ADD_FAILURE() << e.Text();
    // The cloud client: a stand-in that runs until it is killed.
    fs::create_directories(board + "/zorva/p2p");
    std::ofstream(board + "/zorva/p2p/cloud.run") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(board + "/zorva/p2p/cloud.run", fs::perms::owner_all);

    before_ = ThreadNames();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    logFd_ = ::open((root_ + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0600);
    c_.Ctx = ctx;
    c_.ZBus = zbus::New();
    c_.Buf = logger::NewBuffer();
    c_.Log = logger::New(c_.Buf, logFd_);
    auto cfg = config::New(c_.Log, {{"users", auth::CheckUsers}});
    EXPECT_TRUE(cfg);
    c_.Cfg = *cfg;
    if (row.service == "p2p") {
      EXPECT_FALSE(c_.Cfg->SetConfig({{"p2p", {{"enabled", true}}}}));
    }
    c_.Utils = sysutils::New(c_.Log, cancel);
    c_.DevInfo = deviceinfo::NewDeviceInfo(c_.Log, c_.Utils);
    auto users = auth::NewConfigAuth(c_.Cfg, c_.Utils);
    EXPECT_TRUE(users);
    c_.ConfigAuth = *users;
    c_.Logins = auth::NewLoginGuard(c_.Log);
    c_.DigestAuth =
        auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), *users, c_.Logins);
    for (const ServiceEntry& e : RegistryTable()) {
      if (e.Name == row.service) service_ = e.Constructor(&c_);
    }
    EXPECT_TRUE(service_) << row.service;
  }

  ~Bed() {
    WithinBound(row_.service + " destruction", [&] {
      service_.reset();
      cancel_();
      c_ = Components();
    });
    // Every thread has an owner that joins it, at the latest with the service.
    EXPECT_TRUE(Eventually<std::vector<std::string>>([&] { return ExtraThreads(before_); }))
        << row_.service << " left threads:" << Joined(ExtraThreads(before_));
    ::unsetenv("HOVAR_ROOT");
    ::close(logFd_);
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    } else {
      std::printf("log of %s: %s/log\n", row_.service.c_str(), root_.c_str());
    }
  }

  // Starts Start on a thread as the registry does.
  void Start() {
    runner_ = StartThread("svc-test", [s = service_] { s->Start(); });
  }
  // Stop as the stop sequence calls it, then the registry's join of Start.
  void StopAndJoin() {
    WithinBound(row_.service + " Stop", [&] {
      service_->Stop();
      if (runner_.joinable()) runner_.join();
    });
    // Stop returns once every run has ended, restarts' too: a thread just
    // joined is gone from the list within a moment.
    EXPECT_TRUE(Eventually<std::vector<std::string>>(RunThreads, 200ms))
        << row_.service << " runs after Stop:" << Joined(RunThreads());
    EXPECT_TRUE(Eventually<std::vector<uint16_t>>(OpenPorts))
        << row_.service << " left a port open";
    EXPECT_TRUE(Eventually<std::vector<std::string>>(Children))
        << row_.service << " left" << Joined(Children());
  }
  // Two changes, the second a millisecond after the first began: a change
  // takes longer than that (the file is saved), so they overlap.
  void ChangeTwice(const nlohmann::json& first, const nlohmann::json& second) {
    if (first.is_null()) return;
    WithinBound(row_.service + " changes", [&] {
      std::thread one([&] { (void)c_.Cfg->SetConfig(first); });
      std::this_thread::sleep_for(1ms);
      (void)c_.Cfg->SetConfig(second);
      one.join();
    });
  }
  void SigTerm() { cancel_(); }
  Service& service() { return *service_; }

 private:
  const Row& row_;
  std::string root_;
  int logFd_ = -1;
  std::multiset<std::string> before_;
  CancelFunc cancel_;
  Components c_;
  std::shared_ptr<Service> service_;
  Thread runner_;
};

class ServiceLifecycleTest : public ::testing::TestWithParam<Row> {
 protected:
  // A network namespace of its own, with its loopback up, for every thread
  // made from here on.
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
  }
};

TEST_P(ServiceLifecycleTest, StopBeforeStart) {
  Bed bed(GetParam());
  WithinBound("Stop", [&] { bed.service().Stop(); });
  bed.Start();
  bed.StopAndJoin();
}

TEST_P(ServiceLifecycleTest, StartStopStart) {
  Bed bed(GetParam());
  bed.Start();
  std::this_thread::sleep_for(kSettle);
  bed.StopAndJoin();
  // A stopped service stays stopped.
  WithinBound("Start after Stop", [&] { bed.service().Start(); });
  EXPECT_TRUE(OpenPorts().empty());
}

TEST_P(ServiceLifecycleTest, TwoChangesAMillisecondApart) {
  Bed bed(GetParam());
  bed.Start();
  std::this_thread::sleep_for(kSettle);
  bed.ChangeTwice(GetParam().first, GetParam().second);
  std::this_thread::sleep_for(kSettle);
  bed.StopAndJoin();
}

// SIGTERM: the root context ends and the stop sequence runs while Start
// is still starting.
TEST_P(ServiceLifecycleTest, SigtermDuringStart) {
  Bed bed(GetParam());
  bed.Start();
  bed.SigTerm();
  bed.StopAndJoin();
}

INSTANTIATE_TEST_SUITE_P(Registry, ServiceLifecycleTest, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.service;
                         });

}  // namespace
}  // namespace hovar::core
