#include "services/streamd/containers/mp4/mp4_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "components/config/config.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "interfaces/readers.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/streamd/containers/mp4/mp4_test_support.h"
#include "thread_census.h"

namespace hovar::streamd::mp4 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnnexB;
using testing::Bytes;
using testing::kPps;
using testing::kSps;
using testing::RecordingWriter;
using testing::Slice;
using testing::WebWriter;

const Bytes kKeyFrame = AnnexB({kSps, kPps, Slice(5, 40)});
const Bytes kDeltaFrame = AnnexB({Slice(1, 20)});
// One G.711 sample at 8000 Hz and 25 frames a second.
const Bytes kAudioFrame(320, 0xD5);

constexpr std::array<StreamType, 6> kMp4Types = {StreamType::Main,    StreamType::Sub,
                                                 StreamType::Mob,     StreamType::MainH264,
                                                 StreamType::SubH264, StreamType::MobH264};

// Polls pred until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The mixer's live threads (its removal thread), by name.
size_t MixerThreads() { return hovar::testing::ThreadCount("mp4-"); }

// Ends the process when a test part does not finish in time: a deadlock would
// otherwise hang the run until ctest's own time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %llds\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The pipeline's kStreamdVideo as the mixer sees it: counts start and
// stop requests per stream type.
class PipelineStandIn {
 public:
  void Register(ZBus& bus) {
    ASSERT_FALSE(bus.Register(kStreamdVideo, [this](const Args& a) -> Result<Value> {
      auto cmd = UnpackArgs<std::string, StreamType>(a);
      if (!cmd) return cmd.error();
      auto& [name, type] = *cmd;
      std::lock_guard lock(mu_);
      if (name == kStreamdStreamStart.action) {
        ++starts_[type];
        if (starts_[type] > 1 && consumers_[type] == 0) ++restarts_[type];
        ++consumers_[type];
        if (startError_) return startError_;
        return Value();
      }
      if (name == kStreamdStreamStop.action) {
        ++stops_[type];
        --consumers_[type];
      }
      return Value();
    }));
  }
  int Starts(StreamType t) {
    std::lock_guard lock(mu_);
    return starts_[t];
  }
  int Stops(StreamType t) {
    std::lock_guard lock(mu_);
    return stops_[t];
  }
  // Starts that found the encoder stopped again after an earlier start.
  int Restarts(StreamType t) {
    std::lock_guard lock(mu_);
    return restarts_[t];
  }
  void FailStarts(Error e) {
    std::lock_guard lock(mu_);
    startError_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::map<StreamType, int> starts_;
  std::map<StreamType, int> stops_;
  std::map<StreamType, int> consumers_;
  std::map<StreamType, int> restarts_;
  Error startError_;
};

json VideoSection() {
  auto stream = [](int32_t fps, int32_t w, int32_t h) {
    return json{{"enabled", true}, {"audio", true},     {"codec", "h264"}, {"bitrate", 512},
                {"rcmode", "cbr"}, {"profile", "main"}, {"iFrame", fps},   {"fps", fps},
                {"width", w},      {"height", h}};
  };
  return {{"common", {{"rotation", 0}, {"mirror", "disabled"}}},
          {"streams",
           {{"main_stream", stream(25, 1280, 720)},
            {"sub_stream", stream(25, 640, 360)},
            {"mob_stream", stream(25, 320, 240)}}}};
}

json AudioSection() {
  return {{"enabled", true},    {"codec", "g711a"}, {"bitrate", 64},
          {"clock_rate", 8000}, {"channels", 1},    {"in_volume", 10}};
}

// A mixer on a real bus, with the pipeline's stand-in and a configuration
// store (the in-memory one unless a test brings its own).
struct Rig {
  explicit Rig(std::shared_ptr<Config> cfg = nullptr,
               std::chrono::milliseconds linger = kEncoderLinger) {
    c.Log = log;
    c.Cfg = cfg ? std::move(cfg)
                : std::make_shared<hovar::testing::FakeConfig>(
                      json{{"videod", VideoSection()}, {"audiod", AudioSection()}});
    c.ZBus = zbus::New();
    pipeline.Register(*c.ZBus);
    auto audio = AudioConfig(*c.Cfg);
    auto video = VideoConfig(*c.Cfg);
    EXPECT_TRUE(audio.ok() && video.ok());
    mixer = NewMixer({*log, *c.Cfg, NewBusEncoderControl(c.ZBus), 1, linger}, *audio, *video);
    // As the media service registers them.
    auto m = mixer;
    EXPECT_FALSE(
        c.ZBus->Register(kStreamdMp4, [m](const Args& a) { return m->AddSubscribers(a); }));
    EXPECT_FALSE(
        c.ZBus->Register(kStreamdNotification, [m](const Args& a) { return m->Notice(a); }));
    EXPECT_FALSE(
        c.ZBus->Register(kStreamdDelNotification, [m](const Args& a) { return m->DelNotice(a); }));
  }
  ~Rig() {
    (void)c.ZBus->Unregister(kStreamdMp4.service);
    mixer->Close();
  }

  Result<Value> Subscribe(std::string key, StreamType t, std::shared_ptr<Writer> w) {
    return mixer->AddSubscribers({Value(std::move(key)), Value(t), Value(std::move(w))});
  }
  void Feed(StreamType t, const Bytes& frame) { mixer->VideoInput(t, frame, 0); }

  std::shared_ptr<hovar::testing::RecordingLogger> log =
      std::make_shared<hovar::testing::RecordingLogger>();
  Components c;
  PipelineStandIn pipeline;
  std::shared_ptr<Mp4Mixer> mixer;
};

std::vector<std::string> BoxTypes(RecordingWriter& w) {
  std::vector<std::string> out;
  for (const Bytes& b : w.Writes()) {
    auto boxes = testing::Boxes(b);
    out.push_back(boxes.size() == 1 ? boxes[0].type : "?");
  }
  return out;
}

// The sections named in patch, each as it is after the patch: the in-memory
// store replaces a section whole.
json Changed(const json& patch) {
  json sections = {{"videod", VideoSection()}, {"audiod", AudioSection()}};
  json out = json::object();
  for (const auto& [name, change] : patch.items()) {
    out[name] = sections[name];
    out[name].merge_patch(change);
  }
  return out;
}

int Count(const std::vector<std::string>& v, std::string_view what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

TEST(Mp4MixerTest, ArgumentFaults) {
  Rig rig;
  auto w = std::static_pointer_cast<Writer>(std::make_shared<RecordingWriter>());
  auto q = std::make_shared<NoticeQueue>();
  struct Case {
    const char* name;
    std::function<Result<Value>()> call;
    const char* error;  // "" for success
  };
  Mp4Mixer& m = *rig.mixer;
  const Case cases[] = {
      {"no arguments", [&] { return m.AddSubscribers({}); }, "not all arguments"},
      {"two arguments",
       [&] {
         return m.AddSubscribers({"k", StreamType::Main});
       },
       "not all arguments"},
      {"four arguments",
       [&] {
         return m.AddSubscribers({"k", StreamType::Main, w, 1});
       },
       "not all arguments"},
      {"key not text",
       [&] {
         return m.AddSubscribers({5, StreamType::Main, w});
       },
       "session: incorrect data type"},
      {"plain integer type",
       [&] {
         return m.AddSubscribers({"k", 0, w});
       },
       "streamType: incorrect data type"},
      {"writer as text",
       [&] {
         return m.AddSubscribers({"k", StreamType::Main, "w"});
       },
       "subscriber: incorrect data type"},
      {"no writer",
       [&] {
         return m.AddSubscribers({"k", StreamType::Main, std::shared_ptr<Writer>()});
       },
       "subscriber: incorrect data type"},
      {"audio type",
       [&] {
         return m.AddSubscribers({"k", StreamType::Snd, w});
       },
       "stream: not found"},
      {"internal type",
       [&] {
         return m.AddSubscribers({"k", StreamType::Internal, w});
       },
       "stream: not found"},
      {"type 8",
       [&] {
         return m.AddSubscribers({"k", StreamType{8}, w});
       },
       "stream: not found"},
      {"notice, one argument", [&] { return m.Notice({"n"}); }, "not all arguments"},
      {"notice name not text",
       [&] {
         return m.Notice({1, q});
       },
       "session: incorrect data type"},
      {"notice not a queue",
       [&] {
         return m.Notice({"n", 5});
       },
       "chan: incorrect data type"},
      {"notice, no queue",
       [&] {
         return m.Notice({"n", std::shared_ptr<NoticeQueue>()});
       },
       "chan: incorrect data type"},
      {"del, no argument", [&] { return m.DelNotice({}); }, "not all arguments"},
      {"del name not text", [&] { return m.DelNotice({3}); }, "session: incorrect data type"},
      {"del unknown name", [&] { return m.DelNotice({"unknown"}); }, ""},
      {"live view writer",
       [&] {
         return m.AddSubscribers({"web", StreamType::SubH264,
                                  std::static_pointer_cast<WebMp4>(std::make_shared<WebWriter>())});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> r = c.call();
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.error);
  }
  for (StreamType t : kMp4Types) {
    EXPECT_EQ(rig.pipeline.Starts(t), t == StreamType::SubH264 ? 1 : 0) << String(t);
  }
}

// The recording store's "buffer" subscribed twice on main's companion: the
// second writer takes the stream, the first gets its stop.
TEST(Mp4MixerTest, ResubscribedKeyKeepsOneLivePacker) {
  Rig rig;
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  const StreamType t = StreamType::MainH264;

  ASSERT_TRUE(rig.Subscribe("buffer", t, first).ok());
  rig.Feed(t, kKeyFrame);
  rig.Feed(t, kDeltaFrame);
  EXPECT_EQ(BoxTypes(*first), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));

  ASSERT_TRUE(rig.Subscribe("buffer", t, second).ok());
  ASSERT_TRUE(WaitFor([&] { return rig.pipeline.Stops(t) == 1; }));
  EXPECT_EQ(rig.pipeline.Starts(t), 2);
  EXPECT_TRUE(WaitFor([] { return MixerThreads() == 1; }))
      << "the removal thread, no thread per subscriber";
  EXPECT_TRUE(rig.log->Has(Severity::Debug, "update subscriber: StreamType(5) buffer"));
  EXPECT_TRUE(rig.log->Has(Severity::Info, "remove StreamType(5) buffer"));

  // The removal of the first subscriber came after the second took the key,
  // and must not have taken the second one with it.
  rig.Feed(t, kKeyFrame);
  rig.Feed(t, kDeltaFrame);
  EXPECT_EQ(first->Attempts(), 4);
  EXPECT_EQ(BoxTypes(*second), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));

  rig.mixer->Close();
  EXPECT_EQ(rig.pipeline.Stops(t), 2);
  EXPECT_TRUE(WaitFor([] { return MixerThreads() == 0; })) << "the removal thread ends with Close";
  EXPECT_FALSE(rig.Subscribe("buffer", t, first).ok());
  EXPECT_EQ(rig.pipeline.Starts(t), 2);
}

// Viewers that come and go one after another share the running encoder: the last one's leave
// keeps it for the linger, and the next one in that time reuses it. Close stops it at once.
TEST(Mp4MixerTest, EncoderLingersForTheNextViewer) {
  Rig rig(nullptr, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) {
    auto w = std::make_shared<RecordingWriter>();
    w->failAt = 3;  // ftyp, moov, then the first moof fails: the viewer has gone
    const std::string key = "web-" + std::to_string(i);
    ASSERT_TRUE(rig.Subscribe(key, StreamType::Main, w).ok());
    rig.Feed(StreamType::Main, kKeyFrame);
    rig.Feed(StreamType::Main, kDeltaFrame);
    ASSERT_TRUE(WaitFor([&] { return rig.log->Has(Severity::Info, "remove main " + key); }));
    // Room for a stop sent at once to arrive.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(rig.pipeline.Restarts(StreamType::Main), 0);
  rig.mixer->Close();
  EXPECT_EQ(rig.pipeline.Stops(StreamType::Main), 5);
}

TEST(Mp4MixerTest, FailingWriterIsDropped) {
  Rig rig;
  auto failing = std::make_shared<RecordingWriter>();
  failing->failAt = 3;  // ftyp, moov, then the first moof fails
  auto other = std::make_shared<RecordingWriter>();
  ASSERT_TRUE(rig.Subscribe("web-1", StreamType::Main, failing).ok());
  ASSERT_TRUE(rig.Subscribe("web-2", StreamType::Main, other).ok());

  rig.Feed(StreamType::Main, kKeyFrame);
  rig.Feed(StreamType::Main, kDeltaFrame);
  ASSERT_TRUE(WaitFor([&] { return rig.pipeline.Stops(StreamType::Main) == 1; }));
  EXPECT_TRUE(WaitFor([] { return MixerThreads() == 1; }))
      << "the removal thread, no thread per subscriber";
  EXPECT_TRUE(rig.log->Has(Severity::Info, "remove main web-1"));

  rig.Feed(StreamType::Main, kDeltaFrame);
  rig.mixer->AudioInput(kAudioFrame, 0);
  EXPECT_EQ(failing->Attempts(), 3) << "nothing is written after the failure";
  EXPECT_EQ(Count(BoxTypes(*other), "moof"), 2);
  EXPECT_EQ(rig.pipeline.Starts(StreamType::Main), 2);
}

// Every packer of a stream shares one packing, whose lock the writers run
// under: a writer that subscribes another one of the same stream from within
// its write (a viewer that reconnects) must not wait on it, and the newcomer
// is fed from the next key picture.
TEST(Mp4MixerTest, WriterMaySubscribeTheSameStreamFromItsWrite) {
  Rig rig;
  auto second = std::make_shared<RecordingWriter>();
  class Resubscriber : public Writer {
   public:
    explicit Resubscriber(std::function<void()> once) : once_(std::move(once)) {}
    Result<size_t> Write(std::span<const uint8_t> bytes) override {
      if (auto f = std::exchange(once_, nullptr)) f();
      return bytes.size();
    }

   private:
    std::function<void()> once_;
  };
  auto first = std::make_shared<Resubscriber>(
      [&] { EXPECT_TRUE(rig.Subscribe("web-2", StreamType::Main, second).ok()); });
  ASSERT_TRUE(rig.Subscribe("web-1", StreamType::Main, first).ok());
  {
    Watchdog watchdog(20s, "a subscription from within a write");
    rig.Feed(StreamType::Main, kKeyFrame);
    rig.Feed(StreamType::Main, kDeltaFrame);
    rig.Feed(StreamType::Main, kKeyFrame);
    rig.Feed(StreamType::Main, kDeltaFrame);
  }
  EXPECT_EQ(BoxTypes(*second), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
}

// Starts and stops balance per writer also when the start fails; a start the
// bus could not deliver was never counted and is owed no stop.
TEST(Mp4MixerTest, FailedStartStillFeedsAndOwesStopOnlyWhenDelivered) {
  struct Case {
    const char* name;
    Error startError;
    int stops;
  };
  const Case cases[] = {
      {"encoder start failed", Error::New("MI_VENC_StartRecvPic: media SDK call failed"), 1},
      {"nobody took the call", ErrNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.pipeline.FailStarts(c.startError);
    auto w = std::make_shared<RecordingWriter>();
    ASSERT_TRUE(rig.Subscribe("k", StreamType::Sub, w).ok());
    EXPECT_TRUE(rig.log->Has(Severity::Error, "stream sub error: " + c.startError.Text()));
    rig.Feed(StreamType::Sub, kKeyFrame);
    EXPECT_EQ(BoxTypes(*w), (std::vector<std::string>{"ftyp", "moov"}));
    rig.mixer->Close();
    EXPECT_EQ(rig.pipeline.Stops(StreamType::Sub), c.stops);
  }
}

TEST(Mp4MixerTest, AudioReachesEveryStreamTypeButNotLiveView) {
  Rig rig;
  auto recorder = std::make_shared<RecordingWriter>();
  auto web = std::make_shared<WebWriter>();
  // Live view's writer as the typed bus call hands it over: a Writer that is a WebMp4.
  auto webByBus = std::make_shared<WebWriter>();
  ASSERT_TRUE(rig.Subscribe("buffer", StreamType::Mob, recorder).ok());
  ASSERT_TRUE(
      rig.mixer->AddSubscribers({"web", StreamType::MobH264, std::static_pointer_cast<WebMp4>(web)})
          .ok());
  ASSERT_TRUE(rig.c.ZBus->Call(kStreamdMp4, "web2", StreamType::MobH264, webByBus).ok());
  for (StreamType t : {StreamType::Mob, StreamType::MobH264}) rig.Feed(t, kKeyFrame);
  rig.mixer->AudioInput(kAudioFrame, 0);
  for (StreamType t : {StreamType::Mob, StreamType::MobH264}) rig.Feed(t, kDeltaFrame);

  auto trafs = [](RecordingWriter& w) {
    for (const Bytes& b : w.Writes()) {
      if (testing::Boxes(b)[0].type == "moof") return testing::ReadMoof(b).trafs.size();
    }
    return size_t{0};
  };
  EXPECT_EQ(trafs(*recorder), 2u) << "video and audio";
  EXPECT_EQ(trafs(web->inner), 1u) << "live view is video only";
  EXPECT_EQ(trafs(webByBus->inner), 1u) << "live view over the bus is video only";
}

// A change of "videod" or "audiod" updates the packers whose boxes it
// touches (they write new headers at the next parameter sets) and signals
// every notice queue once, whether or not a packer changed.
TEST(Mp4MixerTest, ChangeUpdatesAffectedPackersAndSignalsEachNoticeOnce) {
  struct Case {
    const char* name;
    json change;
    std::set<StreamType> updated;
  };
  const std::set<StreamType> all(kMp4Types.begin(), kMp4Types.end());
  const Case cases[] = {
      {"main bitrate", {{"videod", {{"streams", {{"main_stream", {{"bitrate", 2048}}}}}}}}, {}},
      {"main codec and regions",
       {{"videod",
         {{"streams", {{"main_stream", {{"codec", "h265"}, {"roi", {{"enabled", true}}}}}}}}}},
       {}},
      {"sub frame rate",
       {{"videod", {{"streams", {{"sub_stream", {{"fps", 15}}}}}}}},
       {StreamType::Sub, StreamType::SubH264}},
      {"mob size",
       {{"videod", {{"streams", {{"mob_stream", {{"width", 352}, {"height", 288}}}}}}}},
       {StreamType::Mob, StreamType::MobH264}},
      {"common rotation", {{"videod", {{"common", {{"rotation", 180}}}}}}, all},
      {"audio clock rate", {{"audiod", {{"clock_rate", 16000}}}}, all},
      {"audio codec", {{"audiod", {{"codec", "g711u"}}}}, all},
      {"audio volume", {{"audiod", {{"in_volume", 15}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::map<StreamType, std::shared_ptr<RecordingWriter>> writers;
    for (StreamType t : kMp4Types) {
      writers[t] = std::make_shared<RecordingWriter>();
      ASSERT_TRUE(rig.Subscribe("buffer", t, writers[t]).ok());
      rig.Feed(t, kKeyFrame);
    }
    auto replaced = std::make_shared<NoticeQueue>();
    auto kept = std::make_shared<NoticeQueue>();
    auto other = std::make_shared<NoticeQueue>();
    auto removed = std::make_shared<NoticeQueue>();
    ASSERT_TRUE(rig.c.ZBus->Call(kStreamdNotification, "buffer", replaced).ok());
    ASSERT_TRUE(rig.c.ZBus->Call(kStreamdNotification, "buffer", kept).ok());
    ASSERT_TRUE(rig.c.ZBus->Call(kStreamdNotification, "ftp", other).ok());
    ASSERT_TRUE(rig.c.ZBus->Call(kStreamdNotification, "gone", removed).ok());
    ASSERT_TRUE(rig.c.ZBus->Call(kStreamdDelNotification, "gone").ok());

    ASSERT_FALSE(rig.c.Cfg->SetConfig(Changed(c.change)));
    for (StreamType t : kMp4Types) {
      rig.Feed(t, kKeyFrame);
      rig.Feed(t, kDeltaFrame);
      const bool renewed = Count(BoxTypes(*writers[t]), "ftyp") == 2;
      EXPECT_EQ(renewed, c.updated.contains(t)) << String(t);
    }
    EXPECT_EQ(rig.log->Has(Severity::Info, "update mp4 mixer"), !c.updated.empty());
    EXPECT_TRUE(kept->TryTake());
    EXPECT_TRUE(other->TryTake());
    EXPECT_FALSE(kept->TryTake() || other->TryTake()) << "one signal per change";
    EXPECT_FALSE(replaced->TryTake());
    EXPECT_FALSE(removed->TryTake());
  }
}

// A companion takes its base stream's new settings: sub's new frame rate
// sets the sample duration of sub's companion, main's stays.
TEST(Mp4MixerTest, CompanionTakesItsBaseStreamSettings) {
  Rig rig;
  auto sub = std::make_shared<RecordingWriter>();
  auto main = std::make_shared<RecordingWriter>();
  ASSERT_TRUE(rig.Subscribe("a", StreamType::SubH264, sub).ok());
  ASSERT_TRUE(rig.Subscribe("a", StreamType::MainH264, main).ok());
  ASSERT_FALSE(
      rig.c.Cfg->SetConfig(Changed({{"videod", {{"streams", {{"sub_stream", {{"fps", 15}}}}}}}})));
  for (StreamType t : {StreamType::SubH264, StreamType::MainH264}) {
    rig.Feed(t, kKeyFrame);
    rig.Feed(t, kDeltaFrame);
  }
  EXPECT_EQ(testing::ReadMoof(sub->Writes().at(2)).trafs.at(0).defaultDuration, 90000u / 15);
  EXPECT_EQ(testing::ReadMoof(main->Writes().at(2)).trafs.at(0).defaultDuration, 90000u / 25);
}

// The configuration store runs the handler of "videod" and of "audiod" on two
// threads at once; the recording store answers every notice by subscribing
// again, while frames keep coming. Nothing may wait on anything here.
TEST(Mp4MixerTest, ConcurrentChangesWhileNoticeOwnerResubscribes) {
  hovar::testing::SandboxRoot root;
  json defaults = {{"videod", VideoSection()}, {"audiod", AudioSection()}};
  hovar::testing::WriteWholeFile(root / config::kDefaultsPath, defaults.dump());
  auto log = std::make_shared<hovar::testing::RecordingLogger>();
  auto cfg = config::New(log);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  Rig rig(*cfg);
  ZBus& bus = *rig.c.ZBus;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto notice = std::make_shared<NoticeQueue>();
  ASSERT_TRUE(bus.Call(kStreamdNotification, "buffer", notice).ok());
  ASSERT_TRUE(bus.Call(kStreamdMp4, "buffer", StreamType::MainH264,
                       std::static_pointer_cast<Writer>(std::make_shared<RecordingWriter>()))
                  .ok());
  std::atomic<int> resubscribed = 0;
  std::thread owner([&, ctx = ctx] {
    while (notice->Wait(ctx)) {
      auto w = std::static_pointer_cast<Writer>(std::make_shared<RecordingWriter>());
      if (bus.Call(kStreamdMp4, "buffer", StreamType::MainH264, w).ok()) ++resubscribed;
    }
  });
  std::thread encoder([&, ctx = ctx] {
    while (!ctx.Done()) {
      rig.Feed(StreamType::MainH264, kKeyFrame);
      rig.Feed(StreamType::MainH264, kDeltaFrame);
    }
  });
  std::thread audio([&, ctx = ctx] {
    while (!ctx.Done()) rig.mixer->AudioInput(kAudioFrame, 0);
  });

  {
    Watchdog watchdog(20s, "changes of videod and audiod together");
    for (int i = 0; i < 20; ++i) {
      const bool odd = i % 2 == 1;
      Error err =
          (*cfg)->SetConfig({{"videod", {{"streams", {{"main_stream", {{"fps", odd ? 15 : 25}}}}}}},
                             {"audiod", {{"clock_rate", odd ? 16000 : 8000}}}});
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_TRUE(WaitFor([&] { return resubscribed > 0; }, 10s));
  }
  cancel();
  owner.join();
  encoder.join();
  audio.join();

  const StreamType t = StreamType::MainH264;
  ASSERT_TRUE(WaitFor([&] { return rig.pipeline.Starts(t) - rig.pipeline.Stops(t) == 1; }))
      << "one live subscriber under the key";
  rig.mixer->Close();
  EXPECT_EQ(rig.pipeline.Starts(t), rig.pipeline.Stops(t));
}

// Twenty subscribers come and go fifty times each on every stream type, each
// writer failing after its first fragment or replaced under its key, while
// frames flow: the mixer never runs more than its removal thread, and the
// process is back where it started once every writer has gone.
TEST(Mp4MixerTest, ThreadsStayBoundedAsSubscribersComeAndGo) {
  constexpr int kClients = 20;
  constexpr int kCycles = 50;
  constexpr size_t kFeeders = 1;
  constexpr size_t kSlack = 2;  // a runtime's helper threads
  Rig rig;
  std::thread([] {}).join();  // a first thread may bring a runtime's helper along
  const size_t baseline = hovar::testing::SettledThreadCount();

  hovar::testing::ThreadHighWater most("mp4-");
  std::atomic<bool> stop{false};
  std::thread encoder([&] {
    while (!stop) {
      for (StreamType t : kMp4Types) {
        rig.Feed(t, kKeyFrame);
        rig.Feed(t, kDeltaFrame);
      }
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (int i = 0; i < kCycles; ++i) {
        auto w = std::make_shared<RecordingWriter>();
        w->failAt = 3;  // ftyp, moov, then the first moof fails
        const StreamType t = kMp4Types[static_cast<size_t>(k + i) % kMp4Types.size()];
        if (!rig.Subscribe("c" + std::to_string(k % 10), t, w).ok()) ++failures;
        most.Sample();
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WaitFor([&] {
    for (StreamType t : kMp4Types) {
      if (rig.pipeline.Starts(t) != rig.pipeline.Stops(t)) return false;
    }
    return true;
  })) << "every writer has failed and been removed with its stop";
  stop = true;
  encoder.join();

  EXPECT_EQ(most.Named(), 1u) << "a thread per subscriber";
  EXPECT_LE(most.All(), baseline + kClients + kFeeders + kSlack);
  EXPECT_TRUE(WaitFor([&] { return hovar::testing::ThreadCount() <= baseline; }))
      << hovar::testing::ThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace hovar::streamd::mp4
