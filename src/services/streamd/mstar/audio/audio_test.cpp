/*
 * Runs the audio input against a simulated chip and checks it through the simulator's state, its
 * call trace and the recorded log. The fixture plays the streamer: it sets the input up, starts
 * ProcessFrames on a thread of its own and then starts the encoder. Frames come back through the
 * sink on that thread, so the counters shared with the test are atomic. Injected faults drive the
 * failure paths, and the thread is joined before the input is torn down.
 */
#include "services/streamd/mstar/audio/audio.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "recording_logger.h"

namespace hovar::streamd::audio {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;

AudioAttr Attr(std::string codec, int32_t rate, int32_t volume = 7, bool vqe = false) {
  AudioAttr a;
  a.Enabled = true;
  a.Codec = std::move(codec);
  a.ClockRate = rate;
  a.Bitrate = 32;
  a.Channels = 1;
  a.Volume = volume;
  a.VQE.Enabled = vqe;
  return a;
}

// Parses a new snapshot on each call, so a loop that calls it sees the values move, while a stored
// result stays as it was.
nlohmann::json AiState() { return nlohmann::json::parse(mi_sim::StateJson())["ai"]; }

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mi_sim::SetFileRoot("");
    // The simulator's state is global to the process, so it is reset on both sides of a test to
    // keep faults and settings from leaking into the next one.
    mi_sim::ForTestReset();
  }
  void TearDown() override {
    // Runs even when an assertion ended the test early. The thread has to be joined before the
    // device goes away under ProcessFrames, and destroying a joinable std::thread would end the
    // process.
    StopThread();
    (void)in_->DeinitAudio();
    mi_sim::ForTestReset();
  }

  // InitAudio, StartStream and the audio thread, as the streamer runs them.
  void Run(const AudioAttr& attr) {
    // Set-up comes first because ProcessFrames asks for the port's descriptor once, at its start,
    // and returns if that fails. A failed assertion here leaves Run, not the calling test.
    ASSERT_FALSE(in_->InitAudio(log_, attr));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The settings and the context are captured by value, since the thread goes on after Run has
    // returned.
    thread_ = std::thread([this, attr, ctx = ctx] { in_->ProcessFrames(attr, ctx); });
    ASSERT_FALSE(in_->StartStream());
  }

  void StopThread() {
    // May be called twice, as when a test stops the thread and TearDown does so again: the cancel
    // function is cleared and a joined thread is skipped.
    if (cancel_) cancel_();
    cancel_ = nullptr;
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the sink has seen `n` more frames.
  bool WaitFrames(int n) {
    // Counted from now, so frames of an earlier phase do not satisfy the wait. It gives up after
    // 300 sleeps of 10 ms, about three seconds.
    const int target = frames_.load() + n;
    for (int i = 0; i < 300 && frames_.load() < target; ++i) std::this_thread::sleep_for(10ms);
    return frames_.load() >= target;
  }

  void CountFrames() {
    in_->SetCallback([this](std::span<const uint8_t> bytes, TimestampUs) {
      // The size is stored before the count goes up, so a test that has seen the new count reads
      // the size of that frame or a later one.
      lastSize_ = bytes.size();
      ++frames_;
    });
  }

  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<AudioInput> in_ = NewAudioInput();
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<int> frames_{0};
  std::atomic<size_t> lastSize_{0};
};

TEST_F(AudioTest, CaptureAndEncoderAttributesFollowTheSettings) {
  struct Case {
    std::string codec;
    int32_t rate;
    int captureRate, samples;
    std::string type;
    int aencRate, mode;  // G.726 only
  };
  // Samples are the capture rate times 48 ms, as in 32000 * 48 / 1000 = 1536, except for AAC with
  // its fixed 1024. Rate 24000 covers the fallback to 8000, and "pcm" the fallback to A-law.
  const Case cases[] = {
      {"g711a", 8000, 8000, 384, "g711a", 0, 0},     {"g711a", 16000, 16000, 768, "g711a", 0, 0},
      {"g711u", 32000, 32000, 1536, "g711u", 0, 0},  {"g711a", 48000, 48000, 2304, "g711a", 0, 0},
      {"aac", 16000, 16000, 1024, "g711a", 0, 0},    {"aac", 8000, 8000, 1024, "g711a", 0, 0},
      {"g711a", 24000, 8000, 384, "g711a", 0, 0},    {"g726", 8000, 8000, 384, "g726", 8000, 0},
      {"g726", 16000, 16000, 768, "g726", 16000, 0}, {"g726", 32000, 32000, 1536, "g726", 32000, 2},
      {"g726", 24000, 8000, 384, "g726", 8000, 0},   {"pcm", 8000, 8000, 384, "g711a", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.rate));
    ASSERT_FALSE(in_->InitAudio(log_, Attr(c.codec, c.rate)));
    const auto ai = AiState();
    EXPECT_EQ(ai["sample_rate"], c.captureRate);
    EXPECT_EQ(ai["samples_per_frame"], c.samples);
    EXPECT_EQ(ai["user_depth"], 4);
    EXPECT_EQ(ai["buf_depth"], 8);
    EXPECT_EQ(ai["aenc"]["type"], c.type);
    if (c.type == "g726") {
      EXPECT_EQ(ai["aenc"]["sample_rate"], c.aencRate);
      EXPECT_EQ(ai["aenc"]["g726_mode"], c.mode);
    }
    // Each case needs a disabled device to start from, so the tear-down belongs to the loop.
    ASSERT_FALSE(in_->DeinitAudio());
  }
}

TEST_F(AudioTest, VolumeAndVoiceQuality) {
  // Configured 0..10 give 0, 2, ..., 18, 21; 11..21 give 21.
  const int want[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 21};
  ASSERT_FALSE(in_->InitAudio(log_, Attr("g711a", 8000, 0)));
  for (int v = 0; v <= 21; ++v) {
    // The first round passes the settings already in force, so Update returns early and the volume
    // read is the one InitAudio set.
    ASSERT_FALSE(in_->Update(Attr("g711a", 8000, v)));
    EXPECT_EQ(AiState()["volume"], v <= 10 ? want[v] : 21) << v;
  }
  ASSERT_FALSE(in_->DeinitAudio());

  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    // Taken before the set-up, so that the counts below cover this round's calls and not those of
    // earlier rates.
    const uint64_t seq = mi_sim::LastTraceSeq();
    ASSERT_FALSE(in_->InitAudio(log_, Attr("g711a", rate, 7, /*vqe=*/true)));
    const bool applies = rate <= 16000;
    EXPECT_EQ(mi_sim::CountCalls("MI_AI_SetVqeAttr", seq, true), applies ? 1 : 0);
    EXPECT_EQ(mi_sim::CountCalls("MI_AI_EnableVqe", seq, true), applies ? 1 : 0);
    if (applies) {
      const auto vqe = AiState()["vqe"];
      EXPECT_EQ(vqe["hpf"]["freq"], 120);
      EXPECT_EQ(vqe["anr"]["intensity"], 20);
      EXPECT_EQ(vqe["agc"]["curve_out"], nlohmann::json({-70, -45, -18, 0, 0}));
      // Indices 2, 38 and 128 are the last of their ranges, where a fill that ends one entry short
      // would show.
      EXPECT_EQ(vqe["eq"]["gains_db"][2], -5);
      EXPECT_EQ(vqe["eq"]["gains_db"][38], 3);
      EXPECT_EQ(vqe["eq"]["gains_db"][128], -2);
    }
    ASSERT_FALSE(in_->DeinitAudio());
  }
}

// The sink gets the chip encoder's output, or the PCM for AAC, every 48 ms.
TEST_F(AudioTest, FramesReachTheSink) {
  struct Case {
    std::string codec;
    int32_t rate;
    size_t bytes;
  };
  // G.726 at 16000 packs 768 samples at 2 bits each into 192 bytes; AAC hands over 1024 samples of
  // 2 bytes, which is 2048.
  for (const Case& c : {Case{"g726", 16000, 192}, Case{"aac", 16000, 2048}}) {
    SCOPED_TRACE(c.codec);
    CountFrames();
    Run(Attr(c.codec, c.rate));
    ASSERT_TRUE(WaitFrames(3));
    EXPECT_EQ(lastSize_.load(), c.bytes);
    StopThread();
    ASSERT_FALSE(in_->DeinitAudio());
  }
  EXPECT_TRUE(log_->Has(Severity::Debug, "start processing audio frames"));
  // Logged when the loop sees its context ended, so it also shows that the thread did not leave
  // through a poll or descriptor failure.
  EXPECT_TRUE(log_->Has(Severity::Debug, "stop processing audio frames"));
}

// The streamer starts the audio thread, then the video pipeline, and only then the chip's
// encoder: what the chip captured in between are raw samples, not the stream's codec.
TEST_F(AudioTest, FramesTakenBeforeTheEncoderStartsNeverReachTheSink) {
  std::mutex mu;
  std::vector<size_t> sizes;
  in_->SetCallback([&](std::span<const uint8_t> bytes, TimestampUs) {
    std::lock_guard lock(mu);
    sizes.push_back(bytes.size());
    // Keeps WaitFrames usable with this sink, which records every size instead of the last one.
    ++frames_;
  });
  // Run would start the encoder right after the thread; the steps are spelled out here to stretch
  // the gap between the two.
  ASSERT_FALSE(in_->InitAudio(log_, Attr("g711a", 8000)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] { in_->ProcessFrames(Attr("g711a", 8000), ctx); });
  // A few frames 48 ms apart, as a video start takes longer than that.
  for (int i = 0; i < 500 && AiState()["frames"].get<int>() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // This is the simulator's own count of captured frames, as the sink should have received none so
  // far.
  ASSERT_GE(AiState()["frames"].get<int>(), 3);
  ASSERT_FALSE(in_->StartStream());
  ASSERT_TRUE(WaitFrames(3));
  StopThread();
  std::lock_guard lock(mu);
  for (size_t size : sizes) EXPECT_EQ(size, 384u);  // one A-law byte a sample
}

// An empty handler instead of SIG_IGN: an ignored signal would be discarded and would not
// interrupt poll.
void Ignore(int) {}

TEST_F(AudioTest, ThreadRidesOutSignalsAndFrameFaults) {
  struct sigaction sa {};
  sa.sa_handler = Ignore;  // no SA_RESTART: poll ends with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  CountFrames();
  Run(Attr("g711a", 8000));
  ASSERT_TRUE(WaitFrames(1));
  for (int i = 0; i < 5; ++i) {
    // Aimed at the audio thread itself; a signal sent to the process could be handled by another
    // thread and leave poll undisturbed.
    pthread_kill(thread_.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  mi_sim::InjectFault({"MI_AI_GetFrame", 0, -1, 0, 1});
  mi_sim::InjectFault({"MI_AI_ReleaseFrame", 0, -1, 0, 1});
  // A failed get costs that one frame, and a failed release is just logged because the bytes are
  // already copied, so more frames must arrive after both.
  EXPECT_TRUE(WaitFrames(4));
  EXPECT_TRUE(log_->Has(Severity::Error, "MI_AI_GetFrame failed"));
  EXPECT_TRUE(log_->Has(Severity::Error, "MI_AI_ReleaseFrame failed"));
  EXPECT_FALSE(log_->Has(Severity::Error, "poll() failed"));
  StopThread();
  sigaction(SIGUSR1, &old, nullptr);
}

// A failed step of the tear-down does not leave the device enabled: the next
// run starts.
TEST_F(AudioTest, DeinitTriesEveryStep) {
  CountFrames();
  Run(Attr("g711a", 8000));
  StopThread();
  mi_sim::InjectFault({"MI_AI_DisableAenc", 0, -1, 0, 1});
  Error e = in_->DeinitAudio();
  // The first failure is what the caller gets, although the channel and the device are still
  // disabled after it.
  EXPECT_EQ(e.Text(), "MI_AI_DisableAenc: media SDK call failed");
  EXPECT_TRUE(log_->Has(Severity::Error, "MI_AI_DisableAenc"));
  const auto ai = AiState();
  EXPECT_EQ(ai["chn_enabled"], false);
  EXPECT_EQ(ai["enabled"], false);
  Run(Attr("g711a", 8000));
  EXPECT_TRUE(WaitFrames(2));
  StopThread();
  ASSERT_FALSE(in_->DeinitAudio());

  // An InitAudio that stopped part-way is undone as far as it went.
  mi_sim::InjectFault({"MI_AI_SetAencAttr", 0, -1, 0, 1});
  EXPECT_EQ(in_->InitAudio(log_, Attr("g711a", 8000)).Text(),
            "MI_AI_SetAencAttr: media SDK call failed");
  // The fault hit the last step of the set-up, so the device and the channel were already enabled
  // and are undone here without an error.
  EXPECT_FALSE(in_->DeinitAudio());
  EXPECT_EQ(AiState()["enabled"], false);
  EXPECT_FALSE(in_->InitAudio(log_, Attr("g711a", 8000)));
}

}  // namespace
}  // namespace hovar::streamd::audio
