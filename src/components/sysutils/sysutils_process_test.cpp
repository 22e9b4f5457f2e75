// Child programs: what they inherit, and that every one is stopped and reaped.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/sysutils/sysutils.h"
#include "recording_logger.h"
#include "sandbox_root.h"

namespace hovar::sysutils {
namespace {

namespace fs = std::filesystem;
using hovar::testing::ReadWholeFile;
using hovar::testing::RecordingLogger;
using hovar::testing::SandboxRoot;

constexpr char kSleep[] = "/usr/bin/sleep";

// Process ids of this test's live or unreaped children running program comm.
std::vector<pid_t> Children(std::string_view comm) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadWholeFile(entry.path() / "stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == comm)
      out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits up to a few seconds for exactly one child running comm.
pid_t OneChild(std::string_view comm) {
  for (int i = 0; i < 500; ++i) {
    auto pids = Children(comm);
    if (pids.size() == 1) return pids[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no single child running " << comm;
  return -1;
}

// The child's arguments; its comm changes during exec a moment before the
// new program's arguments can be read, so an empty answer is waited out.
std::string Cmdline(pid_t pid) {
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  }
  return text;
}

char ProcState(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

void WaitUntilEnded(pid_t pid) {
  for (int i = 0; i < 500 && ProcState(pid) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ProcState(pid), 'Z') << "child " << pid << " should have ended unreaped";
}

// Neither running nor a zombie: reaped.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::string StatusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
  }
  return "";
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a failed test left behind.
    for (const char* comm : {"sleep", "true", "env", "echo", "prog"}) {
      for (pid_t pid : Children(comm)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  SandboxRoot sandbox_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<SysUtils> utils_ = New(log_, [] {});
};

// Runs a program with standard output redirected into a pipe and returns
// everything it printed before it ended.
std::string OutputOf(SysUtils& utils, const std::string& path,
                     const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe failed>";
  fflush(stdout);
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  dup2(fds[1], 1);
  Error err = utils.StartProcess(true, true, false, path, args);
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  if (err) {
    close(fds[0]);
    return "<start failed: " + err.Text() + ">";
  }
  // EOF once the child has ended: it held the pipe's last write end.
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      out += "<timed out>";
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST_F(ProcessTest, ChildGetsAnEmptyEnvironment) {
  setenv("HOVAR_TEST_SECRET", "x", 1);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/usr/bin/echo", {"hi", "there"}, "hi there\n"},  // the capture itself works
      {"/usr/bin/env", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputOf(*utils_, c.path, c.args), c.want) << c.path;
    EXPECT_FALSE(utils_->StopProcess(fs::path(c.path).filename().string()))
        << "recorded under its base name";
  }
  unsetenv("HOVAR_TEST_SECRET");
}

TEST_F(ProcessTest, ChildInheritsOnlyStandardDescriptorsAndDefaultSignals) {
  // What a daemon typically holds: a listening socket and a file, here
  // deliberately without close-on-exec, an ignored SIGPIPE and a blocked signal.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int file = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  Error err = utils_->StartProcess(false, false, true, kSleep, {"30"});

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_FALSE(err) << err.Text();
  pid_t pid = OneChild("sleep");
  const std::string proc = "/proc/" + std::to_string(pid);

  // The child's dynamic loader opens its libraries for a moment after exec;
  // an inherited descriptor, unlike those, stays.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  for (int i = 0; i < 100; ++i) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.insert(e.path().filename());
    if (fds == standard) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(Cmdline(pid), std::string("sleep\0"
                                      "30\0",
                                      9))
      << "argument zero is the base name";
  EXPECT_EQ(ReadWholeFile(proc + "/environ"), "");
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored; the child's own C library takes them over.
  const uint64_t kLibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(StatusField(pid, "SigIgn"), nullptr, 16) & ~kLibcInternal, 0u);
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_TRUE(log_->Has(Severity::Debug, "start sleep detached " + std::to_string(pid)));

  EXPECT_FALSE(utils_->StopProcess("sleep"));
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(utils_->StopProcess("sleep").Is(ErrSubprocessNotExist)) << "the record went with it";
  close(listener);
  close(file);
}

TEST_F(ProcessTest, UnknownNamesAndFailedStarts) {
  EXPECT_EQ(utils_->StopProcess("never").Text(), "subprocess isn't exist");
  Error err = utils_->StartProcess(false, false, false, "/nonexistent/prog", {});
  EXPECT_EQ(err.Text(), "fork/exec /nonexistent/prog: No such file or directory");
  EXPECT_TRUE(utils_->StopProcess("prog").Is(ErrSubprocessNotExist))
      << "a failed start leaves no record";
}

TEST_F(ProcessTest, ChildThatEndedByItselfIsReapedByStopOrByItsReplacement) {
  ASSERT_FALSE(utils_->StartProcess(false, false, false, "/usr/bin/true", {}));
  pid_t first = OneChild("true");
  WaitUntilEnded(first);  // nothing reaps it behind the table's back

  // Started again under the same name: the ended child is no longer tracked,
  // so it is reaped instead of staying a zombie.
  ASSERT_FALSE(utils_->StartProcess(false, false, false, "/usr/bin/true", {}));
  EXPECT_TRUE(Gone(first));
  pid_t second = OneChild("true");
  WaitUntilEnded(second);
  EXPECT_FALSE(utils_->StopProcess("true"));
  EXPECT_TRUE(Gone(second));
}

TEST_F(ProcessTest, ConcurrentStartsAndStopsKeepTheTableConsistent) {
  // Distinct base names, so every thread owns its own record.
  constexpr int kThreads = 6;
  std::vector<fs::path> progs;
  for (int i = 0; i < kThreads; ++i) {
    progs.push_back(sandbox_.path() / ("prog" + std::to_string(i)));
    fs::copy_file(kSleep, progs.back());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = progs[i].filename();
      for (int round = 0; round < 5; ++round) {
        if (utils_->StartProcess(false, false, false, progs[i].string(), {"30"})) ++failures;
        if (utils_->StopProcess(name)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; ++i)
    EXPECT_TRUE(Children(progs[i].filename().string()).empty()) << progs[i];
}

}  // namespace
}  // namespace hovar::sysutils
