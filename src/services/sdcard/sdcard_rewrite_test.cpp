#include "services/sdcard/sdcard_rewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "interfaces/byte_io.h"
#include "interfaces/notice_queue.h"
#include "interfaces/zone.h"
#include "mp4_test_source.h"
#include "platform/platform.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/sdcard/sdcard_ring.h"
#include "services/sdcard/sdcard_storage.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Box(std::string_view type, const Bytes& body) {
  ByteWriter w;
  w.U32(static_cast<uint32_t>(8 + body.size()));
  w.Tag(type);
  w.Bytes(body);
  return std::move(w).Take();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Traf(uint32_t track, uint64_t time, bool wide) {
  ByteWriter tfhd;
  tfhd.U32(0);  // version, flags
  tfhd.U32(track);
  ByteWriter tfdt;
  tfdt.U8(wide ? 1 : 0);
  tfdt.U24(0);
  if (wide) {
    tfdt.U64(time);
  } else {
    tfdt.U32(static_cast<uint32_t>(time));
  }
  return Box("traf",
             Cat({Box("tfhd", std::move(tfhd).Take()), Box("tfdt", std::move(tfdt).Take())}));
}

// ftyp, moov, then n fragments of a video track (3600 ticks apart, from
// videoStart) and, with audio, an audio track (320 apart).
Bytes Recording(int n, bool audio, uint32_t step = 3600) {
  Bytes out = Cat({Box("ftyp", Bytes(16, 'f')), Box("moov", Bytes(40, 'm'))});
  for (int i = 0; i < n; ++i) {
    Bytes trafs = Traf(1, 123456789000 + uint64_t{step} * i, true);
    if (audio) trafs = Cat({trafs, Traf(2, 98765 + 320u * i, false)});
    out = Cat(
        {out, Box("moof", Cat({Box("mfhd", Bytes(8, 0)), trafs})), Box("mdat", Bytes(30, 'd'))});
  }
  return out;
}

// The decode times of a file, in file order.
std::vector<uint64_t> Times(const std::string& data) {
  std::vector<uint64_t> out;
  for (size_t at = data.find("tfdt"); at != std::string::npos; at = data.find("tfdt", at + 4)) {
    ByteReader r(
        std::span(reinterpret_cast<const uint8_t*>(data.data()) + at + 4, data.size() - at - 4));
    const bool wide = r.U8() == 1;
    r.U24();
    out.push_back(wide ? r.U64() : r.U32());
  }
  return out;
}

class RewriteTest : public ::testing::Test {
 protected:
  RewriteTest() { fs::create_directories(root_ / "/tmp/sd/rec"); }
  Result<std::string> Rewrite(const Bytes& file) {
    testing::WriteWholeFile(root_ / "/tmp/sd/rec/e.mp4", std::string(file.begin(), file.end()));
    return EditDuration("/tmp/sd/rec/e.mp4", "/tmp/sd/rec");
  }
  testing::SandboxRoot root_;
};

TEST_F(RewriteTest, RebasesEachTrackAndChangesNothingElse) {
  struct Case {
    std::string name;
    Bytes file;
    std::vector<uint64_t> want;
  } cases[] = {
      {"video and audio", Recording(3, true), {0, 0, 3600, 320, 7200, 640}},
      {"video only", Recording(3, false), {0, 3600, 7200}},
      {"30 fps", Recording(3, false, 3000), {0, 3000, 6000}},
  };
  for (const Case& c : cases) {
    Result<std::string> temp = Rewrite(c.file);
    ASSERT_TRUE(temp.ok()) << c.name << ": " << temp.error().Text();
    EXPECT_EQ(temp->rfind("/tmp/sd/rec/temp-", 0), 0u) << *temp;
    std::string got = testing::ReadWholeFile(root_ / *temp);
    EXPECT_EQ(Times(got), c.want) << c.name;
    // Apart from the tfdt values the bytes are those of the recording.
    std::string orig(c.file.begin(), c.file.end());
    ASSERT_EQ(got.size(), orig.size());
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != orig[i];
    EXPECT_LE(differing, c.want.size() * 8) << c.name;
    fs::remove(root_ / *temp);
  }
}

TEST_F(RewriteTest, UntrustedSizes) {
  // A 64-bit size and a last box of size 0 ("to the end") are read as such.
  ByteWriter large;
  large.U32(1);
  large.Tag("free");
  large.U64(16 + 4);
  large.U32(0xDEADBEEF);
  ByteWriter toEnd;
  toEnd.U32(0);
  toEnd.Tag("mdat");
  toEnd.U32(7);
  Bytes ok = Cat({Recording(2, true), std::move(large).Take(), std::move(toEnd).Take()});
  Result<std::string> temp = Rewrite(ok);
  ASSERT_TRUE(temp.ok()) << temp.error().Text();
  EXPECT_EQ(Times(testing::ReadWholeFile(root_ / *temp)), (std::vector<uint64_t>{0, 0, 3600, 320}));

  // A box claiming more than its parent: refused, nothing left behind.
  auto grow = [](Bytes file, std::string_view type, bool last) {
    std::string text(file.begin(), file.end());
    size_t at = last ? text.rfind(type) : text.find(type);
    file[at - 4] = 0x7F;  // the size's top byte
    return file;
  };
  EXPECT_FALSE(Rewrite(grow(Recording(2, true), "mdat", true)).ok()) << "beyond the file";
  EXPECT_FALSE(Rewrite(grow(Recording(1, true), "tfhd", false)).ok()) << "beyond its moof";
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u) << "e.mp4 and the first good copy only";
}

Bytes Fragment(uint32_t seq) {
  ByteWriter mfhd;
  mfhd.U32(0);
  mfhd.U32(seq);
  return Box("moof", Cat({Box("mfhd", std::move(mfhd).Take()), Traf(1, 90000 + 3600ull * seq, true),
                          Traf(2, 800 + 320ull * seq, false)}));
}

// The top-level boxes of a file: type, and the sequence number of a moof.
std::vector<std::pair<std::string, uint32_t>> TopLevel(const std::string& data) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (size_t at = 0; at + 8 <= data.size();) {
    ByteReader r(std::span(reinterpret_cast<const uint8_t*>(data.data()) + at, data.size() - at));
    uint32_t size = r.U32();
    std::string type(r.Tag());
    uint32_t seq = 0;
    if (type == "moof") {
      r.Skip(8 + 4);  // mfhd header, version and flags
      seq = r.U32();
    }
    out.emplace_back(type, seq);
    if (size < 8) break;
    at += size;
  }
  return out;
}

// The ring fed the mixer's own fragments, a key picture every gop
// fragments: the snapshot a start would write, as top-level boxes.
struct RingBench {
  RingBench(size_t slots, size_t cap) : ring(slots, cap) {
    std::filesystem::create_directories(root / "/tmp/sd/rec");
    (void)ring.Write(Box("ftyp", Bytes(16, 'f')));
    (void)ring.Write(Box("moov", Bytes(40, 'm')));
  }
  void Feed(uint32_t from, uint32_t to, uint32_t gop, size_t frame) {
    for (uint32_t seq = from; seq < to; ++seq) {
      testing::Mp4Fragment f = testing::VideoAudioFragment(seq, frame, seq % gop == 0);
      ASSERT_TRUE(ring.Write(f.moof).ok());
      ASSERT_TRUE(ring.Write(f.mdat).ok());
    }
  }
  std::string Snapshot() {
    auto f = RecordingFile::Create(log, "/tmp/sd/rec/" + std::to_string(++files) + ".mp4");
    EXPECT_TRUE(f.ok());
    EXPECT_FALSE(ring.Bytes(*f));
    ring.DropFile();
    EXPECT_FALSE((*f)->Close());
    return testing::ReadWholeFile(root / ("/tmp/sd/rec/" + std::to_string(files) + ".mp4"));
  }
  testing::SandboxRoot root;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  Ring ring;
  int files = 0;
};

TEST(Ring, AFailingFileEndsThatFileNeverTheRing) {
  RingBench b(8, kRingByteCap);
  b.Feed(0, 4, 2, 100);
  // A card that takes nothing: the file's queue holds 4000 bytes.
  auto bad = RecordingFile::Create(b.log, "/tmp/sd/rec/bad.mp4", 4000);
  ASSERT_TRUE(bad.ok());
  (*bad)->ForTestStall(true);
  ASSERT_FALSE(b.ring.Bytes(*bad));
  b.Feed(4, 20, 2, 100);  // each write asserts that the mixer keeps the ring
  EXPECT_TRUE((*bad)->Failed());
  ASSERT_FALSE((*bad)->Close());
  // The next event records the ring and the live stream as usual.
  auto good = RecordingFile::Create(b.log, "/tmp/sd/rec/good.mp4");
  ASSERT_TRUE(good.ok());
  ASSERT_FALSE(b.ring.Bytes(*good));
  b.Feed(20, 22, 2, 100);
  ASSERT_FALSE((*good)->Close());
  auto boxes = TopLevel(testing::ReadWholeFile(b.root / "/tmp/sd/rec/good.mp4"));
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[boxes.size() - 2], (std::pair<std::string, uint32_t>{"moof", 21}));
}

// A recording ends between a fragment's two halves (the event's end, or a snapshot taken
// there): the file ends with the last whole fragment, never a "moof" whose data is missing.
TEST(Ring, ARecordingEndsWithAWholeFragment) {
  using Top = std::pair<std::string, uint32_t>;
  for (bool liveHalf : {false, true}) {
    RingBench b(8, kRingByteCap);
    b.Feed(0, 3, 2, 100);
    testing::Mp4Fragment third = testing::VideoAudioFragment(3, 100, false);
    ASSERT_TRUE(b.ring.Write(third.moof).ok());
    auto f = RecordingFile::Create(b.log, "/tmp/sd/rec/cut.mp4");
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(b.ring.Bytes(*f));
    if (liveHalf) {
      ASSERT_TRUE(b.ring.Write(third.mdat).ok());
      ASSERT_TRUE(b.ring.Write(testing::VideoAudioFragment(4, 100, true).moof).ok());
    }
    b.ring.DropFile();
    ASSERT_FALSE((*f)->Close());
    auto boxes = TopLevel(testing::ReadWholeFile(b.root / "/tmp/sd/rec/cut.mp4"));
    ASSERT_GE(boxes.size(), 4u) << liveHalf;
    EXPECT_EQ(boxes.back().first, "mdat") << liveHalf;
    EXPECT_EQ(boxes[boxes.size() - 2], (Top{"moof", liveHalf ? 3u : 2u})) << liveHalf;
  }
}

TEST(Ring, ThePreEventPartBeginsWithAKeyPicture) {
  // 8 slots: 4 fragments; a key fragment every 10.
  struct Case {
    uint32_t fed;
    uint32_t first;  // the snapshot's first fragment
  } cases[] = {{3, 0}, {23, 10}, {24, 20}, {30, 20}, {37, 30}};
  for (const Case& c : cases) {
    RingBench b(8, kRingByteCap);
    b.Feed(0, c.fed, 10, 100);
    auto boxes = TopLevel(b.Snapshot());
    ASSERT_EQ(boxes.size(), 2 + 2 * (c.fed - c.first)) << c.fed;
    EXPECT_EQ(boxes[2], (std::pair<std::string, uint32_t>{"moof", c.first})) << c.fed;
  }
}

// A shared box reaches the file as a copied one does; the ring keeps it by reference only where
// its buffer holds little more than the box.
TEST(Ring, SharedBoxesAreKeptByReferenceWhenTheyFillTheirBuffer) {
  RingBench b(8, kRingByteCap);
  Bytes want = Box("ftyp", Bytes(16, 'f'));
  const Bytes moov = Box("moov", Bytes(40, 'm'));
  want.insert(want.end(), moov.begin(), moov.end());
  std::vector<SharedBytes> mdats;
  for (uint32_t seq = 0; seq < 3; ++seq) {
    testing::Mp4Fragment f = testing::VideoAudioFragment(seq, 100, seq == 0);
    auto mdat = std::make_shared<std::vector<uint8_t>>(f.mdat.begin(), f.mdat.end());
    if (seq == 2) mdat->reserve(mdat->size() * 2);  // a buffer that held a larger box before
    mdats.push_back(mdat);
    ASSERT_TRUE(b.ring.Write(f.moof).ok());
    ASSERT_TRUE(b.ring.WriteShared(mdat).ok());
    want.insert(want.end(), f.moof.begin(), f.moof.end());
    want.insert(want.end(), f.mdat.begin(), f.mdat.end());
  }
  EXPECT_EQ(mdats[0].use_count(), 2);
  EXPECT_EQ(mdats[1].use_count(), 2);
  EXPECT_EQ(mdats[2].use_count(), 1);
  EXPECT_EQ(b.Snapshot(), std::string(want.begin(), want.end()));
}

TEST(Ring, LargeFramesNeverHoldMoreThanTheCap) {
  // Twice the cap per group: whole groups go, the snapshot still starts with
  // a key fragment, and a group larger than the cap leaves only whole fragments.
  RingBench b(1000, 64 * 1024);
  b.Feed(0, 40, 8, 16 * 1024);
  std::string snap = b.Snapshot();
  EXPECT_LE(snap.size(), 64u * 1024 + 56);
  auto boxes = TopLevel(snap);
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].first, "moof");
  EXPECT_EQ(boxes[2].second, 37u) << "no key fragment left: the three whole fragments that fit";
  RingBench small(1000, 300 * 1024);
  small.Feed(0, 40, 8, 16 * 1024);
  boxes = TopLevel(small.Snapshot());
  EXPECT_EQ(boxes[2], (std::pair<std::string, uint32_t>{"moof", 24}));
}

class NoDevInfo : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "test"; }
  StatusInfo GetStatus() override { return {}; }
};

class FakeSources {
 public:
  explicit FakeSources(ZBus& bus) {
    // Motion detection answers its state; the network answers nothing.
    auto keep = [this](EventHandler& slot, Value answer) {
      return [this, &slot, answer](const Args& a) -> Result<Value> {
        std::lock_guard lock(mu);
        slot = *a[1].As<EventHandler>();
        ++subscriptions;
        return answer;
      };
    };
    (void)bus.Register(kMdAddHandle, keep(md, Value(false)));
    (void)bus.Register(kNetAdd, keep(net, Value()));
    (void)bus.Register(kStreamdMp4, [this](const Args& a) -> Result<Value> {
      std::lock_guard lock(mu);
      if (*a[0].As<std::string>() == "buffer") ring = *a[2].As<std::shared_ptr<Writer>>();
      ++rings;
      return Value();
    });
    (void)bus.Register(kStreamdNotification, [this](const Args& a) -> Result<Value> {
      std::lock_guard lock(mu);
      notice = *a[1].As<std::shared_ptr<NoticeQueue>>();
      return Value();
    });
  }
  ~FakeSources() {
    stop = true;
    if (feeder.joinable()) feeder.join();
  }
  // ftyp, moov, then a fragment (moof and mdat) every 40 ms.
  void Feed() {
    feeder = std::thread([this] {
      std::shared_ptr<Writer> w;
      while (!stop && !w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mu);
        w = ring;
      }
      if (!w) return;
      (void)w->Write(Box("ftyp", Bytes(16, 'f')));
      (void)w->Write(Box("moov", Bytes(40, 'm')));
      for (uint32_t seq = 1; !stop; ++seq) {
        while (hold && !stop) {
          parked = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        parked = false;
        (void)w->Write(Fragment(seq));
        (void)w->Write(Box("mdat", Bytes(30, 'd')));
        fed = seq;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void Send(EventHandler& h, bool v) {
    EventHandler copy;
    {
      std::lock_guard lock(mu);
      copy = h;
    }
    ASSERT_TRUE(copy) << "not subscribed";
    copy({Value(v)});
  }
  std::mutex mu;
  EventHandler md, net;
  std::shared_ptr<Writer> ring;
  std::shared_ptr<NoticeQueue> notice;
  std::atomic<int> subscriptions{0};
  std::atomic<int> rings{0};
  std::atomic<uint32_t> fed{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};    // the feeder waits between fragments
  std::atomic<bool> parked{false};  // and is waiting now
  std::thread feeder;
};

// A store in event mode on a sandbox card, with fake sources on its bus.
struct EventBench {
  explicit EventBench(int post) {
    std::filesystem::create_directories(root / "/tmp/sd/rec");
    c.Ctx = Context::Background();
    c.Log = log;
    c.Cfg = std::make_shared<testing::FakeConfig>();
    c.ZBus = zbus::New();
    c.Utils = sysutils::New(log, [] {});
    c.DevInfo = std::make_shared<NoDevInfo>();
    src = std::make_unique<FakeSources>(*c.ZBus);
    store = NewFileStorage(&c);
    SdConfig cfg;
    cfg.storeEnabled = true;
    cfg.capType = kCaptureEvent;
    cfg.capStream = StreamType::SubH264;
    cfg.pre = 2;
    cfg.post = post;
    cfg.fileDuration = std::chrono::minutes(1);
    store->Start(cfg);
  }
  ~EventBench() { store->Stop(); }
  template <class F>
  static bool WaitFor(F cond) {
    // Bounded in time, not in tries: a loaded machine writes and saves slower.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }
  bool Subscribed() {
    return WaitFor([&] {
      std::lock_guard l(src->mu);
      return src->md && src->net && src->ring;
    });
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root / "/tmp/sd/rec")) {
      out.push_back(testing::ReadWholeFile(e.path()));
    }
    return out;
  }
  testing::SandboxRoot root;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  Components c;
  std::unique_ptr<FakeSources> src;
  std::shared_ptr<FileStorage> store;
};

// Two short events within about a second, each past the 1 ms post-event time, give a whole file
// each. With the names of the next seconds taken (foreign files), the loop is busy with the first
// file, waiting for a free name, while that event ends and the second one begins and ends: those
// wait in the queue and count at the time they came, however late the loop takes them.
void TwoShortEventsGiveTwoFiles(int secondsTaken) {
  EventBench b(0);
  b.src->Feed();
  ASSERT_TRUE(b.Subscribed());
  ASSERT_TRUE(EventBench::WaitFor([&] { return b.src->fed >= 10; }));
  std::set<std::string> taken;
  const auto now = platform::Now();
  for (int s = 0; s < secondsTaken; ++s) {
    const std::string name = FormatTime(now + std::chrono::seconds(s), kLayoutFileName) + ".mp4";
    testing::WriteWholeFile(b.root / "/tmp/sd/rec" / name, "");
    taken.insert(name);
  }
  for (bool v : {true, false, true, false}) {
    b.src->Send(b.src->md, v);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(EventBench::WaitFor([&] {
    return b.log->Count(Severity::Info, "Video save to") == 2;
  })) << b.log->Count(Severity::Info, "Video save to")
      << " saved";
  b.store->Stop();
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.root / "/tmp/sd/rec")) {
    if (taken.contains(e.path().filename().string())) continue;
    ++files;
    auto boxes = TopLevel(testing::ReadWholeFile(e.path()));
    ASSERT_GE(boxes.size(), 3u) << e.path();
    EXPECT_EQ(boxes[0].first, "ftyp") << e.path();
    EXPECT_EQ(boxes[2].first, "moof") << e.path();
  }
  EXPECT_EQ(files, 2);
}

TEST(EventRecording, ShortEventsInOneSecondGiveWholeFilesOfTheirOwn) {
  TwoShortEventsGiveTwoFiles(0);
}

TEST(EventRecording, EventsTheLoopTakesLateCountWhenTheyCame) { TwoShortEventsGiveTwoFiles(3); }

TEST(EventRecording, AnEventBeforeTheInitialisationGivesFragmentsOnly) {
  EventBench b(0);
  ASSERT_TRUE(b.Subscribed());
  // Fragments without ftyp and moov, as when the mixer has not sent them yet.
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    (void)b.src->ring->Write(Fragment(seq));
    (void)b.src->ring->Write(Box("mdat", Bytes(30, 'd')));
  }
  b.src->Send(b.src->md, true);
  b.src->Send(b.src->md, false);
  ASSERT_TRUE(EventBench::WaitFor([&] { return b.log->Has(Severity::Info, "Video save to"); }));
  b.store->Stop();
  std::vector<std::string> files = b.Files();
  ASSERT_EQ(files.size(), 1u);
  auto boxes = TopLevel(files[0]);
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[0], (std::pair<std::string, uint32_t>{"moof", 1}));
}

TEST(EventRecording, AFailedRewriteKeepsTheFinalisedRecording) {
  EventBench b(0);
  ASSERT_TRUE(b.Subscribed());
  ByteWriter tfhd;  // claims 64 bytes inside a traf of 16
  tfhd.U32(64);
  tfhd.Tag("tfhd");
  tfhd.U32(0);
  tfhd.U32(1);
  const Bytes recorded =
      Cat({Box("ftyp", Bytes(16, 'f')), Box("moov", Bytes(40, 'm')),
           Box("moof", Cat({Box("mfhd", Bytes(8, 0)), Box("traf", std::move(tfhd).Take())})),
           Box("mdat", Bytes(30, 'd'))});
  for (size_t at = 0; at < recorded.size();) {
    const size_t size = ByteReader(std::span(recorded).subspan(at)).U32();
    ASSERT_TRUE(b.src->ring->Write(std::span(recorded).subspan(at, size)).ok());
    at += size;
  }
  b.src->Send(b.src->md, true);
  b.src->Send(b.src->md, false);
  ASSERT_TRUE(EventBench::WaitFor([&] { return b.log->Has(Severity::Info, "Video save to"); }));
  b.store->Stop();
  EXPECT_TRUE(b.log->Has(Severity::Error, "broken MP4 box"));
  std::vector<std::string> files = b.Files();
  ASSERT_EQ(files.size(), 1u) << "the original only, no copy left";
  EXPECT_EQ(files[0], std::string(recorded.begin(), recorded.end()));
}

// The network service calls its subscribers under its own lock, which its
// "del" takes too; the mixer may signal a stream change at any time. Stop
// must end while both keep on.
TEST(EventRecording, StopsWhileTheNetworkServiceCallsUnderItsLockAndTheStreamChanges) {
  EventBench b(0);
  std::mutex netMu;
  ASSERT_FALSE(b.c.ZBus->Register(kNetDel, [&](const Args&) -> Result<Value> {
    std::lock_guard lock(netMu);
    return Value();
  }));
  ASSERT_TRUE(b.Subscribed());
  ASSERT_TRUE(EventBench::WaitFor([&] { return b.src->notice != nullptr; }));
  std::atomic<bool> done{false};
  std::thread sources([&] {
    EventHandler net;
    {
      std::lock_guard lock(b.src->mu);
      net = b.src->net;
    }
    for (bool v = true; !done; v = !v) {
      {
        std::lock_guard lock(netMu);
        net({Value(v)});
      }
      b.src->notice->Signal();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = std::async(std::launch::async, [&] { b.store->Stop(); });
  if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop hangs";
    std::_Exit(1);  // the hung threads would keep the test from ending
  }
  done = true;
  sources.join();
}

TEST(EventRecording, PreEventFragmentsThenLiveOnesThenThePostTime) {
  testing::SandboxRoot root;
  std::filesystem::create_directories(root / "/tmp/sd/rec");
  auto log = std::make_shared<testing::RecordingLogger>();
  Components c;
  c.Ctx = Context::Background();
  c.Log = log;
  c.Cfg = std::make_shared<testing::FakeConfig>();
  c.ZBus = zbus::New();
  c.Utils = sysutils::New(log, [] {});
  c.DevInfo = std::make_shared<NoDevInfo>();
  FakeSources src(*c.ZBus);
  auto store = NewFileStorage(&c);
  SdConfig cfg;
  cfg.storeEnabled = true;
  cfg.capType = kCaptureEvent;
  cfg.capStream = StreamType::SubH264;
  cfg.pre = 2;  // 100 slots: 50 fragments
  cfg.post = 1;
  cfg.fileDuration = std::chrono::minutes(1);
  store->Start(cfg);
  src.Feed();
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 100 && !cond(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return src.fed >= 70; }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(src.mu);
    return src.md && src.net;
  }));
  // The stream stands still while the recording starts, however long the
  // card takes: the snapshot is then exactly the last 50 fragments.
  src.hold = true;
  ASSERT_TRUE(waitFor([&] { return src.parked.load(); }));
  src.Send(src.md, true);
  const uint32_t atStart = src.fed;
  ASSERT_TRUE(waitFor([&] { return log->Has(Severity::Info, "Video write to"); }));
  src.hold = false;
  src.Send(src.net, true);  // repeated state: nothing new
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  src.Send(src.md, false);  // post time starts
  src.Send(src.md, true);   // does not extend it
  ASSERT_TRUE(waitFor([&] { return log->Has(Severity::Info, "Video save to"); }));
  src.Send(src.net, false);  // the gateway's return: ignored
  // A change of the stream: motion detection and the ring are subscribed anew.
  ASSERT_TRUE(src.notice);
  src.notice->Signal();
  EXPECT_TRUE(waitFor([&] { return src.subscriptions >= 3 && src.rings >= 2; }));
  store->Stop();

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(root / "/tmp/sd/rec"))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string data = testing::ReadWholeFile(files[0]);
  auto boxes = TopLevel(data);
  ASSERT_GE(boxes.size(), 2u + 100u);
  EXPECT_EQ(boxes[0].first, "ftyp");
  EXPECT_EQ(boxes[1].first, "moov");
  EXPECT_EQ(boxes[2].first, "moof");
  // The 50 fragments before the event, then the live ones, each once and in order.
  const uint32_t first = boxes[2].second;
  EXPECT_EQ(first, atStart - 49);
  uint32_t expect = first;
  for (size_t i = 2; i < boxes.size(); i += 2) {
    ASSERT_EQ(boxes[i].first, "moof") << i;
    EXPECT_EQ(boxes[i].second, expect++) << i;
    ASSERT_LT(i + 1, boxes.size());
    EXPECT_EQ(boxes[i + 1].first, "mdat");
  }
  // About 0.4 s of event and 1 s of post time after the start.
  EXPECT_GT(expect - atStart, 25u);
  EXPECT_LT(expect - atStart, 60u);
  // Rebased: the video track starts at zero.
  EXPECT_EQ(Times(data).front(), 0u);
  EXPECT_EQ(log->Count(Severity::Info, "Video write to"), 1u);
}

}  // namespace
}  // namespace hovar::sdcard
