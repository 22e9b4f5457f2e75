// The display's geometry and pixel rules, and the display itself on the
// simulated chip with a stand-in motion detector on the bus.
#include "services/streamd/mstar/osd/osd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "mi_sim.h"
#include "mi_sim_pipeline.h"
#include "platform/chip/mi_rgn.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/streamd/mstar/osd/osd_draw.h"

namespace hovar::streamd::osd {
namespace {

using namespace std::chrono_literals;

// --- geometry ---------------------------------------------------------------------

TEST(OsdGeometryTest, RegionsFollowTheStreamAndStayInside) {
  OsdObj plain;
  OsdObj right = plain;
  right.TextPosX = 1900;
  right.TextPosY = 1070;
  OsdObj withText = plain;
  withText.UserText = "gate";
  OsdObj picture;
  picture.ImagePosX = picture.ImagePosY = 50;
  struct Case {
    const char* name;
    Box got;
    Box want;
  } cases[] = {
      {"1080p mark", MarkBox(1920, 1080), {57, 972, 136, 108}},
      {"1080p text, one line", TextBox(plain, 0, 300, 1920, 1080), {0, 0, 304, 16}},
      {"1080p text, with a user text", TextBox(withText, 0, 300, 1920, 1080), {0, 0, 304, 34}},
      {"textX 1900 moves the text left", TextBox(right, 0, 500, 1920, 1080), {1416, 1064, 504, 16}},
      {"rotated reference", TextBox(right, 90, 100, 1080, 1920), {1080 - 104, 1070, 104, 18}},
      {"too long for 320 x 240", TextBox(withText, 0, 900, 320, 240), {0, 0, 320, 26}},
      {"width to the nearest 8", RoundRegion({0, 0, 59, 13}, 640, 360), {0, 0, 56, 14}},
      {"width up to 8", RoundRegion({0, 0, 61, 13}, 640, 360), {0, 0, 64, 14}},
      {"picture at 50 %", PictureBox(picture, 64, 64, 1280, 720), {640, 360, 64, 64}},
      {"picture moved in", PictureBox(picture, 1000, 600, 1280, 720), {280, 120, 1000, 600}},
      {"picture larger than the stream",
       PictureBox(picture, 2000, 900, 1280, 720),
       {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.x << "," << c.got.y << " " << c.got.width
                             << "x" << c.got.height;
  }
  EXPECT_EQ(FontSizeFor(1920), 18);
  EXPECT_EQ(FontSizeFor(1280), 16);
}

// --- pixels -----------------------------------------------------------------------

TEST(OsdPixelTest, ConversionOpacityInversionAndLight) {
  image::RgbaImage png{1, 1, {255, 0, 0, 128}};
  Surface s;
  s.Reset(1, 1);
  s.CopyPicture(png);
  EXPECT_EQ(s.rgba, (std::vector<uint8_t>{128, 0, 0, 128}));  // premultiplied
  struct Case {
    int opacity;
    uint16_t want;
  } cases[] = {{100, 0x8800}, {50, 0x4800}, {0, 0x0800}, {150, 0x8800}, {-5, 0x0800}};
  for (const Case& c : cases) EXPECT_EQ(ToArgb4444(s.rgba.data(), c.opacity), c.want) << c.opacity;

  // Over a bright background a visible pixel turns dark grey with its alpha.
  Surface two;
  two.Reset(2, 1);
  two.rgba = {255, 255, 255, 255, 0, 0, 0, 0};
  std::vector<uint8_t> canvas(16, 0);
  ToCanvas(
      two, 100, [](int) { return true; }, canvas.data(), 8, 2, 1);
  EXPECT_EQ(canvas[0] | (canvas[1] << 8), 0xF555);
  EXPECT_EQ(canvas[2] | (canvas[3] << 8), 0x0000);  // transparent stays so
  EXPECT_EQ(canvas[4], 0x23);                       // the stride's padding keeps the fill

  // Hysteresis: dark turns bright above 197, bright stays bright above 177.
  LightTable light;
  auto step = [&](uint8_t y) {
    light.Update(&y, 1, 1, 1);
    return light.Bright(0, 0, 1, 1);
  };
  EXPECT_FALSE(step(197));
  EXPECT_TRUE(step(198));
  EXPECT_TRUE(step(178));
  EXPECT_FALSE(step(177));
  EXPECT_FALSE(step(190));
}

// Refreshed only under the regions it is asked about, the table answers for every pixel of those
// regions as a table refreshed whole does, also where a region's edge rounds onto the picture's.
TEST(OsdPixelTest, LightTableUnderRegionsAnswersAsTheWholeOne) {
  constexpr int kW = 64, kH = 48;  // the detection picture, smaller than the stream
  std::vector<uint8_t> luma(kW * kH);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>((i * 37) % 256);
  struct Case {
    const char* name;
    LightTable::Watched watched;
  };
  const std::vector<Case> cases = {
      {"inside", {{101, 57, 230, 31}, 1920, 1080}},
      {"touching the right and bottom edges", {{1700, 1000, 220, 80}, 1920, 1080}},
      {"a smaller stream", {{0, 0, 77, 13}, 640, 360}},
  };
  for (const Case& c : cases) {
    LightTable whole, under;
    whole.Update(luma.data(), kW, kW, kH);
    under.UpdateUnder(luma.data(), kW, kW, kH, std::span(&c.watched, 1));
    const Box& b = c.watched.box;
    for (int y = b.y; y < b.y + b.height; ++y) {
      for (int x = b.x; x < b.x + b.width; ++x) {
        ASSERT_EQ(under.Bright(x, y, c.watched.streamWidth, c.watched.streamHeight),
                  whole.Bright(x, y, c.watched.streamWidth, c.watched.streamHeight))
            << c.name << " at " << x << "," << y;
      }
    }
  }
}

// --- the display on the simulated chip ------------------------------------------------

class FixedDevice : public DeviceInfo {
 public:
  std::string GetDeviceModel() override { return "ZV-100"; }
  StatusInfo GetStatus() override { return {}; }
};

std::string Base64(const std::vector<uint8_t>& b) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = b[i] << 16;
    if (i + 1 < b.size()) v |= b[i + 1] << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < b.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? k[v & 63] : '=';
  }
  return out;
}

// A w x h 24-bit BMP of one colour.
std::vector<uint8_t> SolidBmp(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  const int stride = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + static_cast<uint32_t>(stride * h);
  std::vector<uint8_t> out(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  out[26] = 1;
  out[28] = 24;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &out[54 + static_cast<size_t>(y) * stride + x * 3];
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
  return out;
}

class OsdDisplayTest : public ::testing::Test {
 protected:
  static constexpr int kW = 640, kH = 360;

  void SetUp() override {
    mi_sim::ForTestReset();
    mi_sim::SetFileRoot("");
    mi_sim::Scene scene;
    scene.bars = scene.marker = scene.barcode = false;
    mi_sim::SetScene(scene);
    std::filesystem::create_directories(root_ / "/etc/fonts");
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                               root_ / "/etc/fonts/UbuntuMono-Regular.ttf");
    mi_sim::tools::PipelineConfig c;
    c.streams = {{"mjpeg", kW, kH}, {"mjpeg", 320, 240}};
    std::string error;
    ASSERT_TRUE(pipeline_.Up(c, &error)) << error;
    ASSERT_FALSE(bus_->Register(kMdAddHandle, [this](const std::string&, const EventHandler& h) {
      std::lock_guard lock(mu_);
      motion_ = h;
      return Result<bool>(motionNow_);
    }));
    ASSERT_FALSE(bus_->Register(kMdDelHandle, [this](const std::string&) {
      ++deleted_;
      return Error();
    }));
    video_.Streams.resize(3);
    video_.Streams[0].StreamAttr = {.Enabled = true, .Width = kW, .Height = kH};
    video_.Streams[1].StreamAttr = {.Enabled = true, .Width = 320, .Height = 240};
    video_.Common.OSD = {.Enabled = true, .TextTransparency = 100, .ImageTransparency = 100};
  }
  void TearDown() override {
    EXPECT_FALSE(osd_->StopOSD());
    std::string error;
    pipeline_.Down(&error);
    mi_sim::ForTestReset();
  }

  Error Start() {
    return osd_->StartOSD(Context::Background(), log_, bus_, std::make_shared<FixedDevice>(), cfg_,
                          video_);
  }

  void Motion(Value v) {
    EventHandler h;
    {
      std::lock_guard lock(mu_);
      h = motion_;
    }
    ASSERT_TRUE(h);
    h({v});
  }

  std::optional<mi_sim::RegionState> RegionOf(uint32_t handle) {
    for (const auto& r : mi_sim::GetRegions()) {
      if (r.handle == handle) return r;
    }
    return std::nullopt;
  }

  // Luma and Cr of the main scaler's picture at (x, y).
  std::pair<int, int> At(int x, int y) {
    std::vector<uint8_t> nv12;
    int w, h, stride;
    std::string error;
    EXPECT_TRUE(pipeline_.Grab(0, &nv12, &w, &h, &stride, &error)) << error;
    const size_t c =
        static_cast<size_t>(stride) * h + static_cast<size_t>(y / 2) * stride + (x / 2) * 2 + 1;
    return {nv12[static_cast<size_t>(y) * stride + x], nv12[c]};
  }

  // Brightest luma inside a box of the main picture.
  int Brightest(int x0, int y0, int w, int h) {
    std::vector<uint8_t> nv12;
    int fw, fh, stride;
    std::string error;
    EXPECT_TRUE(pipeline_.Grab(0, &nv12, &fw, &fh, &stride, &error)) << error;
    int best = 0;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) best = std::max<int>(best, nv12[y * stride + x]);
    }
    return best;
  }

  // Whether the main mark shows, once it is drawn: the handler hands the drawing off.
  bool MarkShows(bool want) {
    const auto mark = *RegionOf(0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool shows = false;
    do {
      shows = Brightest(mark.attached[0].x, mark.attached[0].y, mark.width, mark.height) > 200;
      if (shows == want) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return shows;
  }

  hovar::testing::SandboxRoot root_;
  mi_sim::tools::Pipeline pipeline_;
  std::shared_ptr<ZBus> bus_ = zbus::New();
  std::shared_ptr<hovar::testing::RecordingLogger> log_ =
      std::make_shared<hovar::testing::RecordingLogger>();
  std::shared_ptr<hovar::testing::FakeConfig> cfg_ = std::make_shared<hovar::testing::FakeConfig>();
  std::shared_ptr<Osd> osd_ = NewOsd();
  VideoAttr video_;
  std::mutex mu_;
  EventHandler motion_;
  bool motionNow_ = false;  // the detector's answer to a subscription: its last state
  std::atomic<int> deleted_{0};
};

TEST_F(OsdDisplayTest, TextEverySecondAndTheMarkFollowsMotion) {
  ASSERT_FALSE(Start());
  const auto regions = mi_sim::GetRegions();
  ASSERT_EQ(regions.size(), 4u);  // main mark and text, sub mark and text
  const auto mark = *RegionOf(0);
  EXPECT_EQ((std::array{mark.width, mark.height, mark.attached[0].x, mark.attached[0].y}),
            (std::array{48, 36, 19, 324}));
  EXPECT_EQ(mark.attached[0].layer, 2);
  EXPECT_EQ(RegionOf(3)->attached[0].chn, 1);  // sub text on the sub scaler

  // The text is redrawn once a second and shows white glyphs on the dark flat scene.
  const auto first = RegionOf(1)->updates;
  std::this_thread::sleep_for(2200ms);
  const auto text = *RegionOf(1);
  EXPECT_GE(text.updates, first + 2);
  EXPECT_GT(Brightest(0, 0, text.width, text.height), 200);

  EXPECT_LT(Brightest(mark.attached[0].x, mark.attached[0].y, mark.width, mark.height), 150);
  Motion(true);
  EXPECT_TRUE(MarkShows(true));
  Motion(false);
  EXPECT_FALSE(MarkShows(false));
  Motion(std::string("yes"));
  for (int i = 0; i < 500 && !log_->Has(Severity::Error, "can't cast bool"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log_->Has(Severity::Error, "can't cast bool to eventsHandle"));

  ASSERT_FALSE(osd_->StopOSD());
  EXPECT_TRUE(mi_sim::GetRegions().empty());
  EXPECT_FALSE(mi_sim::RegionsInitialized());
  EXPECT_EQ(deleted_, 1);
  Motion(true);  // a late event finds nothing to draw into
  EXPECT_TRUE(mi_sim::GetRegions().empty());
}

// A display that starts while the detector reports motion (a late start, or a restart for a
// changed setting) learns of it from the subscription's answer: the detector sends only changes.
TEST_F(OsdDisplayTest, StartDuringMotionShowsTheMark) {
  {
    std::lock_guard lock(mu_);
    motionNow_ = true;
  }
  ASSERT_FALSE(Start());
  EXPECT_TRUE(MarkShows(true));
  Motion(false);
  EXPECT_FALSE(MarkShows(false));
}

// The detector calls its subscribers one after another and its results wait behind them: the
// handler only hands the state over, and the mark is drawn on the display's own thread.
TEST_F(OsdDisplayTest, MotionHandlerDrawsNothingOnTheDetectorsThread) {
  ASSERT_FALSE(Start());
  const uint64_t seq = mi_sim::LastTraceSeq();
  Thread sender = StartThread("md-sender-test", [&] { Motion(true); });
  sender.join();
  EXPECT_TRUE(MarkShows(true));
  for (const mi_sim::TraceEntry& e : mi_sim::Trace(seq)) {
    EXPECT_NE(e.thread, "md-sender-test") << e.call;
  }
  // Quick changes: the last state is what stays drawn.
  for (bool on : {false, true, false, true, false}) Motion(on);
  EXPECT_FALSE(MarkShows(false));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(MarkShows(false));
}

// A region module that an earlier run left initialised makes this start's init fail; the stop
// de-initialises it all the same, so the next start finds it clean.
TEST_F(OsdDisplayTest, StopDeinitialisesTheRegionModuleAfterAFailedInit) {
  MI_RGN_PaletteTable_t palette{};
  ASSERT_EQ(MI_RGN_Init(&palette), MI_SUCCESS);
  ASSERT_FALSE(Start());
  EXPECT_TRUE(log_->Has(Severity::Error, "MI_RGN_Init"));
  ASSERT_FALSE(osd_->StopOSD());
  EXPECT_FALSE(mi_sim::RegionsInitialized());
  const uint64_t seq = mi_sim::LastTraceSeq();
  ASSERT_FALSE(Start());
  EXPECT_EQ(mi_sim::CountCalls("MI_RGN_Init", seq, true), 1);
}

TEST_F(OsdDisplayTest, PictureFromTheExtraData) {
  video_.Common.OSD.EnabledImage = true;
  video_.Common.OSD.ImagePosX = video_.Common.OSD.ImagePosY = 50;
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", Base64(SolidBmp(16, 16, 255, 0, 0))}}));
  ASSERT_FALSE(Start());
  const auto picture = RegionOf(2);  // main mark, main text, main picture
  ASSERT_TRUE(picture);
  EXPECT_EQ((std::array{picture->width, picture->height, picture->attached[0].x,
                        picture->attached[0].y, picture->attached[0].layer}),
            (std::array{16, 16, kW / 2, kH / 2, 1}));
  EXPECT_GT(At(kW / 2 + 8, kH / 2 + 8).second, 200);  // red: Cr high

  // A new picture through the bus; a broken one answers "incorrect data type".
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", Base64(SolidBmp(24, 8, 0, 0, 255))}}));
  ASSERT_TRUE(bus_->Call(kOsdUpdateImage));
  EXPECT_EQ(RegionOf(2)->width, 24);
  EXPECT_LT(At(kW / 2 + 8, kH / 2 + 4).second, 128);  // blue: Cr low
  for (const char* bad : {"!!!", ""}) {
    ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", bad}}));
    auto r = bus_->Call(kOsdUpdateImage);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrIncorrectDataType)) << bad;
  }

  // Opacity 0 hides it.
  ASSERT_FALSE(osd_->StopOSD());
  video_.Common.OSD.ImageTransparency = 0;
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", Base64(SolidBmp(16, 16, 255, 0, 0))}}));
  ASSERT_FALSE(Start());
  EXPECT_NEAR(At(kW / 2 + 8, kH / 2 + 8).second, 128, 2);

  // Stopped: the picture waits for the next start.
  ASSERT_FALSE(osd_->StopOSD());
  EXPECT_TRUE(bus_->Call(kOsdUpdateImage));
  EXPECT_TRUE(mi_sim::GetRegions().empty());
}

TEST_F(OsdDisplayTest, RefusalsAndALongTextOnASmallStream) {
  // Never started: nothing answers the picture command.
  EXPECT_TRUE(bus_->Call(kOsdUpdateImage).error().Is(ErrNotFound));

  video_.Common.OSD.UserText = std::string(200, 'W');
  ASSERT_FALSE(Start());
  const auto sub = *RegionOf(3);
  EXPECT_EQ(sub.width, 320);
  EXPECT_GE(sub.attached[0].x, 0);
  ASSERT_FALSE(osd_->StopOSD());

  std::filesystem::remove(root_ / "/etc/fonts/UbuntuMono-Regular.ttf");
  Error e = Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("UbuntuMono-Regular.ttf"), std::string::npos) << e.Text();
  EXPECT_EQ(mi_sim::GetRegions().size(), 1u);  // the main mark, until the stop
  ASSERT_FALSE(osd_->StopOSD());
  EXPECT_TRUE(mi_sim::GetRegions().empty());
}

// Live changes restart the display again and again while motion events and
// picture loads arrive from other threads: nothing is left behind (run under
// ThreadSanitizer and AddressSanitizer too).
TEST_F(OsdDisplayTest, RestartsUnderEventsLeaveNothingBehind) {
  video_.Common.OSD.EnabledImage = true;
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", Base64(SolidBmp(16, 16, 255, 0, 0))}}));
  ASSERT_FALSE(Start());
  std::atomic<bool> done{false};
  std::thread events([&] {
    for (bool on = true; !done; on = !on) {
      EventHandler h;
      {
        std::lock_guard lock(mu_);
        h = motion_;
      }
      if (h) h({Value(on)});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread pictures([&] {
    while (!done) {
      (void)bus_->Call(kOsdUpdateImage);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(osd_->StopOSD());
    video_.Common.OSD.TextPosX = static_cast<uint16_t>(i * 60);
    video_.Common.OSD.UserText = i % 2 ? "gate" : "";
    ASSERT_FALSE(Start());
  }
  done = true;
  events.join();
  pictures.join();
  ASSERT_FALSE(osd_->StopOSD());
  EXPECT_TRUE(mi_sim::GetRegions().empty());
  EXPECT_FALSE(mi_sim::RegionsInitialized());
  EXPECT_FALSE(log_->Has(Severity::Error, "fail"));
}

}  // namespace
}  // namespace hovar::streamd::osd
