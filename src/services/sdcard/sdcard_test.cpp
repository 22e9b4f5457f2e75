#include "services/sdcard/sdcard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "platform/card.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"
#include "services/sdcard/sdcard_config.h"
#include "services/sdcard/sdcard_format.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

// Stands in for the recording store and only counts calls. The counters are atomic, so a call made
// on another thread can be counted while the test reads them.
class CountingStore : public FileStorage {
 public:
  Result<Value> FileIssuance(const Args&) override { return ErrNotSupport; }
  void Start(const SdConfig&) override { ++starts; }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class FixedDevInfo : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "test"; }
  StatusInfo GetStatus() override { return {}; }
};

// A section that ReadConfig accepts as it is. The table cases change or remove one key at a time,
// so a failure points at that key.
nlohmann::json Section() {
  return {{"store_enable", true}, {"capture_type", 2},     {"jobs", "* * * * *"},
          {"capture_stream", 1},  {"full_action", 0},      {"pre_rec", 2},
          {"post_rec", 5},        {"file_duration_min", 1}};
}

class SdcardTest : public ::testing::Test {
 protected:
  // The components and the settings section are in place before the service is made, because it is
  // handed the address of c_ and may use them from then on.
  SdcardTest() {
    c_.Ctx = Context::Background();
    c_.Log = log_;
    c_.Cfg = cfg_;
    c_.ZBus = zbus::New();
    c_.Utils = sysutils::New(log_, [] {});
    c_.DevInfo = devInfo_;
    cfg_->Put("sdcard", Section());
    service_ = NewSdcardWithStore(&c_, store_);
  }
  // Stopped in the destructor body, while c_, the fakes and the sandbox root still exist; members
  // are destroyed only after the body ends.
  ~SdcardTest() override { service_->Stop(); }

  Result<Value> Format(const Args& args) {
    return c_.ZBus->CallArgs(kSdcardFormat.service, kSdcardFormat.name, args);
  }
  // Sends the command with its one argument: true formats the card, false only asks for its state.
  // An error or a reply of the wrong type becomes text too, so a failed comparison shows what came
  // back.
  std::string Status(bool format) {
    Result<Value> r = Format({Value(format)});
    if (!r) return "error: " + r.error().Text();
    const SdStatus* s = r->As<SdStatus>();
    return s ? s->Status : "not a status";
  }

  // A card image with one partition but no file system yet.
  void InsertBlankCard(uint64_t size) {
    // The file is emptied and then grown by ftruncate, so each byte of it reads as zero. A failing
    // ASSERT here leaves only this helper, not the test that called it.
    int fd = open((root_ / "/dev/mmcblk0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }

  // Declared first, so the sandbox is set up before the other members and outlives them.
  testing::SandboxRoot root_;
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg_ = std::make_shared<testing::FakeConfig>();
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  std::shared_ptr<FixedDevInfo> devInfo_ = std::make_shared<FixedDevInfo>();
  // The service keeps company with this object by address, so it must stay declared before
  // service_ to be destroyed after it.
  Components c_;
  std::shared_ptr<Service> service_;
};

TEST(MountTableHasCard, MatchesTheMountPointAsAWholeField) {
  EXPECT_TRUE(
      MountTableHasCard("/dev/root on / type squashfs (ro)\n"
                        "/dev/mmcblk0p1 on /tmp/sd type vfat (rw,relatime)\n"));
  // /tmp/sdcard begins with /tmp/sd, so a plain substring search would take this line for the
  // card.
  EXPECT_FALSE(MountTableHasCard("/dev/sda1 on /tmp/sdcard type vfat (rw)\n"));
  EXPECT_FALSE(MountTableHasCard("tmpfs on /tmp type tmpfs (rw)\n"));
  EXPECT_FALSE(MountTableHasCard(""));
}

TEST(ReadConfig, Table) {
  testing::SandboxRoot root;
  auto log = std::make_shared<testing::RecordingLogger>();
  auto utils = sysutils::New(log, [] {});
  struct Case {
    std::string name;
    std::string key;
    nlohmann::json value;  // null: the key is removed
    std::string error;
  } cases[] = {
      {"as given", "", nullptr, ""},
      {"stream 9", "capture_stream", 9, "not support"},
      {"stream -1", "capture_stream", -1, "not support"},
      {"zero minutes", "file_duration_min", 0, "not support"},
      {"missing key", "jobs", nullptr, "not found"},
      {"wrong type", "store_enable", 1, "incorrect data type"},
  };
  for (const Case& c : cases) {
    nlohmann::json section = Section();
    // An empty key leaves the section untouched, which is the accepted case.
    if (!c.key.empty()) {
      if (c.value.is_null()) {
        section.erase(c.key);
      } else {
        section[c.key] = c.value;
      }
    }
    testing::FakeConfig cfg;
    cfg.Put("sdcard", section);
    Result<SdConfig> got = ReadConfig(cfg, *utils);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->capStream, StreamType::SubH264);
      EXPECT_EQ(got->fileDuration, std::chrono::minutes(1));
      EXPECT_EQ(got->jobs, "* * * * *");
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
  // 3 to 7 pick a stream type that no encoder feeds.
  testing::FakeConfig cfg;
  nlohmann::json section = Section();
  section["capture_stream"] = 7;
  cfg.Put("sdcard", section);
  // The setting is not the enum value: 7 is still accepted and comes back as stream type 8.
  EXPECT_EQ(static_cast<int>(ReadConfig(cfg, *utils)->capStream), 8);
}

TEST_F(SdcardTest, FormatCommandShapesAndNoCard) {
  // The command takes exactly one argument, and it must be a bool; an integer 1 is not converted.
  EXPECT_EQ(Format({}).error().Text(), "not all arguments");
  EXPECT_EQ(Format({Value(true), Value(true)}).error().Text(), "not all arguments");
  EXPECT_EQ(Format({Value(1)}).error().Text(), "incorrect data type");
  EXPECT_EQ(Status(false), kNoCard);
  EXPECT_EQ(Status(true), kNoCard);
  EXPECT_FALSE(fs::exists(root_ / "/dev/mmcblk0")) << "formatting without a card creates nothing";
  EXPECT_FALSE(fs::exists(root_ / "/dev/mmcblk0p1"));
  // Without a card, even a format request is answered before the store is stopped, so recording is
  // not disturbed.
  EXPECT_EQ(store_->stops, 0);
}

TEST_F(SdcardTest, FormatsAMountedCardAndLeavesItUnmounted) {
  InsertBlankCard(64 << 20);
  EXPECT_EQ(Status(false), kNotFormatted) << "no partition yet";
  ASSERT_EQ(Status(true), kFormatted);
  EXPECT_TRUE(log_->Has(Severity::Info, "SD card format complete"));
  EXPECT_EQ(Status(false), kNotFormatted) << "an unmounted card reads as not formatted";

  fs::create_directories(root_ / "/tmp/sd");
  // The mount succeeds only because the format above wrote a file system; from here on the status
  // reads as formatted.
  ASSERT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0);
  EXPECT_EQ(Status(false), kFormatted);
  // The first format may have stopped the store as well, so the count is compared with this value
  // and not with zero.
  const int stopsBefore = store_->stops;
  ASSERT_EQ(Status(true), kFormatted);
  EXPECT_GT(store_->stops, stopsBefore) << "the store stops before the card is rewritten";
  EXPECT_FALSE(MountTableHasCard(*platform::MountTable())) << "formatting unmounts the card";
  EXPECT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0) << "and it mounts again";
}

TEST_F(SdcardTest, RefusesACardTooSmallAndKeepsItAsItWas) {
  InsertBlankCard(16 << 20);
  Result<Value> r = Format({Value(true)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("too small for FAT32"), std::string::npos) << r.error().Text();
  // The blank image was all zeros, so equality shows that the size is refused before the first
  // write to the card.
  EXPECT_EQ(ReadWholeFile(root_ / "/dev/mmcblk0"), std::string(16 << 20, '\0'));
}

TEST_F(SdcardTest, MountRefusesAPartitionWithoutFat) {
  InsertBlankCard(64 << 20);
  ASSERT_EQ(Status(true), kFormatted);
  // Wipe the boot sector: the partition is there, its file system is not.
  int fd = open((root_ / "/dev/mmcblk0").c_str(), O_WRONLY);
  std::string zeros(512, '\0');
  // The partition starts at sector 2048 of 512 bytes, so its boot sector lies at byte 2048 * 512 =
  // 1048576. The partition table at the front of the image stays intact.
  ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 2048 * 512), 512);
  close(fd);
  fs::create_directories(root_ / "/tmp/sd");
  // Mount returns the error number itself, with 0 for success.
  EXPECT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), EINVAL);
}

TEST_F(SdcardTest, TheStandInCardHasTheImagesSpaceAndFillsUp) {
  InsertBlankCard(64 << 20);
  ASSERT_EQ(Status(true), kFormatted);
  fs::create_directories(root_ / "/tmp/sd");
  ASSERT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0);
  Result<platform::CardSpace> empty = platform::SpaceOf("/tmp/sd");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  // The total is a little below the image size, since the space before the partition and the FAT's
  // own structures are not data area.
  EXPECT_GT(empty->total, uint64_t{60} << 20) << "the FAT data area of a 64 MiB card";
  EXPECT_LE(empty->total, uint64_t{64} << 20);
  EXPECT_GT(empty->free, empty->total - (uint64_t{64} << 10)) << "only the root folder is used";

  fs::create_directories(root_ / "/tmp/sd/rec");
  testing::WriteWholeFile(root_ / "/tmp/sd/rec/a.mp4", std::string(1 << 20, 'v'));
  // Asked for a folder below the mount point, the answer is still that of the whole card.
  Result<platform::CardSpace> used = platform::SpaceOf("/tmp/sd/rec");
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(used->total, empty->total);
  EXPECT_LE(used->free, empty->free - (1 << 20));
  // The file takes its 1 MiB plus at most 64 KiB, which leaves room for the rec folder and for
  // rounding up to whole clusters.
  EXPECT_GE(used->free, empty->free - (1 << 20) - (64 << 10));

  // The limit is exact: a write of all the free bytes is let through, and one byte more is
  // refused.
  EXPECT_FALSE(platform::BeforeCardWrite("/tmp/sd/rec/a.mp4", used->free));
  Error full = platform::BeforeCardWrite("/tmp/sd/rec/a.mp4", used->free + 1);
  EXPECT_EQ(full.Text(), "No space left on device");
  EXPECT_FALSE(platform::BeforeCardWrite("/elsewhere/a.mp4", used->free + 1))
      << "only the mounted card has the card's size";
}

// The free space follows every change to the card's files, by the daemon or anyone else, between
// two questions: a file grows, comes in a new folder, goes, a folder goes, the card is formatted.
TEST_F(SdcardTest, TheStandInCardsSpaceFollowsEveryChange) {
  InsertBlankCard(64 << 20);
  ASSERT_EQ(Status(true), kFormatted);
  fs::create_directories(root_ / "/tmp/sd");
  ASSERT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0);
  auto free = [] { return platform::SpaceOf("/tmp/sd/rec").value().free; };
  // The folder rec does not exist yet, nor after it is deleted below, so SpaceOf has to answer for
  // a missing path under the mount point.
  const uint64_t empty = free();
  testing::WriteWholeFile(root_ / "/tmp/sd/one", "x");
  // A file of one byte occupies one whole cluster, so the drop in free space gives the cluster
  // size without assuming it.
  const uint64_t cluster = empty - free();
  ASSERT_GT(cluster, 0u);
  auto clustersUsed = [&] { return (empty - free()) / cluster; };

  // The steps build on each other and must run in this order, starting from one cluster for the
  // file "one". Its growth to 2 * cluster + 1 bytes makes 3; the folder and its file add 2, giving
  // 5; one byte past a cluster makes 6. Deleting "one" gives back 3, the rename changes nothing,
  // and deleting the folder leaves the 2 clusters of the renamed file.
  struct Step {
    std::string what;
    std::function<void()> change;
    uint64_t clusters;  // in use afterwards
  } steps[] = {
      {"a file grows to three clusters",
       [&] {
         // The stream is a temporary that closes at the end of this statement, so the data has
         // reached the file before the space is asked for.
         std::ofstream(root_ / "/tmp/sd/one", std::ios::app) << std::string(2 * cluster, 'v');
       },
       3},
      {"a folder with a file in it",
       [&] { testing::WriteWholeFile(root_ / "/tmp/sd/rec/a.mp4", std::string(cluster, 'v')); }, 5},
      {"a file in the folder grows",
       [&] { fs::resize_file(root_ / "/tmp/sd/rec/a.mp4", 1 + cluster); }, 6},
      {"a file is deleted", [&] { fs::remove(root_ / "/tmp/sd/one"); }, 3},
      {"a file is renamed", [&] { fs::rename(root_ / "/tmp/sd/rec/a.mp4", root_ / "/tmp/sd/b"); },
       3},
      {"a folder is deleted", [&] { fs::remove_all(root_ / "/tmp/sd/rec"); }, 2},
      {"the card is formatted",
       [&] {
         // Formatting unmounts the card, hence the mount that follows. A failing ASSERT leaves
         // only this lambda, and the loop's checks still run.
         ASSERT_EQ(Status(true), kFormatted);
         ASSERT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0);
       },
       0},
  };
  for (const Step& step : steps) {
    step.change();
    // clustersUsed divides and would hide a remainder; this check shows that the space changed by
    // whole clusters.
    EXPECT_EQ(free() % cluster, empty % cluster) << step.what;
    EXPECT_EQ(clustersUsed(), step.clusters) << step.what;
  }
  EXPECT_EQ(platform::BeforeCardWrite("/tmp/sd/c", empty + 1).Text(), "No space left on device");
  // After the format all of the first free space is back, so a write of exactly that size fits
  // again.
  EXPECT_FALSE(platform::BeforeCardWrite("/tmp/sd/c", empty));
}

TEST_F(SdcardTest, TheStandInCardsFilesGoWithTheCardAndAFormatEmptiesIt) {
  InsertBlankCard(64 << 20);
  ASSERT_EQ(Status(true), kFormatted);
  fs::create_directories(root_ / "/tmp/sd");
  auto mount = [] { return platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0); };
  auto contents = [&] {
    std::string out;
    // A folder is listed before what is in it. The tests keep one entry per level, so the text
    // does not depend on directory order.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "/tmp/sd")) {
      out += e.path().filename().string() + " ";
    }
    return out;
  };
  ASSERT_EQ(mount(), 0);
  fs::create_directories(root_ / "/tmp/sd/rec");
  testing::WriteWholeFile(root_ / "/tmp/sd/rec/a.mp4", "video");
  ASSERT_EQ(platform::Unmount("/tmp/sd", 0), 0);
  EXPECT_EQ(contents(), "") << "an unmounted card shows nothing";
  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(contents(), "rec a.mp4 ") << "its files are back";
  ASSERT_EQ(Status(true), kFormatted);  // unmounts
  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(contents(), "") << "a format empties the card";

  // Pulled while mounted: its files go with it, and the next card is empty.
  testing::WriteWholeFile(root_ / "/tmp/sd/b.mp4", "video");
  // Both device files go before the unmount, as when a card is pulled. The unmount must still
  // succeed, yet has no card left to keep b.mp4 for.
  fs::remove(root_ / "/dev/mmcblk0");
  fs::remove(root_ / "/dev/mmcblk0p1");
  ASSERT_EQ(platform::Unmount("/tmp/sd", 0), 0);
  EXPECT_EQ(contents(), "");
  InsertBlankCard(64 << 20);
  ASSERT_EQ(Status(true), kFormatted);
  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(contents(), "");
}

TEST(CheckSection, RefusesWhatWouldRecordNothing) {
  // Each change is a partial section. Keys that are absent are not complained about, so an empty
  // object is accepted.
  struct Case {
    nlohmann::json change;
    std::string error;  // empty: taken
  } cases[] = {
      {{{"jobs", "61 * * * *"}}, "jobs"},
      {{{"jobs", "every hour"}}, "jobs"},
      {{{"jobs", 5}}, "jobs: incorrect data type"},
      {{{"file_duration_min", 0}}, "file_duration_min 0: not support"},
      {{{"file_duration_min", -5}}, "file_duration_min -5: not support"},
      {{{"file_duration_min", "5"}}, "file_duration_min: incorrect data type"},
      {{{"jobs", "*/15 8-18 * * 1-5"}, {"file_duration_min", 15}}, ""},
      {{{"capture_type", 1}}, ""},
      {{{"capture_type", 4}}, ""},
      {{{"capture_type", 0}}, "capture_type 0: not support"},
      {{{"capture_type", 5}}, "capture_type 5: not support"},
      {{{"capture_type", 2.5}}, "capture_type 2.5: not support"},
      {nlohmann::json::object(), ""},
      // Seconds of event recording before and after an event: none is the least.
      {{{"pre_rec", 0}, {"post_rec", 0}}, ""},
      {{{"pre_rec", 30}, {"post_rec", 3600}}, ""},
      {{{"pre_rec", -1}}, "pre_rec -1: not support"},
      {{{"post_rec", -10}}, "post_rec -10: not support"},
      {{{"pre_rec", 1e9}}, "pre_rec 1e+09: not support"},
      {{{"post_rec", "10"}}, "post_rec: incorrect data type"},
      {{{"capture_stream", 8}}, "capture_stream 8: not support"},
      {{{"capture_stream", -1}}, "capture_stream -1: not support"},
      {{{"capture_stream", 2}}, ""},
  };
  for (const Case& c : cases) {
    Error err = CheckSection(c.change);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.change << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.change;
      // Only the start of the text is compared, so an expected "jobs" leaves the wording of the
      // schedule's error free.
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.change << ": " << err.Text();
    }
  }
}

TEST_F(SdcardTest, ARefusedChangeLeavesTheRunningSettings) {
  // Held as a copy, so it keeps the old values for the comparison after the refused change.
  const nlohmann::json before = *cfg_->GetConfig("sdcard");
  // store_enable alone would be a fine change; the bad duration beside it must refuse both, with
  // nothing applied in part.
  Error err = cfg_->SetConfig({{"sdcard", {{"store_enable", false}, {"file_duration_min", 0}}}});
  EXPECT_EQ(err.Text(), "file_duration_min 0: not support");
  EXPECT_EQ(*cfg_->GetConfig("sdcard"), before);
}

}  // namespace
}  // namespace hovar::sdcard
