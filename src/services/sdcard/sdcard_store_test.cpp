/*
 * Drives the recording store through Start, Stop and FileIssuance in a sandbox root, and checks
 * what it leaves in the recording folder, the SQLite index and the log. Code under test gets
 * device paths such as /tmp/sd, while the tests reach the same files through the sandbox object.
 * The store asks for a stream with the bus command kSdcardArchive's counterpart kStreamdMp4, which
 * small mixer classes here answer by taking the writer and putting boxes into it. Rows and old
 * files are mostly laid out before Start, since that is when the index is compared with the card.
 * RecordingFile and I2Num are also tested directly, without a store.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "host_clock.h"
#include "interfaces/bus_commands.h"
#include "interfaces/byte_io.h"
#include "interfaces/record.h"
#include "mp4_test_source.h"
#include "platform/card.h"
#include "platform/platform.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"
#include "services/sdcard/sdcard_db.h"
#include "services/sdcard/sdcard_file.h"
#include "services/sdcard/sdcard_format.h"
#include "services/sdcard/sdcard_storage.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::RunProgram;
using testing::WriteWholeFile;

class FixedDevInfo : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "test"; }
  StatusInfo GetStatus() override { return {}; }
  std::atomic<uint64_t> total{0};
};

// Runs the query in a separate sqlite3 process, so it sees committed rows and nothing held inside
// the store's own connection. Columns are joined by "|" and a row ends with a newline, which is
// why the expected strings end in "\n".
std::string Sql(const fs::path& db, const std::string& query) {
  return RunProgram({"/usr/bin/sqlite3", "-separator", "|", db.string(), query}).out;
}

// Sets access and modification time to the same whole second. The assertion returns from this
// helper alone, so a failure is recorded but the calling test goes on.
void SetMtime(const fs::path& p, int64_t t) {
  struct utimbuf times {
    static_cast<time_t>(t), static_cast<time_t>(t)
  };
  ASSERT_EQ(utime(p.c_str(), &times), 0);
}

// Builds a store over fakes and a fresh sandbox for a test. Members are destroyed in reverse order
// of declaration, so the store goes first, then the components it points into, and the sandbox
// last.
class StoreTest : public ::testing::Test {
 protected:
  // The components are filled in before NewFileStorage gets their address. The recording folder
  // exists from the start, so tests can place files without starting the store.
  StoreTest() {
    c_.Ctx = Context::Background();
    c_.Log = log_;
    c_.Cfg = std::make_shared<testing::FakeConfig>();
    c_.ZBus = zbus::New();
    c_.Utils = sysutils::New(log_, [] {});
    c_.DevInfo = devInfo_;
    fs::create_directories(root_ / "/tmp/sd/rec");
    store_ = NewFileStorage(&c_);
  }
  // Ends recording while the components and the sandbox still exist. Tests that already stopped
  // the store get a second Stop here, which the interface permits.
  ~StoreTest() override { store_->Stop(); }

  // Leaves fullAct at its default, which the full-card tests count on to permit deleting old
  // recordings; a test that wants them kept sets kFullActionKeep itself.
  SdConfig Config(int capType) {
    SdConfig cfg;
    cfg.storeEnabled = true;
    cfg.capType = capType;
    cfg.capStream = StreamType::SubH264;
    cfg.fileDuration = std::chrono::minutes(1);
    return cfg;
  }

  fs::path Db() { return root_ / "/tmp/sd/video_archive.db"; }

  // A formatted stand-in card of size bytes mounted on /tmp/sd, and the
  // settings of a sub stream of kbps without audio: with one-minute files
  // the store keeps kbps * 7.5 KiB-ish (plus its index reserve) free.
  void MountCard(uint64_t size, int kbps) {
    // The image is an ordinary file in the sandbox, while the platform calls below name it by its
    // device path.
    const fs::path image = root_ / "/dev/mmcblk0";
    fs::create_directories(image.parent_path());
    { std::ofstream(image).flush(); }
    // Resizing needs an existing file, hence the empty one made just before. It gives the image
    // its full length without writing the data.
    fs::resize_file(image, size);
    Result<platform::CardDisk> disk = platform::OpenCard("/dev/mmcblk0");
    ASSERT_TRUE(disk.ok());
    ASSERT_FALSE(FormatCard(*disk));
    // The disk is closed before its first partition is mounted. The assertions leave this helper
    // early on failure, so a test may then run on without a card.
    ASSERT_FALSE(platform::CloseCard(*disk));
    fs::remove_all(root_ / "/tmp/sd/rec");  // the mount point is empty before the card's files show
    ASSERT_EQ(platform::Mount("/dev/mmcblk0p1", "/tmp/sd", "vfat", 0), 0);
    // The folder is made again, this time on the mounted card, because the one from the
    // constructor was removed with the mount point's contents.
    fs::create_directories(root_ / "/tmp/sd/rec");
    RawVideoAttr video;
    video.Common.Mirror = "disabled";
    // The store has to estimate a file's size from the configured bit rate, so this must be in the
    // configuration before Start.
    video.Streams.Sub.Bitrate = kbps;
    std::static_pointer_cast<testing::FakeConfig>(c_.Cfg)->Put(
        "videod", nlohmann::json::parse(ToJsonText(video)));
  }
  // Dereferences the answer without a check, so the card must be mounted first.
  uint64_t Free() { return platform::SpaceOf("/tmp/sd")->free; }
  // A recording of size bytes (sparse: the stand-in counts its length) with
  // its row, modified at mtime.
  void OldRecording(const std::string& name, uint64_t size, int64_t mtime) {
    // Makes a file and a finished row that agree with each other: mtime 200 gives the row 200 to
    // 260. Start and end differ, so the check at Start takes the row as complete and leaves it
    // alone. The table statement carries IF NOT EXISTS, so repeated calls add to the same index.
    const fs::path p = root_ / "/tmp/sd/rec" / name;
    { std::ofstream(p).flush(); }
    fs::resize_file(p, size);
    // Must follow the resize, which would otherwise set the modification time to the present and
    // make the file the newest.
    SetMtime(p, mtime);
    ASSERT_EQ(RunProgram({"/usr/bin/sqlite3", Db().string(),
                          std::string(kCreateTable) +
                              "INSERT INTO videofiles VALUES ('/tmp/sd/rec/" + name + "', " +
                              std::to_string(mtime) + ", " + std::to_string(mtime + 60) + ");"})
                  .exitCode,
              0);
  }
  // Directory iteration has no defined order, so the names are sorted before they are joined, one
  // to a line. An empty folder gives an empty string.
  std::string Recordings() {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + "\n";
    return out;
  }

  testing::SandboxRoot root_;
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<FixedDevInfo> devInfo_ = std::make_shared<FixedDevInfo>();
  Components c_;
  std::shared_ptr<FileStorage> store_;
};

// SQLite keeps the text of the CREATE statement in sqlite_master, but without IF NOT EXISTS and
// the closing semicolon. Both are cut from kCreateTable, along with anything ahead of CREATE,
// before the two are compared.
TEST_F(StoreTest, TableIsCreatedAsWritten) {
  store_->Start(Config(kCaptureOff));
  std::string want = kCreateTable;
  want.erase(0, want.find("CREATE"));
  want.erase(want.find(" IF NOT EXISTS"), std::string(" IF NOT EXISTS").size());
  want.pop_back();  // ";"
  EXPECT_EQ(Sql(Db(), "select sql from sqlite_master where name='videofiles'"), want + "\n");
}

// Removing the fixture's folder forces Start to create its own. A directory without execute bits
// cannot be entered, so the exact mode is checked; the mask drops the file type bits.
TEST_F(StoreTest, TheRecordingFolderCanBeEntered) {
  fs::remove_all(root_ / "/tmp/sd/rec");
  store_->Start(Config(kCaptureOff));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "/tmp/sd/rec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Covers the outcomes of the check at Start: a complete row stays, a row without a file goes, a
// row with equal start and end (7, 7) takes the file's modification time as its end, and files
// without a row are added. An empty recording is deleted, and files outside the recording folder
// are left out of the index.
TEST_F(StoreTest, CheckBringsTheIndexInLineWithTheCard) {
  const fs::path rec = root_ / "/tmp/sd/rec";
  // Rows first, through the real tool: one complete, one without its file,
  // one whose end was never written.
  ASSERT_EQ(
      RunProgram(
          {"/usr/bin/sqlite3", Db().string(),
           std::string(kCreateTable) +
               "INSERT INTO videofiles VALUES ('/tmp/sd/rec/2026_01_02-03_04_05.mp4', 100, 160);"
               "INSERT INTO videofiles VALUES ('/tmp/sd/rec/gone.mp4', 1, 2);"
               "INSERT INTO videofiles VALUES ('/tmp/sd/rec/2026_01_02-03_04_06.mp4', 7, 7);"})
          .exitCode,
      0);
  // The quote in this name would end a string literal. If the name were pasted unescaped into a
  // statement, the table could be dropped and the final query would not show the expected five
  // rows.
  const std::string evil = "x'); DROP TABLE videofiles;--.mp4";
  for (const char* name : {"2026_01_02-03_04_05.mp4", "2026_01_02-03_04_06.mp4",
                           "2026_01_02-03_04_07.mp4", "temp-123.mp4"}) {
    WriteWholeFile(rec / name, "data");
  }
  WriteWholeFile(rec / evil, "data");
  WriteWholeFile(root_ / "/tmp/sd/other/x.mp4", "data");
  WriteWholeFile(rec / "zzz.mp4", "");
  // A fixed modification time makes the repaired and added ends predictable: they must read 1000.
  // It is set after the writes, since writing changes it; the index file is skipped.
  for (const auto& e : fs::recursive_directory_iterator(root_ / "/tmp/sd")) {
    if (e.is_regular_file() && e.path().filename() != "video_archive.db") SetMtime(e.path(), 1000);
  }

  // With capture off, Start still checks the index. The expectations rely on that check being
  // complete once Stop has returned. A name that holds no time, such as temp-123.mp4, gets the
  // fixed start -62135596800 instead of being left out.
  store_->Start(Config(kCaptureOff));
  store_->Stop();
  EXPECT_EQ(Sql(Db(), "select * from videofiles order by file_name"),
            "/tmp/sd/rec/2026_01_02-03_04_05.mp4|100|160\n"          // complete: kept
            "/tmp/sd/rec/2026_01_02-03_04_06.mp4|7|1000\n"           // end repaired
            "/tmp/sd/rec/2026_01_02-03_04_07.mp4|1767323047|1000\n"  // added, start from its name
            "/tmp/sd/rec/temp-123.mp4|-62135596800|1000\n"
            "/tmp/sd/rec/" +
                evil + "|-62135596800|1000\n");
  EXPECT_EQ(log_->Count(Severity::Warning,
                        "An entry in the database about the file was not found. Removal 1 row(s)"),
            1u);
  EXPECT_FALSE(fs::exists(rec / "zzz.mp4")) << "an empty recording is deleted";
  EXPECT_TRUE(fs::exists(root_ / "/tmp/sd/other/x.mp4"));
  EXPECT_TRUE(log_->Has(Severity::Info, "Check DB complete"));
}

// The command answers only between Start and Stop, so the same error is expected before the first
// and after the last. In between, the table below covers the argument types and the limits of the
// range.
TEST_F(StoreTest, ArchiveQueries) {
  EXPECT_EQ(store_->FileIssuance({Value(0.0), Value(1.0)}).error().Text(),
            "the recording is not activated");
  // The row for c.mp4 has equal start and end, so Start moves its end to the file's modification
  // time, which is the present. It still lies within the wide ranges queried below.
  ASSERT_EQ(RunProgram({"/usr/bin/sqlite3", Db().string(),
                        std::string(kCreateTable) +
                            "INSERT INTO videofiles VALUES ('/tmp/sd/rec/a.mp4', 100, 150);"
                            "INSERT INTO videofiles VALUES ('/tmp/sd/rec/b.mp4', 150, 199);"
                            "INSERT INTO videofiles VALUES ('/tmp/sd/rec/c.mp4', 300, 300);"})
                .exitCode,
            0);
  for (const char* n : {"a.mp4", "b.mp4", "c.mp4"}) {
    WriteWholeFile(root_ / "/tmp/sd/rec" / n, "data");
  }
  store_->Start(Config(kCaptureOff));
  // Both limits are inclusive after conversion: "100" and 199.9 become 100 and 199, which still
  // match a.mp4 starting at 100 and b.mp4 ending at 199. A reversed range is no error but gives an
  // empty list. Booleans, NaN, infinities, numbers beyond 64 bits and text that is not wholly a
  // number are refused, in either position.
  struct Case {
    Args args;
    std::string want;  // names, or the error text
  } cases[] = {
      {{Value(int64_t{0}), Value(int64_t{4102444800})}, "rec/a.mp4 rec/b.mp4 rec/c.mp4"},
      {{Value(std::string("100")), Value(199.9)}, "rec/a.mp4 rec/b.mp4"},
      {{Value(150), Value(std::string("-5"))}, ""},
      {{Value(true), Value(1)}, "incorrect data type"},
      {{Value(0.0)}, "not all arguments"},
      {{Value(std::nan("")), Value(1.0)}, "incorrect data type"},
      {{Value(0.0), Value(1e300)}, "incorrect data type"},
      {{Value(0.0), Value(-std::numeric_limits<double>::infinity())}, "incorrect data type"},
      {{Value(std::string("12x")), Value(1.0)}, "incorrect data type"},
      {{Value(std::string("")), Value(1.0)}, "incorrect data type"},
  };
  for (const Case& c : cases) {
    Result<Value> r = store_->FileIssuance(c.args);
    std::string got;
    if (!r) {
      got = r.error().Text();
    } else {
      // Names come back relative to the card: the row holds /tmp/sd/rec/a.mp4, the answer
      // rec/a.mp4.
      for (const Video& v : *r->As<std::vector<Video>>())
        got += (got.empty() ? "" : " ") + v.Filename;
    }
    EXPECT_EQ(got, c.want);
  }
  Result<Value> all = store_->FileIssuance({Value(0.0), Value(1e10)});
  EXPECT_EQ(ToJsonText((*all->As<std::vector<Video>>())[0]),
            R"({"filename":"rec/a.mp4","time_start":100,"time_end":150})");
  store_->Stop();
  EXPECT_EQ(store_->FileIssuance({Value(0.0), Value(1.0)}).error().Text(),
            "the recording is not activated");
}

// Queries race with thirty restarts. An answer may be a list or the not-activated error depending
// on the moment, so it is discarded; the test passes if nothing crashes or hangs.
TEST_F(StoreTest, ArchiveCallersDuringRestarts) {
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!done) (void)store_->FileIssuance({Value(0.0), Value(1e10)});
    });
  }
  for (int i = 0; i < 30; ++i) {
    store_->Start(Config(kCaptureOff));
    store_->Stop();
  }
  // The callers loop until this is set and use locals of this test by reference, so they must be
  // joined before it returns.
  done = true;
  for (auto& t : callers) t.join();
}

// Fractions are cut towards zero, so -199.9 gives -199. Text may carry one sign but no space or
// decimal point, and one beyond the largest int64_t fails instead of wrapping. The double -2^63 is
// exact and fits, while 9.3e18 lies above 2^63, about 9.22e18. Other integer types such as
// uint32_t are refused.
TEST(I2Num, Table) {
  struct Case {
    Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {Value(199.9), 199},
      {Value(-199.9), -199},
      {Value(int64_t{-7}), -7},
      {Value(42), 42},
      {Value(std::string("+12")), 12},
      {Value(std::string("-12")), -12},
      {Value(std::string("9223372036854775807")), std::numeric_limits<int64_t>::max()},
      {Value(std::string("9223372036854775808")), std::nullopt},
      {Value(std::string(" 1")), std::nullopt},
      {Value(std::string("1.5")), std::nullopt},
      {Value(std::string("+-1")), std::nullopt},
      {Value(9.3e18), std::nullopt},
      {Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value(uint32_t{1}), std::nullopt},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = I2Num(c.v);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.v.TypeName();
    // The value is compared only when both sides have one; a mismatch in success was already
    // reported above.
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// POSIX hands out the lowest free descriptor, so b probably gets the number a had. A closed file
// that still wrote to its old number would put "late" into b.mp4. An existing name is refused with
// ErrFileExists, which keeps the earlier recording from being truncated.
TEST(RecordingFile, WritesAfterCloseLandNowhereAndNamesAreNeverReused) {
  testing::SandboxRoot root;
  fs::create_directories(root / "/tmp/sd/rec");
  auto log = std::make_shared<testing::RecordingLogger>();
  auto a = RecordingFile::Create(log, "/tmp/sd/rec/a.mp4");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write("first").ok());
  ASSERT_FALSE((*a)->Close());
  EXPECT_TRUE(RecordingFile::Create(log, "/tmp/sd/rec/a.mp4").error().Is(ErrFileExists));
  auto b = RecordingFile::Create(log, "/tmp/sd/rec/b.mp4");  // likely a's descriptor number
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*a)->Write("late").ok());
  ASSERT_TRUE((*b)->Write("second").ok());
  ASSERT_FALSE((*b)->Close());
  EXPECT_EQ(ReadWholeFile(root / "/tmp/sd/rec/a.mp4"), "first");
  EXPECT_EQ(ReadWholeFile(root / "/tmp/sd/rec/b.mp4"), "second");
}

TEST(RecordingFile, BoxesOfEverySizeReachTheCardInOrder) {
  testing::SandboxRoot root;
  fs::create_directories(root / "/tmp/sd/rec");
  auto f = RecordingFile::Create(std::make_shared<testing::RecordingLogger>(), "/tmp/sd/rec/o.mp4");
  ASSERT_TRUE(f.ok());
  // Small boxes share blocks, a box beyond a block gets its own, and a stall
  // lets many blocks pile up for one write.
  std::string want;
  (*f)->ForTestStall(true);
  // The fill letter comes from the offset at which a box begins: 0 gives 'a', 8 gives 'i' and
  // 40008 gives 'u'. Swapped or lost boxes therefore show up in the comparison.
  for (size_t size : {8ul, 40000ul, 30000ul, 3 * kWriteBlock + 5, 1ul, kWriteBlock, 700ul}) {
    const std::string box(size, static_cast<char>('a' + want.size() % 26));
    ASSERT_TRUE((*f)->Write(box).ok());
    want += box;
  }
  (*f)->ForTestStall(false);
  // Close has to write out what is still queued, since the file is read right after it.
  ASSERT_FALSE((*f)->Close());
  // Compared as a plain condition, so a mismatch does not print two strings of several write
  // blocks.
  EXPECT_TRUE(ReadWholeFile(root / "/tmp/sd/rec/o.mp4") == want);
}

// With a cap of 1000 bytes, the first box of 600 is queued and the second would make 1200, so it
// fails. The one-byte write would fit beside the first box and is still refused, which shows that
// the failure stays. Two refused writes leave a single log entry.
TEST(RecordingFile, AStalledCardFillsTheCapAndFailsOnce) {
  testing::SandboxRoot root;
  fs::create_directories(root / "/tmp/sd/rec");
  auto log = std::make_shared<testing::RecordingLogger>();
  auto f = RecordingFile::Create(log, "/tmp/sd/rec/s.mp4", 1000);
  ASSERT_TRUE(f.ok());
  (*f)->ForTestStall(true);
  const std::string box(600, 'b');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*f)->Write(box).ok());
  EXPECT_FALSE((*f)->Write(box).ok()) << "beyond the cap";
  EXPECT_FALSE((*f)->Write("x").ok()) << "the error is sticky";
  // The card stays stalled: a caller that waited for it would not be back at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "the writer's caller never waits for the card";
  EXPECT_EQ(log->Count(Severity::Error, "the card does not keep up"), 1u);
  // The stall is not lifted, so Close must return without waiting for the card. It drops the 600
  // bytes that were queued, and reports no error.
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(ReadWholeFile(root / "/tmp/sd/rec/s.mp4").size(), 0u)
      << "nothing after the failure is trusted to the file";
}

// A mixer stand-in: takes the file and writes a box into it; with
// overflowFirst, the first file gets more than its card queue holds.
class FakeMixer {
 public:
  // The handler keeps a bare pointer to this object, so the mixer must outlive whatever can still
  // send kStreamdMp4 on the bus.
  explicit FakeMixer(ZBus& bus, bool overflowFirst = false) {
    (void)bus.Register(kStreamdMp4, [this, overflowFirst](const Args& a) -> Result<Value> {
      // The store must send three arguments, with the stream type second and the writer third. A
      // wrong call gets an error and leaves the counter alone, so a test waiting on it fails.
      if (a.size() != 3) return ErrNotAllArguments;
      const auto* w = a[2].As<std::shared_ptr<Writer>>();
      if (!w || !a[1].Is<StreamType>()) return ErrIncorrectDataType;
      // The counter is still 0 during the first request, so just the first file is overfilled. One
      // byte more than the queue's capacity fails whether or not the card is fast.
      if (overflowFirst && subscribed == 0) {
        (void)(*w)->Write(std::vector<uint8_t>(kFileQueueCap + 1));
      } else {
        (void)(*w)->Write("ftyp");
      }
      // Counted after the write, so a test that sees the new count knows the file has already been
      // given its data.
      ++subscribed;
      return Value();
    });
  }
  // Atomic because the tests poll it while the store's side raises it.
  std::atomic<int> subscribed{0};
};

// The job "0 10 * * *" means ten o'clock daily. Setting the clock two seconds earlier makes the
// test quick, and shows that the schedule follows the daemon's clock and not the host's.
TEST_F(StoreTest, ScheduleStartsAFileAtItsTimeOnTheDaemonsClock) {
  FakeMixer mixer(*c_.ZBus);
  // 09:59:58 today, UTC (the process zone of a test).
  auto now = platform::Now();
  auto day = std::chrono::floor<std::chrono::days>(now);
  ASSERT_FALSE(platform::SetSystemClock(day + std::chrono::hours(9) + std::chrono::minutes(59) +
                                        std::chrono::seconds(58)));
  SdConfig cfg = Config(kCaptureSchedule);
  cfg.jobs = "0 10 * * *";
  store_->Start(cfg);
  // Polls for up to 30 seconds, 300 rounds of 100 ms, and ends as soon as the file has its data.
  for (int i = 0; i < 300 && mixer.subscribed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(mixer.subscribed, 1);
  EXPECT_TRUE(log_->Has(Severity::Info, "REC schedule"));
  EXPECT_TRUE(log_->Has(Severity::Info, "Video write to /tmp/sd/rec/"));
  // Stops before the clock is set back, so the file begins and ends on the same clock.
  store_->Stop();
  (void)platform::SetSystemClock(hovar::testing::HostNow());
  // Stopped mid-file: the file is closed as it is, its row keeps its start as end.
  auto rows = Sql(Db(), "select time_start = time_end, file_name from videofiles");
  EXPECT_NE(rows.find("1|/tmp/sd/rec/"), std::string::npos) << rows;
  // The name's last second digit is left open, so a start from 10:00:00 to 10:00:09 passes.
  EXPECT_TRUE(rows.find("-10_00_0") != std::string::npos) << rows;
}

TEST_F(StoreTest, NamesShowLocalTimeAndRowsTheUtcSecond) {
  FakeMixer mixer(*c_.ZBus);
  const Zone before = ProcessZone();
  SetProcessZone(Zone{"GMT+3", 3 * 3600});
  store_->Start(Config(kCaptureContinuous));
  for (int i = 0; i < 300 && mixer.subscribed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  store_->Stop();
  // The zone belongs to the whole process, so it is restored before the first assertion that could
  // leave the test early.
  SetProcessZone(before);
  ASSERT_EQ(mixer.subscribed, 1);
  // name|start: the name's wall time is three hours ahead of the stored second.
  std::string row = Sql(Db(), "select substr(file_name, 13, 19), time_start from videofiles");
  // SQL's substr counts from 1 and the folder prefix has 12 characters, so position 13 is where
  // the name begins. The row holds 19 characters of wall time, the separator, a ten-digit second
  // and the newline.
  ASSERT_EQ(row.size(), 19 + 1 + 10 + 1u) << row;
  struct tm t {};
  ASSERT_NE(strptime(row.substr(0, 19).c_str(), "%Y_%m_%d-%H_%M_%S", &t), nullptr);
  // timegm reads the wall time as if it were UTC, three hours too late, so 10800 seconds come off
  // before it is compared with the stored start.
  EXPECT_EQ(static_cast<int64_t>(timegm(&t)) - 3 * 3600, std::stoll(row.substr(20)));
}

// The first file fails on its oversized write. The second gets a small box and stays open, so the
// count must stop at two.
TEST_F(StoreTest, AFileTheCardCannotTakeEndsAndTheNextOneFollows) {
  FakeMixer mixer(*c_.ZBus, true);
  store_->Start(Config(kCaptureContinuous));               // one-minute files
  for (int i = 0; i < 300 && mixer.subscribed < 2; ++i) {  // up to 30 s; the fault waits 60
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  store_->Stop();
  EXPECT_EQ(mixer.subscribed, 2) << "the next file starts at once, not when the minute is over";
  EXPECT_EQ(log_->Count(Severity::Error, "the card does not keep up"), 1u);
}

// Waits up to limit for cond, looking every 100 ms.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Uses the steady clock, so a change of the system clock cannot shorten or stretch the wait.
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look catches a condition that came true during the final sleep, and covers a limit of
  // zero.
  return cond();
}

constexpr uint64_t kMiB = 1 << 20;
// A 40 MiB card recording a 512 kbit/s stream in one-minute files keeps
// about 5.3 MB free: 1.25 times a file of 3.84 MB, and the index's reserve.
constexpr uint64_t kCard = 40 * kMiB;
constexpr int kKbps = 512;
// 512 kbit/s is 64000 bytes a second, so a minute takes 3840000 bytes. A quarter more makes
// 4800000, and the reserve of 524288 brings it to 5324288. Multiplying by 125 before dividing by
// 100 keeps the arithmetic in integers.
constexpr uint64_t kRoomForFile = 64000 * 60 * 125 / 100 + 512 * 1024;
// Less room than the index's reserve and the shortest file take.
constexpr uint64_t kTooLittleRoom = 512 * 1024 + 256 * 1024;

// The files take 36 of the 40 MiB, which leaves less than a new file needs; removing one 4 MiB
// recording is enough. The foreign file is older still and must stay.
TEST_F(StoreTest, FullCardDeletesTheOldestRecordingsWithTheirRowsUntilTheNextFileFits) {
  MountCard(kCard, kKbps);
  FakeMixer mixer(*c_.ZBus);
  const fs::path foreign = root_ / "/tmp/sd/other/x.bin";
  fs::create_directories(foreign.parent_path());
  { std::ofstream(foreign).flush(); }
  fs::resize_file(foreign, 8 * kMiB);
  SetMtime(foreign, 100);  // oldest of all, and not a recording
  OldRecording("2020_01_01-00_00_00.mp4", 4 * kMiB, 200);
  OldRecording("2020_01_01-00_01_00.mp4", 4 * kMiB, 300);
  OldRecording("2020_01_01-00_02_00.mp4", 20 * kMiB, 400);
  // These two assertions check the setup, not the store: if formatting took a different share of
  // the card, the expected single deletion would no longer follow.
  ASSERT_LT(Free(), kRoomForFile);
  ASSERT_GT(Free() + 4 * kMiB, kRoomForFile) << "one recording is enough";
  devInfo_->total = platform::SpaceOf("/tmp/sd")->total;
  store_->Start(Config(kCaptureContinuous));
  ASSERT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  store_->Stop();
  EXPECT_TRUE(log_->Has(Severity::Info, "deleting: /tmp/sd/rec/2020_01_01-00_00_00.mp4"));
  EXPECT_EQ(log_->Count(Severity::Info, "deleting: "), 1u) << "only as much as the next file needs";
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(Sql(Db(), "select file_name from videofiles where file_name like '%2020%' order by 1"),
            "/tmp/sd/rec/2020_01_01-00_01_00.mp4\n/tmp/sd/rec/2020_01_01-00_02_00.mp4\n");
  // A name and its newline take 24 characters, so 48 cover the two old recordings. The new file
  // carries a later year and sorts behind them.
  EXPECT_EQ(Recordings().substr(0, 48), "2020_01_01-00_01_00.mp4\n2020_01_01-00_02_00.mp4\n");
  EXPECT_GE(Free(), kRoomForFile - 64 * 1024) << "the new file's few bytes aside";
}

TEST_F(StoreTest, RoomIsKeptWhileAFileGrows) {
  MountCard(kCard, kKbps);
  FakeMixer mixer(*c_.ZBus);
  OldRecording("2020_01_01-00_00_00.mp4", 4 * kMiB, 200);
  OldRecording("2020_01_01-00_01_00.mp4", 4 * kMiB, 300);
  store_->Start(Config(kCaptureContinuous));
  ASSERT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  // Something else takes the card's room while the file is written.
  const fs::path foreign = root_ / "/tmp/sd/other.bin";
  { std::ofstream(foreign).flush(); }
  // Leaves 262144 bytes free. Deleting the older recording raises that to about 4456448, less than
  // kRoomForFile, yet the second one must stay: a file already being written demands less room
  // than a new one.
  fs::resize_file(foreign, Free() - 256 * 1024);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(root_ / "/tmp/sd/rec/2020_01_01-00_00_00.mp4"); }))
      << "the oldest recording makes room";
  store_->Stop();
  EXPECT_TRUE(fs::exists(root_ / "/tmp/sd/rec/2020_01_01-00_01_00.mp4"));
  EXPECT_EQ(mixer.subscribed, 1) << "the file being written goes on";
  EXPECT_EQ(Sql(Db(), "select count(*) from videofiles where file_name like '%2020%'"), "1\n");
}

// The old recording leaves 786432 bytes, too little for a file, and the settings forbid deleting
// it. The store has to report this once, create nothing, and resume without a restart when room
// appears.
TEST_F(StoreTest, FullCardWithoutDeletingRefusesOnceAndWaitsForRoom) {
  MountCard(kCard, kKbps);
  FakeMixer mixer(*c_.ZBus);
  OldRecording("2020_01_01-00_00_00.mp4", Free() - kTooLittleRoom, 200);
  SdConfig cfg = Config(kCaptureContinuous);
  cfg.fullAct = kFullActionKeep;
  store_->Start(cfg);
  // Nothing can be polled for when the expected result is that nothing happens. The pause gives
  // the store time to try again, so a repeated message or an empty file would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  EXPECT_EQ(log_->Count(Severity::Error,
                        "can't write video: storage is full. The settings do not allow deleting "
                        "files"),
            1u);
  EXPECT_EQ(mixer.subscribed, 0);
  EXPECT_EQ(Recordings(), "2020_01_01-00_00_00.mp4\n") << "no empty files";
  // The owner makes room: recording goes on by itself.
  fs::remove(root_ / "/tmp/sd/rec/2020_01_01-00_00_00.mp4");
  EXPECT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  store_->Stop();
}

// Deleting is permitted here, but no recording exists to delete. The store must report the full
// card once and not touch the foreign file.
TEST_F(StoreTest, AFullCardOfForeignFilesMakesNoEmptyRecordings) {
  MountCard(kCard, kKbps);
  FakeMixer mixer(*c_.ZBus);
  const fs::path foreign = root_ / "/tmp/sd/x.bin";
  { std::ofstream(foreign).flush(); }
  fs::resize_file(foreign, Free() - kTooLittleRoom);
  store_->Start(Config(kCaptureContinuous));
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  store_->Stop();
  EXPECT_EQ(log_->Count(Severity::Error, "can't write video: "), 1u);
  EXPECT_EQ(mixer.subscribed, 0);
  EXPECT_EQ(Recordings(), "");
  EXPECT_TRUE(fs::exists(foreign));
}

// After a complete set of boxes, another ftyp means that the stream's format has changed. The file
// refuses it and what follows, and says so through NewHeaders rather than Failed, so a caller can
// tell a normal end from a broken file.
TEST(RecordingFile, NewHeadersEndTheFileWithTheFormatItDeclares) {
  testing::SandboxRoot root;
  fs::create_directories(root / "/tmp/sd/rec");
  auto f = RecordingFile::Create(std::make_shared<testing::RecordingLogger>(), "/tmp/sd/rec/h.mp4");
  ASSERT_TRUE(f.ok());
  auto box = [](const char* type) {
    // The length is passed because the string begins with zero bytes and would otherwise be empty.
    // The size 12 covers four bytes each of size, type and payload.
    std::string b("\0\0\0\x0c", 4);
    return b + type + "....";
  };
  for (const char* type : {"ftyp", "moov", "moof", "mdat"})
    ASSERT_TRUE((*f)->Write(box(type)).ok());
  EXPECT_FALSE((*f)->NewHeaders());
  EXPECT_TRUE((*f)->Write(box("ftyp")).error().Is(ErrNewHeaders));
  EXPECT_TRUE((*f)->NewHeaders());
  EXPECT_FALSE((*f)->Write(box("moov")).ok()) << "nothing of the new format lands here";
  EXPECT_FALSE((*f)->Failed()) << "the file itself is sound";
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(ReadWholeFile(root / "/tmp/sd/rec/h.mp4"),
            box("ftyp") + box("moov") + box("moof") + box("mdat"));
}

// A mixer stand-in that keeps each writer for the test to feed.
class HoldingMixer {
 public:
  // Holding the shared pointers keeps the writers usable after the handler returns, so a test
  // decides when the boxes arrive.
  explicit HoldingMixer(ZBus& bus) {
    (void)bus.Register(kStreamdMp4, [this](const Args& a) -> Result<Value> {
      const auto* w = a.size() == 3 ? a[2].As<std::shared_ptr<Writer>>() : nullptr;
      if (!w) return ErrIncorrectDataType;
      std::lock_guard lock(mu);
      writers.push_back(*w);
      return Value();
    });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return writers.size();
  }
  // Needs at least one writer, so the tests wait on Count first.
  std::shared_ptr<Writer> Last() {
    std::lock_guard lock(mu);
    return writers.back();
  }
  // Guards the list, which the handler extends while the test reads it.
  std::mutex mu;
  std::vector<std::shared_ptr<Writer>> writers;
};

TEST_F(StoreTest, AStreamWithNewHeadersGoesOnInANewFile) {
  HoldingMixer mixer(*c_.ZBus);
  store_->Start(Config(kCaptureContinuous));  // one-minute files
  // The literal is split because 'f' is a hexadecimal digit: written as one, \x08ftyp would take
  // it into the escape. The explicit length keeps the leading zero bytes.
  const std::string ftyp(
      "\0\0\0\x08"
      "ftyp",
      8);
  const std::string moov(
      "\0\0\0\x08"
      "moov",
      8);
  const std::string head = ftyp + moov;
  // The packer writes its headers box by box.
  auto headers = [&] { return mixer.Last()->Write(ftyp).ok() && mixer.Last()->Write(moov).ok(); };
  ASSERT_TRUE(WaitFor([&] { return mixer.Count() == 1; }));
  // The first round fills the first file. In the second round ftyp is refused, so moov is not
  // sent, and both headers go to the next file once its writer arrives.
  ASSERT_TRUE(headers());
  // The audio codec changed: the packer sends its headers again.
  EXPECT_FALSE(headers());
  ASSERT_TRUE(WaitFor([&] { return mixer.Count() == 2; }, std::chrono::seconds(20)))
      << "the next file starts at once, not when the minute is over";
  ASSERT_TRUE(headers());
  store_->Stop();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) {
    files.push_back(ReadWholeFile(e.path()));
  }
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) EXPECT_EQ(f, head) << "one ftyp and one moov per file";
}

// 256000 bytes a second for 300 seconds make 76800000 bytes, more than the card's 67108864.
// Demanding room for the full estimate would delete all four recordings without ever being
// satisfied, so the store has to settle for less.
TEST_F(StoreTest, LongerFilesOnACardWithRoomDeleteNothing) {
  // 2 Mbit/s in five-minute files would ask for more than the whole card.
  MountCard(64 * kMiB, 2048);
  FakeMixer mixer(*c_.ZBus);
  // The card is a third full: a file of 2 Mbit/s for five minutes fits in
  // neither its free room nor three quarters of what recordings may take.
  for (int i = 0; i < 4; ++i) {
    OldRecording("2020_01_01-00_0" + std::to_string(i) + "_00.mp4", 5 * kMiB, 200 + i);
  }
  SdConfig cfg = Config(kCaptureContinuous);
  cfg.fileDuration = std::chrono::minutes(5);
  store_->Start(cfg);
  ASSERT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  store_->Stop();
  EXPECT_EQ(log_->Count(Severity::Info, "deleting: "), 0u);
  // Four names of 24 characters, newline included, sort ahead of the new file.
  EXPECT_EQ(Recordings().substr(0, 4 * 24),
            "2020_01_01-00_00_00.mp4\n2020_01_01-00_01_00.mp4\n2020_01_01-00_02_00.mp4\n"
            "2020_01_01-00_03_00.mp4\n");
}

// One minute of this stream is 15360000 bytes. The foreign file leaves 1 MiB and the two old
// recordings could add 2 MiB, so deleting them cannot save the current file's length. That file
// must end early and still be kept.
TEST_F(StoreTest, AForeignFileTakingTheRoomNeverCostsTheFileBeingWritten) {
  MountCard(64 * kMiB, 2048);
  FakeMixer mixer(*c_.ZBus);
  OldRecording("2020_01_01-00_00_00.mp4", kMiB, 200);
  OldRecording("2020_01_01-00_01_00.mp4", kMiB, 300);
  store_->Start(Config(kCaptureContinuous));
  ASSERT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  std::string first;
  for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) {
    // rfind with position 0 tests only the beginning of the name. The recording in progress is the
    // one that does not start with 2020.
    if (e.path().filename().string().rfind("2020", 0) != 0) first = e.path().filename().string();
  }
  ASSERT_FALSE(first.empty());
  const fs::path foreign = root_ / "/tmp/sd/other.bin";
  { std::ofstream(foreign).flush(); }
  fs::resize_file(foreign, Free() - kMiB);
  // The two old recordings together cannot give the file room to grow: it
  // ends, and recording goes on in the room there is.
  ASSERT_TRUE(WaitFor([&] { return mixer.subscribed >= 2; }, std::chrono::seconds(30)));
  // Gives the store more time in the cramped card, so a late deletion of the first file would be
  // noticed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  store_->Stop();
  EXPECT_TRUE(fs::exists(root_ / "/tmp/sd/rec" / first)) << "the file being written stays";
  EXPECT_FALSE(log_->Has(Severity::Error, "garbage"));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(StoreTest, ARowThatCannotGoKeepsItsFileUntilBothCan) {
  MountCard(kCard, kKbps);
  FakeMixer mixer(*c_.ZBus);
  OldRecording("2020_01_01-00_00_00.mp4", 8 * kMiB, 200);
  OldRecording("2020_01_01-00_01_00.mp4", 8 * kMiB, 300);
  // The second recording grows until half of kRoomForFile, 2662144 bytes, is left. Deleting the
  // first adds 8388608, which is enough, so one deletion must do.
  fs::resize_file(root_ / "/tmp/sd/rec/2020_01_01-00_01_00.mp4",
                  Free() - kRoomForFile / 2 + 8 * kMiB);
  // Resizing set the modification time to the present, so it is put back to agree with the row.
  SetMtime(root_ / "/tmp/sd/rec/2020_01_01-00_01_00.mp4", 300);
  // Another connection holds the index's write lock: deleting a row fails.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, while other connections can still read. The
  // store can find its oldest recording but cannot delete the row.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  store_->Start(Config(kCaptureContinuous));
  ASSERT_TRUE(WaitFor([&] { return log_->Has(Severity::Error, "database is locked"); }));
  // Leaves time for further attempts after the first error; none of them may remove the file ahead
  // of its row.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::exists(root_ / "/tmp/sd/rec/2020_01_01-00_00_00.mp4"))
      << "its row is still there: so is the file";
  EXPECT_EQ(mixer.subscribed, 0);
  // Nothing was changed, so this just releases the lock. The store must then succeed by itself,
  // without a restart.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(WaitFor([&] { return mixer.subscribed == 1; }));
  store_->Stop();
  EXPECT_FALSE(fs::exists(root_ / "/tmp/sd/rec/2020_01_01-00_00_00.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "/tmp/sd/rec/2020_01_01-00_01_00.mp4"));
  EXPECT_EQ(Sql(Db(), "select file_name from videofiles where file_name like '%2020%'"),
            "/tmp/sd/rec/2020_01_01-00_01_00.mp4\n");
}

// The index lives on the card, so clearing /tmp/sd removes it along with the recordings. Names
// carried over from the three earlier starts would show up as extra rows beside the new card's one
// recording.
TEST_F(StoreTest, EachStartListsTheCardItSees) {
  const fs::path rec = root_ / "/tmp/sd/rec";
  WriteWholeFile(rec / "2026_01_02-03_04_05.mp4", "data");
  WriteWholeFile(rec / "2026_01_02-03_04_06.mp4", "data");
  for (int i = 0; i < 3; ++i) {  // setting changes restart the store
    store_->Start(Config(kCaptureOff));
    store_->Stop();
  }
  // Another card: its own recording only.
  fs::remove_all(root_ / "/tmp/sd");
  fs::create_directories(rec);
  WriteWholeFile(rec / "2026_02_02-03_04_05.mp4", "data");
  store_->Start(Config(kCaptureOff));
  store_->Stop();
  EXPECT_EQ(Sql(Db(), "select file_name from videofiles"), "/tmp/sd/rec/2026_02_02-03_04_05.mp4\n");
}

// Pictures carry consecutive numbers, and a key picture comes at multiples of ten. A file has to
// begin on a key picture to be playable alone, and the change of file must neither lose nor repeat
// one.
TEST_F(StoreTest, ConsecutiveFilesHoldEveryPictureOnce) {
  constexpr uint32_t kGop = 10;
  testing::Mp4FrameMixer mixer(*c_.ZBus, kGop);
  SdConfig cfg = Config(kCaptureContinuous);
  cfg.fileDuration = std::chrono::seconds(1);
  store_->Start(cfg);
  ASSERT_TRUE(WaitFor([&] { return log_->Count(Severity::Info, "Video save to") >= 6; },
                      std::chrono::seconds(60)));
  store_->Stop();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) files.push_back(e.path());
  // The names hold the start time with fixed-width fields, so sorting them as text puts the files
  // in the order they were recorded.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 6u);
  std::vector<uint32_t> all;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<uint32_t> numbers = testing::Mp4FrameMixer::Numbers(ReadWholeFile(files[i]));
    // Only the last file may be empty of pictures, since Stop can come right after it was opened.
    if (numbers.empty() && i + 1 == files.size()) break;  // stopped before its first picture
    ASSERT_FALSE(numbers.empty()) << files[i];
    EXPECT_EQ(numbers.front() % kGop, 0u) << files[i] << " begins with a key picture";
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  // Runs across the file borders: if one file ends with 29, the next has to begin with 30. A gap
  // means a lost picture, an equal or smaller number a repeated one.
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i], all[i - 1] + 1) << "picture " << i << " of " << all.size();
  }
}

}  // namespace
}  // namespace hovar::sdcard
