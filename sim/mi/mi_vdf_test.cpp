#include "platform/chip/mi_vdf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "mi_sim_pipeline.h"
#include "mi_sim_scene.h"
#include "platform/chip/mi_sys.h"

namespace hovar::mi_sim {
namespace {

using tools::Pipeline;
using tools::PipelineConfig;

constexpr int kColumns = 80;
constexpr int kRows = 60;

MI_S32 Code(MI_ErrKind_e kind) { return MI_ERR_CODE(E_MI_MODULE_ID_VDF, kind); }

MI_SYS_ChnPort_t Port(MI_ModuleId_e mod, MI_U32 chn, MI_U32 port) {
  MI_SYS_ChnPort_t p{};
  p.eModId = mod;
  p.u32ChnId = chn;
  p.u32PortId = port;
  return p;
}

// The motion-detection settings the daemon gives the channel.
MI_VDF_ChnAttr_t MdAttr(bool rotated = false, int thr = 3, int buf_cnt = 4) {
  MI_VDF_ChnAttr_t a{};
  MI_VDF_MdAttr_t& md = a.stMdAttr;
  md.u8Enable = 1;
  md.u8MdBufCnt = static_cast<MI_U8>(buf_cnt);
  md.ccl_ctrl = {8, 2};
  MI_VDF_MdStaticParams_t& st = md.stMdStaticParamsIn;
  st.width = rotated ? 480 : 640;
  st.height = rotated ? 640 : 480;
  st.stride = st.width;
  st.color = 1;
  st.sad_out_ctrl = 1;
  st.md_alg_mode = 1;
  st.roi_md.num = 4;
  md.stMdDynamicParamsIn.sensitivity = 80;
  md.stMdDynamicParamsIn.learn_rate = 1000;
  md.stMdDynamicParamsIn.md_thr = static_cast<MI_U16>(thr);
  return a;
}

struct Result {
  int enable = 0;
  int columns = 0;
  int rows = 0;
  std::vector<int> moving;  // cell numbers
};

class MiVdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForTestReset();
    SetFileRoot("");
  }
  void TearDown() override {
    if (pipeline_up_) {
      MI_VDF_Stop(0);
      MI_VDF_DestroyChn(0);
      MI_VDF_Uninit();
      std::string error;
      EXPECT_TRUE(pipeline_.Down(&error)) << error;
    }
    ForTestReset();
  }

  void SetFlatScene(bool box, double x = 0.5, double y = 0.1, double w = 0.4, double h = 0.3) {
    Scene s = MovingBoxScene(x, y, w, h);
    s.box = box;
    SetScene(s);
  }

  // The pipeline up and channel 0 detecting on engine port 2, as the daemon sets it up.
  void StartDetection(const MI_VDF_ChnAttr_t& attr, int rate = 10, int rotation = 0) {
    PipelineConfig c;
    c.rotation = rotation;
    std::string error;
    ASSERT_TRUE(pipeline_.Up(c, &error)) << error;
    pipeline_up_ = true;
    StartChannel(attr, rate);
  }

  void StartChannel(const MI_VDF_ChnAttr_t& attr, int rate = 10) {
    ASSERT_EQ(MI_VDF_Init(), MI_SUCCESS);
    ASSERT_EQ(MI_VDF_CreateChn(0, &attr), MI_SUCCESS);
    ASSERT_EQ(MI_VDF_Run(0), MI_SUCCESS);
    MI_SYS_ChnPort_t src = Port(E_MI_MODULE_ID_VPE, 0, 2), dst = Port(E_MI_MODULE_ID_VDF, 0, 0);
    ASSERT_EQ(MI_SYS_BindChnPort(&src, &dst, 30, static_cast<MI_U32>(rate)), MI_SUCCESS);
    ASSERT_EQ(MI_VDF_EnableSubWindow(0, 0, 0, 1), MI_SUCCESS);
  }

  // Results of channel 0 over `ms`, polled as the daemon does.
  // Results for ms, and on until at least `least` have come, for at most 30 s: a loaded machine
  // gives the detector fewer pictures in a second.
  std::vector<Result> Collect(int ms, size_t least = 0) {
    std::vector<Result> out;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    const auto last = start + std::chrono::seconds(30);
    for (auto now = start; now < end || (out.size() < least && now < last);
         now = std::chrono::steady_clock::now()) {
      MI_VDF_Result_t r{};
      if (MI_VDF_GetResult(0, &r, 0) != MI_SUCCESS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      Result res;
      res.enable = r.stMdResult.u8Enable;
      res.columns = r.stMdResult.u16Width;
      res.rows = r.stMdResult.u16Height;
      for (int i = 0; i < MI_VDF_MD_MAP_SIZE; ++i) {
        if (r.stMdResult.pu8MdMap[i] == MI_VDF_MD_MOVING) res.moving.push_back(i);
      }
      EXPECT_EQ(MI_VDF_PutResult(0, &r), MI_SUCCESS);
      out.push_back(std::move(res));
    }
    return out;
  }

  // Polls channel 0's state until `ok` holds; false after 30 s.
  bool WaitForChannel(const std::function<bool(const nlohmann::json&)>& ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (ok(VdfChannel())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  nlohmann::json VdfChannel() {
    auto state = nlohmann::json::parse(StateJson());
    for (const auto& c : state["vdf"]["channels"]) {
      if (c["chn"] == 0) return c;
    }
    return {};
  }

  Pipeline pipeline_;
  bool pipeline_up_ = false;
};

// The detector draws its picture a band of rows at a time: each band must hold the very
// pixels of the whole picture, whatever the view turns or crops, or band edges would move.
TEST(MiVdfBands, BandsHoldTheWholePicturesPixels) {
  Scene scene;
  scene.box = true;
  const internal::Affine views[] = {internal::Affine{}, internal::Affine::Rotate(1),
                                    internal::Affine::Mirror().Then(internal::Affine::Flip()),
                                    internal::Affine::Crop(0.1, 0.2, 0.5, 0.45)};
  const int width = 640, height = 484;  // a last band shorter than the others
  for (size_t v = 0; v < std::size(views); ++v) {
    std::vector<uint8_t> whole(static_cast<size_t>(width) * height, 0);
    internal::Planes all;
    all.width = width;
    all.height = height;
    all.y = whole.data();
    all.y_stride = width;
    internal::RenderScene(scene, 7, 1.3, views[v], all);
    std::vector<uint8_t> banded(whole.size(), 0);
    for (int first = 0; first < height; first += 8) {
      internal::Planes band = all;
      band.y = banded.data() + static_cast<size_t>(first) * width;
      band.first_row = first;
      band.rows = std::min(8, height - first);
      internal::RenderScene(scene, 7, 1.3, views[v], band);
    }
    EXPECT_EQ(banded, whole) << "view " << v;
  }
}

TEST_F(MiVdfTest, SceneFileSetsTheBoxKeptInsideItsRegion) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("mi_vdf_test." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "run" / "mi-sim");
  std::ofstream(dir / "run" / "mi-sim" / "scene.json")
      << R"({"flat": true, "box": true, "box_speed": 0.5, "box_region_x": 0.8,
            "box_region_y": 0.25, "box_region_w": 0.5, "box_region_h": 0.5,
            "box_size_w": 0.9, "box_size_h": 0.1})";
  SetFileRoot(dir.string());
  MI_SYS_Init();  // any call reads the files
  const Scene s = GetScene();
  EXPECT_TRUE(s.flat);
  EXPECT_TRUE(s.box);
  EXPECT_DOUBLE_EQ(s.box_speed, 0.5);
  EXPECT_DOUBLE_EQ(s.box_region_x, 0.8);
  EXPECT_DOUBLE_EQ(s.box_region_y, 0.25);
  EXPECT_NEAR(s.box_region_w, 0.2, 1e-9);  // up to the scene's edge
  EXPECT_DOUBLE_EQ(s.box_region_h, 0.5);
  EXPECT_NEAR(s.box_size_w, 0.2, 1e-9);  // no wider than its region
  EXPECT_DOUBLE_EQ(s.box_size_h, 0.1);
  SetFileRoot("");
  std::filesystem::remove_all(dir);
}

TEST_F(MiVdfTest, WrongOrdersAndBadValuesFailWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<MI_S32()> act;
    MI_S32 want;
  };
  const MI_VDF_ChnAttr_t good = MdAttr();
  const std::vector<Case> cases = {
      {"init before MI_SYS_Init", [] { return MI_VDF_Init(); }, Code(E_MI_ERR_SYS_NOTREADY)},
      {"create before init",
       [&] {
         MI_SYS_Init();
         return MI_VDF_CreateChn(0, &good);
       },
       Code(E_MI_ERR_NOT_PERM)},
      {"picture not 640 x 480",
       [] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_ChnAttr_t a = MdAttr();
         a.stMdAttr.stMdStaticParamsIn.width = a.stMdAttr.stMdStaticParamsIn.stride = 320;
         return MI_VDF_CreateChn(0, &a);
       },
       Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"no result buffers",
       [] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_ChnAttr_t a = MdAttr(false, 3, 0);
         return MI_VDF_CreateChn(0, &a);
       },
       Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"channel out of range",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         return MI_VDF_CreateChn(MI_VDF_MAX_CHN_NUM, &good);
       },
       Code(E_MI_ERR_INVALID_CHNID)},
      {"create twice",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         return MI_VDF_CreateChn(0, &good);
       },
       Code(E_MI_ERR_EXIST)},
      {"destroy while running",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         MI_VDF_Run(0);
         return MI_VDF_DestroyChn(0);
       },
       Code(E_MI_ERR_NOT_PERM)},
      {"uninit with a channel",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         return MI_VDF_Uninit();
       },
       Code(E_MI_ERR_BUSY)},
      {"system exit with a channel",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         return MI_SYS_Exit();
       },
       MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY)},
      {"sub-window other than 0, 0",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         return MI_VDF_EnableSubWindow(0, 0, 1, 1);
       },
       Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"result of a missing channel",
       [] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_Result_t r{};
         return MI_VDF_GetResult(1, &r, 0);
       },
       Code(E_MI_ERR_UNEXIST)},
      {"no result waiting",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         MI_VDF_Result_t r{};
         return MI_VDF_GetResult(0, &r, 100);
       },
       Code(E_MI_ERR_BUF_EMPTY)},
      {"put back a result never taken",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_VDF_CreateChn(0, &good);
         uint8_t map[MI_VDF_MD_MAP_SIZE];
         MI_VDF_Result_t r{};
         r.stMdResult.pu8MdMap = map;
         return MI_VDF_PutResult(0, &r);
       },
       Code(E_MI_ERR_BADADDR)},
      {"bind to a channel not created",
       [] {
         MI_SYS_Init();
         MI_VDF_Init();
         MI_SYS_ChnPort_t src = Port(E_MI_MODULE_ID_VPE, 0, 2);
         MI_SYS_ChnPort_t dst = Port(E_MI_MODULE_ID_VDF, 0, 0);
         return MI_SYS_BindChnPort(&src, &dst, 30, 3);
       },
       MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_UNEXIST)},
      {"injected fault",
       [&] {
         MI_SYS_Init();
         MI_VDF_Init();
         InjectFault({"MI_VDF_CreateChn", 0, 0, 0, 1});
         return MI_VDF_CreateChn(0, &good);
       },
       Code(E_MI_ERR_FAULT)},
  };
  for (const Case& c : cases) {
    ForTestReset();
    EXPECT_EQ(c.act(), c.want) << c.name;
  }
  // The injected fault had no effect: the channel can be created and is in the state.
  EXPECT_TRUE(VdfChannel().is_null());
  EXPECT_EQ(MI_VDF_CreateChn(0, &good), MI_SUCCESS);
  EXPECT_FALSE(VdfChannel().is_null());
}

TEST_F(MiVdfTest, MovingBoxGivesMovingCellsInsideItsRegionOnly) {
  // Region in scene fractions; at no rotation the detection picture is the scene.
  const double x = 0.5, y = 0.1, w = 0.4, h = 0.3;
  SetFlatScene(true, x, y, w, h);
  StartDetection(MdAttr());
  std::vector<Result> results = Collect(2000, 10);
  ASSERT_GE(results.size(), 10u);
  int moving = 0;
  for (const Result& r : results) {
    EXPECT_EQ(r.enable, 1);
    EXPECT_EQ(r.columns, kColumns);
    EXPECT_EQ(r.rows, kRows);
    for (int cell : r.moving) {
      const int col = cell % kColumns, row = cell / kColumns;
      // A cell touching the region's edge may see part of the box.
      EXPECT_GE(col, static_cast<int>(x * kColumns)) << cell;
      EXPECT_LT(col, static_cast<int>(std::ceil((x + w) * kColumns))) << cell;
      EXPECT_GE(row, static_cast<int>(y * kRows)) << cell;
      EXPECT_LT(row, static_cast<int>(std::ceil((y + h) * kRows))) << cell;
      ++moving;
    }
  }
  EXPECT_GT(moving, 0);

  SetFlatScene(false, x, y, w, h);
  // The frames that still had the box, and the first without it, may come late on a loaded
  // machine: from the first still result on, every one is still.
  bool still = false;
  for (int i = 0; i < 300 && !still; ++i) {
    for (const Result& r : Collect(100)) still = still || r.moving.empty();
  }
  ASSERT_TRUE(still) << "motion seen for 30 s after the box was gone";
  results = Collect(1000, 5);
  ASSERT_GE(results.size(), 5u);
  for (const Result& r : results) EXPECT_TRUE(r.moving.empty()) << r.moving.size();

  // The settings are recorded, the learn rate and sensitivity among them.
  nlohmann::json ch = VdfChannel();
  EXPECT_EQ(ch["sensitivity"], 80);
  EXPECT_EQ(ch["learn_rate"], 1000);
  EXPECT_EQ(ch["md_thr"], 3);
  EXPECT_EQ(ch["input"], "VPE:0:0:2");
  EXPECT_EQ(ch["last_moving"], 0);
}

TEST_F(MiVdfTest, TheFactorySceneHoldsNoMotionAtTheLowestThreshold) {
  SetScene(Scene{});  // bars, marker and the frame number changing in every frame
  StartDetection(MdAttr(false, 1));
  std::vector<Result> results = Collect(1500, 5);
  ASSERT_GE(results.size(), 5u);
  for (const Result& r : results) EXPECT_TRUE(r.moving.empty()) << r.moving.size();
}

TEST_F(MiVdfTest, ThresholdAboveTheContrastSeesNothing) {
  SetFlatScene(true);
  StartDetection(MdAttr(false, 250));
  for (const Result& r : Collect(1000)) EXPECT_TRUE(r.moving.empty());
}

TEST_F(MiVdfTest, ResultsQueueUpToTheBufferCountAndComeAtTheBoundRate) {
  SetFlatScene(true);
  StartDetection(MdAttr(false, 3, 3), 10);
  // Unread: at most three wait, the older ones are dropped and counted. Waited for by count,
  // not by time: a loaded machine gives the detector fewer pictures in a second.
  ASSERT_TRUE(WaitForChannel([](const nlohmann::json& ch) { return ch["drops"] >= 4; }))
      << VdfChannel();
  std::vector<MI_VDF_Result_t> held(3);
  for (MI_VDF_Result_t& r : held) ASSERT_EQ(MI_VDF_GetResult(0, &r, 0), MI_SUCCESS);
  MI_VDF_Result_t extra{};
  // A result that came in since the third read waits: with three held, it is not handed out.
  const MI_S32 rc = MI_VDF_GetResult(0, &extra, 0);
  EXPECT_TRUE(rc == Code(E_MI_ERR_BUF_EMPTY) || rc == Code(E_MI_ERR_BUF_FULL)) << rc;
  EXPECT_EQ(VdfChannel()["held"], 3);
  // Holding as many as the buffers, no more is handed out, though one waits.
  ASSERT_TRUE(WaitForChannel([](const nlohmann::json& ch) { return ch["queued"] >= 1; }))
      << VdfChannel();
  EXPECT_EQ(MI_VDF_GetResult(0, &extra, 0), Code(E_MI_ERR_BUF_FULL));
  EXPECT_EQ(MI_VDF_PutResult(0, &held[0]), MI_SUCCESS);
  EXPECT_EQ(MI_VDF_PutResult(0, &held[0]), Code(E_MI_ERR_BADADDR));  // no longer held
  EXPECT_EQ(MI_VDF_PutResult(0, &held[1]), MI_SUCCESS);
  EXPECT_EQ(MI_VDF_PutResult(0, &held[2]), MI_SUCCESS);

  // No faster than the bound rate of 10 a second: fifteen more results take at least 1.3 s (the
  // first may come up to a period late, and the schedule behind it stays). A slower
  // pace is the machine's load, so the wait for them is bounded only by the test's time.
  Collect(200);
  // Taken before the count is read, so that no result counted as new came before it.
  const auto since = std::chrono::steady_clock::now();
  const uint64_t frames = VdfChannel()["frames"].get<uint64_t>();
  ASSERT_TRUE(WaitForChannel([&](const nlohmann::json& ch) {
    return ch["frames"].get<uint64_t>() >= frames + 15;
  })) << VdfChannel();
  EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(1300));
}

TEST_F(MiVdfTest, SubWindowOffGivesResultsWithoutTheEnableFlag) {
  SetFlatScene(true);
  StartDetection(MdAttr());
  ASSERT_EQ(MI_VDF_EnableSubWindow(0, 0, 0, 0), MI_SUCCESS);
  Collect(300);
  std::vector<Result> results = Collect(700, 1);
  ASSERT_FALSE(results.empty());
  for (const Result& r : results) EXPECT_EQ(r.enable, 0);
}

TEST_F(MiVdfTest, RotatedPictureIsResampledWithAWarning) {
  SetFlatScene(true, 0.0, 0.0, 1.0, 0.2);  // the box runs along the scene's top
  StartDetection(MdAttr(true), 10, 90);
  std::vector<Result> results = Collect(1500, 1);
  ASSERT_FALSE(results.empty());
  int moving = 0;
  for (const Result& r : results) {
    EXPECT_EQ(r.columns, 60);
    EXPECT_EQ(r.rows, 80);
    // Turned a quarter clockwise: the scene's top fifth is the picture's right fifth.
    for (int cell : r.moving) EXPECT_GE(cell % 60, 47) << cell;
    moving += static_cast<int>(r.moving.size());
  }
  EXPECT_GT(moving, 0);
  auto state = nlohmann::json::parse(StateJson());
  bool warned = false;
  for (const auto& e : state["errors"]) {
    warned = warned || e.get<std::string>().find("resampled to 480x640") != std::string::npos;
  }
  EXPECT_TRUE(warned) << state["errors"];
}

TEST_F(MiVdfTest, DestroyDetachesItsInputAndTheModuleComesDown) {
  SetFlatScene(true);
  StartDetection(MdAttr());
  ASSERT_EQ(MI_VDF_Stop(0), MI_SUCCESS);
  EXPECT_EQ(MI_VDF_DestroyChn(0), MI_SUCCESS);
  EXPECT_EQ(MI_VDF_Uninit(), MI_SUCCESS);
  auto state = nlohmann::json::parse(StateJson());
  for (const auto& b : state["bindings"]) EXPECT_NE(b["dst"], "VDF:0:0:0");
  EXPECT_TRUE(state["vdf"]["channels"].empty());
  EXPECT_FALSE(state["vdf"]["initialized"].get<bool>());
  // Created again, it runs again.
  StartChannel(MdAttr());
  EXPECT_FALSE(Collect(500, 1).empty());
}

}  // namespace
}  // namespace hovar::mi_sim
