/*
 * Exercises the platform layer against a throwaway directory that plays the board's file system,
 * checking both what calls return and what they leave on disk. The fixture creates the directory,
 * points HOVAR_ROOT at it and runs Init, so mapped paths, the device file and the records under
 * run/ all lie in one tree. Two tests also start real children and judge them by exit status,
 * skipping when the needed privilege is absent. The mount table test is plain text conversion and
 * needs no fixture.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/card.h"
#include "skip.h"

namespace hovar::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh sandbox root with run/ and dev/, and HOVAR_ROOT pointing at it.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/hovar-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves symlinks in the temporary path, since the tests compare this string with Root() and
    // the results of MapPath.
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "dev");
    setenv("HOVAR_ROOT", root_.c_str(), 1);
    // An Error tests true when it holds a failure, so ASSERT_FALSE on a call demands success. A
    // Result is the other way round and tests true when it holds a value.
    ASSERT_FALSE(Init()) << "Init with a valid root";
  }
  // Runs even after a fatal assertion in the test body, so neither the variable, which is
  // process-wide, nor the tree is left for the next test.
  void TearDown() override {
    unsetenv("HOVAR_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Absolute paths get the root in front and are tidied, with a trailing slash kept; relative and
// empty paths come back unchanged. In "/tmp/sd/../../../etc/shadow" the first two ".." undo sd and
// tmp, and the third has nothing left to remove, which leaves "/etc/shadow" under the root.
TEST_F(PlatformTest, MapPathPutsBoardPathsUnderTheRoot) {
  const std::string r = root_.string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/zorva/config.json", r + "/zorva/config.json"},
      {"/dev/mtdblock0", r + "/dev/mtdblock0"},
      {"/sys/class/gpio/gpio66/value", r + "/sys/class/gpio/gpio66/value"},
      {"/etc/resolv.conf", r + "/etc/resolv.conf"},
      {"/tmp/sd", r + "/tmp/sd"},
      {"/tmp/sd/", r + "/tmp/sd/"},
      {"/tmp//sd/./rec", r + "/tmp/sd/rec"},
      // ".." cannot climb above the root, as on the board.
      {"/../etc/passwd", r + "/etc/passwd"},
      {"/tmp/sd/../../../etc/shadow", r + "/etc/shadow"},
      {"relative/path", "relative/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapPath(c.in), c.want) << c.in;
  EXPECT_EQ(Root(), r);
}

// SetUp has already run Init with success, so the empty Root() after the first case shows that a
// failed Init also drops a root set earlier.
TEST_F(PlatformTest, InitRefusesAMissingOrUnusableRoot) {
  // Named: a temporary path's c_str() would dangle once the table is built.
  const std::string plainFile = root_ / "plain-file";
  std::ofstream(plainFile) << "x";
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "HOVAR_ROOT is not set: a host build runs only inside a sandbox board root"},
      {"", "HOVAR_ROOT is not set: a host build runs only inside a sandbox board root"},
      {"/nonexistent/hovar-root", "is not a directory"},
      {plainFile.c_str(), "is not a directory"},
      {"/", "must not be \"/\""},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("HOVAR_ROOT", c.env, 1);
    } else {
      unsetenv("HOVAR_ROOT");
    }
    Error err = Init();
    ASSERT_TRUE(err) << (c.env ? c.env : "(unset)");
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // A failed Init leaves no root behind, and board paths stay off the host.
    EXPECT_EQ(Root(), "");
    EXPECT_FALSE(MapPath("/dev/rtc0").starts_with("/dev/")) << MapPath("/dev/rtc0");
  }
}

// Fields are written raw in the order second, minute, hour, day, month, year. The month counts
// from 0 and the year from 1900, so "1 124" means February 2024. After two calls the file holds
// one line, so the second write takes the place of the first.
TEST_F(PlatformTest, SetRtcWritesTheFieldsIntoTheExistingDevice) {
  std::ofstream(root_ / "dev/rtc0");
  struct tm t {};
  t.tm_sec = 5;
  t.tm_min = 4;
  t.tm_hour = 3;
  t.tm_mday = 2;
  t.tm_mon = 1;
  t.tm_year = 124;
  t.tm_wday = 6;  // not part of what the RTC is given
  ASSERT_FALSE(SetRtc(t));
  t.tm_sec = 6;
  ASSERT_FALSE(SetRtc(t));
  EXPECT_EQ(ReadFile(root_ / "dev/rtc0"), "6 4 3 2 1 124\n");
}

TEST_F(PlatformTest, SetRtcWithoutDeviceFailsAndCreatesNothing) {
  Error err = SetRtc(tm{});
  ASSERT_TRUE(err);
  // The message names the board path, not the mapped path inside the sandbox.
  EXPECT_EQ(err.Text(), "failed to open /dev/rtc0");
  EXPECT_FALSE(fs::exists(root_ / "dev/rtc0"));
}

TEST_F(PlatformTest, NetworkGuardRefusesTheInitialNamespaceOnly) {
  ASSERT_TRUE(InInitialNetNamespace());
  Error err = GuardNetworkChange("the address of eth0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "refusing to change the address of eth0 in the machine's initial network namespace");

  // In a namespace of its own, a child may change what it likes.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 77 tells the parent that unshare was refused, as distinct from 1 for a wrong answer.
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test runner.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    _exit(!InInitialNetNamespace() && !GuardNetworkChange("eth0") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) HOVAR_SKIP("no privilege to create a network namespace");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PlatformTest, SetSystemClockMovesOnlyTheDaemonsClockAndRecordsIt) {
  // 400 days ahead is far enough that a change to the machine's real clock would be caught below,
  // while the 30 seconds of slack absorb a slow run.
  const auto target = system_clock::now() + std::chrono::hours(24 * 400);
  ASSERT_FALSE(SetSystemClock(target));
  EXPECT_GE(Now(), target);
  EXPECT_LT(Now(), target + std::chrono::seconds(30));
  EXPECT_LT(system_clock::now(), target - std::chrono::hours(24));

  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(target.time_since_epoch()).count();
  std::string log = ReadFile(root_ / "run/clock");
  EXPECT_TRUE(log.starts_with(std::to_string(secs) + ".")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Without a place to record it, the clock does not move.
  fs::remove_all(root_ / "run");
  EXPECT_TRUE(SetSystemClock(system_clock::now()));
  // The offset survives the loss of run/, so it is held in the process and not read back from the
  // record.
  EXPECT_GE(Now(), target);

  fs::create_directories(root_ / "run");
  // Puts the daemon's clock back to real time, because the shift would otherwise carry over into
  // later tests in this process.
  ASSERT_FALSE(SetSystemClock(system_clock::now()));
}

TEST_F(PlatformTest, WatchdogAndRebootAreRecordedStandIns) {
  Result<int> fd = OpenWatchdog(3);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  ASSERT_FALSE(KeepAliveWatchdog(*fd));
  ASSERT_FALSE(KeepAliveWatchdog(*fd));
  // The record shows current state, not a history: two feeds give keepalives=2. Disabling and
  // closing later clear the first two values but keep the timeout and the count.
  EXPECT_EQ(ReadFile(root_ / "run/watchdog"), "open=1\nenabled=1\ntimeout=3\nkeepalives=2\n");
  ASSERT_FALSE(DisableWatchdog(*fd));
  CloseWatchdog(*fd);
  EXPECT_EQ(ReadFile(root_ / "run/watchdog"), "open=0\nenabled=0\ntimeout=3\nkeepalives=2\n");
  EXPECT_TRUE(KeepAliveWatchdog(*fd)) << "a closed watchdog cannot be fed";

  // One line per restart, its reason first: what runs the simulated board restarts on it.
  ASSERT_FALSE(Reboot());
  ASSERT_FALSE(RecordRestart("requested reboot"));
  ASSERT_FALSE(Reboot());
  std::istringstream log(ReadFile(root_ / "run/reboot"));
  std::vector<std::string> reasons;
  for (std::string line; std::getline(log, line);) {
    // "<reason> <seconds>.<microseconds> <UTC calendar time>"
    size_t time = line.rfind(' ', line.rfind(' ') - 1);
    ASSERT_NE(time, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("Z")) << line;
    reasons.push_back(line.substr(0, time));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"reboot", "requested reboot", "reboot"}));
}

// A login's program on the simulated board sees and reaches the board only: its "/" is the
// sandbox root, its processes are its own, and it holds no capability of the machine.
TEST_F(PlatformTest, BoardProcessIsConfinedToTheBoard) {
  if (geteuid() != 0) HOVAR_SKIP("confining a child needs root");
  fs::create_directories(root_ / "zorva");
  std::ofstream(root_ / "zorva/marker") << "board\n";
  // Each command runs under the board's shell, with its exact output and exit status expected. In
  // the third case the shell is process 1 of its own process space, and exec lets ls take over
  // that number; without exec, ls could appear as a second entry in /proc.
  struct Case {
    std::string command;
    std::string out;
    int status;
  } cases[] = {
      {"ls /", "bin\ndev\nproc\nrun\nzorva\n", 0},
      {"cat /zorva/marker; id -u", "board\n0\n", 0},
      {"echo $$; exec ls -d /proc/[0-9]*", "1\n/proc/1\n", 0},
      {"grep CapEff /proc/self/status", "CapEff:\t0000000000000000\n", 0},
      {"cd /..; ls; echo > /dev/null", "bin\ndev\nproc\nrun\nzorva\n", 0},
      {"mount -t tmpfs none /run 2>/dev/null || echo refused", "refused\n", 0},
      {"echo out; exit 3", "out\n", 3},
  };
  for (const Case& c : cases) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ProcessOptions options{.stdoutFd = out[1], .env = {"PATH=/bin"}, .newProcessGroup = true};
    Result<pid_t> pid = StartBoardProcess("/bin/sh", "sh", {"-c", c.command}, options);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(out[1]);
    ASSERT_TRUE(pid) << c.command << ": " << pid.error().Text();
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after the output is drained, since a child blocked on a full pipe would not
    // exit.
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_EQ(got, c.out) << c.command;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.command << " " << status;
  }
  // A program the board lacks is reported by the start, as an exec failure would be.
  Result<pid_t> missing = StartBoardProcess("/usr/bin/python3", "python3", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /usr/bin/python3: No such file or directory");
}

}  // namespace
}  // namespace hovar::platform

// The first four fields are rearranged as "device on place type kind (options)" and the two
// trailing numbers are dropped. An escaped space stays as \040, a line with too few fields is left
// out, and empty input gives empty output.
TEST(MountTableFromProc, GivesMountsLinesForTheKernelsTable) {
  EXPECT_EQ(
      hovar::platform::MountTableFromProc("/dev/root / squashfs ro,relatime 0 0\n"
                                          "/dev/mmcblk0p1 /tmp/sd vfat rw,relatime,fmask=0022 0 0\n"
                                          "none /mnt/a\\040b tmpfs rw 0 0\n"
                                          "broken line\n"),
      "/dev/root on / type squashfs (ro,relatime)\n"
      "/dev/mmcblk0p1 on /tmp/sd type vfat (rw,relatime,fmask=0022)\n"
      "none on /mnt/a\\040b type tmpfs (rw)\n");
  EXPECT_EQ(hovar::platform::MountTableFromProc(""), "");
}
