#include "components/net/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "recording_logger.h"
#include "sandbox_root.h"

namespace hovar::net {
namespace {

// The resolver file is readable by all and writable by the daemon alone, whatever mode an
// earlier file had.
TEST(ResolvConf, WrittenReadableByAllWritableByTheDaemonOnly) {
  testing::SandboxRoot root;
  testing::RecordingLogger log;
  const std::filesystem::path file = root / kResolvConf;
  std::filesystem::create_directories(file.parent_path());
  for (mode_t before : {mode_t{0}, mode_t{0666}, mode_t{0600}}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(file);
    if (before != 0) {
      testing::WriteWholeFile(file, "nameserver 6.6.6.6\nnameserver 7.7.7.7\n");
      ASSERT_EQ(::chmod(file.c_str(), before), 0);
    }
    ASSERT_FALSE(WriteResolvConf(log, {"10.77.0.1"}));
    EXPECT_EQ(testing::ReadWholeFile(file), "nameserver 10.77.0.1\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace hovar::net
