// Overlay regions of the simulated chip: order checks, attach refusals, blending into the
// scaler's frame buffers and encoders, observation.
#include "platform/chip/mi_rgn.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mi_sim.h"
#include "mi_sim_pipeline.h"
#include "platform/chip/mi_sys.h"

namespace hovar::mi_sim {
namespace {

using tools::Frame;
using tools::Pipeline;
using tools::PipelineConfig;

constexpr int kW = 640, kH = 360;  // the scaler's output
constexpr int kFlatLuma = 100;     // the middle band (rows 90 to 269) of the scene without bars

// Builds the full region-module error code from a kind, so the tests compare whole return values
// and a refusal from another module cannot pass for the expected one.
MI_S32 Code(MI_ErrKind_e kind) { return MI_ERR_CODE(E_MI_MODULE_ID_RGN, kind); }

// Attributes of an ARGB4444 region, with the remaining members zeroed. The size is not checked
// here, so tests can ask for 0 or for more than the limit.
MI_RGN_Attr_t Osd(MI_U32 w, MI_U32 h) {
  MI_RGN_Attr_t a{};
  a.eType = E_MI_RGN_TYPE_OSD;
  a.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
  a.stOsdInitParam.stSize = {w, h};
  return a;
}

MI_RGN_ChnPort_t Scaler(int chn) { return {E_MI_RGN_MODID_DIVP, 0, chn, 0}; }

// Attach parameters for a shown region with per-pixel alpha, its top left corner at (x, y) in the
// scaler's output. A test that wants it hidden or inverted changes the result afterwards.
MI_RGN_ChnPortParam_t At(int x, int y, MI_U32 layer = 1) {
  MI_RGN_ChnPortParam_t p{};
  p.bShow = TRUE;
  p.stPoint = {x, y};
  p.stOsdChnPort.u32Layer = layer;
  p.stOsdChnPort.eAlphaMode = E_MI_RGN_PIXEL_ALPHA;
  p.stOsdChnPort.u8FgAlpha = 255;
  return p;
}

class RgnTest : public ::testing::Test {
 protected:
  // Puts the simulator in a known state before each test: the reset comes first, then the scene,
  // then the pipeline that films it. The region module is already initialised when a test body
  // begins, which is why a further MI_RGN_Init is expected to fail there. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    ForTestReset();
    SetFileRoot("");
    Scene scene;
    scene.pace = Pace::kFast;
    scene.bars = scene.marker = scene.barcode = false;  // a flat picture of luma 100
    SetScene(scene);
    PipelineConfig c;
    c.streams.front().codec = "mjpeg";
    c.streams.front().width = kW;
    c.streams.front().height = kH;
    std::string error;
    ASSERT_TRUE(pipeline_.Up(c, &error)) << error;
    MI_RGN_PaletteTable_t palette{};
    ASSERT_EQ(MI_RGN_Init(&palette), MI_SUCCESS);
  }
  void TearDown() override { ForTestReset(); }

  // Fills region `h`'s canvas with one ARGB4444 value and publishes it.
  void Paint(MI_RGN_HANDLE h, uint16_t argb) {
    // Rows are stepped by the stride, since a row may end in padding: a canvas 4 pixels wide has 8
    // bytes of pixels in a stride of 16. A failed assertion returns only from this helper, not
    // from the test that called it.
    MI_RGN_CanvasInfo_t c{};
    ASSERT_EQ(MI_RGN_GetCanvasInfo(h, &c), MI_SUCCESS);
    ASSERT_EQ(c.u32Stride, MI_RGN_CANVAS_STRIDE(c.stSize.u32Width));
    auto* row = static_cast<uint8_t*>(c.virtAddr);
    for (MI_U32 y = 0; y < c.stSize.u32Height; ++y, row += c.u32Stride) {
      for (MI_U32 x = 0; x < c.stSize.u32Width; ++x) std::memcpy(row + 2 * x, &argb, 2);
    }
    ASSERT_EQ(MI_RGN_UpdateCanvas(h), MI_SUCCESS);
  }

  struct Pixel {
    int y, cb, cr;
  };
  // Luma and chroma of the scaler's frame buffer at (x, y).
  Pixel Grab(int x, int y) {
    // In NV12 the interleaved chroma plane follows the luma plane, at half the resolution both
    // ways. With a stride of 640, pixel (163, 151) has its luma at byte 96803 and its Cb at byte
    // 48162 of the chroma plane, with Cr right behind.
    std::vector<uint8_t> nv12;
    int w, h, stride;
    std::string error;
    EXPECT_TRUE(pipeline_.Grab(0, &nv12, &w, &h, &stride, &error)) << error;
    const uint8_t* uv = nv12.data() + static_cast<size_t>(stride) * h;
    const size_t c = static_cast<size_t>(y / 2) * stride + (x / 2) * 2;
    return {nv12[static_cast<size_t>(y) * stride + x], uv[c], uv[c + 1]};
  }

  Pipeline pipeline_;
};

// Takes one region through its whole life and tries the calls that are out of order at each stage.
// The steps build on each other, so a new check has to fit the state the calls above it leave.
TEST_F(RgnTest, LifecycleOrderIsChecked) {
  MI_RGN_PaletteTable_t palette{};
  EXPECT_EQ(MI_RGN_Init(&palette), Code(E_MI_ERR_EXIST));  // a second init fails
  MI_RGN_Attr_t attr = Osd(64, 32);
  // Each of these differs from the good attributes in one respect, so a refusal can be put down to
  // that alone.
  MI_RGN_Attr_t odd_format = attr, zero = Osd(0, 32), huge = Osd(MI_RGN_MAX_SIZE + 1, 8);
  odd_format.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB1555;
  ASSERT_EQ(MI_RGN_Create(0, &attr), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_Create(0, &attr), Code(E_MI_ERR_EXIST));  // handles are unique
  // The handle limit is exclusive: a handle equal to it is already refused.
  EXPECT_EQ(MI_RGN_Create(MI_RGN_MAX_HANDLE, &attr), Code(E_MI_ERR_ILLEGAL_PARAM));
  EXPECT_EQ(MI_RGN_Create(1, &odd_format), Code(E_MI_ERR_NOT_SUPPORT));
  EXPECT_EQ(MI_RGN_Create(1, &zero), Code(E_MI_ERR_ILLEGAL_PARAM));
  EXPECT_EQ(MI_RGN_Create(1, &huge), Code(E_MI_ERR_ILLEGAL_PARAM));
  // Publishing needs a canvas handed out by MI_RGN_GetCanvasInfo first. Handle 7 was not created
  // at all, hence the different code on the next line.
  EXPECT_EQ(MI_RGN_UpdateCanvas(0), Code(E_MI_ERR_NOT_PERM));  // nothing handed out yet
  EXPECT_EQ(MI_RGN_UpdateCanvas(7), Code(E_MI_ERR_UNEXIST));
  MI_RGN_ChnPort_t port = Scaler(0);
  MI_RGN_ChnPortParam_t at = At(8, 8);
  EXPECT_EQ(MI_RGN_DetachFromChn(0, &port), Code(E_MI_ERR_UNEXIST));
  ASSERT_EQ(MI_RGN_AttachToChn(0, &port, &at), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_AttachToChn(0, &port, &at), Code(E_MI_ERR_EXIST));
  // Teardown runs strictly inside out: detach, then destroy, then de-initialise. Either shortcut
  // is refused as busy and leaves the region usable for the steps below.
  EXPECT_EQ(MI_RGN_Destroy(0), Code(E_MI_ERR_BUSY));  // still attached
  EXPECT_EQ(MI_RGN_DeInit(), Code(E_MI_ERR_BUSY));    // a region is alive
  EXPECT_EQ(MI_RGN_DetachFromChn(0, &port), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_Destroy(0), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_Destroy(0), Code(E_MI_ERR_UNEXIST));
  EXPECT_EQ(MI_RGN_DeInit(), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_Create(0, &attr), Code(E_MI_ERR_SYS_NOTREADY));
  EXPECT_EQ(MI_RGN_DeInit(), Code(E_MI_ERR_SYS_NOTREADY));
  EXPECT_EQ(MI_RGN_Init(&palette), MI_SUCCESS);  // again after DeInit
}

TEST_F(RgnTest, AttachIsRefusedOutsideTheChannelsOutput) {
  // The wide region is 648x16 and the high one 16x362, so each exceeds the 640x360 output in one
  // dimension only.
  MI_RGN_Attr_t attr = Osd(64, 32), wide = Osd(kW + 8, 16), high = Osd(16, kH + 2);
  ASSERT_EQ(MI_RGN_Create(0, &attr), MI_SUCCESS);
  ASSERT_EQ(MI_RGN_Create(1, &wide), MI_SUCCESS);
  ASSERT_EQ(MI_RGN_Create(2, &high), MI_SUCCESS);
  MI_RGN_ChnPortParam_t inverted = At(0, 0);
  inverted.stOsdChnPort.bInvertColor = TRUE;
  // The cases run in order on the same three regions. The one that succeeds stands last, because
  // region 0 would stay attached and a later attach to the same port could be refused as a
  // duplicate. That case puts a 64x32 region at (630, 350), reaching to 694 and 382: an origin
  // inside the output is enough.
  struct Case {
    const char* name;
    MI_RGN_HANDLE handle;
    MI_RGN_ChnPort_t port;
    MI_RGN_ChnPortParam_t at;
    MI_S32 want;
  } cases[] = {
      {"negative x", 0, Scaler(0), At(-1, 10), MI_RGN_ERR_POS_NEGATIVE},
      {"negative y", 0, Scaler(0), At(10, -8), MI_RGN_ERR_POS_NEGATIVE},
      {"x at the right edge", 0, Scaler(0), At(kW, 0), MI_RGN_ERR_POS_OUTSIDE},
      {"y below the bottom", 0, Scaler(0), At(0, kH + 5), MI_RGN_ERR_POS_OUTSIDE},
      {"wider than the output", 1, Scaler(0), At(0, 0), MI_RGN_ERR_TOO_LARGE},
      {"higher than the output", 2, Scaler(0), At(0, 0), MI_RGN_ERR_TOO_LARGE},
      {"layer out of range", 0, Scaler(0), At(0, 0, MI_RGN_MAX_LAYER + 1),
       Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"colour inversion", 0, Scaler(0), inverted, Code(E_MI_ERR_NOT_SUPPORT)},
      {"engine port", 0, {E_MI_RGN_MODID_VPE, 0, 0, 0}, At(0, 0), Code(E_MI_ERR_NOT_SUPPORT)},
      {"scaler not created", 0, Scaler(5), At(0, 0), Code(E_MI_ERR_UNEXIST)},
      {"scaler out of range", 0, Scaler(16), At(0, 0), Code(E_MI_ERR_INVALID_CHNID)},
      {"unknown region", 9, Scaler(0), At(0, 0), Code(E_MI_ERR_UNEXIST)},
      {"overhang at the bottom right", 0, Scaler(0), At(kW - 10, kH - 10), MI_SUCCESS},
  };
  for (Case& c : cases) {
    EXPECT_EQ(MI_RGN_AttachToChn(c.handle, &c.port, &c.at), c.want) << c.name;
  }
  // The refusals left nothing attached.
  for (const RegionState& r : GetRegions()) {
    // Region 0 has the one attachment of the final case; regions 1 and 2 have none.
    EXPECT_EQ(r.attached.size(), r.handle == 0 ? 1u : 0u) << r.handle;
  }
}

TEST_F(RgnTest, PublishedCanvasShowsInFrameBuffersByLayerAndAlpha) {
  MI_RGN_Attr_t attr = Osd(64, 32);
  ASSERT_EQ(MI_RGN_Create(0, &attr), MI_SUCCESS);
  MI_RGN_ChnPort_t port = Scaler(0);
  // The region covers columns 100 to 163 and rows 120 to 151, well inside the flat band, so a luma
  // other than 100 can only come from the region.
  MI_RGN_ChnPortParam_t at = At(100, 120, 2);
  ASSERT_EQ(MI_RGN_AttachToChn(0, &port, &at), MI_SUCCESS);
  EXPECT_EQ(Grab(110, 130).y, kFlatLuma);  // a new canvas is transparent

  // Drawn but not published: not shown yet.
  MI_RGN_CanvasInfo_t c{};
  ASSERT_EQ(MI_RGN_GetCanvasInfo(0, &c), MI_SUCCESS);
  // All bits set make each ARGB4444 pixel opaque white; the row padding is overwritten too, which
  // does no harm.
  std::memset(c.virtAddr, 0xFF, static_cast<size_t>(c.u32Stride) * c.stSize.u32Height);
  EXPECT_EQ(Grab(110, 130).y, kFlatLuma);
  ASSERT_EQ(MI_RGN_UpdateCanvas(0), MI_SUCCESS);
  // 235 is white in limited-range luma.
  EXPECT_EQ(Grab(110, 130).y, 235);  // opaque white

  Paint(0, 0xFF00);  // opaque red
  Pixel red = Grab(100, 120);
  // Pure red has a limited-range BT.601 luma of about 81.5 and a Cr near 240; the tolerance covers
  // the rounding.
  EXPECT_NEAR(red.y, 82, 1);
  EXPECT_GT(red.cr, 230);
  // These four probes sit on either side of the edges: column 99 and row 119 are just outside,
  // (163, 151) is the last pixel inside and column 164 is outside again.
  EXPECT_EQ(Grab(99, 120).y, kFlatLuma);  // only at its position
  EXPECT_EQ(Grab(100, 119).y, kFlatLuma);
  EXPECT_NEAR(Grab(163, 151).y, 82, 1);
  EXPECT_EQ(Grab(164, 151).y, kFlatLuma);

  Paint(0, 0x8FFF);  // white at alpha 8 of 15: about halfway
  // Alpha 8 of 15 is 136 of 255, so the result is (235 * 136 + 100 * 119) / 255 = 172.
  EXPECT_NEAR(Grab(120, 130).y, (235 * 136 + kFlatLuma * 119) / 255, 2);

  // A green region on a lower layer, created later, lies under the red one.
  Paint(0, 0xFF00);
  ASSERT_EQ(MI_RGN_Create(1, &attr), MI_SUCCESS);
  // This region spans columns 132 to 195 and shares 132 to 163 with the red one. Column 140
  // therefore probes the overlap and column 180 the green alone.
  MI_RGN_ChnPortParam_t under = At(132, 120, 1);
  ASSERT_EQ(MI_RGN_AttachToChn(1, &port, &under), MI_SUCCESS);
  Paint(1, 0xF0F0);
  EXPECT_NEAR(Grab(140, 130).y, 82, 1);   // red over green where they overlap
  EXPECT_NEAR(Grab(180, 130).y, 145, 2);  // green beside it
  under.bShow = FALSE;                    // a hidden region shows nothing
  // The changed flag is passed on by a detach and a new attach; attaching again without the detach
  // would be refused as a duplicate.
  ASSERT_EQ(MI_RGN_DetachFromChn(1, &port), MI_SUCCESS);
  ASSERT_EQ(MI_RGN_AttachToChn(1, &port, &under), MI_SUCCESS);
  EXPECT_EQ(Grab(180, 130).y, kFlatLuma);

  // An overhang at the right and bottom edges is clipped.
  const int bottom_band = Grab(kW - 11, kH - 1).y;
  ASSERT_EQ(MI_RGN_DetachFromChn(0, &port), MI_SUCCESS);
  // At (630, 354) only 10 columns and 6 rows of the 64x32 region fall inside the picture.
  MI_RGN_ChnPortParam_t corner = At(kW - 10, kH - 6);
  ASSERT_EQ(MI_RGN_AttachToChn(0, &port, &corner), MI_SUCCESS);
  EXPECT_NEAR(Grab(kW - 1, kH - 1).y, 82, 1);
  // The bottom row lies outside the flat band, so its luma was sampled beforehand instead of being
  // taken as 100. Column 629 is the last one left of the region.
  EXPECT_EQ(Grab(kW - 11, kH - 1).y, bottom_band);
}

// Checks that the encoder's pictures carry the region as well as the frame buffers do. The region
// covers columns 200 to 263 and rows 100 to 163; the probes are its centre, a point to its left
// and one below it.
TEST_F(RgnTest, EncodedPicturesShowTheRegion) {
  MI_RGN_Attr_t attr = Osd(64, 64);
  ASSERT_EQ(MI_RGN_Create(3, &attr), MI_SUCCESS);
  MI_RGN_ChnPort_t port = Scaler(0);
  MI_RGN_ChnPortParam_t at = At(200, 100);
  ASSERT_EQ(MI_RGN_AttachToChn(3, &port, &at), MI_SUCCESS);
  Paint(3, 0xFFFF);
  std::string error;
  ASSERT_TRUE(pipeline_.Start(0, &error)) << error;
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(pipeline_.Read(
      0, 1, [&](const Frame& f) { jpeg = f.bytes; }, 3000, &error))
      << error;
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> gray(static_cast<size_t>(kW) * kH);
  // A pitch of 0 packs the rows tightly, which the lookup below counts on when it multiplies by
  // kW.
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), gray.data(), kW, 0, kH, TJPF_GRAY, 0), 0);
  tjDestroy(tj);
  auto luma = [&](int x, int y) { return static_cast<int>(gray[static_cast<size_t>(y) * kW + x]); };
  // JPEG is lossy, hence a wider tolerance than for the frame buffers.
  EXPECT_NEAR(luma(232, 132), 235, 6);
  EXPECT_NEAR(luma(150, 132), kFlatLuma, 6);
  EXPECT_NEAR(luma(232, 200), kFlatLuma, 6);
}

TEST_F(RgnTest, StateTraceDumpAndFaults) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto root =
      std::filesystem::temp_directory_path() / ("mi_rgn_test." + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  SetFileRoot(root.string());
  MI_RGN_Attr_t attr = Osd(4, 2);
  ASSERT_EQ(MI_RGN_Create(5, &attr), MI_SUCCESS);
  MI_RGN_ChnPort_t port = Scaler(0);
  MI_RGN_ChnPortParam_t at = At(24, 12, 3);
  ASSERT_EQ(MI_RGN_AttachToChn(5, &port, &at), MI_SUCCESS);
  Paint(5, 0xF0F0);
  const std::vector<RegionState> regions = GetRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].width, 4);
  // Four pixels take 8 bytes, and the row is padded to 16.
  EXPECT_EQ(regions[0].stride, 16);
  EXPECT_EQ(regions[0].updates, 1u);
  ASSERT_EQ(regions[0].attached.size(), 1u);
  EXPECT_EQ(regions[0].attached[0].x, 24);
  EXPECT_EQ(regions[0].attached[0].layer, 3);
  // CRC-32 of two rows of four green pixels and 8 bytes of padding each.
  std::vector<uint8_t> canvas(32, 0);
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 4; ++x) {
      // Both bytes of 0xF0F0 are equal, so the expected canvas does not depend on byte order.
      canvas[row * 16 + 2 * x] = 0xF0;
      canvas[row * 16 + 2 * x + 1] = 0xF0;
    }
  }
  // A plain bitwise CRC-32, worked out here so that the simulator's value is checked against a
  // separate calculation.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : canvas) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  EXPECT_EQ(regions[0].crc32, crc ^ 0xFFFFFFFFu);

  std::ifstream in(root / "run/mi-sim/state.json");
  std::stringstream state;
  state << in.rdbuf();
  EXPECT_NE(state.str().find("\"handle\": 5"), std::string::npos) << state.str();
  EXPECT_NE(state.str().find("\"layer\": 3"), std::string::npos);
  char hex[16];
  // Eight lower-case digits with leading zeros, in quotes, so that only the complete string value
  // matches.
  std::snprintf(hex, sizeof hex, "\"%08x\"", regions[0].crc32);
  EXPECT_NE(state.str().find(hex), std::string::npos);

  const auto dump = root / "canvas.pam";
  ASSERT_TRUE(DumpCanvas(5, dump.string()));
  std::ifstream pam(dump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(pam)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 3), "P7\n");
  // The last pixel as RGBA is opaque green. The length is given because the literal begins with a
  // zero byte, which would otherwise end the string at once.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x00\xff\x00\xff", 4));
  EXPECT_FALSE(DumpCanvas(6, dump.string()));

  InjectFault({"MI_RGN_UpdateCanvas", 0, 5, 0, 1});
  MI_RGN_CanvasInfo_t c{};
  ASSERT_EQ(MI_RGN_GetCanvasInfo(5, &c), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_UpdateCanvas(5), Code(E_MI_ERR_FAULT));
  EXPECT_EQ(GetRegions()[0].updates, 1u);  // the faulted call had no effect
  // The retry succeeds without asking for the canvas again, so the failed call did not use up the
  // one handed out.
  EXPECT_EQ(MI_RGN_UpdateCanvas(5), MI_SUCCESS);
  // One call from Paint, the faulted one and the retry: a faulted call is counted too.
  EXPECT_EQ(CountCalls("MI_RGN_UpdateCanvas"), 3);

  // A shorter state replaces a longer one whole: nothing of the old text stays behind.
  ASSERT_EQ(MI_RGN_DetachFromChn(5, &port), MI_SUCCESS);
  ASSERT_EQ(MI_RGN_Destroy(5), MI_SUCCESS);
  std::ifstream after(root / "run/mi-sim/state.json");
  std::stringstream shorter;
  shorter << after.rdbuf();
  EXPECT_EQ(shorter.str().find("\"handle\": 5"), std::string::npos) << shorter.str();
  // Left-over text behind the closing brace would make the document unparsable.
  EXPECT_TRUE(nlohmann::json::accept(shorter.str())) << shorter.str();
  SetFileRoot("");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace hovar::mi_sim
