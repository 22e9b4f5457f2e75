// The video pipeline on the simulated chip: bring-up and tear-down, consumer
// counts, orientation, the live update, the encoder thread and snapshots,
// judged by the stand-in's trace and state.
#include "services/streamd/mstar/video/pipeline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sandbox_root.h"
#include "services/streamd/mstar/video/pipeline_test_support.h"
#include "services/streamd/mstar/video/raw_frame.h"
#include "services/streamd/mstar/video/sdk_helpers.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::video {
namespace {

using hovar::testing::RecordingLogger;
using streamd::testing::CallsOn;
using streamd::testing::FailedCalls;
using streamd::testing::Leftovers;
using streamd::testing::RecordingDayNight;
using streamd::testing::RecordingTuner;
using streamd::testing::TestUtils;
using streamd::testing::TestVideo;
using streamd::testing::WaitFor;

class PipelineTest : public PipelineFixture {
 protected:
  void TearDown() override { EXPECT_FALSE(Down()); }
};

bool DivpExists(MI_DIVP_CHN chn) {
  MI_DIVP_ChnAttr_t attr{};
  return MI_DIVP_GetChnAttr(chn, &attr) == MI_SUCCESS;
}

bool VencExists(MI_VENC_CHN chn) {
  MI_VENC_ChnAttr_t attr{};
  return MI_VENC_GetChnAttr(chn, &attr) == MI_SUCCESS;
}

TEST_F(PipelineTest, BringsUpEnabledStreamsAndTearsAllDown) {
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Up(TestVideo()));
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_TRUE(DivpExists(0));
  EXPECT_TRUE(DivpExists(1));
  EXPECT_FALSE(DivpExists(2));
  for (int chn : {0, 1, 3, 4}) EXPECT_TRUE(VencExists(chn)) << chn;
  for (int chn : {2, 5}) EXPECT_FALSE(VencExists(chn)) << chn;
  // Nobody asked for pictures yet.
  for (int chn : {0, 1, 3, 4}) EXPECT_FALSE(mi_sim::GetEncoderState(chn).receiving) << chn;
  EXPECT_EQ(isp->Take(), std::vector<std::string>{"ColdStart()"});

  StSensorInfo info = p.SensorInfo();
  EXPECT_EQ(info.Model, "IMX307");
  ASSERT_EQ(info.ResList.size(), 1u);
  EXPECT_EQ(info.ResList[0].OutWidth, 1948);

  // The automatic day/night run reads the ISP and drives the lines through the SDK: it has
  // ended before the first object goes.
  seq = mi_sim::LastTraceSeq();
  std::vector<std::string> tornDownBeforeCancel{"not cancelled"};
  dayNight->onCancel = [&] {
    tornDownBeforeCancel.clear();
    for (const mi_sim::TraceEntry& e : mi_sim::Trace(seq)) tornDownBeforeCancel.push_back(e.call);
  };
  const bool down = !Down();
  dayNight->onCancel = nullptr;
  ASSERT_TRUE(down);
  EXPECT_EQ(tornDownBeforeCancel, std::vector<std::string>{});
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);
  EXPECT_EQ(mi_sim::CountCalls("MI_VENC_DestroyChn", seq, true), 4);
  EXPECT_FALSE(DivpExists(0));
}

TEST_F(PipelineTest, FirstConsumerStartsReceptionLastStopsIt) {
  ASSERT_FALSE(Up(TestVideo()));
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Start(StreamType::Main));
  ASSERT_FALSE(Start(StreamType::Main));
  EXPECT_EQ(CallsOn("MI_VENC_StartRecvPic", 0, seq), 1);
  // The second consumer joins the running encoder with an IDR frame of its own.
  EXPECT_EQ(CallsOn("MI_VENC_RequestIdr", 0, seq), 2);
  EXPECT_EQ(CallsOn("MI_VENC_StopRecvPic", 0, seq), 0);
  // Eight slots cleared, the one region written, then the background rate.
  EXPECT_EQ(CallsOn("MI_VENC_SetRoiCfg", 0, seq), 9);
  EXPECT_EQ(CallsOn("MI_VENC_SetRoiBgFrameRate", 0, seq), 1);
  MI_VENC_RoiCfg_t slot{};
  ASSERT_EQ(MI_VENC_GetRoiCfg(0, 0, &slot), MI_SUCCESS);
  EXPECT_TRUE(slot.bEnable);
  EXPECT_EQ((std::array<MI_U32, 4>{slot.stRect.u32Left, slot.stRect.u32Top, slot.stRect.u32Width,
                                   slot.stRect.u32Height}),
            (std::array<MI_U32, 4>{0, 0, 96, 96}));
  EXPECT_EQ(slot.s32Qp, 48);
  MI_VENC_RoiBgFrameRate_t bg{};
  ASSERT_EQ(MI_VENC_GetRoiBgFrameRate(0, &bg), MI_SUCCESS);
  EXPECT_EQ(bg.s32DstFrmRate, 5);
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);

  seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_EQ(CallsOn("MI_VENC_StopRecvPic", 0, seq), 0);
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_EQ(CallsOn("MI_VENC_StopRecvPic", 0, seq), 1);
  EXPECT_FALSE(mi_sim::GetEncoderState(0).receiving);
  // More stops than starts: nothing is called and the count stays at zero.
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_EQ(CallsOn("MI_VENC_StopRecvPic", 0, seq), 1);
  ASSERT_FALSE(Start(StreamType::Main));
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);
}

TEST_F(PipelineTest, RequestsByStreamType) {
  ASSERT_FALSE(Up(TestVideo()));
  EXPECT_EQ(Start(StreamType::Internal).Text(), "stream type 4: not found");
  EXPECT_EQ(p.VencStreamStop(StreamType::Internal).Text(), "stream type 4: not found");

  // The audio type counts on the main encoder.
  ASSERT_FALSE(Start(StreamType::Snd));
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_FALSE(mi_sim::GetEncoderState(0).receiving);

  // Mob is disabled: its requests do nothing and answer no error.
  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_FALSE(Start(StreamType::Mob));
  EXPECT_FALSE(Start(StreamType::MobH264));
  EXPECT_EQ(mi_sim::Trace(seq).size(), 0u);

  // A companion runs on its own channel.
  ASSERT_FALSE(Start(StreamType::SubH264));
  EXPECT_TRUE(mi_sim::GetEncoderState(4).receiving);
  EXPECT_FALSE(mi_sim::GetEncoderState(1).receiving);
}

TEST_F(PipelineTest, RotationSwapsTheFullSizePort) {
  VideoAttr v = TestVideo();
  v.Common.Rotation = 90;
  v.Transform.Rotation = 90;
  v.Streams[0].StreamAttr.Width = 1080;
  v.Streams[0].StreamAttr.Height = 1920;
  ASSERT_FALSE(Up(v));
  MI_VPE_PortMode_t port0{};
  ASSERT_EQ(MI_VPE_GetPortMode(0, 0, &port0), MI_SUCCESS);
  EXPECT_EQ(port0.u16Width, 1080);
  EXPECT_EQ(port0.u16Height, 1920);
  MI_SYS_Rotate_e rot{};
  ASSERT_EQ(MI_VPE_GetChannelRotation(0, &rot), MI_SUCCESS);
  EXPECT_EQ(rot, E_MI_SYS_ROTATE_90);
  // The 1080-wide stream is scaled from port 0, the narrow one from port 1.
  MI_DIVP_ChnAttr_t main{}, sub{};
  ASSERT_EQ(MI_DIVP_GetChnAttr(0, &main), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_GetChnAttr(1, &sub), MI_SUCCESS);
  EXPECT_EQ(main.u32MaxWidth, 1080u);
  EXPECT_EQ(sub.u32MaxWidth, 640u);
  EXPECT_TRUE(log->Has(Severity::Info, "rotate frame to 90 degree"));
  // The cold start sets the sensor's read-out to complete the rotation.
  MI_BOOL mirror = 0, flip = 0;
  ASSERT_EQ(MI_SNR_GetOrien(E_MI_SNR_PAD_ID_0, &mirror, &flip), MI_SUCCESS);
  EXPECT_FALSE(mirror);
  EXPECT_TRUE(flip);
  // Turned a quarter clockwise: the scene's top-left marker is top right,
  // its tail running down.
  Result<YCbCrPicture> pic = getRaw(StreamType::Sub);
  ASSERT_TRUE(pic.ok());
  mi_sim::MarkerPose pose =
      mi_sim::FindMarker(pic->Y.data(), pic->Width, pic->Height, pic->YStride);
  EXPECT_EQ(pose.corner, 1);
  EXPECT_FALSE(pose.along_x);
}

TEST_F(PipelineTest, IllegalRotationRunsUnrotated) {
  VideoAttr v = TestVideo();
  v.Common.Rotation = 45;
  ASSERT_FALSE(Up(v));
  EXPECT_TRUE(log->Has(Severity::Info, "illegal rotation angle '45'"));
  MI_SYS_Rotate_e rot{};
  ASSERT_EQ(MI_VPE_GetChannelRotation(0, &rot), MI_SUCCESS);
  EXPECT_EQ(rot, E_MI_SYS_ROTATE_NONE);
}

TEST_F(PipelineTest, RotationCorrectionOnlyOnThisPlatform) {
  struct Case {
    int32_t angle;
    bool mirror, flip;
  };
  // Input (false, false); platform 1 completes the engine's rotation.
  const Case cases[] = {{0, false, false},
                        {90, false, true},
                        {180, true, true},
                        {270, true, false},
                        {45, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(p.RotationCorrect(c.angle, false, false), std::make_pair(c.mirror, c.flip))
        << c.angle;
  }
  utils->platform = 2;
  EXPECT_EQ(p.RotationCorrect(90, true, false), std::make_pair(true, false));
}

// A stream disabled live keeps its scaler until the next tear-down, which
// removes it: the pipeline comes back without an orphan.
TEST_F(PipelineTest, TearDownUndoesWhatWasBuiltNotWhatIsConfigured) {
  VideoAttr v = TestVideo();
  ASSERT_FALSE(Up(v));
  v.Streams[1].StreamAttr.Enabled = false;
  ASSERT_FALSE(Update(v));
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Down());
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_FALSE(DivpExists(1));
  EXPECT_EQ(mi_sim::CountCalls("MI_SYS_Exit", seq, true), 1);

  seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Up(v));
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_FALSE(DivpExists(1));
  EXPECT_FALSE(VencExists(1));
  // Enabled again live: no scaler appears until the next restart, and that
  // one builds it.
  v.Streams[1].StreamAttr.Enabled = true;
  ASSERT_FALSE(Update(v));
  seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Restart(v));
  EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
  EXPECT_TRUE(DivpExists(1));
}

// Two viewers, a restart, one leaves: the other keeps getting pictures.
TEST_F(PipelineTest, ConsumerCountsSurviveARestart) {
  VideoAttr v = TestVideo();
  ASSERT_FALSE(Up(v));
  ASSERT_FALSE(Start(StreamType::Main));
  ASSERT_FALSE(Start(StreamType::Main));
  uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Restart(v));
  EXPECT_EQ(CallsOn("MI_VENC_StartRecvPic", 0, seq), 1);
  EXPECT_EQ(CallsOn("MI_VENC_RequestIdr", 0, seq), 1);
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);
  uint64_t frames = mi_sim::GetEncoderState(0).frames;
  EXPECT_TRUE(WaitFor([&] { return mi_sim::GetEncoderState(0).frames > frames + 2; }));
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_FALSE(mi_sim::GetEncoderState(0).receiving);
}

// A request made while the pipeline is down is applied once it is back.
TEST_F(PipelineTest, RequestWhilePipelineIsDownIsKept) {
  VideoAttr v = TestVideo();
  ASSERT_FALSE(Start(StreamType::Sub));
  ASSERT_FALSE(Restart(v));
  EXPECT_TRUE(mi_sim::GetEncoderState(1).receiving);

  ASSERT_FALSE(Down());
  ASSERT_FALSE(p.VencStreamStop(StreamType::Sub));
  ASSERT_FALSE(Restart(v));
  EXPECT_FALSE(mi_sim::GetEncoderState(1).receiving);
}

// A step of bring-up fails once: bring-up ends there (a stage) or goes on
// without that encoder; either way the tear-down that follows removes all it
// built, and the next bring-up succeeds.
TEST_F(PipelineTest, FailedBringUpStepLeavesNothingBehind) {
  struct Case {
    const char* step;
    mi_sim::Fault fault;
    bool upFails;
  };
  // Binding order: capture -> engine, then per stream engine -> scaler and
  // scaler -> encoder, then the companions' scaler -> encoder.
  const Case cases[] = {
      {"capture device", {.call = "MI_VIF_EnableDev"}, true},
      {"capture port", {.call = "MI_VIF_EnableChnPort"}, true},
      {"engine", {.call = "MI_VPE_CreateChannel"}, true},
      {"engine start", {.call = "MI_VPE_StartChannel"}, true},
      {"capture binding", {.call = "MI_SYS_BindChnPort2"}, true},
      {"second engine port", {.call = "MI_VPE_EnablePort", .after = 1}, true},
      {"sub scaler", {.call = "MI_DIVP_CreateChn", .chn = 1}, true},
      {"sub scaler output", {.call = "MI_DIVP_SetOutputPortAttr", .chn = 1}, true},
      {"sub scaler start", {.call = "MI_DIVP_StartChn", .chn = 1}, true},
      {"sub scaler binding", {.call = "MI_SYS_BindChnPort", .after = 1}, true},
      {"main encoder", {.call = "MI_VENC_CreateChn", .chn = 0}, false},
      {"main encoder binding", {.call = "MI_SYS_BindChnPort2", .after = 1}, false},
      {"sub companion binding", {.call = "MI_SYS_BindChnPort2", .after = 4}, false},
  };
  const VideoAttr v = TestVideo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    streamd::testing::ResetSdk();
    mi_sim::Fault fault = c.fault;
    fault.times = 1;
    mi_sim::InjectFault(fault);
    uint64_t seq = mi_sim::LastTraceSeq();
    EXPECT_EQ(static_cast<bool>(Up(v)), c.upFails);
    EXPECT_EQ(mi_sim::CountCalls(fault.call, seq) - mi_sim::CountCalls(fault.call, seq, true), 1);
    if (!c.upFails) {
      // The stream goes on without the failed encoder.
      EXPECT_TRUE(log->Has(Severity::Error, "vpeStartPipeline failed") ||
                  log->Has(Severity::Error, "vpeCreatePipeline failed"));
      EXPECT_FALSE(Start(StreamType::Sub));
      EXPECT_TRUE(mi_sim::GetEncoderState(1).receiving);
      EXPECT_FALSE(p.VencStreamStop(StreamType::Sub));
    }
    seq = mi_sim::LastTraceSeq();
    EXPECT_FALSE(Down());
    EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    seq = mi_sim::LastTraceSeq();
    EXPECT_FALSE(Up(v));
    EXPECT_EQ(FailedCalls(seq), std::vector<std::string>{});
    for (int chn : {0, 1, 3, 4}) EXPECT_TRUE(VencExists(chn)) << chn;
    EXPECT_FALSE(Down());
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A start of reception that fails is answered with its error and still
// counted; the next request starts the encoder, and stops balance both.
TEST_F(PipelineTest, FailedStartOfReceptionIsRetriedByTheNextRequest) {
  ASSERT_FALSE(Up(TestVideo()));
  mi_sim::InjectFault({.call = "MI_VENC_StartRecvPic", .chn = 0, .times = 1});
  EXPECT_TRUE(Start(StreamType::Main).Is(ErrSdkCall));
  EXPECT_FALSE(mi_sim::GetEncoderState(0).receiving);
  ASSERT_FALSE(Start(StreamType::Main));
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);
  uint64_t frames = mi_sim::GetEncoderState(0).frames;
  EXPECT_TRUE(WaitFor([&] { return mi_sim::GetEncoderState(0).frames > frames + 2; }));
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);
  ASSERT_FALSE(p.VencStreamStop(StreamType::Main));
  EXPECT_FALSE(mi_sim::GetEncoderState(0).receiving);
}

TEST_F(PipelineTest, UnknownSensorModelFailsBringUp) {
  utils->env["SENSOR_MODEL"] = "IMX999";
  uint64_t seq = mi_sim::LastTraceSeq();
  EXPECT_TRUE(Up(TestVideo()).Is(ErrNotSupport));
  EXPECT_EQ(mi_sim::CountCalls("MI_SNR_SetRes", seq), 0);
  StSensorInfo info = p.SensorInfo();
  EXPECT_EQ(info.Model, "IMX999");
  EXPECT_TRUE(info.ResList.empty());
  EXPECT_TRUE(p.VencResolutions().empty());
}

TEST_F(PipelineTest, SensorModelFromBootEnvironmentWithoutScript) {
  utils->env["SENSOR_MODEL"] = "OS05A20";
  mi_sim::Scene scene;
  scene.sensor_model = "OS05A20";
  mi_sim::SetScene(scene);
  EXPECT_EQ(p.SensorInfo().Model, "IMX307");
  ASSERT_FALSE(Up(TestVideo()));
  StSensorInfo info = p.SensorInfo();
  EXPECT_EQ(info.Model, "OS05A20");
  EXPECT_TRUE(info.ResList.empty());
  EXPECT_EQ(info.ResListIdx, 0);
  EXPECT_EQ(p.VencResolutions()[1].Resolutions.size(), 4u);
}

// With another sensor in the boot environment and the board's script
// present, the process becomes the script, which is told the model.
TEST(SetupScriptTest, ReplacesTheProcessWithTheScript) {
  hovar::testing::SandboxRoot root;
  const auto out = root / "run/script-args";
  hovar::testing::WriteWholeFile(root / std::string(kSetupScript),
                                 "#!/bin/sh\necho \"$# $1\" > " + out.string() + "\n");
  ASSERT_EQ(::chmod((root / std::string(kSetupScript)).c_str(), 0755), 0);
  streamd::testing::ResetSdk();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto utils = std::make_shared<TestUtils>();
    utils->env["SENSOR_MODEL"] = "IMX415";
    VideoPipeline p(std::make_shared<RecordingLogger>(), utils, std::make_shared<RecordingTuner>(),
                    std::make_shared<RecordingDayNight>());
    std::lock_guard lock(p.PipelineLock());
    (void)p.InitVideo(Context(), TestVideo());
    ::_exit(42);  // only reached when the script did not take over
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(hovar::testing::ReadWholeFile(out), "1 IMX415\n");
}

TEST(SetupScriptTest, SameModelRunsNoScript) {
  hovar::testing::SandboxRoot root;
  hovar::testing::WriteWholeFile(root / std::string(kSetupScript), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((root / std::string(kSetupScript)).c_str(), 0755), 0);
  streamd::testing::ResetSdk();
  auto utils = std::make_shared<TestUtils>();
  utils->env["SENSOR_MODEL"] = "IMX307";
  VideoPipeline p(std::make_shared<RecordingLogger>(), utils, std::make_shared<RecordingTuner>(),
                  std::make_shared<RecordingDayNight>());
  std::lock_guard lock(p.PipelineLock());
  EXPECT_FALSE(p.InitVideo(Context(), TestVideo()));
  EXPECT_FALSE(p.DeinitVideo());
}

}  // namespace
}  // namespace hovar::streamd::video
