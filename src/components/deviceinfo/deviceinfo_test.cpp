/*
 * Checks the record that NewDeviceInfo builds over the sysutils board, with the boot environment
 * supplied by an image in a sandbox root. Fixed fields are compared with that image and the build
 * constants; uptime, time and free memory with what the host's own tools print. Each test makes a
 * fresh record, because the fixed fields are read once, at construction.
 */
#include "components/deviceinfo/deviceinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_env_image.h"
#include "components/sysutils/sysutils.h"
#include "host_clock.h"
#include "platform/platform.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"

namespace hovar::deviceinfo {
namespace {

namespace fs = std::filesystem;
using hovar::testing::RecordingLogger;
using hovar::testing::RunProgram;
using hovar::testing::SandboxRoot;
using hovar::testing::WriteBootEnvImage;

class DeviceInfoTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeviceInfo> Make() {
    return NewDeviceInfo(log_, sysutils::New(log_, [] {}));
  }

  SandboxRoot sandbox_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

// An absent key and an empty value both give "---": the first case has no ZORVA_SN, the second has
// "ethaddr=". The "unknown" model comes from the board, since the record adds no fallback of its
// own for Dev.
TEST_F(DeviceInfoTest, FixedFieldsComeFromTheBootEnvironment) {
  struct Case {
    const char* env;
    std::string dev, sn, mac;
  } cases[] = {
      {"ZORVA_MODEL=\"X1\"\nethaddr=00:11:22:33:44:55\n", "X1", "---", "00:11:22:33:44:55"},
      {"ZORVA_MODEL=X2\nZORVA_SN=SN0042\nethaddr=\n", "X2", "SN0042", "---"},
      {"", "unknown", "---", "---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    WriteBootEnvImage(sandbox_, c.env);
    auto info = Make();
    StatusInfo st = info->GetStatus();
    EXPECT_EQ(info->GetDeviceModel(), c.dev);
    EXPECT_EQ(st.Dev, c.dev);
    EXPECT_EQ(st.SerialNum, c.sn);
    EXPECT_EQ(st.MacAddr, c.mac);
    EXPECT_EQ(st.WebHash, "f306bf67");
    EXPECT_EQ(st.WebDate, "2023-05-15T18:08:51+09:00");
    EXPECT_EQ(st.FirmwareHash, "1.0.18");
    EXPECT_EQ(st.FirmwareDate, "2023-05-19-14:12:04");
  }
  // log_ is shared by the cases and keeps its lines, so the X1 line of the first is still found
  // here.
  EXPECT_TRUE(log_->Has(Severity::Info, "WebHash=f306bf67"));
  EXPECT_TRUE(log_->Has(Severity::Info,
                        "DEVICE INFO:: model:X1 web:f306bf67(2023-05-15T18:08:51+09:00) "
                        "fw:1.0.18(2023-05-19-14:12:04)"));
}

TEST_F(DeviceInfoTest, StatusMatchesTheSystem) {
  auto info = Make();
  StatusInfo st = info->GetStatus();
  int64_t date = std::stoll(RunProgram({"/usr/bin/date", "+%s"}).out);
  double uptime = std::stod(RunProgram({"/usr/bin/cut", "-d ", "-f1", "/proc/uptime"}).out);
  // In kB, as Mem is; the tenth allowed covers memory taken or freed between the two readings.
  uint64_t memFree =
      std::stoull(RunProgram({"/usr/bin/awk", "/^MemFree:/ {print $2}", "/proc/meminfo"}).out);
  EXPECT_NEAR(st.Time, date, 1);
  EXPECT_NEAR(st.Uptime, uptime, 2);
  EXPECT_NEAR(static_cast<double>(st.Mem), static_cast<double>(memFree), memFree * 0.1);
}

TEST_F(DeviceInfoTest, TimeFollowsTheDaemonClock) {
  auto info = Make();
  const int64_t kNewYear2022 = 1640995200;
  ASSERT_FALSE(platform::SetSystemClock(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNewYear2022))));
  // Read before the clock is set back and compared only after, so the host's time is restored
  // whatever was read.
  int64_t got = info->GetStatus().Time;
  (void)platform::SetSystemClock(hovar::testing::HostNow());
  EXPECT_NEAR(got, kNewYear2022, 2);
}

// Four threads make 800 calls on one record, and each call rewrites the changing fields that the
// others copy.
TEST_F(DeviceInfoTest, ConcurrentReaders) {
  auto info = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        StatusInfo st = info->GetStatus();
        EXPECT_GT(st.Time, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace hovar::deviceinfo
