#include "services/streamd/containers/rtp/rtp_mixer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/zbus/zbus.h"
#include "interfaces/bus_commands.h"
#include "interfaces/readers.h"
#include "services/streamd/containers/rtp/rtp_test_support.h"
#include "thread_census.h"

namespace hovar::rtp {
namespace {

using namespace std::chrono_literals;
using hovar::testing::FakeConfig;
using hovar::testing::RecordingLogger;
using testing::Bytes;
using testing::CaptureSubscribers;
using testing::RtpView;

constexpr std::array kAllTypes = {StreamType::Main, StreamType::Sub, StreamType::Mob,
                                  StreamType::Snd};

size_t TaskCount() { return hovar::testing::ThreadCount(); }

// The threads of the process before the test starts any. A first thread
// may bring a runtime's helper thread along (ThreadSanitizer's), so one is
// started first.
size_t BaselineTaskCount() {
  std::thread([] {}).join();
  return hovar::testing::SettledThreadCount();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the threads that pass it while closed, and tells when one waits.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --held_;
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ > 0; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;  // guarded by mu_
  int held_ = 0;      // guarded by mu_
};

// Stands in for the pipeline's kStreamdVideo command. It counts
// starts and stops per stream type as the encoders do, but never clamps at
// zero, so a stop that overtakes its start shows as a count below zero.
class Pipeline {
 public:
  void Install(ZBus& bus) {
    ASSERT_FALSE(bus.Register(kStreamdVideo, [this](const Args& a) { return Handle(a); }));
  }

  int Count(StreamType t) { return Get(count_, t); }
  int Lowest(StreamType t) { return Get(lowest_, t); }
  int Starts(StreamType t) { return Get(starts_, t); }
  int Stops(StreamType t) { return Get(stops_, t); }
  bool AllZero() {
    std::lock_guard lock(mu_);
    for (int c : count_) {
      if (c != 0) return false;
    }
    return true;
  }

  // While closed, each start waits inside the call.
  Gate starts;

 private:
  Result<Value> Handle(const Args& a) {
    const auto* cmd = a.at(0).As<std::string>();
    const auto* t = a.at(1).As<StreamType>();
    if (!cmd || !t) return ErrIncorrectDataType;
    const auto i = static_cast<size_t>(*t);
    const bool start = *cmd == kStreamdStreamStart.action;
    if (start) starts.Pass();
    std::lock_guard lock(mu_);
    if (start) {
      ++starts_[i];
      ++count_[i];
    } else {
      ++stops_[i];
      --count_[i];
    }
    lowest_[i] = std::min(lowest_[i], count_[i]);
    return Value();
  }

  int Get(const std::array<int, 8>& a, StreamType t) {
    std::lock_guard lock(mu_);
    return a[static_cast<size_t>(t)];
  }

  std::mutex mu_;
  std::array<int, 8> count_{}, lowest_{}, starts_{}, stops_{};  // guarded by mu_
};

// A logger that can keep the removal thread at its first step ("remove ..."),
// while the closed packer is still in the mixer's table.
class GateLogger : public RecordingLogger {
 public:
  void Log(Severity level, std::string_view message, const std::source_location& loc) override {
    RecordingLogger::Log(level, message, loc);
    if (message.starts_with("remove ")) removals.Pass();
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const Line& l : Lines()) n += l.text == text;
    return n;
  }

  Gate removals;
};

nlohmann::json StreamJson(const std::string& codec, int bitrate) {
  return {{"enabled", true}, {"codec", codec}, {"bitrate", bitrate},
          {"width", 1920},   {"height", 1080}, {"fps", 25}};
}

nlohmann::json Videod(const std::array<std::string, 3>& codecs, int mainBitrate = 2048) {
  return {{"common", {{"mirror", "disabled"}}},
          {"streams",
           {{"main_stream", StreamJson(codecs[0], mainBitrate)},
            {"sub_stream", StreamJson(codecs[1], 1024)},
            {"mob_stream", StreamJson(codecs[2], 512)}}}};
}

nlohmann::json Audiod(const std::string& codec, int volume = 10) {
  return {{"enabled", true}, {"codec", codec},      {"clock_rate", 8000},
          {"channels", 1},   {"in_volume", volume}, {"bitrate", 64}};
}

struct RigOptions {
  std::array<std::string, 3> video = {"h264", "h265", "mjpeg"};
  std::string audio = "g711a";
  bool pipeline = true;  // kStreamdVideo registered from the start
};

// A mixer on a real bus with a counting pipeline, a configuration store and
// a recording logger.
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : codecs_(o.video) {
    c.Log = log;
    c.ZBus = zbus::New();
    c.Cfg = cfg;
    cfg->Put("videod", Videod(o.video));
    cfg->Put("audiod", Audiod(o.audio));
    if (o.pipeline) pipeline.Install(*c.ZBus);
    mixer = NewMixer({*log, *cfg, streamd::NewBusEncoderControl(c.ZBus), 1}, *AudioConfig(*cfg),
                     *VideoConfig(*cfg));
  }
  ~Rig() { mixer->Close(); }

  Result<Value> Subscribe(StreamType t, std::shared_ptr<Subscribers> dest,
                          std::string key = "session") {
    return mixer->AddSubscribers({Value(std::move(key)), Value(t), Value(std::move(dest))});
  }
  RTSPTimings MustSubscribe(StreamType t, std::shared_ptr<Subscribers> dest) {
    Result<Value> r = Subscribe(t, std::move(dest));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    const auto* timings = r.ok() ? r->As<RTSPTimings>() : nullptr;
    EXPECT_NE(timings, nullptr);
    return timings ? *timings : RTSPTimings{};
  }

  // One frame of the stream's codec.
  void Feed(StreamType t, TimestampUs ts) {
    if (t == StreamType::Snd) {
      mixer->AudioInput(Bytes(160, 0xD5), ts);
      return;
    }
    Bytes frame = codecs_[static_cast<size_t>(t)] == "mjpeg"
                      ? Bytes{0xFF, 0xD8, 0x10, 0x20, 0x30, 0xFF, 0xD9}
                      : Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    mixer->VideoInput(t, frame, ts);
  }

  std::shared_ptr<GateLogger> log = std::make_shared<GateLogger>();
  std::shared_ptr<FakeConfig> cfg = std::make_shared<FakeConfig>();
  Components c;
  Pipeline pipeline;

 private:
  std::array<std::string, 3> codecs_;

 public:
  std::shared_ptr<streamd::RtpMixer> mixer;  // last: gone before what it uses
};

std::shared_ptr<Subscribers> Dest() { return std::make_shared<CaptureSubscribers>(); }

TEST(RtpMixerTest, RefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    std::function<Args()> args;
    const char* text;
    const Error& is;
  };
  // A plain writer is not a destination set.
  auto writer = std::make_shared<hovar::testing::StringWriter>();
  std::shared_ptr<Subscribers> none;
  const Case cases[] = {
      {"two arguments",
       [] {
         return Args{Value("session"), Value(StreamType::Main)};
       },
       "not all arguments", ErrNotAllArguments},
      {"four arguments",
       [] {
         return Args{Value("session"), Value(StreamType::Main), Value(Dest()), Value(1)};
       },
       "not all arguments", ErrNotAllArguments},
      {"key not text",
       [] {
         return Args{Value(1), Value(StreamType::Main), Value(Dest())};
       },
       "session: incorrect data type", ErrIncorrectDataType},
      {"type as plain number",
       [] {
         return Args{Value("session"), Value(uint8_t{0}), Value(Dest())};
       },
       "streamType: incorrect data type", ErrIncorrectDataType},
      {"plain writer",
       [&] {
         return Args{Value("session"), Value(StreamType::Main), Value(writer)};
       },
       "subscriber: incorrect data type", ErrIncorrectDataType},
      {"empty set",
       [&] {
         return Args{Value("session"), Value(StreamType::Main), Value(none)};
       },
       "subscriber: incorrect data type", ErrIncorrectDataType},
      {"type 4",
       [] {
         return Args{Value("session"), Value(StreamType::Internal), Value(Dest())};
       },
       "streamType: not found", ErrNotFound},
      {"type 5",
       [] {
         return Args{Value("session"), Value(StreamType::MainH264), Value(Dest())};
       },
       "streamType: not found", ErrNotFound},
      {"codec in capitals",
       [] {
         return Args{Value("session"), Value(StreamType::Main), Value(Dest())};
       },
       "H264: not support", ErrNotSupport},
  };
  const size_t tasks = BaselineTaskCount();
  Rig rig({.video = {"H264", "h264", "h264"}});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<Value> r = rig.mixer->AddSubscribers(tc.args());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), tc.text);
    EXPECT_TRUE(r.error().Is(tc.is));
  }
  // Nothing was created or started for any of them.
  EXPECT_EQ(rig.pipeline.Starts(StreamType::Main), 0);
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks + 1; }));  // the removal thread only
  EXPECT_FALSE(rig.log->Has(Severity::Info, "add new rtsp subscriber"));
}

TEST(RtpMixerTest, PayloadTypeByCodec) {
  struct Case {
    StreamType type;
    std::string codec;
    uint8_t payloadType;
  };
  const Case cases[] = {
      {StreamType::Main, "h264", 96},  {StreamType::Main, "h264e", 96},
      {StreamType::Main, "h265", 98},  {StreamType::Main, "h265e", 98},
      {StreamType::Main, "mjpeg", 26}, {StreamType::Snd, "aac", 96},
      {StreamType::Snd, "g726", 97},   {StreamType::Snd, "g711a", 8},
      {StreamType::Snd, "g711u", 0},   {StreamType::Snd, "pcm", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.codec);
    RigOptions o;
    (tc.type == StreamType::Snd ? o.audio : o.video[0]) = tc.codec;
    Rig rig(o);
    auto dest = std::make_shared<CaptureSubscribers>();
    rig.MustSubscribe(tc.type, dest);
    rig.Feed(tc.type, 1000);
    std::vector<RtpView> packets = dest->Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].payloadType, tc.payloadType);
    // The audio packer has no encoder of its own to start.
    EXPECT_EQ(rig.pipeline.Starts(StreamType::Main), tc.type == StreamType::Snd ? 0 : 1);
    EXPECT_EQ(rig.pipeline.Starts(StreamType::Snd), 0);
  }
}

// Three clients of one stream, then the last destination goes: as many
// stops as starts, and no thread was started for the packer.
TEST(RtpMixerTest, EveryStartIsMatchedByOneStop) {
  const size_t tasks = BaselineTaskCount();
  Rig rig;
  auto dest = std::make_shared<CaptureSubscribers>();
  for (const char* key : {"a", "b", "c"})
    ASSERT_TRUE(rig.Subscribe(StreamType::Main, dest, key).ok());
  EXPECT_EQ(rig.pipeline.Count(StreamType::Main), 3);
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks + 1; }));  // the removal thread only

  dest->failing = true;
  rig.Feed(StreamType::Main, 1000);  // returns although nobody took the close yet
  ASSERT_TRUE(Eventually([&] { return rig.pipeline.Stops(StreamType::Main) == 3; }));
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks + 1; }));
  EXPECT_EQ(rig.pipeline.Count(StreamType::Main), 0);
  EXPECT_EQ(rig.pipeline.Lowest(StreamType::Main), 0);

  // The next client gets a packer of its own again.
  auto next = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Main, next);
  rig.Feed(StreamType::Main, 2000);
  EXPECT_EQ(next->Frames().size(), 1u);
  EXPECT_EQ(rig.pipeline.Count(StreamType::Main), 1);
}

TEST(RtpMixerTest, CloseSendsTheStopsOwedAndEndsItsThreads) {
  const size_t tasks = BaselineTaskCount();
  Rig rig;
  for (StreamType t : kAllTypes) {
    auto dest = Dest();
    ASSERT_TRUE(rig.Subscribe(t, dest).ok());
    ASSERT_TRUE(rig.Subscribe(t, dest).ok());
  }
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks + 1; }));  // no thread per packer
  rig.mixer->Close();
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= tasks; }));
  for (StreamType t : kAllTypes) {
    SCOPED_TRACE(String(t));
    EXPECT_EQ(rig.pipeline.Count(t), 0);
    EXPECT_EQ(rig.pipeline.Stops(t), t == StreamType::Snd ? 0 : 2);
  }
  Result<Value> late = rig.Subscribe(StreamType::Main, Dest());
  EXPECT_TRUE(late.error().Is(ErrCanceled));
  EXPECT_EQ(rig.pipeline.Starts(StreamType::Main), 2);
}

// A client that joins a running stream needs where the stream stands, for
// its RTP-Info; before any frame that is where the packer starts.
TEST(RtpMixerTest, ReusedPackerAnswersWhereItStands) {
  for (StreamType t : {StreamType::Main, StreamType::Snd}) {
    SCOPED_TRACE(String(t));
    Rig rig;
    auto dest = std::make_shared<CaptureSubscribers>();
    RTSPTimings first = rig.MustSubscribe(t, dest);
    EXPECT_EQ(rig.MustSubscribe(t, dest), first);

    rig.Feed(t, 1'000'000);
    rig.Feed(t, 1'040'000);
    std::vector<RtpView> sent = dest->Packets();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().seq, first.Seq);
    EXPECT_EQ(sent.front().ts, first.InitialTS);

    RTSPTimings joined = rig.MustSubscribe(t, Dest());
    EXPECT_EQ(joined.Seq, static_cast<uint16_t>(sent.back().seq + 1));
    EXPECT_EQ(joined.InitialTS, sent.back().ts);
    rig.Feed(t, 1'080'000);
    EXPECT_EQ(dest->Packets()[sent.size()].seq, joined.Seq);
  }
}

// A second client's start is still on its way when the packer closes and is
// removed: its stop must come after it, or the encoder keeps running with
// nobody watching.
TEST(RtpMixerTest, StopOfAStartInFlightFollowsIt) {
  Rig rig;
  auto dest = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Main, dest);
  rig.pipeline.starts.Close();
  std::thread second([&] { rig.MustSubscribe(StreamType::Main, dest); });
  ASSERT_TRUE(rig.pipeline.starts.WaitHeld());

  dest->failing = true;
  rig.Feed(StreamType::Main, 1000);
  ASSERT_TRUE(Eventually([&] { return rig.pipeline.Stops(StreamType::Main) == 1; }));
  rig.pipeline.starts.Open();
  second.join();

  ASSERT_TRUE(Eventually([&] { return rig.pipeline.Stops(StreamType::Main) == 2; }));
  EXPECT_EQ(rig.pipeline.Count(StreamType::Main), 0);
  EXPECT_GE(rig.pipeline.Lowest(StreamType::Main), 0);
}

// Between its close and its removal a packer writes nothing; a client that
// plays in that moment gets a new packer rather than a silent one.
TEST(RtpMixerTest, ClosedPackerIsNotReused) {
  Rig rig;
  auto gone = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Main, gone);
  rig.log->removals.Close();
  gone->failing = true;
  rig.Feed(StreamType::Main, 1000);
  ASSERT_TRUE(rig.log->removals.WaitHeld());  // closed, not yet removed

  auto next = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Main, next);
  rig.Feed(StreamType::Main, 2000);
  EXPECT_EQ(next->Frames().size(), 1u);

  rig.log->removals.Open();
  ASSERT_TRUE(Eventually([&] { return rig.pipeline.Stops(StreamType::Main) == 1; }));
  EXPECT_EQ(rig.pipeline.Count(StreamType::Main), 1);  // the new client's
  rig.Feed(StreamType::Main, 3000);
  EXPECT_EQ(next->Frames().size(), 2u);  // the old packer's removal left the new one
}

// A start that no handler took was counted by nobody and is owed no stop:
// that stop would take away another consumer's start.
TEST(RtpMixerTest, StartThatReachedNobodyIsOwedNoStop) {
  Rig rig({.pipeline = false});
  auto dest = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Main, dest);
  EXPECT_TRUE(rig.log->Has(Severity::Error, "not found"));
  rig.pipeline.Install(*rig.c.ZBus);
  dest->failing = true;
  rig.Feed(StreamType::Main, 1000);
  ASSERT_TRUE(Eventually([&] { return rig.log->Has(Severity::Info, "remove main"); }));
  rig.mixer->Close();
  EXPECT_EQ(rig.pipeline.Stops(StreamType::Main), 0);
}

TEST(RtpMixerTest, StreamChangeUpdatesEveryPackerThenAudio) {
  Rig rig;
  for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Snd})
    rig.MustSubscribe(t, Dest());
  ASSERT_FALSE(rig.cfg->SetConfig({{"videod", Videod({"h264", "h265", "mjpeg"}, 4096)}}));
  EXPECT_EQ(rig.log->Count("update h264 rtp container"), 1);
  EXPECT_EQ(rig.log->Count("update h265 rtp container"), 1);
  EXPECT_EQ(rig.log->Count("update MJPEG rtp container"), 0);  // no mob packer
  EXPECT_EQ(rig.log->Count("update audio rtp container"), 1);
  EXPECT_EQ(rig.log->Count("update rtp mixer"), 1);

  // The same sections again change nothing.
  ASSERT_FALSE(rig.cfg->SetConfig({{"videod", Videod({"h264", "h265", "mjpeg"}, 4096)}}));
  EXPECT_EQ(rig.log->Count("update rtp mixer"), 1);
}

TEST(RtpMixerTest, AudioChangeReachesThePackerOrTheNextOne) {
  {
    SCOPED_TRACE("running packer");
    Rig rig;
    auto dest = std::make_shared<CaptureSubscribers>();
    rig.MustSubscribe(StreamType::Snd, dest);
    rig.Feed(StreamType::Snd, 1000);
    ASSERT_FALSE(rig.cfg->SetConfig({{"audiod", Audiod("g711u")}}));
    rig.Feed(StreamType::Snd, 21000);
    std::vector<RtpView> sent = dest->Packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payloadType, 8);
    EXPECT_EQ(sent[1].payloadType, 0);
    EXPECT_EQ(rig.log->Count("update rtp mixer"), 1);
  }
  {
    SCOPED_TRACE("no packer");
    Rig rig;
    ASSERT_FALSE(rig.cfg->SetConfig({{"audiod", Audiod("g711u", 12)}}));
    EXPECT_TRUE(rig.log->Lines().empty());
    auto dest = std::make_shared<CaptureSubscribers>();
    rig.MustSubscribe(StreamType::Snd, dest);
    rig.Feed(StreamType::Snd, 1000);
    ASSERT_EQ(dest->Packets().size(), 1u);
    EXPECT_EQ(dest->Packets()[0].payloadType, 0);
  }
}

TEST(RtpMixerTest, UnreadableSectionChangesNothing) {
  Rig rig;
  auto dest = std::make_shared<CaptureSubscribers>();
  rig.MustSubscribe(StreamType::Snd, dest);
  nlohmann::json bad = Videod({"h265", "h265", "h265"});
  bad["common"]["mirror"] = "sideways";
  Error e = rig.cfg->SetConfig({{"videod", bad}, {"audiod", Audiod("g711u")}});
  EXPECT_EQ(e.Text(), "sideways: not support");
  EXPECT_EQ(rig.log->Count("update audio rtp container"), 0);
  rig.Feed(StreamType::Snd, 1000);
  EXPECT_EQ(dest->Packets().at(0).payloadType, 8);
}

// The destination set of one track, shared by its clients as the RTSP
// server does: writes fail once the last client has left.
class TrackSet : public Subscribers {
 public:
  bool IsTCP() override { return false; }
  bool IsUDP() override { return true; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (members == 0) return ErrNotFound;
    return p.size();
  }
  std::atomic<int> members{0};
};

// Frames of every stream, from a video and an audio thread, until Stop.
class Feeders {
 public:
  explicit Feeders(Rig& rig)
      : video_([this, &rig] {
          for (TimestampUs ts = 1000; !stop_; ts += 1000) {
            for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob})
              rig.Feed(t, ts);
          }
        }),
        audio_([this, &rig] {
          for (TimestampUs ts = 1000; !stop_; ts += 1000) rig.Feed(StreamType::Snd, ts);
        }) {}
  ~Feeders() { Stop(); }

  void Stop() {
    stop_ = true;
    if (video_.joinable()) video_.join();
    if (audio_.joinable()) audio_.join();
  }

  static constexpr size_t kThreads = 2;

 private:
  std::atomic<bool> stop_{false};
  std::thread video_;
  std::thread audio_;
};

// Clients come and go on every stream while frames flow and both sections
// change at once. Run under ThreadSanitizer as well.
TEST(RtpMixerTest, ConcurrentClientsFramesAndChanges) {
  constexpr int kClients = 4;
  constexpr int kCycles = 50;  // per client: 200 in all
  constexpr int kChanges = 20;
  const size_t tasks = BaselineTaskCount();
  Rig rig;
  std::array<std::shared_ptr<TrackSet>, 4> sets;
  for (auto& s : sets) s = std::make_shared<TrackSet>();

  Feeders feeders(rig);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kCycles; ++i) {
        StreamType t = kAllTypes[(k + i) % kAllTypes.size()];
        TrackSet& set = *sets[static_cast<size_t>(t)];
        ++set.members;
        if (!rig.Subscribe(t, sets[static_cast<size_t>(t)], "c" + std::to_string(k)).ok())
          ++failures;
        std::this_thread::yield();
        --set.members;
      }
    });
  }
  std::barrier together(2);
  threads.emplace_back([&] {
    for (int i = 0; i < kChanges; ++i) {
      together.arrive_and_wait();
      if (rig.cfg->SetConfig({{"videod", Videod({"h264", "h265", "mjpeg"}, 1000 + i)}})) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kChanges; ++i) {
      together.arrive_and_wait();
      if (rig.cfg->SetConfig({{"audiod", Audiod(i % 2 ? "g711u" : "g711a", i)}})) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  // Every client has left: the frames still flowing close every packer.
  EXPECT_TRUE(Eventually([&] { return rig.pipeline.AllZero() && TaskCount() <= tasks + 3; }))
      << "pipeline counts or threads left over";
  feeders.Stop();
  for (StreamType t : kAllTypes) {
    SCOPED_TRACE(String(t));
    EXPECT_GE(rig.pipeline.Lowest(t), 0);
    EXPECT_EQ(rig.pipeline.Starts(t), rig.pipeline.Stops(t));
  }
  EXPECT_EQ(rig.pipeline.Starts(StreamType::Main), kCycles);
}

// Twenty clients join and leave fifty times each, over every stream, while
// frames flow: the mixer never runs more than its removal thread, the process
// never more than its threads before plus the clients and feeders, and it is
// back where it started once every client has gone.
TEST(RtpMixerTest, ThreadsStayBoundedAsClientsComeAndGo) {
  constexpr int kClients = 20;
  constexpr int kCycles = 50;
  constexpr size_t kSlack = 2;  // a runtime's helper threads
  Rig rig;
  std::array<std::shared_ptr<TrackSet>, 4> sets;
  for (auto& s : sets) s = std::make_shared<TrackSet>();
  const size_t baseline = BaselineTaskCount();  // with the mixer's removal thread

  hovar::testing::ThreadHighWater most("rtp-");
  Feeders feeders(rig);
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (int i = 0; i < kCycles; ++i) {
        const auto t = static_cast<size_t>(kAllTypes[(k + i) % kAllTypes.size()]);
        ++sets[t]->members;
        if (!rig.Subscribe(kAllTypes[t], sets[t], "c" + std::to_string(k)).ok()) ++failures;
        most.Sample();
        --sets[t]->members;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Eventually([&] { return rig.pipeline.AllZero(); }));
  feeders.Stop();

  EXPECT_EQ(most.Named(), 1u) << "a thread per packer";
  EXPECT_LE(most.All(), baseline + kClients + Feeders::kThreads + kSlack);
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= baseline; }))
      << TaskCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace hovar::rtp
