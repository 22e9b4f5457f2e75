/*
 * Formats sparse card images inside a sandbox and lets independent tools judge the result, then
 * checks the layout planner on its own. A formatting test first creates an image at the card's
 * board path, then runs the format through the platform's card handle, and afterwards reads the
 * image file directly. sfdisk and blkid look at the whole image, while fsck.fat gets a copy of the
 * partition alone. The planner cases need no image, since they compare numbers only.
 */
#include "services/sdcard/sdcard_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "run_program.h"
#include "sandbox_root.h"
#include "skip.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
// 2048 sectors of 512 bytes are 1048576 bytes, exactly 1 MiB.
constexpr uint64_t kPartitionOffset = uint64_t{kPartitionStart} * 512;

// A sparse image of size bytes at the card's board path.
fs::path MakeImage(const testing::SandboxRoot& root, uint64_t size) {
  fs::path img = root / "/dev/mmcblk0";
  int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  // Extending the empty file leaves one large hole, so even the 32 GiB image takes up disk space
  // only for what the format writes.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  return img;
}

// The card is opened by its board path, so the caller must have put the image there with MakeImage
// first; img plays no part in finding it.
Error Format(const fs::path& img) {
  Result<platform::CardDisk> disk = platform::OpenCard("/dev/mmcblk0");
  if (!disk) return disk.error();
  Error err = FormatCard(*disk);
  // The disk is closed before the format's result is returned, so a failed format releases it too.
  EXPECT_FALSE(platform::CloseCard(*disk));
  (void)img;
  return err;
}

// Copies the data (not the holes) of img from offset on into a file of its own.
fs::path CopyPartition(const fs::path& img, const fs::path& out) {
  int in = open(img.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  off_t end = lseek(in, 0, SEEK_END);
  // Setting the length first keeps a hole at the end of the card in the copy: a 64 MiB image gives
  // a 63 MiB partition even if its last sectors were not written.
  EXPECT_EQ(ftruncate(dst, end - static_cast<off_t>(kPartitionOffset)), 0);
  std::vector<char> buf(1 << 20);
  for (off_t pos = static_cast<off_t>(kPartitionOffset); pos < end;) {
    off_t data = lseek(in, pos, SEEK_DATA);
    // SEEK_DATA fails once nothing but a hole is left, which is the normal end of this loop.
    if (data < 0) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    for (off_t at = data; at < hole;) {
      // Reads stop at the start of the next hole, so the copy stays as sparse as the image.
      ssize_t n = pread(in, buf.data(), std::min<off_t>(hole - at, buf.size()), at);
      if (n <= 0) break;
      EXPECT_EQ(pwrite(dst, buf.data(), n, at - static_cast<off_t>(kPartitionOffset)), n);
      at += n;
    }
    pos = hole;
  }
  close(in);
  close(dst);
  return out;
}

// "KEY=value" lines of blkid's export format.
std::map<std::string, std::string> Blkid(const fs::path& img) {
  // The offset makes blkid probe the file system inside the partition rather than the partition
  // table at the start of the image.
  auto r = RunProgram({"/usr/sbin/blkid", "-p", "-O", std::to_string(kPartitionOffset), "-o",
                       "export", img.string()});
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The partition line of "sfdisk -d" without blanks: "start=...,size=...,type=...".
std::string PartitionLine(const fs::path& img) {
  auto r = RunProgram({"/usr/sbin/sfdisk", "-d", img.string()});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Only partition lines have blanks on both sides of the colon; header lines such as "label:
    // dos" do not match.
    if (auto colon = line.find(" : "); colon != std::string::npos) {
      std::string rest = line.substr(colon + 3);
      std::erase(rest, ' ');
      return rest;
    }
  }
  return "";
}

// fsck.fat expects the file system at offset 0, hence the copy without the first MiB. With -n it
// changes nothing, so a nonzero exit code reports what it found in the file system as written.
int FsckPartition(const fs::path& img, const fs::path& work) {
  fs::path part = CopyPartition(img, work / "part.img");
  auto r = RunProgram({"/usr/sbin/fsck.fat", "-n", part.string()});
  if (r.exitCode != 0) ADD_FAILURE() << r.out;
  return r.exitCode;
}

TEST(FormatCard, ImagesOfManySizesPassTheRealTools) {
  if (!fs::exists("/usr/sbin/sfdisk") || !fs::exists("/usr/sbin/fsck.fat")) {
    HOVAR_SKIP("sfdisk or fsck.fat is missing");
  }
  for (uint64_t size : {64 * kMiB, 300 * kMiB, 9 * kGiB, 32 * kGiB}) {
    SCOPED_TRACE(size);
    testing::SandboxRoot root;
    fs::path img = MakeImage(root, size);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(Format(img));
    // The partition runs to the last sector: 64 MiB are 131072 sectors, less 2048 gives 129024.
    const uint64_t sectors = size / 512 - kPartitionStart;
    EXPECT_EQ(PartitionLine(img), "start=2048,size=" + std::to_string(sectors) + ",type=b");
    auto id = Blkid(img);
    EXPECT_EQ(id["TYPE"], "vfat");
    EXPECT_EQ(id["VERSION"], "FAT32");
    EXPECT_EQ(id["LABEL"], "videoArchiv");
    // FAT keeps the label twice: LABEL comes from the root directory entry, LABEL_FATBOOT from the
    // boot sector. Both must have been written.
    EXPECT_EQ(id["LABEL_FATBOOT"], "videoArchiv");
    EXPECT_EQ(FsckPartition(img, root.path()), 0);
    EXPECT_TRUE(fs::exists(root / "/dev/mmcblk0p1")) << "the re-read found the partition";
  }
}

TEST(FormatCard, StaysCleanWithManyFilesCopiedIn) {
  if (!fs::exists("/usr/bin/mcopy")) HOVAR_SKIP("mtools are missing");
  testing::SandboxRoot root;
  fs::path img = MakeImage(root, 64 * kMiB);
  ASSERT_FALSE(Format(img));
  fs::path src = root.path() / "files";
  fs::create_directories(src);
  // The "@@1M" suffix tells mtools where the file system begins and must agree with
  // kPartitionOffset.
  std::vector<std::string> argv = {"/usr/bin/mcopy", "-i", img.string() + "@@1M"};
  for (int i = 0; i < 300; ++i) {
    fs::path f = src / ("f" + std::to_string(i) + ".bin");
    // Sizes grow from 1000 to 12063 bytes, so the files occupy cluster chains of differing
    // lengths, and 300 names fill the root directory well beyond its first few entries.
    testing::WriteWholeFile(f, std::string(1000 + i * 37, static_cast<char>('a' + i % 26)));
    argv.push_back(f.string());
  }
  argv.push_back("::");
  ASSERT_EQ(RunProgram(argv).exitCode, 0);
  EXPECT_EQ(FsckPartition(img, root.path()), 0);
}

TEST(FormatCard, SizesInLogicalSectors) {
  // A card with 4096-byte physical sectors still counts 512-byte logical ones.
  testing::SandboxRoot root;
  platform::ForTestSetCardSectorSizes(512, 4096);
  fs::path img = MakeImage(root, 64 * kMiB);
  ASSERT_FALSE(Format(img));
  platform::ForTestSetCardSectorSizes(512, 512);
  // 129024 is 131072 minus 2048 in 512-byte sectors. Counting in 4096-byte sectors would give
  // 16384 minus 2048, or 14336.
  EXPECT_EQ(PartitionLine(img), "start=2048,size=129024,type=b");
}

// The cases sit on both sides of the two limits. 16 MiB holds 32768 sectors, fewer than 65525
// clusters even at one sector each; 64 MiB in 4096-byte sectors is only 16384 sectors.
TEST(PlanCard, RefusesWhatFat32AndTheMbrCannotHold) {
  struct Case {
    uint64_t size;
    uint32_t sector;
    bool ok;
  } cases[] = {
      {16 * kMiB, 512, false},                  // too few clusters
      {0, 512, false},                          // nothing after the partition start
      {kPartitionOffset, 512, false},           // ends where the partition would start
      {(uint64_t{1} << 32) * 512, 512, false},  // one sector more than an MBR can count
      {((uint64_t{1} << 32) - 1) * 512, 512, true},
      {64 * kMiB, 4096, false},  // 4 KiB clusters: too few of them
      {2 * kGiB, 4096, true},
      {64 * kMiB, 520, false},  // not a sector size
  };
  for (const Case& c : cases) {
    Result<FatLayout> l = PlanCard(c.size, c.sector);
    EXPECT_EQ(l.ok(), c.ok) << c.size << " bytes, " << c.sector;
    if (l.ok()) {
      EXPECT_GE(l->clusters, kMinFat32Clusters);
      // A FAT32 entry takes 4 bytes and the first two entries belong to no cluster. 65525 clusters
      // thus need 65527 entries, or 262108 bytes, which fill 512 sectors of 512 bytes.
      EXPECT_GE(uint64_t{l->fatSectors} * c.sector / 4, uint64_t{l->clusters} + 2);
      // Reserved sectors, both FATs and the data area must fit in the partition together.
      EXPECT_LE(uint64_t{l->reservedSectors} + 2 * l->fatSectors +
                    uint64_t{l->clusters} * l->sectorsPerCluster,
                l->partitionSectors);
    }
  }
}

}  // namespace
}  // namespace hovar::sdcard
