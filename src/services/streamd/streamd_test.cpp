// The media service on the simulated chip: construction, bus commands,
// checkers, restart versus live update, serialised restarts, the RTP queue
// with a stalled reader, and the audio and video roads to the mixers.
#include "services/streamd/streamd.h"

#include <gtest/gtest.h>

#include <thread>

#include "board/board.h"
#include "components/zbus/zbus.h"
#include "interfaces/bus_commands.h"
#include "recording_logger.h"
#include "services/streamd/streamd_service.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd {
namespace {

using hovar::testing::FakeConfig;
using hovar::testing::RecordingLogger;
using namespace streamd::testing;
using std::chrono::milliseconds;

// The board's factory sections with light streams: main 640 x 360 and sub
// 320 x 240 at 15 fps.
nlohmann::json Sections() {
  Result<nlohmann::ordered_json> factory = board::FactoryConfig("secret");
  EXPECT_TRUE(factory.ok());
  nlohmann::json tree = nlohmann::json::parse(factory->dump());
  nlohmann::json& common = tree["videod"]["common"];
  common["flick_control"] = 30;
  common["osd"]["enabled"] = false;
  nlohmann::json& streams = tree["videod"]["streams"];
  for (auto [name, w, h] : {std::tuple{"main_stream", 640, 360}, {"sub_stream", 320, 240}}) {
    streams[name]["width"] = w;
    streams[name]["height"] = h;
    streams[name]["fps"] = 15;
    streams[name]["codec"] = "h264";
  }
  return {{"videod", tree["videod"]}, {"audiod", tree["audiod"]}};
}

class StreamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSdk();
    c.Ctx = root.first;
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<TestUtils>();
    parts.seams =
        mstar::Seams{audio, std::make_shared<RecordingMotion>(), std::make_shared<RecordingOsd>(),
                     isp, std::make_shared<RecordingDayNight>()};
    parts.newMp4 = [this](Components*, const AudioAttr&, const VideoAttr&) { return mp4; };
    parts.newRtp = [this](Components*, const AudioAttr&, const VideoAttr&) { return rtp; };
  }
  void TearDown() override {
    rtp->Stall(false);
    if (svc) svc->Stop();
    if (runner.joinable()) runner.join();
    root.second();
  }

  void Construct() {
    svc = NewStreamdWith(&c, parts);
    ASSERT_NE(svc, nullptr);
  }
  // Constructs and starts the service; returns once its pipeline is up.
  void StartUp() {
    Construct();
    const int before = Ups();
    runner = std::thread([this] { svc->Start(); });
    ASSERT_TRUE(WaitFor([this, before] { return Ups() == before + 1; }));
  }
  int Ups() {
    int n = 0;
    for (const auto& l : log->Lines()) {
      n += l.text.rfind("start processing video frames", 0) == 0;
    }
    return n;
  }
  // By name, as a text surface would call it.
  template <class Answer, class... A>
  Result<Value> ByName(const BusCommand<Answer, A...>& cmd, const Args& args = {}) {
    return c.ZBus->CallArgs(cmd.service, cmd.name, args);
  }
  Error Change(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json videod = *cfg->GetConfig("videod");
    edit(videod);
    return cfg->SetConfig({{"videod", videod}});
  }
  // Audio codec "aac" with the fake encoder.
  void UseFakeAac() {
    parts.newAac = [this](const AudioAttr&) -> Result<std::unique_ptr<aac::Pack>> {
      return std::unique_ptr<aac::Pack>(std::make_unique<FakeAacPack>(&closedWhileInside));
    };
    nlohmann::json audiod = *cfg->GetConfig("audiod");
    audiod["codec"] = "aac";
    cfg->Put("audiod", audiod);
  }
  uint32_t MainBitrate() {
    MI_VENC_ChnAttr_t attr{};
    if (MI_VENC_GetChnAttr(0, &attr) != MI_SUCCESS) return 0;
    return attr.stRcAttr.stAttrH264Cbr.u32BitRate;
  }

  std::pair<Context, CancelFunc> root = Context::WithCancel(Context::Background());
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeConfig> cfg = std::make_shared<FakeConfig>(Sections());
  std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
  std::shared_ptr<RecordingTuner> isp = std::make_shared<RecordingTuner>();
  std::shared_ptr<RecordingMp4Mixer> mp4 = std::make_shared<RecordingMp4Mixer>();
  std::shared_ptr<RecordingRtpMixer> rtp = std::make_shared<RecordingRtpMixer>();
  Components c;
  StreamdParts parts;
  std::shared_ptr<Service> svc;
  std::thread runner;
  std::atomic<bool> closedWhileInside{false};
};

TEST_F(StreamdTest, VideoCommandArguments) {
  Construct();
  struct Case {
    const char* name;
    Args args;
    std::string err;  // "" for no error
  };
  const Value start(kStreamdStreamStart.action);
  const Value stop(kStreamdStreamStop.action);
  const Case cases[] = {
      {"no argument", {}, "not all arguments"},
      {"number first", {Value(5)}, "incorrect data type"},
      {"start alone", {start}, "not all arguments"},
      {"stop alone", {stop}, "not all arguments"},
      {"plain integer type", {start, Value(0)}, "incorrect data type"},
      {"detection type", {start, Value(StreamType::Internal)}, "stream type 4: not found"},
      {"unknown", {Value("Foo")}, ""},
      {"start while down", {start, Value(StreamType::Sub)}, ""},
      {"stop while down", {stop, Value(StreamType::Sub)}, ""},
  };
  for (const Case& k : cases) {
    Result<Value> r = ByName(kStreamdVideo, k.args);
    EXPECT_EQ(r.error().Text(), k.err) << k.name;
    if (r.ok()) {
      EXPECT_TRUE(r->Empty()) << k.name;
    }
  }

  Result<StSensorInfo> info = c.ZBus->Call(kStreamdGetSensorInfo);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Model, "IMX307");
  EXPECT_TRUE(info->ResList.empty());  // before the pipeline ran
  Result<std::vector<StStreamResolutions>> lists = c.ZBus->Call(kStreamdGetVencRes);
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ(lists->at(2).Resolutions.back().ID, "Res1080P");

  // The mixers' commands go to the mixers.
  EXPECT_EQ(*ByName(kStreamdMp4)->As<std::string>(), "mp4");
  EXPECT_EQ(*ByName(kStreamdRtp)->As<std::string>(), "rtp");
  EXPECT_EQ(*ByName(kStreamdNotification)->As<std::string>(), "notice");
  EXPECT_EQ(*ByName(kStreamdDelNotification)->As<std::string>(), "delNotice");
}

TEST_F(StreamdTest, ConstructionFailures) {
  FakeConfig broken;
  broken.Put("audiod", Sections()["audiod"]);
  c.Cfg = std::shared_ptr<Config>(&broken, [](Config*) {});
  EXPECT_EQ(NewStreamdWith(&c, parts), nullptr);
  EXPECT_TRUE(log->Has(Severity::Error, "not found"));

  c.Cfg = cfg;
  ASSERT_FALSE(
      c.ZBus->Register(kStreamdVideo, [](const Args&) -> Result<Value> { return Value(); }));
  EXPECT_EQ(NewStreamdWith(&c, parts), nullptr);
}

TEST_F(StreamdTest, CheckersAreInstalled) {
  Construct();
  nlohmann::json audiod = *cfg->GetConfig("audiod");
  audiod["channels"] = 2;
  EXPECT_EQ(cfg->SetConfig({{"audiod", audiod}}).Text(), "invalid 'channels': 2");
  EXPECT_TRUE(Change([](nlohmann::json& v) {
                v["streams"]["sub_stream"]["roi"]["rect"] = nlohmann::json::array();
                for (int i = 0; i < 9; ++i)
                  v["streams"]["sub_stream"]["roi"]["rect"].push_back({0, 0, 32, 32});
              }).Is(ErrNotSupport));
}

TEST_F(StreamdTest, BitrateChangeRestartsBrightnessChangeDoesNot) {
  StartUp();
  EXPECT_EQ(MainBitrate(), 2048u * 1024u);  // the factory's bit rate
  isp->Take();
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Change([](nlohmann::json& v) { v["common"]["brightness"] = 70; }));
  EXPECT_EQ(isp->Take(), std::vector<std::string>{"SetBrightness(2,70)"});
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq), 0);

  ASSERT_FALSE(Change([](nlohmann::json& v) { v["streams"]["main_stream"]["bitrate"] = 1024; }));
  ASSERT_TRUE(WaitFor([this] { return Ups() == 2; }));
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);
  EXPECT_EQ(MainBitrate(), 1024u * 1024u);
  // The new run starts cold.
  EXPECT_EQ(isp->Take(), std::vector<std::string>{"ColdStart()"});

  // Audio: the volume is live, the codec is not.
  seq = mi_sim::LastTraceSeq();
  nlohmann::json audiod = *cfg->GetConfig("audiod");
  audiod["in_volume"] = 3;
  ASSERT_FALSE(cfg->SetConfig({{"audiod", audiod}}));
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq), 0);
  audiod["codec"] = "g711u";
  ASSERT_FALSE(cfg->SetConfig({{"audiod", audiod}}));
  ASSERT_TRUE(WaitFor([this] { return Ups() == 3; }));
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);
}

// Two changes 50 ms apart that both need a restart leave exactly one
// pipeline, the one with the second change.
TEST_F(StreamdTest, QuickRestartsLeaveOnePipeline) {
  StartUp();
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Change([](nlohmann::json& v) { v["streams"]["main_stream"]["bitrate"] = 1000; }));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_FALSE(Change([](nlohmann::json& v) { v["streams"]["main_stream"]["bitrate"] = 600; }));
  ASSERT_TRUE(WaitFor([this] { return Ups() == 3; }, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Ups(), 3);
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_EQ(mi_sim::CountCalls("MI_VPE_CreateChannel", seq, true), 2);
  EXPECT_EQ(mi_sim::CountCalls("MI_VPE_DestroyChannel", seq, true), 2);
  EXPECT_EQ(MainBitrate(), 600u * 1024u);
}

// The registry's Start after a change handler's restart, and a Stop that
// comes before Start: still at most one pipeline. The newer request wins, so
// the restart's run comes up first only when it began before the Start.
TEST_F(StreamdTest, StartAndStopAroundARestart) {
  Construct();
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Change([](nlohmann::json& v) { v["streams"]["main_stream"]["bitrate"] = 900; }));
  runner = std::thread([this] { svc->Start(); });
  auto created = [&] { return mi_sim::CountCalls("MI_VPE_CreateChannel", seq, true); };
  auto destroyed = [&] { return mi_sim::CountCalls("MI_VPE_DestroyChannel", seq, true); };
  ASSERT_TRUE(
      WaitFor([&] { return Ups() >= 1 && Ups() == created() && created() == destroyed() + 1; },
              milliseconds(10000)));
  EXPECT_LE(Ups(), 2);
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  svc->Stop();
  runner.join();

  seq = mi_sim::LastTraceSeq();
  svc->Start();  // returns at once
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Init", seq), 0);
}

// A bring-up that fails part-way leaves its run; the restart of the next
// change takes down what it built and comes up whole, and Stop leaves the
// chip empty.
TEST_F(StreamdTest, FailedBringUpIsUndoneByTheNextRestart) {
  mi_sim::InjectFault({.call = "MI_SYS_BindChnPort", .after = 1, .times = 1});  // sub's scaler
  Construct();
  runner = std::thread([this] { svc->Start(); });
  ASSERT_TRUE(WaitFor(
      [this] { return log->Has(Severity::Error, "MI_SYS_BindChnPort: media SDK call failed"); }));
  runner.join();  // the failed run has returned
  EXPECT_EQ(Ups(), 0);

  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Change([](nlohmann::json& v) { v["streams"]["main_stream"]["bitrate"] = 900; }));
  ASSERT_TRUE(WaitFor([this] { return Ups() == 1; }));
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStart, StreamType::Sub).ok());
  ASSERT_TRUE(WaitFor([this] { return rtp->video.Count() >= 3; }));
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStop, StreamType::Sub).ok());

  svc->Stop();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A failing MI_VENC_GetStream is logged each time and costs only that wake-up:
// the encoder's next frames still reach the mixers.
TEST_F(StreamdTest, FailingGetStreamIsLoggedAndFramesGoOn) {
  StartUp();
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStart, StreamType::Sub).ok());
  ASSERT_TRUE(WaitFor([this] { return rtp->video.Count() >= 3; }));
  mi_sim::InjectFault({.call = "MI_VENC_GetStream", .chn = 1, .times = 3});
  // The result code starts with the encoder module's prefix.
  const std::string line = "MI_VENC_GetStream(vencChan=1) failed: a002";
  ASSERT_TRUE(WaitFor([&] { return log->Count(Severity::Error, line) == 3; }));
  const size_t after = rtp->video.Count();
  EXPECT_TRUE(WaitFor([&] { return rtp->video.Count() >= after + 5; }));
  EXPECT_EQ(log->Count(Severity::Error, line), 3u);
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStop, StreamType::Sub).ok());
}

// A reader that stops coming back fills the RTP queue; the encoder thread
// still ends on Stop.
TEST_F(StreamdTest, StalledQueueReaderDoesNotHoldTheEncoderThread) {
  mi_sim::Scene scene;
  scene.pace = mi_sim::Pace::kFast;
  mi_sim::SetScene(scene);
  rtp->Stall(true);
  StartUp();
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStart, StreamType::Sub).ok());
  // The chip's queue stays full once the encoder thread is stuck; a reader that is only slow on a
  // loaded machine lets it fill for a moment and then drains it.
  auto full = [] { return mi_sim::GetEncoderState(1).queued >= 8; };
  ASSERT_TRUE(WaitFor(
      [&full] {
        if (!full()) return false;
        std::this_thread::sleep_for(milliseconds(200));
        return full();
      },
      milliseconds(15000)));

  // The reader stays stuck until the encoder thread has ended: an encoder thread that waited for
  // it would never end. How soon it ends is the scheduler's on a loaded machine.
  std::thread stopper([this] { svc->Stop(); });
  EXPECT_TRUE(WaitFor([this] { return log->Has(Severity::Debug, "stop processing video frames"); },
                      milliseconds(30000)));
  rtp->Stall(false);
  stopper.join();
  EXPECT_TRUE(log->Has(Severity::Info, "streamd exited"));
}

TEST_F(StreamdTest, VideoReachesBothMixers) {
  StartUp();
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStart, StreamType::Main).ok());
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStart, StreamType::SubH264).ok());
  ASSERT_TRUE(WaitFor([this] { return rtp->video.Count() >= 10 && mp4->video.Count() >= 10; }));
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStop, StreamType::Main).ok());
  ASSERT_TRUE(c.ZBus->Call(kStreamdStreamStop, StreamType::SubH264).ok());

  // Snapshots through the bus: the sub stream's size.
  Result<YCbCrPicture> pic = c.ZBus->Call(kStreamdImg, "sub");
  ASSERT_TRUE(pic.ok()) << pic.error().Text();
  EXPECT_EQ(pic->Width, 320);
  EXPECT_EQ(pic->Height, 240);

  // With the encoder thread gone, the MP4 side has every pack: the RTP side is queued first and
  // may be ahead of it until then.
  svc->Stop();
  runner.join();
  std::vector<FrameLog::Entry> toMp4 = mp4->video.Entries();
  std::vector<FrameLog::Entry> toRtp = rtp->video.Entries();
  for (const auto& e : toMp4) EXPECT_EQ(e.thread, "video-frames");
  for (const auto& e : toRtp) EXPECT_EQ(e.thread, "rtp-queue");
  // The RTP side gets the same packs in the same order; a queue reader that a loaded machine
  // holds back lets the queue thin them, so some may be missing.
  ASSERT_GE(toRtp.size(), 10u);
  size_t j = 0;
  for (size_t i = 0; i < toRtp.size(); ++i, ++j) {
    auto same = [&](const FrameLog::Entry& m) {
      return m.type == toRtp[i].type && m.ts == toRtp[i].ts && m.head == toRtp[i].head;
    };
    while (j < toMp4.size() && !same(toMp4[j])) ++j;
    ASSERT_LT(j, toMp4.size()) << "RTP pack " << i << " of " << toRtp.size()
                               << " is not among the MP4 side's, or out of order";
  }
}

TEST_F(StreamdTest, AudioRoadEncodesAacAndFallsBackToCapturedBytes) {
  UseFakeAac();
  audio->frames = {{1, 2}, {3, 4}, {5, 6}};
  StartUp();
  ASSERT_TRUE(WaitFor([this] { return rtp->audio.Count() == 3; }));
  std::vector<FrameLog::Entry> toMp4 = mp4->audio.Entries();
  ASSERT_EQ(toMp4.size(), 3u);
  EXPECT_EQ(toMp4[0].head, (std::vector<uint8_t>{'A', 'A', 'C', 1, 2}));
  EXPECT_EQ(rtp->audio.Entries()[2].head, (std::vector<uint8_t>{'A', 'A', 'C', 5, 6}));
  EXPECT_EQ(toMp4[1].ts, 2000u);

  // A restart with an encoder that cannot be made: audio goes on unencoded.
  svc->Stop();
  runner.join();
  audio->frames = {{7, 8}};
  EXPECT_FALSE(closedWhileInside);
  svc.reset();
  ResetSdk();
  c.ZBus = zbus::New();
  parts.newAac = [](const AudioAttr&) -> Result<std::unique_ptr<aac::Pack>> {
    return Error::Wrap("AAC encoder", ErrNotSupport);
  };
  StartUp();
  EXPECT_TRUE(log->Has(Severity::Error, "AAC encoder: not support"));
  ASSERT_TRUE(WaitFor([this] { return rtp->audio.Count() == 4; }));
  EXPECT_EQ(rtp->audio.Entries()[3].head, (std::vector<uint8_t>{7, 8}));
}

// The AAC encoder is closed only once the audio thread has left it.
TEST_F(StreamdTest, AacEncoderOutlivesTheAudioThread) {
  UseFakeAac();
  audio->frames.assign(200, {0, 1, 2, 3});
  StartUp();
  ASSERT_TRUE(WaitFor([this] { return rtp->audio.Count() >= 2; }));
  svc->Stop();
  runner.join();
  EXPECT_FALSE(closedWhileInside);
}

}  // namespace
}  // namespace hovar::streamd
