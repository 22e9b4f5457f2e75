// The streamer engine: restart decisions, the order of bring-up and
// tear-down, and its threads, on the simulated chip with recording seams.
#include "services/streamd/mstar/streamer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "components/media/annexb.h"
#include "recording_logger.h"
#include "services/streamd/containers/mp4/h264_annexb.h"
#include "services/streamd/mstar/video/sdk_helpers.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::mstar {
namespace {

using hovar::testing::RecordingLogger;
using namespace streamd::testing;

TEST(NeedRestartTest, VideoFields) {
  struct Case {
    const char* field;
    std::function<void(VideoAttr&)> change;
    bool restart;
  };
  auto main = [](VideoAttr& v) -> StreamObj& { return v.Streams[0].StreamAttr; };
  auto mob = [](VideoAttr& v) -> StreamObj& { return v.Streams[2].StreamAttr; };
  const Case cases[] = {
      {"fps", [&](VideoAttr& v) { main(v).Fps = 10; }, true},
      {"rotation", [&](VideoAttr& v) { main(v).Rotation = 90; }, true},
      {"iFrame", [&](VideoAttr& v) { main(v).IFrame = 30; }, true},
      {"codec", [&](VideoAttr& v) { mob(v).Codec = "h265"; }, true},
      {"bitrate", [&](VideoAttr& v) { main(v).Bitrate = 1024; }, true},
      {"rcmode", [&](VideoAttr& v) { main(v).Rcmode = "vbr"; }, true},
      {"width", [&](VideoAttr& v) { mob(v).Width = 640; }, true},
      {"height", [&](VideoAttr& v) { main(v).Height = 480; }, true},
      {"profile", [&](VideoAttr& v) { main(v).Profile = "high"; }, true},
      {"flick_control", [](VideoAttr& v) { v.Common.FlickControl = 50; }, true},
      {"enabled", [&](VideoAttr& v) { main(v).Enabled = false; }, false},
      {"audio", [&](VideoAttr& v) { main(v).Audio = true; }, false},
      {"port", [&](VideoAttr& v) { main(v).Port = 8554; }, false},
      {"cropX", [&](VideoAttr& v) { main(v).CropX = 8; }, false},
      {"roi", [&](VideoAttr& v) { main(v).Roi.Rect.clear(); }, false},
      {"transform", [](VideoAttr& v) { v.Transform.Mirror = true; }, false},
      {"common rotation", [](VideoAttr& v) { v.Common.Rotation = 90; }, false},
      {"brightness", [](VideoAttr& v) { v.Common.Brightness = 1; }, false},
  };
  Components c;
  MstarStreamer s(&c, Seams{});
  for (const Case& k : cases) {
    VideoAttr changed = TestVideo();
    k.change(changed);
    EXPECT_EQ(s.NeedRestartVideo(TestVideo(), changed), k.restart) << k.field;
  }
}

TEST(NeedRestartTest, AudioFields) {
  struct Case {
    const char* field;
    std::function<void(AudioAttr&)> change;
    bool restart;
  };
  const Case cases[] = {
      {"codec", [](AudioAttr& a) { a.Codec = "aac"; }, true},
      {"channels", [](AudioAttr& a) { a.Channels = 2; }, true},
      {"clock_rate", [](AudioAttr& a) { a.ClockRate = 16000; }, true},
      {"bitrate", [](AudioAttr& a) { a.Bitrate = 32; }, true},
      {"enabled", [](AudioAttr& a) { a.Enabled = false; }, false},
      {"in_volume", [](AudioAttr& a) { a.Volume = 3; }, false},
      {"vqe", [](AudioAttr& a) { a.VQE.Enabled = false; }, false},
  };
  const AudioAttr base{true, "g711a", 64, 8000, 1, 7, {true}};
  Components c;
  MstarStreamer s(&c, Seams{});
  for (const Case& k : cases) {
    AudioAttr changed = base;
    k.change(changed);
    EXPECT_EQ(s.NeedRestartAudio(base, changed), k.restart) << k.field;
  }
}

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSdk();
    audio->into = motion->into = osd->into = &journal;
    audio->frames = {{1, 2, 3}};
  }
  void TearDown() override {
    cancel();
    if (runner.joinable()) runner.join();
    EXPECT_FALSE(streamer.Stop());
  }

  // Runs the engine on its own thread until the encoder thread is going.
  void RunUntilUp() {
    runner = std::thread([this] { runErr = streamer.Run(ctx, c, AudioAttr{}, video); });
    ASSERT_TRUE(
        WaitFor([this] { return log->Has(Severity::Debug, "start processing video frames"); }));
    // The frame reader starts before the rest of the bring-up; up means its last step is done.
    const char* last = video.Common.OSD.Enabled ? "StartOSD()" : "MdStart()";
    ASSERT_TRUE(WaitFor([this, last] { return journal.Has(last); })) << "no " << last;
  }
  std::vector<std::string> Calls() { return journal.Take(); }

  CallRecorder journal;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<TestUtils> utils = std::make_shared<TestUtils>();
  std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
  std::shared_ptr<RecordingMotion> motion = std::make_shared<RecordingMotion>();
  std::shared_ptr<RecordingOsd> osd = std::make_shared<RecordingOsd>();
  Components c{.Log = log, .Utils = utils};
  MstarStreamer streamer{&c, Seams{audio, motion, osd, std::make_shared<RecordingTuner>(),
                                   std::make_shared<RecordingDayNight>()}};
  VideoAttr video = TestVideo();
  std::pair<Context, CancelFunc> run = Context::WithCancel(Context::Background());
  Context& ctx = run.first;
  CancelFunc& cancel = run.second;
  std::thread runner;
  Error runErr;
};

TEST_F(StreamerTest, BringsUpAndTearsDownInOrder) {
  video.Common.OSD.Enabled = true;
  RunUntilUp();
  // The audio thread starts before the video side comes up.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"InitAudio()", "ProcessFrames()", "StartStream()",
                                               "MdStart()", "StartOSD()"}));
  // Run keeps going until its context ends, then returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(runner.joinable());
  auto end = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::milliseconds(400));
  EXPECT_FALSE(runErr);

  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_FALSE(streamer.Stop());
  // The audio thread has ended before the audio input is torn down.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"StopOSD()", "MdStop()", "DeinitAudio(after thread)"}));
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
}

TEST_F(StreamerTest, FailingDisplayLeavesVideoRunning) {
  video.Common.OSD.Enabled = true;
  osd->startError = Error::New("/etc/fonts/UbuntuMono-Regular.ttf: no such file");
  RunUntilUp();
  // The display starts last; on a loaded machine the streams may be up before it has failed.
  EXPECT_TRUE(WaitFor([&] {
    return log->Has(Severity::Error, "failed to start OSD: /etc/fonts/UbuntuMono-Regular.ttf");
  }));
  ASSERT_FALSE(streamer.StreamStart(StreamType::Sub));
  uint64_t frames = mi_sim::GetEncoderState(1).frames;
  EXPECT_TRUE(WaitFor([&] { return mi_sim::GetEncoderState(1).frames > frames + 2; }));
  EXPECT_TRUE(WaitFor([&] { return mi_sim::GetEncoderState(1).queued == 0; }));
  EXPECT_FALSE(streamer.StreamStop(StreamType::Sub));
}

TEST_F(StreamerTest, FailingAudioStopsBeforeAnyVideo) {
  audio->initError = Error::Wrap("MI_AI_Enable", ErrSdkCall);
  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_EQ(streamer.Run(ctx, c, AudioAttr{}, video).Text(), "MI_AI_Enable: media SDK call failed");
  EXPECT_EQ(mi_sim::Trace(seq).size(), 0u);
}

TEST_F(StreamerTest, CancelledContextStillBringsUp) {
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(streamer.Run(ctx, c, AudioAttr{}, video));
  // It returns once up, not when a run would end. The bring-up itself, with the engine's
  // one-second settling, takes up to 1.5 s alone under a sanitizer and more on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  MI_VENC_ChnAttr_t attr{};
  EXPECT_EQ(MI_VENC_GetChnAttr(0, &attr), MI_SUCCESS);
}

// Stop tears down only after the encoder thread has left the SDK, even when
// its sink is slow.
TEST_F(StreamerTest, StopWaitsForTheEncoderThread) {
  std::atomic<bool> inSink{false};
  streamer.SetVideoCallback([&](StreamType, std::span<const uint8_t>, TimestampUs) {
    inSink = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    inSink = false;
  });
  RunUntilUp();
  ASSERT_FALSE(streamer.StreamStart(StreamType::Main));
  ASSERT_TRUE(WaitFor([&] { return inSink.load(); }));
  cancel();
  runner.join();
  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_FALSE(streamer.Stop());
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);
}

// A live change that arrives while a restart has stopped the pipeline and
// not yet brought it up again is not lost, and is not applied to a pipeline
// that does not exist.
TEST_F(StreamerTest, LiveChangeWhileDownIsTakenByTheNextRun) {
  VideoAttr changed = video;
  changed.Streams[1].StreamAttr.Width = 480;
  changed.Streams[1].StreamAttr.Height = 272;
  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_FALSE(streamer.VideoUpdate(changed));
  EXPECT_EQ(mi_sim::Trace(seq).size(), 0u);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  RunUntilUp();
  MI_DIVP_OutputPortAttr_t out{};
  ASSERT_EQ(MI_DIVP_GetOutputPortAttr(1, &out), MI_SUCCESS);
  EXPECT_EQ(out.u32Width, 480u);
  EXPECT_EQ(out.u32Height, 272u);
}

// A run that starts reception for a stream kept from the last run reads from
// the start: a slow step of the bring-up does not cost the stream its first
// IDR, which the chip would drop from its short queue.
TEST_F(StreamerTest, KeptStreamStartsWithItsIdrAfterASlowBringUp) {
  video.Streams[0].StreamAttr.IFrame = 150;  // no other IDR within the test
  RunUntilUp();
  ASSERT_FALSE(streamer.StreamStart(StreamType::Main));
  cancel();
  runner.join();
  ASSERT_FALSE(streamer.Stop());

  std::mutex mu;
  std::vector<uint8_t> first;
  streamer.SetVideoCallback([&](StreamType t, std::span<const uint8_t> b, TimestampUs) {
    std::lock_guard lock(mu);
    if (t == StreamType::Main && first.empty()) first.assign(b.begin(), b.end());
  });
  // 1.5 s at 15 fps is well past the chip's queue.
  motion->startDelay = std::chrono::milliseconds(1500);
  run = Context::WithCancel(Context::Background());
  RunUntilUp();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return !first.empty();
      },
      std::chrono::seconds(15)));
  // The sink refers to this body's locals: the encoder thread ends here.
  EXPECT_FALSE(streamer.StreamStop(StreamType::Main));
  cancel();
  runner.join();
  EXPECT_FALSE(streamer.Stop());
  std::optional<media::NalSpan> nal = media::NextNal(first, 0);
  ASSERT_TRUE(nal && nal->begin < nal->end);
  EXPECT_EQ(mp4::NalType(first[nal->begin]), mp4::kNalSps)
      << "the first picture has no SPS: not the IDR";
}

TEST_F(StreamerTest, LiveUpdateRestartsTheDisplay) {
  video.Common.OSD.Enabled = true;
  RunUntilUp();
  Calls();
  VideoAttr changed = video;
  changed.Common.OSD.UserText = "gate";
  EXPECT_FALSE(streamer.VideoUpdate(changed));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopOSD()", "MdUpdate()", "StartOSD()"}));
  changed.Common.OSD.Enabled = false;
  EXPECT_FALSE(streamer.VideoUpdate(changed));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopOSD()", "MdUpdate()"}));
  EXPECT_FALSE(streamer.AudioUpdate(AudioAttr{.Volume = 9}));
  EXPECT_EQ(Calls(), std::vector<std::string>{"Update(9)"});
}

}  // namespace
}  // namespace hovar::streamd::mstar
