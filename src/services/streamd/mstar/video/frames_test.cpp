// The encoder thread and snapshots on the simulated chip.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "services/streamd/mstar/video/pipeline_test_support.h"
#include "services/streamd/mstar/video/raw_frame.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::video {
namespace {

using streamd::testing::TestVideo;
using streamd::testing::WaitFor;

using FramesTest = RunningPipeline;

// Filled by the sink on the encoder thread and read from the test's thread while packs still
// arrive, hence the mutex in both methods.
struct Received {
  std::mutex mu;
  std::map<StreamType, std::vector<TimestampUs>> stamps;
  std::map<StreamType, std::vector<uint8_t>> first;

  void Add(StreamType t, std::span<const uint8_t> bytes, TimestampUs ts) {
    std::lock_guard lock(mu);
    // The bytes are copied because the span covers the chip's buffer only for the length of the
    // call. The test for an empty list has to come before the push, or the first pack would never
    // be kept.
    if (stamps[t].empty()) first[t].assign(bytes.begin(), bytes.end());
    stamps[t].push_back(ts);
  }
  // operator[] adds an empty entry for a type not seen yet, so asking for a count leaves a trace
  // in the map. The test below never asks for Sub, which lets it check that Sub has no entry.
  size_t Count(StreamType t) {
    std::lock_guard lock(mu);
    return stamps[t].size();
  }
};

TEST_F(FramesTest, DeliversPacksOfStartedEncodersUntilCancelled) {
  Received got;
  p.SetVideoCallback(
      [&](StreamType t, std::span<const uint8_t> b, TimestampUs ts) { got.Add(t, b, ts); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error threadErr;
  // The lambda takes its own copy of the context. threadErr is written by the thread and read only
  // after join().
  std::thread encoder([&, ctx = ctx] { threadErr = p.ProcessFrames(ctx); });
  ASSERT_FALSE(Start(StreamType::Main));
  ASSERT_FALSE(Start(StreamType::SubH264));
  EXPECT_TRUE(WaitFor(
      [&] { return got.Count(StreamType::Main) >= 5 && got.Count(StreamType::SubH264) >= 5; }));
  auto stopAt = std::chrono::steady_clock::now();
  cancel();
  encoder.join();
  // The run's context wakes the thread at once, not after its poll time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(500));
  EXPECT_FALSE(threadErr);
  // Main and Sub are enabled and each has a companion, which makes four encoders polled although
  // only two are started.
  EXPECT_TRUE(log->Has(Severity::Debug, "start processing video frames, 4 streams: "));
  EXPECT_TRUE(log->Has(Severity::Debug, "stop processing video frames"));

  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.stamps.count(StreamType::Sub), 0u);
  for (StreamType t : {StreamType::Main, StreamType::SubH264}) {
    const std::vector<TimestampUs>& ts = got.stamps[t];
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << String(t);
    // The first pack is an IDR picture led by its parameter sets.
    const std::vector<uint8_t>& f = got.first[t];
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ((std::vector<uint8_t>(f.begin(), f.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
    // The byte after the start code is the H.264 unit header, whose low five bits give the unit
    // type: 0x67 & 0x1F = 7, a sequence parameter set.
    EXPECT_EQ(f[4] & 0x1F, 7) << String(t);
  }
}

// With no sink set, videoDataCallback returns early, but ProcessFrames still gets and releases
// each stream, so the encoder must keep producing frames.
TEST_F(FramesTest, WithoutSinkFramesAreDropped) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread encoder([&, ctx = ctx] { EXPECT_FALSE(p.ProcessFrames(ctx)); });
  ASSERT_FALSE(Start(StreamType::Sub));
  uint64_t frames = mi_sim::GetEncoderState(1).frames;
  EXPECT_TRUE(WaitFor([&] { return mi_sim::GetEncoderState(1).frames > frames + 3; }));
  cancel();
  encoder.join();
  // Taken out of the chip all the same: nothing waits or was dropped there.
  EXPECT_EQ(mi_sim::GetEncoderState(1).held, 0);
}

// Sample of the 75 % colour bars (BT.601) in the middle row of a picture.
struct Bar {
  int y, cb, cr;
};
// White to black, left to right. White at 75 % is 16 + 0.75 * 219 = 180 in luma, with both chroma
// values at the neutral 128.
constexpr Bar kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

void ExpectBars(const YCbCrPicture& pic) {
  const int row = pic.Height / 2;
  for (int i = 0; i < 8; ++i) {
    // Centre of bar i, away from the blurred edges: with a width of 320, bar 0 is read at x = 20
    // and bar 7 at x = 300.
    const int x = (2 * i + 1) * pic.Width / 16;
    // Chroma has half the resolution both ways: row 120 and x = 20 with a stride of 160 give 60 *
    // 160 + 10 = 9610.
    const size_t c = static_cast<size_t>(row / 2 * pic.CStride + x / 2);
    EXPECT_NEAR(pic.Y[static_cast<size_t>(row * pic.YStride + x)], kBars[i].y, 4) << "bar " << i;
    EXPECT_NEAR(pic.Cb[c], kBars[i].cb, 4) << "bar " << i;
    EXPECT_NEAR(pic.Cr[c], kBars[i].cr, 4) << "bar " << i;
  }
}

TEST_F(FramesTest, SnapshotHonoursTheBufferStride) {
  mi_sim::Scene scene;
  // Rows in the chip's buffer are padded, yet the picture must come out packed, with strides equal
  // to the plane widths. Padding copied along would shift the rows and move the bars away from
  // their sampling points.
  scene.stride_pad = 96;
  mi_sim::SetScene(scene);
  Result<Value> answer = DecodeRaw({Value("sub")});
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  const YCbCrPicture* pic = answer->As<YCbCrPicture>();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->Width, 320);
  EXPECT_EQ(pic->Height, 240);
  EXPECT_EQ(pic->YStride, 320);
  EXPECT_EQ(pic->CStride, 160);
  EXPECT_EQ(pic->Y.size(), 320u * 240u);
  EXPECT_EQ(pic->Cb.size(), 160u * 120u);
  EXPECT_EQ(pic->Cr.size(), 160u * 120u);
  ExpectBars(*pic);
  EXPECT_GE(mi_sim::ReadBarcode(pic->Y.data(), pic->Width, pic->Height, pic->YStride), 0);
  // The buffer went back.
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_ChnOutputPortPutBuf", 0, true),
            mi_sim::CountCalls("MI_SYS_ChnOutputPortGetBuf", 0, true));
}

TEST_F(FramesTest, SnapshotNamesAndArguments) {
  // A name that matches no stream, such as "other", is no error here: it gives a picture of the
  // same size as "main".
  for (const char* name : {"main", "snd", "Main", "other"}) {
    Result<YCbCrPicture> pic = getRaw(StreamTypeFromName(name));
    ASSERT_TRUE(pic.ok()) << name;
    EXPECT_EQ(pic->Width, 640) << name;
    EXPECT_EQ(pic->Height, 360) << name;
  }
  EXPECT_TRUE(DecodeRaw({}).error().Is(ErrNotAllArguments));
  EXPECT_TRUE(DecodeRaw({Value("main"), Value("sub")}).error().Is(ErrNotAllArguments));
  EXPECT_TRUE(DecodeRaw({Value(1)}).error().Is(ErrIncorrectDataType));
  // Mob is disabled: its scaler gives no frame.
  Result<Value> mob = DecodeRaw({Value("mob")});
  EXPECT_TRUE(mob.error().Is(ErrSdkCall));
  // rfind() with position 0 can match only at the start, so this checks that the error text begins
  // with the failing call.
  EXPECT_EQ(mob.error().Text().rfind("MI_SYS_ChnOutputPortGetBuf: ", 0), 0u);
}

}  // namespace
}  // namespace hovar::streamd::video
