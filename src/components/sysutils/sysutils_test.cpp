/*
 * Checks the utilities object through its public interface, with device and sysfs files laid out
 * under a sandbox and log lines kept by a recording logger. Boot values are read at creation, so a
 * test that needs them writes the flash image before calling Make(). Free memory and the host's
 * time are compared with what external programs report, since those don't share this process's
 * state.
 */
#include "components/sysutils/sysutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "boot_env_image.h"
#include "host_clock.h"
#include "platform/platform.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"

namespace hovar::sysutils {
namespace {

namespace fs = std::filesystem;
using hovar::testing::RecordingLogger;
using hovar::testing::RunProgram;
using hovar::testing::SandboxRoot;
using hovar::testing::WriteBootEnvImage;
using std::chrono::system_clock;

// Each Make() call reads the sandbox as it is at that moment and hands over the current log_, so a
// test can change both and build a fresh object. The cancel callback points back at the fixture,
// so it must not be called after the fixture is gone.
class SysUtilsTest : public ::testing::Test {
 protected:
  std::shared_ptr<SysUtils> Make() {
    return New(log_, [this] { ++cancels_; });
  }

  SandboxRoot sandbox_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  int cancels_ = 0;
};

// --- boot environment ----------------------------------------------------------

TEST_F(SysUtilsTest, BootEnvironmentFromAnImageOfTheBootLoaderTool) {
  // Leftovers after the environment's end: the walk covers the whole block.
  // A piece that starts with an erased byte is flash garbage, not an entry.
  const size_t kTail = 0x1000;
  // The explicit lengths keep the embedded zero bytes; built from a plain C string, each piece
  // would end at its leading zero and be empty. The length 8, for instance, is one zero, the six
  // characters of "late=1" and a closing zero.
  WriteBootEnvImage(sandbox_,
                    "ZORVA_MODEL=\"X1\"\n"
                    "ZORVA_SUPPORTED_MODEL=A,B,\n"
                    "ethaddr=00:11:22:33:44:55\n"
                    "noequals\n"
                    "a=b=c\n"
                    "dup=first\n",
                    {{kTail, std::string("\0late=1\0", 8)},
                     {kTail + 0x100, std::string("\0dup=second\0", 12)},
                     {kTail + 0x200, std::string("\0\xff"
                                                 "stale=1\0",
                                                 10)}});
  auto utils = Make();

  EXPECT_EQ(utils->GetDeviceModel(), "X1");
  // The trailing comma in "A,B," yields a third, empty entry.
  EXPECT_EQ(utils->GetSupportedModels(), (std::vector<std::string>{"A", "B", ""}));
  // An entry splits at its first equals sign, so "a=b=c" gives "b=c" for "a", and a piece without
  // one defines no key. For a repeated key the later piece wins: "dup" reads "second", from beyond
  // the environment's end.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"ZORVA_MODEL", "\"X1\""},  // raw: only the fixed keys lose their quotes
      {"ethaddr", "00:11:22:33:44:55"},
      {"ZORVA_SN", ""},
      {"noequals", ""},
      {"a", "b=c"},
      {"late", "1"},
      {"dup", "second"},
      {"\xff"
       "stale",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils->GetDeviceParam(c.key), c.want) << c.key;
  // The logged model has lost its quotes, and the sensor is unknown because the image has no
  // SENSOR_MODEL.
  EXPECT_TRUE(log_->Has(Severity::Info, "sysutils.New(): model=X1 supported=A,B, sensor=unknown"));
  EXPECT_FALSE(log_->Has(Severity::Error, "getDeviceReadOnlyInfo"));
}

TEST_F(SysUtilsTest, UnreadableFlashLeavesEveryBootValueUnknown) {
  // wantErrorLogged concerns one exact text, the failed open. For the short file the test requires
  // that this line is absent and says nothing about other messages.
  struct Case {
    const char* name;
    bool makeFile;
    bool wantErrorLogged;
  } cases[] = {
      {"no flash device", false, true},
      {"flash shorter than the environment's offset", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the device file first, so each row alone decides whether there is one.
    fs::remove(sandbox_ / "/dev/mtdblock0");
    if (c.makeFile)
      hovar::testing::WriteWholeFile(sandbox_ / "/dev/mtdblock0", std::string(4096, '\xff'));
    // A new logger per row, or the error line from the first row would still be found in the
    // second.
    log_ = std::make_shared<RecordingLogger>();
    auto utils = Make();
    EXPECT_EQ(utils->GetDeviceModel(), "unknown");
    // The fallback text passes through the same comma split, so the list has one entry and is not
    // empty.
    EXPECT_EQ(utils->GetSupportedModels(), std::vector<std::string>{"unknown"});
    // Parameters read by key have no "unknown" fallback, unlike the fixed values above.
    EXPECT_EQ(utils->GetDeviceParam("ethaddr"), "");
    EXPECT_EQ(log_->Has(Severity::Error,
                        "sysutils.New(): getDeviceReadOnlyInfo() error 'open /dev/mtdblock0: No "
                        "such file or directory'"),
              c.wantErrorLogged);
    EXPECT_TRUE(log_->Has(Severity::Info, "model=unknown supported=unknown sensor=unknown"));
  }
}

// --- typed readers ----------------------------------------------------------------

TEST_F(SysUtilsTest, GetIntTruncatesAndSaturates) {
  using Lim = std::numeric_limits<int32_t>;
  // The rows cover floating-point, signed and unsigned values, which are converted in separate
  // branches. -3.9 must give -3, which tells truncation from rounding down to -4, and 2147483647.9
  // lies past the limit by only a fraction. A row with an empty wantErr expects success.
  struct Case {
    nlohmann::json value;
    int32_t want;
    Error wantErr;
  } cases[] = {
      {3.9, 3, {}},
      {-3.9, -3, {}},
      {0.5, 0, {}},
      {7, 7, {}},
      {1e10, Lim::max(), {}},
      {-1e10, Lim::min(), {}},
      {2147483647.9, Lim::max(), {}},
      {-2147483648.9, Lim::min(), {}},
      {int64_t{5000000000}, Lim::max(), {}},
      {int64_t{-5000000000}, Lim::min(), {}},
      {uint64_t{18446744073709551615ULL}, Lim::max(), {}},
      {std::numeric_limits<double>::infinity(), Lim::max(), {}},
      {"3", 0, ErrIncorrectDataType},
      {true, 0, ErrIncorrectDataType},
      {nullptr, 0, ErrIncorrectDataType},
      {nlohmann::json::array({1}), 0, ErrIncorrectDataType},
  };
  auto utils = Make();
  for (const auto& c : cases) {
    // The nested braces build an object with the single member "k".
    auto got = utils->GetInt({{"k", c.value}}, "k");
    // A default-constructed Error converts to false, which marks the rows that expect a number.
    if (c.wantErr) {
      EXPECT_TRUE(got.error().Is(c.wantErr)) << c.value.dump() << " gave " << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << c.value.dump() << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value.dump();
    }
  }
  // The key differs only in case and must not match.
  EXPECT_TRUE(utils->GetInt({{"k", 1}}, "K").error().Is(ErrNotFound)) << "keys are exact";
  EXPECT_TRUE(utils->GetInt(nlohmann::json::array({1}), "k").error().Is(ErrNotFound))
      << "not an object";
}

TEST_F(SysUtilsTest, GetBoolAndGetStringAcceptOnlyTheirOwnKind) {
  auto utils = Make();
  // The number 1 is there to show that GetBool does not take it for true.
  const nlohmann::json obj = {{"b", true}, {"s", "text"}, {"n", 1}};
  EXPECT_EQ(*utils->GetBool(obj, "b"), true);
  EXPECT_EQ(*utils->GetString(obj, "s"), "text");
  EXPECT_TRUE(utils->GetBool(obj, "s").error().Is(ErrIncorrectDataType));
  EXPECT_TRUE(utils->GetBool(obj, "n").error().Is(ErrIncorrectDataType));
  EXPECT_TRUE(utils->GetString(obj, "b").error().Is(ErrIncorrectDataType));
  // An absent key must be told apart from a value of the wrong kind.
  EXPECT_TRUE(utils->GetBool(obj, "missing").error().Is(ErrNotFound));
  EXPECT_TRUE(utils->GetString(obj, "missing").error().Is(ErrNotFound));
}

// --- files -----------------------------------------------------------------------

TEST_F(SysUtilsTest, FileExistsIsFalseForDirectoriesAndMissingPaths) {
  hovar::testing::WriteWholeFile(sandbox_ / "/zorva/file", "x");
  fs::create_directories(sandbox_ / "/zorva/dir");
  fs::create_symlink(sandbox_ / "/zorva/dir", sandbox_ / "/zorva/link-to-dir");
  auto utils = Make();
  // The link row shows that links are followed to their target. In the last row a regular file
  // stands where a directory is needed, so the lookup fails in another way than for a plainly
  // missing name, yet the answer is the same.
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/zorva/file", true},
      {"/zorva/dir", false},
      {"/zorva/link-to-dir", false},
      {"/zorva/missing", false},
      {"/zorva/file/below-a-file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils->FileExists(c.path), c.want) << c.path;
}

TEST_F(SysUtilsTest, WriteToSysfsOverwritesFromTheStartAndNeverCreates) {
  const fs::path value = sandbox_ / "/sys/class/gpio/gpio66/value";
  // Longer than what is written below, so that a truncating open would show up as lost trailing
  // characters.
  hovar::testing::WriteWholeFile(value, "abcdef");
  auto utils = Make();

  EXPECT_FALSE(utils->WriteToSysfs("/sys/class/gpio/gpio66/value", "XY"));
  EXPECT_EQ(hovar::testing::ReadWholeFile(value), "XYcdef");
  // Every call opens the file anew and starts at offset 0: "1" replaces the "X" of "XYcdef" and
  // gives "1Ycdef", rather than going on after the "XY".
  EXPECT_FALSE(utils->WriteToSysfs("/sys/class/gpio/gpio66/value", "1"));
  EXPECT_EQ(hovar::testing::ReadWholeFile(value), "1Ycdef");

  Error err = utils->WriteToSysfs("/sys/class/gpio/gpio67/value", "1");
  // The error shows the path as passed in, not its place inside the sandbox.
  EXPECT_EQ(err.Text(), "open /sys/class/gpio/gpio67/value: No such file or directory");
  EXPECT_TRUE(utils->WriteToSysfs("/tmp/new-file", "1"));
  EXPECT_FALSE(fs::exists(sandbox_ / "/tmp/new-file"));
  // The missing parent directory must not have been created either.
  EXPECT_FALSE(fs::exists(sandbox_ / "/sys/class/gpio/gpio67"));
}

// --- memory, clock, stop, platform ------------------------------------------------------

TEST_F(SysUtilsTest, GetMemFreeMatchesProcMeminfo) {
  auto utils = Make();
  auto got = utils->GetMemFree();
  // awk takes the second field of the same line, also in kB, as an independent reading.
  uint64_t want =
      std::stoull(RunProgram({"/usr/bin/awk", "/^MemFree:/ {print $2}", "/proc/meminfo"}).out);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Free memory changes between the two readings, so a tenth of the value is allowed as
  // difference.
  EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(want), want * 0.1);
}

class SetClockTest : public SysUtilsTest {
 protected:
  // The daemon clock is process-wide: put it back for the tests that follow.
  void TearDown() override { (void)platform::SetSystemClock(hovar::testing::HostNow()); }
};

TEST_F(SetClockTest, MovesOnlyTheDaemonClockAndWritesTheRtcFieldsInTheZone) {
  // In wantRtc the month counts from 0 and the year from 1900. For the last row, 1656633600 is
  // midnight UTC on 1 July 2022; five hours west that is 19:00 on 30 June, hence "0 0 19 30 5
  // 122".
  struct Case {
    const char* name;
    int64_t unixSec;
    Zone zone;
    std::string wantRtc;  // "sec min hour mday mon year"
  } cases[] = {
      {"2022-01-01 UTC", 1640995200, {"UTC", 0}, "0 0 0 1 0 122\n"},
      {"GMT+3 across new year", 1640993415, {"GMT+3", 3 * 3600}, "15 30 2 1 0 122\n"},
      {"west of UTC", 1656633600, {"GMT-5", -5 * 3600}, "0 0 19 30 5 122\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to exist before SetClock, which otherwise fails as in the next test. Starting
    // empty also keeps the fields of one row from being taken for those of another.
    hovar::testing::WriteWholeFile(sandbox_ / "/dev/rtc0", "");
    auto utils = Make();
    const auto t = system_clock::time_point(std::chrono::seconds(c.unixSec));

    ASSERT_FALSE(utils->SetClock(t, c.zone));

    // The clock runs on after being set, so it is compared with some slack.
    EXPECT_LT(std::chrono::abs(platform::Now() - t), std::chrono::seconds(5));
    // date runs as a separate process, so it shows the host's clock and not the one set for this
    // process.
    int64_t hostNow = std::stoll(RunProgram({"/usr/bin/date", "+%s"}).out);
    // date prints whole seconds, so the other reading is floored to match; two seconds cover the
    // time between them.
    EXPECT_NEAR(hostNow,
                std::chrono::floor<std::chrono::seconds>(hovar::testing::HostNow())
                    .time_since_epoch()
                    .count(),
                2)
        << "the host's own clock must not move";
    EXPECT_EQ(hovar::testing::ReadWholeFile(sandbox_ / "/dev/rtc0"), c.wantRtc);
  }
}

TEST_F(SetClockTest, MissingRtcFailsAfterTheSystemClockMoved) {
  auto utils = Make();
  const auto t = system_clock::time_point(std::chrono::seconds(1640995200));
  Error err = utils->SetClock(t, Zone{"UTC", 0});
  EXPECT_EQ(err.Text(), "failed to open /dev/rtc0");
  // The system clock is set before the hardware clock, so the new time stays in force despite the
  // error.
  EXPECT_LT(std::chrono::abs(platform::Now() - t), std::chrono::seconds(5));
  // A failed open must not leave a regular file where the device belongs.
  EXPECT_FALSE(fs::exists(sandbox_ / "/dev/rtc0"));
}

TEST_F(SysUtilsTest, StopHovarWarnsAndCancelsTheRoot) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Built without Make(), so that the cancel function belongs to a real context whose state can be
  // watched.
  auto utils = New(log_, cancel);
  EXPECT_FALSE(ctx.Done());
  utils->StopHovar();
  EXPECT_TRUE(ctx.Done());
  utils->StopHovar();  // a second request is harmless
  EXPECT_TRUE(log_->Has(Severity::Warning, "requested reboot, exiting..."));
  EXPECT_EQ(utils->PlatformIs(), 1);
}

}  // namespace
}  // namespace hovar::sysutils
