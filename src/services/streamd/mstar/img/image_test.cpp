// The image setters and the cold start against the simulated chip's ISP
// store: what each setter leaves in the records, read back through the SDK.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mi_sim.h"
#include "platform/chip/mi_isp.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_sys.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/streamd/mstar/img/isp.h"
#include "services/streamd/streamd_test_support.h"

namespace hovar::streamd::img {
namespace {

using hovar::testing::RecordingLogger;

// Runs the image tuner against the simulated chip and compares what it leaves there with worked
// values. The fixture starts a fresh SDK, sandbox and tuner per test; Read then fetches a record
// from channel 0, and a failing getter is reported while the test goes on with a zeroed record.
// The first test sends its cases through one tuner and one store, so a case sees the records
// earlier ones left and their order matters. The second runs the cold start twice, judging it by
// the simulator's call trace, the log and the chip state.
template <typename T>
T Read(MI_S32 (*get)(MI_U32, T*)) {
  T r{};
  EXPECT_EQ(get(0, &r), MI_SUCCESS);
  return r;
}

class ImageTest : public ::testing::Test {
 protected:
  // The file root sends the chip's absolute paths into the sandbox, so it is set before anything
  // can load /config/iqfile. GetDefaults comes last, once the system is up and a sensor resolution
  // is chosen. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    streamd::testing::ResetSdk();
    mi_sim::SetFileRoot(root.path().string());
    hovar::testing::WriteWholeFile(root / "/config/iqfile/imx307_day.bin", "tuning");
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    ASSERT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0), MI_SUCCESS);
    // Only Log is filled in, and c ends with SetUp while the tuner lives on, so the tuner must
    // copy what it needs and not keep the pointer.
    Components c;
    c.Log = log;
    tuner = NewImageTuner(&c);
    ASSERT_FALSE(tuner->GetDefaults());
  }
  // Runs while the members still exist, so the SDK is reset before the tuner, the log and the
  // sandbox root are destroyed.
  void TearDown() override { streamd::testing::ResetSdk(); }

  hovar::testing::SandboxRoot root;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<ImageTuner> tuner;
};

TEST_F(ImageTest, SettersLeaveTheRecordsThePartsAsk) {
  // Both baselines are read before any setter runs; later cases compare against them, so they must
  // stay above the loop.
  const auto defaults = Read(MI_ISP_IQ_GetSaturation);
  const auto weights = Read(MI_ISP_AE_GetWinWgt);
  struct Case {
    std::string name;
    std::function<Error()> apply;
    std::function<void()> check;
  };
  // The chip's level runs against the setting: contrast 0 expects 100 and contrast 100 expects 0.
  auto allContrast = [](MI_U32 lev) {
    const auto r = Read(MI_ISP_IQ_GetContrast);
    EXPECT_EQ(r.enOpType, E_MI_ISP_OP_TYPE_AUTO);
    for (const auto& p : r.stAuto) EXPECT_EQ(p.u32Lev, lev);
  };
  // The expected shift falls as hue rises: 0 gives 64 and 75 gives -32, which fits 64 - 128 * hue
  // / 100.
  auto allHue = [](int lut) {
    for (const auto& p : Read(MI_ISP_IQ_GetHSV).stAuto) {
      for (MI_S16 v : p.s16HueLut) EXPECT_EQ(v, lut);
    }
  };
  auto expoTable = [](MI_U32 g1, MI_U32 g2) {
    const auto t = Read(MI_ISP_AE_GetPlainLongExpoTable);
    // The ASSERT leaves only this lambda, not the test; it stops the checks below from reading
    // points the table does not have.
    ASSERT_EQ(t.u16NumPoints, 6);
    EXPECT_EQ(t.stPoints[0].u32Shutter, 64u);
    EXPECT_EQ(t.stPoints[1].u32Shutter, 40000u);
    // Points 2 to 4 share the first gain as total gain, while the last point is checked by its
    // sensor gain, which has its own, higher value.
    for (int i : {2, 3, 4}) EXPECT_EQ(t.stPoints[i].u32TotalGain, g1);
    EXPECT_EQ(t.stPoints[5].u32SensorGain, g2);
  };
  const std::vector<Case> cases = {
      {"contrast -5 clamps to 0", [&] { return tuner->SetContrast(1, -5); },
       [&] { allContrast(100); }},
      {"contrast 150 clamps to 100", [&] { return tuner->SetContrast(1, 150); },
       [&] { allContrast(0); }},
      {"hue -10 clamps to 0", [&] { return tuner->SetHue(-10); }, [&] { allHue(64); }},
      {"hue 75", [&] { return tuner->SetHue(75); }, [&] { allHue(-32); }},
      {"saturation 50 keeps the tuning strengths", [&] { return tuner->SetSaturation(50); },
       [&] {
         // 50 is the neutral setting: every automatic entry must equal the baseline.
         const auto r = Read(MI_ISP_IQ_GetSaturation);
         for (int i = 0; i < MI_ISP_AUTO_NUM; ++i) {
           EXPECT_EQ(r.stAuto[i].u8SatAllStr, defaults.stAuto[i].u8SatAllStr) << i;
         }
       }},
      {"saturation 100 doubles, capped at 127", [&] { return tuner->SetSaturation(100); },
       [&] {
         const auto r = Read(MI_ISP_IQ_GetSaturation);
         for (int i = 0; i < MI_ISP_AUTO_NUM; ++i) {
           // The product is computed as int, so doubling cannot wrap the 8-bit strength before the
           // cap: 64 * 2 = 128 becomes 127.
           EXPECT_EQ(r.stAuto[i].u8SatAllStr, std::min(127, defaults.stAuto[i].u8SatAllStr * 2));
         }
       }},
      {"wb_red 300 gives 4080", [&] { return tuner->SetWhiteBalance("manual", 300, 10, 100); },
       [&] {
         const auto a = Read(MI_ISP_AWB_GetAttr);
         EXPECT_EQ(a.enOpType, E_MI_ISP_OP_TYPE_MANUAL);
         // Red 300 is held at 255, and 255 * 16 = 4080; blue 100 * 16 = 1600 needs no limit. Green
         // 10 would give 160 but expects 256, so small gains have a floor.
         EXPECT_EQ(a.stManualParaAPI.u16Rgain, 4080);
         EXPECT_EQ(a.stManualParaAPI.u16Grgain, 256);
         EXPECT_EQ(a.stManualParaAPI.u16Bgain, 1600);
       }},
      {"shutter 100..50 is refused, limits unchanged",
       [&] {
         // The refusal is checked here and swallowed, because the loop below expects every apply
         // to return no error.
         Error e = tuner->SetShutter(100, 50);
         EXPECT_TRUE(e.Is(ErrNotSupport));
         EXPECT_TRUE(log->Has(Severity::Error, "can't set shutter: min 100 max 50"));
         return Error();
       },
       [&] {
         const auto l = Read(MI_ISP_AE_GetExposureLimit);
         EXPECT_EQ(l.u32MinShutterUS, 150u);
         EXPECT_EQ(l.u32MaxShutterUS, 40000u);
       }},
      {"noise3d Manual", [&] { return tuner->SetNoiseReduction("off", "Manual", 0, 255); },
       [&] {
         const auto r = Read(MI_ISP_IQ_GetNR3D);
         EXPECT_EQ(r.enOpType, E_MI_ISP_OP_TYPE_MANUAL);
         EXPECT_EQ(r.stManual.u8TfStr, 64);
         EXPECT_EQ(r.stManual.u8YSfStr, 31);
         EXPECT_EQ(r.stManual.u8TfLut[15], 63);
         EXPECT_FALSE(Read(MI_ISP_IQ_GetNRLuma).bEnable);  // "off" clears only the flag
       }},
      {"noise3d on writes the record back unchanged",
       [&] { return tuner->SetNoiseReduction("auto", "on", 0, 99); },
       [&] {
         const auto r = Read(MI_ISP_IQ_GetNR3D);  // as the case before left it
         EXPECT_EQ(r.enOpType, E_MI_ISP_OP_TYPE_MANUAL);
         EXPECT_EQ(r.stManual.u8TfStr, 64);
         EXPECT_EQ(Read(MI_ISP_IQ_GetNRChroma).stAuto[5].u16StrengthByCEdge[0], 511);
       }},
      {"blc_area bottom leaves the table, sets average mode",
       [&] {
         // Puts a different weight type in the store first, so that finding average mode
         // afterwards proves the setter wrote it.
         auto w = weights;
         w.eTypeID = E_MI_ISP_AE_WEIGHT_CENTER;
         EXPECT_EQ(MI_ISP_AE_SetWinWgt(0, &w), MI_SUCCESS);
         return tuner->SetBLC(true, 100, "bottom");
       },
       [&] {
         const auto w = Read(MI_ISP_AE_GetWinWgt);
         EXPECT_EQ(w.eTypeID, E_MI_ISP_AE_WEIGHT_AVERAGE);
         EXPECT_EQ(0, std::memcmp(w.u8AverageTbl, weights.u8AverageTbl, sizeof w.u8AverageTbl));
       }},
      {"blc_area top", [&] { return tuner->SetBLC(true, 100, "top"); },
       [&] {
         const auto w = Read(MI_ISP_AE_GetWinWgt);
         // The table has 32 weights a row, so this is row 3, column 15, and the next check is row
         // 4, column 0. The two expected weights, 178 and 78, differ by the level of 100.
         EXPECT_EQ(w.u8AverageTbl[3 * 32 + 15], 178);
         EXPECT_EQ(w.u8AverageTbl[4 * 32], 78);
         EXPECT_EQ(w.u8AverageTbl[16], weights.u8AverageTbl[16]);  // column 16 keeps its value
       }},
      {"blc off writes the captured weights", [&] { return tuner->SetBLC(false, 0, "top"); },
       [&] {
         const auto w = Read(MI_ISP_AE_GetWinWgt);
         // The case before changed the table, so equality with the baseline shows a real restore
         // and not an untouched record.
         EXPECT_EQ(0, std::memcmp(w.u8AverageTbl, weights.u8AverageTbl, sizeof w.u8AverageTbl));
       }},
      {"hlc", [&] { return tuner->SetHLC(true, 300); },
       [&] {
         const auto s = Read(MI_ISP_AE_GetStrategy);
         EXPECT_EQ(s.eAEStrategyMode, E_MI_ISP_AE_STRATEGY_BRIGHTTONE);
         // Level 300 is held at 255, and 255 * 4 = 1020; unclamped it would be 1200.
         EXPECT_EQ(s.u32Weighting, 1020u);
         // The field is unsigned, so the negative offset is stored wrapped and must be cast back
         // before comparing.
         EXPECT_EQ(static_cast<MI_S32>(s.stLowerOffset.u32X[0]), -90000);
         EXPECT_EQ(s.stUpperOffset.u32Y[6], 470u);
       }},
      {"agc 0", [&] { return tuner->SetAGC(0); }, [&] { expoTable(1024, 2048); }},
      {"agc 100", [&] { return tuner->SetAGC(100); }, [&] { expoTable(32768, 262144); }},
      {"agc 2000000 does not overflow", [&] { return tuner->SetAGC(2000000); },
       [&] { expoTable(655360000, 0xFFFFFFFFu); }},
      {"sharpness -10 is 0, not a wrapped level",
       [&] { return tuner->SetSharpness("auto", -10, 0); },
       [&] { EXPECT_EQ(Read(MI_ISP_IQ_GetSharpness).stManual.u16SharpnessUD, 0); }},
      {"defog manual scales sharpness", [&] { return tuner->SetSharpness("manual", 100, 51); },
       [&] { EXPECT_EQ(Read(MI_ISP_IQ_GetSharpness).stManual.u16SharpnessD, 204); }},
      {"defog off is automatic", [&] { return tuner->SetSharpness("off", 100, 0); },
       [&] {
         const auto r = Read(MI_ISP_IQ_GetSharpness);
         EXPECT_EQ(r.enOpType, E_MI_ISP_OP_TYPE_AUTO);
         EXPECT_EQ(r.stAuto[15].u16SharpnessUD, 511);
       }},
      {"brightness -5 is 0", [&] { return tuner->SetBrightness(2, -5); },
       [&] { EXPECT_EQ(Read(MI_ISP_IQ_GetBrightness).stManual.u32Lev, 0u); }},
      {"wdr", [&] { return tuner->SetWDR(true, 255); },
       [&] { EXPECT_EQ(Read(MI_ISP_IQ_GetWDR).stAuto[9].u8Strength, 255); }},
  };
  // Runs the cases in list order; the trace puts the case's name on any failure inside apply or
  // the check lambdas.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.apply());
    c.check();
  }
  // A failed read leaves the ISP untouched and names the call.
  mi_sim::InjectFault({"MI_ISP_IQ_GetSharpness", 0, -1, 0, 1});
  EXPECT_EQ(tuner->SetSharpness("off", 1, 0).Text(),
            "MI_ISP_IQ_GetSharpness: media SDK call failed");
  // Three cases above wrote sharpness. The count stays at 3 because the failed read ends the
  // setter before its write.
  EXPECT_EQ(mi_sim::CountCalls("MI_ISP_IQ_SetSharpness"), 3);
  EXPECT_TRUE(tuner->SetSensorFPS(0).Is(ErrNotSupport));
}

TEST_F(ImageTest, ColdStartRunsEveryStepInOrderAndLogsFailures) {
  VideoAttr v = streamd::testing::TestVideo();
  // A mains frequency of 0 is refused, which gives this run a second failing step besides the
  // injected one.
  v.Common.FlickControl = 0;
  v.Common.AgcLevel = 50;
  v.Common.ShutterMin = 100;
  v.Common.ShutterMax = 20000;
  // Taken after SetUp, so its own calls, such as MI_SNR_SetRes, stay out of the order compared
  // below.
  const uint64_t before = mi_sim::LastTraceSeq();
  std::vector<std::string> steps;
  auto mark = [&](std::string name) {
    // The name is captured by value because the parameter is gone once mark returns; steps
    // outlives the callbacks, so a reference is enough.
    return [&steps, name] {
      steps.push_back(name);
      MI_ISP_IQ_COLORTOGRAY_TYPE_t g{};  // a traced call where the step ran
      return MI_ISP_IQ_GetColorToGray(0, &g) == MI_SUCCESS ? Error() : ErrNotSupport;
    };
  };
  mi_sim::InjectFault({"MI_ISP_IQ_SetContrast", 0, -1, 0, 1});
  tuner->ColdStart(v, ColdStartSteps{mark("orientation"), mark("colorMode"), mark("irLed")});
  std::vector<std::string> order;
  for (const mi_sim::TraceEntry& e : mi_sim::Trace(before)) {
    // Keeps the writes, the file load and the marker call; the setters' other reads are dropped,
    // so reading a record more or less often does not break the test.
    if (e.call.find("Set") != std::string::npos || e.call.find("Load") != std::string::npos ||
        e.call == "MI_ISP_IQ_GetColorToGray") {
      order.push_back(e.call);
    }
  }
  // SetContrast is listed although it fails, since the trace also holds failed calls.
  // MI_SNR_SetFps is missing because frequency 0 is refused before the chip is called.
  const std::vector<std::string> want = {
      "MI_ISP_API_CmdLoadBinFile",      "MI_ISP_IQ_GetColorToGray", "MI_ISP_IQ_SetBrightness",
      "MI_ISP_IQ_SetContrast",          "MI_ISP_IQ_SetSharpness",   "MI_ISP_IQ_SetHSV",
      "MI_ISP_IQ_SetSaturation",        "MI_ISP_AWB_SetAttr",       "MI_ISP_AE_SetWinWgt",
      "MI_ISP_AE_SetStrategy",          "MI_ISP_IQ_SetWDR",         "MI_ISP_IQ_SetNRChroma",
      "MI_ISP_IQ_SetNRDeSpike",         "MI_ISP_IQ_SetNRLuma",      "MI_ISP_IQ_SetNR3D",
      "MI_ISP_AE_SetExposureLimit",     "MI_ISP_IQ_GetColorToGray", "MI_ISP_IQ_GetColorToGray",
      "MI_ISP_AE_SetPlainLongExpoTable"};
  EXPECT_EQ(order, want);
  // The three marker calls look alike in the trace; the names tell which callback ran first,
  // second and third.
  EXPECT_EQ(steps, (std::vector<std::string>{"orientation", "colorMode", "irLed"}));
  EXPECT_TRUE(log->Has(Severity::Error, "MI_ISP_IQ_SetContrast: media SDK call failed"));
  EXPECT_TRUE(log->Has(Severity::Error, "not support"));  // flick_control 0
  const auto state = nlohmann::json::parse(mi_sim::StateJson());
  EXPECT_EQ(state["isp"]["loaded_file"], "/config/iqfile/imx307_day.bin");
  EXPECT_EQ(state["isp"]["records"]["expo_limit"]["max_shutter_us"], 20000);

  // Without the tuning file the load fails, is logged, and the rest still runs.
  std::filesystem::remove(root / "/config/iqfile/imx307_day.bin");
  v.Common.FlickControl = 60;
  const uint64_t second = mi_sim::LastTraceSeq();
  // The empty steps must be skipped, as calling an empty std::function throws.
  tuner->ColdStart(v, ColdStartSteps{});
  // The log still holds the first run's lines, but that run loaded its file, so this message can
  // only come from the second.
  EXPECT_TRUE(log->Has(Severity::Error, "MI_ISP_API_CmdLoadBinFile: media SDK call failed"));
  EXPECT_EQ(mi_sim::CountCalls("MI_SNR_SetFps", second, true), 1);
  MI_U32 fps = 0;
  ASSERT_EQ(MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps), MI_SUCCESS);
  // 60 Hz mains selects 30 frames per second.
  EXPECT_EQ(fps, 30u);
  // The exposure table is the last write of the cold start, so finding it once shows the run got
  // past the failed load to its end.
  EXPECT_EQ(mi_sim::CountCalls("MI_ISP_AE_SetPlainLongExpoTable", second, true), 1);
}

}  // namespace
}  // namespace hovar::streamd::img
