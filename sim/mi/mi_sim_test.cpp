/*
 * Drives the simulated MI_* calls through googletest, either directly or through a Pipeline that
 * builds the usual chain from sensor to VIF, VPE, DIVP and VENC. Encoded frames come back through
 * Pipeline::Read or raw GetStream calls, and SplitNals and BitReader take them apart to check
 * their syntax; raw pictures are grabbed from DIVP or VPE output ports and searched for the
 * marker. The simulator's state is shared by the whole process, so the fixture resets it around
 * each test, and loops that want a fresh start reset it again per case. The scene, the file root
 * and injected faults steer the simulator, while encoder state and the call trace show what it
 * did. Most calls depend on order: initialise, create, bind and start, then stop, unbind and
 * destroy.
 */
#include "mi_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim_pipeline.h"
#include "platform/chip/mi_divp.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_sys.h"
#include "platform/chip/mi_venc.h"
#include "platform/chip/mi_vif.h"
#include "platform/chip/mi_vpe.h"

namespace hovar::mi_sim {
namespace {

using tools::Frame;
using tools::Pipeline;
using tools::PipelineConfig;
using tools::StreamConfig;

// Only a wait for what must come: a loaded machine's sanitized encoder may take seconds.
constexpr int kReadTimeoutMs = 20000;

// ---- Bitstream helpers: start codes, NAL units, Exp-Golomb fields ----

struct Nal {
  // The value is nal_unit_type, whose numbering depends on the codec: 7 is an SPS in H.264, while
  // H.265 uses 33 for it.
  int type = 0;
  std::vector<uint8_t> rbsp;  // payload after the NAL header, emulation prevention removed
};

// NAL units of an Annex-B buffer; `four_byte_only` says whether every start code had 4 bytes.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& b, bool h265, bool* four_byte_only) {
  // An empty buffer, or one without a start code, gives an empty list and leaves the flag true, so
  // a caller must also check that units were found.
  std::vector<Nal> nals;
  *four_byte_only = true;
  std::vector<size_t> starts;
  // In 00 00 00 01 67 the three-byte pattern matches at i = 1, the byte before it is zero, and the
  // unit starts at offset 4. A match at offset 0 or after a nonzero byte is a 3-byte start code
  // and clears the flag.
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (i == 0 || b[i - 1] != 0) *four_byte_only = false;
      starts.push_back(i + 3);
      // Together with the loop's own increment this moves three bytes on, just past the start code
      // that was found.
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    // Taking 4 off the next start removes its whole start code, which holds only for 4-byte codes.
    // The unit's bounds are therefore meaningful only together with a true four_byte_only. The
    // last unit runs to the end of the buffer.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : b.size();
    Nal nal;
    const size_t header = h265 ? 2 : 1;
    // H.264 keeps the type in the low five bits of a one-byte header, so 0x67 gives 7. H.265 has a
    // two-byte header with the type in bits 1 to 6 of the first byte, so 0x40 gives 32.
    nal.type = h265 ? (b[starts[k]] >> 1) & 0x3F : b[starts[k]] & 0x1F;
    int zeros = 0;
    for (size_t i = starts[k] + header; i < end; ++i) {
      // An encoder inserts 03 after two zero bytes so that payload never looks like a start code.
      // Dropping it turns 00 00 03 01 back into 00 00 01; without this, the bit positions read
      // later would shift. The zero count restarts because the inserted byte breaks the run.
      if (zeros >= 2 && b[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = b[i] == 0 ? zeros + 1 : 0;
      nal.rbsp.push_back(b[i]);
    }
    nals.push_back(std::move(nal));
  }
  return nals;
}

// Reads bits from the most significant end of each byte, the order H.264 headers use. It keeps a
// reference only, so the vector has to outlive the reader.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& d) : d_(d) {}
  int Bit() {
    // Past the end the reader yields zeros and stays where it is, so a short payload shows up as
    // wrong field values rather than as an out-of-range access.
    if (pos_ >= d_.size() * 8) return 0;
    int bit = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }
  // Decodes an unsigned Exp-Golomb value: count the zeros before the first 1, then read that many
  // more bits. For 00101 there are two zeros, the loop also consumes the 1, the remaining bits 01
  // give 1, and the result is 4 - 1 + 1 = 4.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 32) ++zeros;
    uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) v = (v << 1) | static_cast<uint32_t>(Bit());
    return (1u << zeros) - 1 + v;
  }

 private:
  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
};

// Builds the expected result from module and failure kind, so the same kind reported by two
// modules compares as two different codes.
MI_S32 Code(int module, MI_ErrKind_e kind) { return MI_ERR_CODE(module, kind); }

MI_SYS_ChnPort_t Port(MI_ModuleId_e mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  MI_SYS_ChnPort_t p{};
  p.eModId = mod;
  p.u32DevId = dev;
  p.u32ChnId = chn;
  p.u32PortId = port;
  return p;
}

// Changes only the first stream, which the default configuration must already contain. The other
// settings keep their defaults, and tests below count on those: a GOP of 30 in the bitstream test
// and 15 pictures a second in the bit rate test.
PipelineConfig OneStream(const std::string& codec = "h264", int width = 640, int height = 360) {
  PipelineConfig c;
  c.streams.front().codec = codec;
  c.streams.front().width = width;
  c.streams.front().height = height;
  return c;
}

// Fixture for the whole suite. Its helpers turn Pipeline's error text into test messages, so a
// failing step says what the pipeline complained about.
class MiSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting before as well as after a test keeps objects, faults or counters of an earlier one
    // from reaching it. The file root is cleared and the fast pace chosen afterwards, so a test
    // that needs real time has to ask for it.
    ForTestReset();
    SetFileRoot("");
    Scene scene;
    scene.pace = Pace::kFast;
    SetScene(scene);
  }
  void TearDown() override { ForTestReset(); }

  void SetPace(Pace pace) {
    // Works on a copy of the current scene so that settings a test has already made, such as the
    // stride padding, survive the change of pace.
    Scene s = GetScene();
    s.pace = pace;
    SetScene(s);
  }

  void Up(Pipeline& p, const PipelineConfig& c) {
    std::string error;
    // A fatal assertion leaves only this helper, not the test that called it. After a failed start
    // the test goes on and reports further failures, of which the first is the one to read.
    ASSERT_TRUE(p.Up(c, &error)) << error;
  }

  std::vector<Frame> Read(Pipeline& p, int stream, int count) {
    std::vector<Frame> frames;
    std::string error;
    // A non-fatal check is needed because googletest's ASSERT macros cannot be used in a function
    // that returns a value. On a timeout the frames received so far are returned, which is why
    // callers compare the size before they index.
    EXPECT_TRUE(p.Read(
        stream, count, [&](const Frame& f) { frames.push_back(f); }, kReadTimeoutMs, &error))
        << error;
    return frames;
  }

  std::filesystem::path TempDir() {
    // The process id and the test name keep parallel runs and different tests apart. A leftover
    // directory of the same name is deleted first, so a second call within one test would wipe
    // what the first call's user had written. Removing it at the end is up to the test.
    auto dir = std::filesystem::temp_directory_path() /
               ("mi_sim_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }
};

// ---- Result contract and order checks ----

TEST_F(MiSimTest, SysInitIsIdempotentAndExitWaitsForTheObjects) {
  EXPECT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(MI_SYS_Init(), MI_SUCCESS);
  Pipeline p;
  Up(p, OneStream());
  // The pipeline's objects still exist, so the exit is refused and must leave them usable: the
  // orderly Down that follows has to succeed.
  EXPECT_EQ(MI_SYS_Exit(), Code(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY));
  std::string error;
  EXPECT_TRUE(p.Down(&error)) << error;
  EXPECT_EQ(MI_SYS_Exit(), MI_SUCCESS);  // idempotent once down
  // After the exit the module calls are refused just as they are before the first MI_SYS_Init.
  EXPECT_EQ(MI_VPE_StartChannel(0), Code(E_MI_MODULE_ID_VPE, E_MI_ERR_SYS_NOTREADY));
}

// Each row brings the simulator to the state it needs from scratch, makes one wrong call and names
// the code expected. A new row must use a code no other row has, or the count at the end of the
// test has to be adapted.
TEST_F(MiSimTest, WrongOrdersFailWithDistinctCodes) {
  struct Case {
    const char* name;
    std::function<MI_S32()> act;  // sets up what it needs and returns the call's result
    MI_S32 want;
  };
  auto up = [] {
    // Static, because the pipeline object must still exist when the row makes its wrong call after
    // this helper has returned. Assigning a fresh object discards what the previous row left in
    // it.
    static Pipeline p;
    p = Pipeline{};
    std::string error;
    EXPECT_TRUE(p.Up(OneStream(), &error)) << error;
  };
  const std::vector<Case> cases = {
      {"call before MI_SYS_Init", [] { return MI_VPE_StartChannel(0); },
       Code(E_MI_MODULE_ID_VPE, E_MI_ERR_SYS_NOTREADY)},
      {"create twice",
       [] {
         MI_SYS_Init();
         MI_DIVP_ChnAttr_t a{};
         a.u32MaxWidth = 640;
         a.u32MaxHeight = 480;
         // The first creation is left unchecked here; only the second one, on the same channel
         // number, supplies the row's result.
         MI_DIVP_CreateChn(3, &a);
         return MI_DIVP_CreateChn(3, &a);
       },
       Code(E_MI_MODULE_ID_DIVP, E_MI_ERR_EXIST)},
      {"bind before create",
       [] {
         MI_SYS_Init();
         MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
         MI_SYS_ChnPort_t venc = Port(E_MI_MODULE_ID_VENC, 0, 0, 0);
         return MI_SYS_BindChnPort2(&divp, &venc, 30, 15, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
       },
       Code(E_MI_MODULE_ID_SYS, E_MI_ERR_UNEXIST)},
      {"frame rate 0",
       [&] {
         up();
         MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
         MI_SYS_ChnPort_t venc = Port(E_MI_MODULE_ID_VENC, 0, 0, 0);
         // The existing connection has to go first, since binding the same pair again is refused
         // with the EXIST kind and would hide the check of the rate.
         MI_SYS_UnBindChnPort(&divp, &venc);
         return MI_SYS_BindChnPort2(&divp, &venc, 30, 0, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
       },
       Code(E_MI_MODULE_ID_SYS, E_MI_ERR_ILLEGAL_PARAM)},
      {"destroy before unbind",
       [&] {
         up();
         return MI_VENC_DestroyChn(0);
       },
       Code(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY)},
      {"stop a bound stage",
       [&] {
         up();
         return MI_VPE_StopChannel(0);
       },
       Code(E_MI_MODULE_ID_VPE, E_MI_ERR_BUSY)},
      {"destroy a started stage",
       [&] {
         up();
         MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, 0, 1);
         MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
         MI_SYS_ChnPort_t venc = Port(E_MI_MODULE_ID_VENC, 0, 0, 0);
         // Both neighbours are unbound so that the scaler is started but no longer bound. That
         // separates this refusal, NOT_PERM, from the BUSY that a bound stage reports.
         MI_SYS_UnBindChnPort(&vpe, &divp);
         MI_SYS_UnBindChnPort(&divp, &venc);
         return MI_DIVP_DestroyChn(0);
       },
       Code(E_MI_MODULE_ID_DIVP, E_MI_ERR_NOT_PERM)},
      {"GetBuf beyond the user depth",
       [&] {
         up();
         MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
         MI_SYS_BufInfo_t info{};
         MI_SYS_BUF_HANDLE h1 = 0, h2 = 0;
         // The first buffer is deliberately not given back: it uses up the whole depth, so the
         // next request has to fail.
         EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&divp, &info, &h1), MI_SUCCESS);  // depth 1
         return MI_SYS_ChnOutputPortGetBuf(&divp, &info, &h2);
       },
       Code(E_MI_MODULE_ID_SYS, E_MI_ERR_BUF_FULL)},
      {"release an unknown stream",
       [&] {
         up();
         MI_VENC_Pack_t pack{};
         MI_VENC_Stream_t s{};
         s.pstPack = &pack;
         s.u32PackCount = 1;
         // No stream has been fetched in this row, so this handle cannot belong to one that is
         // waiting to be released.
         s.hMiSys = 12345;
         return MI_VENC_ReleaseStream(0, &s);
       },
       Code(E_MI_MODULE_ID_VENC, E_MI_ERR_BADADDR)},
      {"start a scaler before its output is set",
       [] {
         MI_SYS_Init();
         MI_DIVP_ChnAttr_t a{};
         a.u32MaxWidth = 640;
         a.u32MaxHeight = 480;
         // Creating the channel sets only its maximum size. Without output attributes the start is
         // refused, although the channel exists.
         MI_DIVP_CreateChn(4, &a);
         return MI_DIVP_StartChn(4);
       },
       Code(E_MI_MODULE_ID_DIVP, E_MI_ERR_NOT_CONFIG)},
      {"exit with objects alive",
       [&] {
         up();
         return MI_SYS_Exit();
       },
       Code(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY)},
      {"a JPEG channel bound on the H.264 device",
       [] {
         Pipeline p;
         PipelineConfig c = OneStream("mjpeg");
         std::string error;
         EXPECT_TRUE(p.Up(c, &error)) << error;
         MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
         MI_SYS_ChnPort_t jpeg_on_1 = Port(E_MI_MODULE_ID_VENC, 1, 0, 0);
         // The successful unbind proves that the JPEG channel sits on VENC device 1. The same
         // channel number on device 0 then names nothing that exists, which is what the row
         // expects.
         EXPECT_EQ(MI_SYS_UnBindChnPort(&divp, &jpeg_on_1), MI_SUCCESS);
         MI_SYS_ChnPort_t jpeg_on_0 = Port(E_MI_MODULE_ID_VENC, 0, 0, 0);
         return MI_SYS_BindChnPort2(&divp, &jpeg_on_0, 30, 15, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
       },
       Code(E_MI_MODULE_ID_SYS, E_MI_ERR_UNEXIST)},
  };
  std::set<MI_S32> codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not inherit objects from each other; the first one even needs the state before
    // MI_SYS_Init.
    ForTestReset();
    EXPECT_EQ(c.act(), c.want) << std::hex << c.want;
    codes.insert(c.want);
  }
  // Different kinds of failure in one module never share a code; the issue's six kinds
  // (create twice, unknown port, bound stage, rate 0, depth, unknown stream) differ by kind too.
  std::set<MI_U32> kinds;
  for (MI_ErrKind_e k : {E_MI_ERR_EXIST, E_MI_ERR_UNEXIST, E_MI_ERR_BUSY, E_MI_ERR_ILLEGAL_PARAM,
                         E_MI_ERR_BUF_FULL, E_MI_ERR_BADADDR}) {
    // One module is used for all six, so that only the kind can make the codes differ.
    kinds.insert(MI_ERR_KIND(Code(E_MI_MODULE_ID_SYS, k)));
  }
  EXPECT_EQ(kinds.size(), 6u);
  // Twelve rows give eleven codes. BUSY is expected three times but counts as three codes, because
  // it comes from VENC, VPE and SYS.
  EXPECT_EQ(codes.size(), cases.size() - 1);  // "bind before create" and the JPEG row share
}

// Runs two streams but starts only the first, then builds the same configuration again and starts
// the second. Down must therefore cope with a channel that never received, and must leave nothing
// behind that blocks a new pipeline.
TEST_F(MiSimTest, TheDaemonsTearDownOrderIsAccepted) {
  Pipeline p;
  PipelineConfig c = OneStream();
  c.streams.push_back(StreamConfig{"h264", 1280, 720, 15, 30, "main", "cbr", 2048});
  Up(p, c);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  ASSERT_EQ(Read(p, 0, 3).size(), 3u);
  ASSERT_TRUE(p.Down(&error)) << error;
  // And it comes up again: the sensor stayed enabled across the restart.
  Pipeline again;
  Up(again, c);
  ASSERT_TRUE(again.Start(1, &error)) << error;
  EXPECT_EQ(Read(again, 1, 2).size(), 2u);
}

// ---- Sensor ----

TEST_F(MiSimTest, SensorModesFollowTheModel) {
  struct Case {
    std::string model;
    MI_U32 count;
    MI_U8 index;
    MI_U16 crop_w, crop_h;
    MI_U32 max_fps;
  };
  const std::vector<Case> cases = {
      {"IMX307", 1, 0, 1920, 1080, 30},  {"IMX415", 8, 7, 3840, 2160, 30},
      {"IMX415", 8, 0, 3840, 2160, 20},  {"SC5235", 6, 3, 2560, 1440, 30},
      {"OS05A20", 1, 0, 2592, 1944, 30}, {"SC500AI", 1, 0, 2880, 1620, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " mode " + std::to_string(c.index));
    ForTestReset();
    Scene s;
    s.sensor_model = c.model;
    SetScene(s);
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    MI_U32 count = 0;
    ASSERT_EQ(MI_SNR_QueryResCount(E_MI_SNR_PAD_ID_0, &count), MI_SUCCESS);
    EXPECT_EQ(count, c.count);
    MI_SNR_Res_t res{};
    ASSERT_EQ(MI_SNR_GetRes(E_MI_SNR_PAD_ID_0, c.index, &res), MI_SUCCESS);
    EXPECT_EQ(res.stCropRect.u16Width, c.crop_w);
    EXPECT_EQ(res.stCropRect.u16Height, c.crop_h);
    EXPECT_EQ(res.u32MaxFps, c.max_fps);
    EXPECT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, c.index), MI_SUCCESS);
    EXPECT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0), MI_SUCCESS);
    MI_SNR_PlaneInfo_t plane{};
    ASSERT_EQ(MI_SNR_GetPlaneInfo(E_MI_SNR_PAD_ID_0, 0, &plane), MI_SUCCESS);
    EXPECT_EQ(plane.stCapRect.u16Width, c.crop_w);
    EXPECT_EQ(std::string(plane.s8SensorName), c.model);
    MI_U32 fps = 0;
    // No rate has been set, so the sensor is expected to run at the maximum of the selected mode.
    ASSERT_EQ(MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps), MI_SUCCESS);
    EXPECT_EQ(fps, c.max_fps);
    // Valid indexes end at count - 1, so the count itself is the first one out of range: 8 for the
    // IMX415, whose modes are 0 to 7.
    EXPECT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, c.count),
              Code(E_MI_MODULE_ID_SNR, E_MI_ERR_ILLEGAL_PARAM));
  }
}

TEST_F(MiSimTest, UnknownSensorHasNoModes) {
  Scene s;
  s.sensor_model = "XYZ123";
  SetScene(s);
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  // Starts at a value the call cannot be expected to return, so that a zero afterwards proves it
  // was written. Asking an unknown sensor for its modes succeeds with none; only selecting or
  // enabling it fails.
  MI_U32 count = 99;
  EXPECT_EQ(MI_SNR_QueryResCount(E_MI_SNR_PAD_ID_0, &count), MI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0), Code(E_MI_MODULE_ID_SNR, E_MI_ERR_ILLEGAL_PARAM));
  EXPECT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0), Code(E_MI_MODULE_ID_SNR, E_MI_ERR_NOT_SUPPORT));
}

TEST_F(MiSimTest, SensorModelComesFromTheBootEnvironment) {
  const auto root = TempDir();
  std::filesystem::create_directories(root / "dev");
  // The padding puts the first variable at offset 0x1E0004 of the simulated flash.
  std::string block(0x1E0000 + 4, '\0');
  // The zero bytes are appended as single characters because a string literal converted to
  // std::string would end at its first zero. Each one closes a variable, and the extra one at the
  // end closes the list. The unrelated variable in front makes sure the search goes beyond the
  // first entry.
  block += std::string("ZORVA_MODEL=x") + '\0' + "SENSOR_MODEL=IMX415" + '\0' + '\0';
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulator is pointed at it.
  std::ofstream(root / "dev/mtdblock0", std::ios::binary) << block;
  SetFileRoot(root.string());
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  MI_U32 count = 0;
  ASSERT_EQ(MI_SNR_QueryResCount(E_MI_SNR_PAD_ID_0, &count), MI_SUCCESS);
  // No model was set in the scene, so the eight modes of an IMX415 can only come from the file.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 7), MI_SUCCESS);
  // The root is reset before the directory disappears, so the simulator is no longer pointed at it
  // when it is deleted.
  SetFileRoot("");
  std::filesystem::remove_all(root);
}

TEST_F(MiSimTest, SensorStaysEnabledAcrossExit) {
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0), MI_SUCCESS);
  ASSERT_EQ(MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 25), MI_SUCCESS);
  // The refused rate must not disturb the 25 set before it, which the last check of this test
  // reads back.
  EXPECT_EQ(MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 0), Code(E_MI_MODULE_ID_SNR, E_MI_ERR_ILLEGAL_PARAM));
  ASSERT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0), MI_SUCCESS);
  EXPECT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0), MI_SUCCESS);
  MI_U32 fps = 0;
  ASSERT_EQ(MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps), MI_SUCCESS);
  EXPECT_EQ(fps, 25u);  // the same mode again keeps the rate set before the restart
}

// ---- Encoders and bitstream rules ----

struct CodecCase {
  const char* codec;
  const char* profile;
  int profile_idc;  // H.264 SPS profile_idc; 0 for H.265
  bool cabac;       // H.264 PPS entropy_coding_mode_flag
};

class BitstreamTest : public MiSimTest, public ::testing::WithParamInterface<CodecCase> {};

// Checks each encoded frame by itself: timestamp, number of packs, start codes and the sequence of
// NAL units. An IDR picture must bring its parameter sets with it, so that a viewer can begin
// there.
TEST_P(BitstreamTest, FollowsTheRulesTheContainersRelyOn) {
  const CodecCase& c = GetParam();
  const bool h265 = std::string(c.codec) == "h265";
  Pipeline p;
  PipelineConfig cfg = OneStream(c.codec);
  cfg.streams.front().profile = c.profile;
  Up(p, cfg);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  // With a GOP of 30, 62 frames cover the IDR pictures at indexes 0, 30 and 60 and one predicted
  // frame after the last of them.
  const std::vector<Frame> frames = Read(p, 0, 62);
  ASSERT_EQ(frames.size(), 62u);
  uint64_t last_pts = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& f = frames[i];
    EXPECT_GT(f.pts_us, last_pts);
    last_pts = f.pts_us;
    EXPECT_EQ(f.packs, 1);
    bool four = false;
    std::vector<Nal> nals = SplitNals(f.bytes, h265, &four);
    EXPECT_TRUE(four) << "a 3-byte start code";
    // Filler data of the constant bit rate may close the picture.
    while (!nals.empty() && nals.back().type == (h265 ? 38 : 12)) nals.pop_back();
    ASSERT_FALSE(nals.empty());
    std::vector<int> types;
    for (const Nal& n : nals) types.push_back(n.type);
    const bool idr = i % 30 == 0;  // GOP 30: IDR at frames 1, 31, 61
    if (h265) {
      // Two IDR types are allowed in H.265, 19 and 20, so the last entry is compared with itself
      // here and checked separately below. What this line fixes is the order VPS, SPS, PPS and a
      // single slice.
      EXPECT_EQ(types, idr ? std::vector<int>({32, 33, 34, types.back()}) : std::vector<int>({1}));
      if (idr) {
        EXPECT_TRUE(types.back() == 19 || types.back() == 20);
      }
    } else {
      EXPECT_EQ(types, idr ? std::vector<int>({7, 8, 5}) : std::vector<int>({1}));
      BitReader slice(nals.back().rbsp);
      slice.Ue();  // first_mb_in_slice
      // slice_type 0 to 4 and 5 to 9 name the same five types, the upper range promising that the
      // whole picture uses one type. Modulo 5 folds them, so 1 and 6 are both B slices. B slices
      // would make decoding order differ from display order.
      EXPECT_NE(slice.Ue() % 5, 1u) << "a B slice";
      if (idr) {
        // SplitNals has already removed the header, so the first payload byte of an SPS is
        // profile_idc.
        EXPECT_EQ(nals[0].rbsp[0], c.profile_idc);
        // A PPS begins with two Exp-Golomb numbers, its own id and that of its SPS. They vary in
        // length and must be read before the single entropy coding bit can be found.
        BitReader pps(nals[1].rbsp);
        pps.Ue();
        pps.Ue();
        EXPECT_EQ(pps.Bit(), c.cabac ? 1 : 0);
      }
    }
  }
}

// The name generator joins codec and profile with an underscore, since googletest accepts only
// letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Codecs, BitstreamTest,
    ::testing::Values(CodecCase{"h264", "base", 66, false}, CodecCase{"h264", "main", 77, true},
                      CodecCase{"h264", "high", 100, true}, CodecCase{"h265", "main", 0, false}),
    [](const auto& info) { return std::string(info.param.codec) + "_" + info.param.profile; });

// A constant rate has to be filled even when the picture does not change, while a variable rate
// may fall far below its limit. The factors are shares of the configured rate; 0 as the lower one
// means no minimum.
TEST_F(MiSimTest, ConstantRateStreamsTakeTheirBitRateOnAStillScene) {
  struct Case {
    const char* codec;
    const char* rc;
    int kbps;
    double low, high;  // of the bit rate (kbit/s x 1024)
  } cases[] = {
      {"h264", "cbr", 64, 0.75, 1.25},
      {"h264", "cbr", 1024, 0.75, 1.25},
      {"h264", "cbr", 8000, 0.75, 1.25},
      {"h265", "cbr", 64, 0.75, 1.25},
      {"h265", "cbr", 1024, 0.75, 1.25},
      {"h265", "cbr", 8000, 0.75, 1.25},
      // JPEG steers its quality: within what the picture can take at quality 5 to 95.
      {"mjpeg", "cbr", 1024, 0.75, 1.25},
      {"h264", "vbr", 8000, 0, 0.25},  // variable: the still scene takes what it needs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.rc + " " + std::to_string(c.kbps));
    Pipeline p;
    PipelineConfig cfg = OneStream(c.codec);
    cfg.streams.front().rc = c.rc;
    cfg.streams.front().bitrate_kbps = c.kbps;
    Up(p, cfg);
    std::string error;
    ASSERT_TRUE(p.Start(0, &error)) << error;
    // Ten seconds of pictures at the stream's 15 per second.
    size_t bytes = 0;
    // For 1024 kbit/s the target is 1,048,576 bits a second. Over ten seconds the 150 pictures
    // must then total between 983,040 and 1,638,400 bytes.
    for (const Frame& f : Read(p, 0, 150)) bytes += f.bytes.size();
    const double rate = static_cast<double>(bytes) * 8 / 10;
    const double want = c.kbps * 1024.0;
    EXPECT_GE(rate, want * c.low);
    EXPECT_LE(rate, want * c.high);
    // There is no reset between the cases, so each must free its channels before the next one
    // creates them again.
    ASSERT_TRUE(p.Down(&error)) << error;
  }
}

TEST_F(MiSimTest, JpegIsBaselineWithoutRestartMarkers) {
  Pipeline p;
  Up(p, OneStream("mjpeg"));
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  for (const Frame& f : Read(p, 0, 3)) {
    ASSERT_GT(f.bytes.size(), 4u);
    EXPECT_EQ(f.bytes[0], 0xFF);
    EXPECT_EQ(f.bytes[1], 0xD8);
    bool sof0 = false, dri = false, dht = false;
    // Walks the header segments after the two-byte start marker. A segment is FF, a marker byte
    // and a big-endian length that counts itself but not the marker, so a DRI segment with length
    // 4 moves the index by 6. The bound keeps both length bytes inside the frame.
    for (size_t i = 2; i + 3 < f.bytes.size();) {
      if (f.bytes[i] != 0xFF) break;
      const uint8_t marker = f.bytes[i + 1];
      // Start of scan: compressed data follows its header, and that cannot be walked by segment
      // length.
      if (marker == 0xDA) break;
      sof0 = sof0 || marker == 0xC0;
      dri = dri || marker == 0xDD;
      dht = dht || marker == 0xC4;
      i += 2 + ((f.bytes[i + 2] << 8) | f.bytes[i + 3]);
    }
    // C0 is the baseline frame header. The Huffman tables must be in each frame, and a restart
    // interval, marker DD, must not be announced.
    EXPECT_TRUE(sof0);
    EXPECT_TRUE(dht);
    EXPECT_FALSE(dri);
    EXPECT_EQ(f.bytes[f.bytes.size() - 2], 0xFF);
    EXPECT_EQ(f.bytes.back(), 0xD9);
  }
}

TEST_F(MiSimTest, OnePackPerNalUnitSharesTheTimestamp) {
  Scene s = GetScene();
  s.pack_per_nal = true;
  SetScene(s);
  Pipeline p;
  PipelineConfig cfg = OneStream();
  cfg.streams.front().rc = "vbr";  // no filler data after the picture
  Up(p, cfg);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  const MI_S32 fd = MI_VENC_GetFd(0);
  pollfd pfd{fd, POLLIN, 0};
  // Waiting for the descriptor makes sure a frame is queued before the query counts its packs.
  ASSERT_EQ(poll(&pfd, 1, kReadTimeoutMs), 1);
  MI_VENC_ChnStat_t stat{};
  ASSERT_EQ(MI_VENC_Query(0, &stat), MI_SUCCESS);
  EXPECT_EQ(stat.u32CurPacks, 3u);  // SPS, PPS, IDR slice
  MI_VENC_Pack_t packs[3] = {};
  MI_VENC_Stream_t stream{};
  stream.pstPack = packs;
  // Too few pack slots for the three waiting packs. The call must fail without consuming the
  // frame, because the next call still has to fetch it whole.
  stream.u32PackCount = 1;
  EXPECT_EQ(MI_VENC_GetStream(0, &stream, 100), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_ILLEGAL_PARAM));
  stream.u32PackCount = 3;
  ASSERT_EQ(MI_VENC_GetStream(0, &stream, 100), MI_SUCCESS);
  EXPECT_EQ(stream.u32PackCount, 3u);
  const int types[3] = {E_MI_VENC_H264E_NALU_SPS, E_MI_VENC_H264E_NALU_PPS,
                        E_MI_VENC_H264E_NALU_IDRSLICE};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(packs[k].u64PTS, packs[0].u64PTS);
    // Only the slice ends the picture; a reader that collects packs until this flag would
    // otherwise cut the frame after the SPS.
    EXPECT_EQ(packs[k].bFrameEnd, k == 2 ? TRUE : FALSE);
    EXPECT_EQ(packs[k].stDataType.eH264EType, types[k]);
    // Four bytes of start code and at least the NAL header byte. This has to hold before the first
    // four bytes are copied below.
    ASSERT_GE(packs[k].u32Len, 5u);
    EXPECT_EQ(std::vector<uint8_t>(packs[k].pu8Addr, packs[k].pu8Addr + 4),
              std::vector<uint8_t>({0, 0, 0, 1}));
  }
  EXPECT_EQ(MI_VENC_ReleaseStream(0, &stream), MI_SUCCESS);
  // The handle stopped being valid with the first release, so a repeated one is treated like an
  // unknown stream.
  EXPECT_EQ(MI_VENC_ReleaseStream(0, &stream), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_BADADDR));
}

TEST_F(MiSimTest, IdrComesFirstAfterStartAndAfterRequest) {
  Pipeline p;
  PipelineConfig cfg = OneStream();
  // Longer than the number of frames read here, so no periodic IDR can be mistaken for a requested
  // one.
  cfg.streams.front().gop = 1000;
  Up(p, cfg);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  auto is_idr = [](const Frame& f) {
    bool four;
    for (const Nal& n : SplitNals(f.bytes, false, &four)) {
      if (n.type == 5) return true;
    }
    return false;
  };
  // The start asks for an IDR just after reception begins: on a slow machine the encoder
  // may have taken its first picture (an IDR anyway) before the request came, which then
  // makes one of the next pictures an IDR too, but no more than that one.
  std::vector<Frame> frames = Read(p, 0, 6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_TRUE(is_idr(frames[0]));
  int early = 0;
  for (size_t i = 1; i < frames.size(); ++i) early += is_idr(frames[i]) ? 1 : 0;
  EXPECT_LE(early, 1);
  // The twelve frames read next exceed the eight that the full queue test finds waiting, so the
  // picture encoded after this request is among them.
  ASSERT_EQ(MI_VENC_RequestIdr(0, TRUE), MI_SUCCESS);
  // Frames already waiting in the queue were encoded before the request.
  frames = Read(p, 0, 12);
  int idrs = 0;
  for (const Frame& f : frames) idrs += is_idr(f) ? 1 : 0;
  EXPECT_EQ(idrs, 1);
  ASSERT_TRUE(p.Stop(0, &error)) << error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  frames = Read(p, 0, 1);
  ASSERT_EQ(frames.size(), 1u);
  // Frames left over from the first reception must not come out ahead of the new IDR.
  EXPECT_TRUE(is_idr(frames[0]));
  EXPECT_EQ(GetEncoderState(0).idr_requests, 3u);  // one per Start, one asked
}

TEST_F(MiSimTest, AnotherReceptionStartsWithAnIdrAndLaterTimestamps) {
  for (const char* codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    ForTestReset();
    SetPace(Pace::kFast);
    const bool h265 = std::string(codec) == "h265";
    Pipeline p;
    Up(p, OneStream(codec));
    // Calls the encoder directly, since Pipeline::Start would also request an IDR. What is tested
    // is that a new reception begins with one on its own.
    ASSERT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);
    // Stopping after 12 frames of a 30-frame GOP keeps the IDR checked below from being merely the
    // periodic one.
    std::vector<Frame> first = Read(p, 0, 12);
    ASSERT_EQ(MI_VENC_StopRecvPic(0), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);  // no IDR request this time
    std::vector<Frame> second = Read(p, 0, 2);
    ASSERT_EQ(second.size(), 2u);
    bool four;
    const std::vector<Nal> nals = SplitNals(second[0].bytes, h265, &four);
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(nals.front().type, h265 ? 32 : 7) << "parameter sets, then an IDR picture";
    // Timestamps continue across the pause instead of starting over, so a consumer that needs them
    // to increase can keep going.
    EXPECT_GT(second[0].pts_us, first.back().pts_us);
  }
}

// Binds a second encoder, channel 3 for H.264, to the scaler output that already feeds the JPEG
// channel, and expects both to receive pictures.
TEST_F(MiSimTest, OneScalerFeedsAStreamAndItsCompanion) {
  Pipeline p;
  Up(p, OneStream("mjpeg"));
  MI_VENC_ChnAttr_t a{};
  a.stVeAttr.eType = E_MI_VENC_MODTYPE_H264E;
  // The buffer size is that of one 4:2:0 picture: 640 x 360 luma bytes plus half as many for
  // chroma, 345,600 in all.
  a.stVeAttr.stAttrH264e = {640, 360, 640 * 360 * 3 / 2, 1, TRUE, 640, 360, 15, 0};
  a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264CBR;
  a.stRcAttr.stAttrH264Cbr = {30, 0, 15, 1, 1 << 20, 0};
  ASSERT_EQ(MI_VENC_CreateChn(3, &a), MI_SUCCESS);
  // Preset to a number that is not expected back, so that the 0 must have been written by the
  // call. It is the device the binding below has to name.
  MI_U32 dev = 9;
  ASSERT_EQ(MI_VENC_GetChnDevid(3, &dev), MI_SUCCESS);
  EXPECT_EQ(dev, 0u);
  MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  MI_SYS_ChnPort_t companion = Port(E_MI_MODULE_ID_VENC, 0, 3, 0);
  ASSERT_EQ(MI_SYS_BindChnPort2(&divp, &companion, 30, 15, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0),
            MI_SUCCESS);
  EXPECT_EQ(MI_SYS_BindChnPort2(&divp, &companion, 30, 15, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0),
            Code(E_MI_MODULE_ID_SYS, E_MI_ERR_EXIST));
  ASSERT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StartRecvPic(3), MI_SUCCESS);
  EXPECT_EQ(Read(p, 0, 2).size(), 2u);
  EXPECT_EQ(Read(p, 3, 2).size(), 2u);
  EXPECT_EQ(GetEncoderState(0).codec, E_MI_VENC_MODTYPE_JPEGE);
  EXPECT_EQ(GetEncoderState(3).codec, E_MI_VENC_MODTYPE_H264E);
  // Channel 3 is not part of the pipeline's configuration, so the test takes it down itself. The
  // order matters: a channel that is still bound cannot be destroyed.
  ASSERT_EQ(MI_VENC_StopRecvPic(3), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_UnBindChnPort(&divp, &companion), MI_SUCCESS);
  EXPECT_EQ(MI_VENC_DestroyChn(3), MI_SUCCESS);
}

TEST_F(MiSimTest, SizesAreTheEncodersAndOddSizesAreRefused) {
  Pipeline p;
  Up(p, OneStream("h264", 1282, 721));
  // The pipeline has reduced 1282 x 721 to a size the encoder takes. The direct call further down
  // passes the odd size unchanged and is refused, so the adjustment belongs to the pipeline and
  // not to the encoder.
  EXPECT_EQ(GetEncoderState(0).width, 1280);
  EXPECT_EQ(GetEncoderState(0).height, 720);
  std::string error;
  ASSERT_TRUE(p.Down(&error)) << error;
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  MI_VENC_ChnAttr_t a{};
  a.stVeAttr.eType = E_MI_VENC_MODTYPE_H264E;
  a.stVeAttr.stAttrH264e = {1282, 721, 1282 * 721 * 3 / 2, 1, TRUE, 1282, 721, 15, 0};
  a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264CBR;
  a.stRcAttr.stAttrH264Cbr = {30, 0, 15, 1, 1 << 20, 0};
  EXPECT_EQ(MI_VENC_CreateChn(0, &a), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_ILLEGAL_PARAM));
  a.stVeAttr.stAttrH264e = {1280, 720, 1280 * 720 * 3 / 2, 1, TRUE, 1280, 720, 15, 0};
  // The size is valid now, so this refusal can only come from the zero frame rate.
  a.stRcAttr.stAttrH264Cbr.u32SrcFrmRateNum = 0;
  EXPECT_EQ(MI_VENC_CreateChn(0, &a), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_ILLEGAL_PARAM));
  a.stRcAttr.stAttrH264Cbr.u32SrcFrmRateNum = 15;
  // Success here also shows that the two refused attempts left no channel behind; otherwise the
  // result would be EXIST, as in the next call.
  EXPECT_EQ(MI_VENC_CreateChn(0, &a), MI_SUCCESS);
  EXPECT_EQ(MI_VENC_CreateChn(0, &a), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_EXIST));
}

// ---- Descriptor, queue, timestamps ----

TEST_F(MiSimTest, DescriptorLivesAsLongAsTheProcess) {
  Pipeline p;
  Up(p, OneStream());
  const MI_S32 fd = MI_VENC_GetFd(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(MI_VENC_GetFd(0), fd);
  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "readable before any picture";
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  EXPECT_EQ(poll(&pfd, 1, kReadTimeoutMs), 1);
  ASSERT_TRUE(p.Stop(0, &error)) << error;
  while (GetEncoderState(0).queued > 0) ASSERT_EQ(Read(p, 0, 1).size(), 1u);
  // The descriptor must follow the queue: with reception stopped and the queue drained above, it
  // may no longer report data, or a poll loop would spin.
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "readable with the queue empty";
  EXPECT_EQ(MI_VENC_CloseFd(0), MI_SUCCESS);
  ASSERT_TRUE(p.Down(&error)) << error;
  Pipeline again;
  Up(again, OneStream());
  // Closing the descriptor and taking the pipeline down must not change its number, so a program
  // that kept the old value still polls the right channel. It must also be closed on exec, so that
  // child processes do not inherit it.
  EXPECT_EQ(MI_VENC_GetFd(0), fd);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A full queue costs the pictures that come while it is full, never an encoded frame: a P frame
// thrown out of the queue leaves the ones after it predicted from a picture the decoder never
// saw, and they decode cleanly into the wrong picture until the next IDR.
TEST_F(MiSimTest, FullQueueSkipsNewPicturesInRealTime) {
  SetPace(Pace::kRealtime);
  Pipeline p;
  PipelineConfig cfg = OneStream();
  // At 30 pictures a second with nobody reading, the eight places fill in roughly a quarter of a
  // second, so the wait for three drops is normally short.
  cfg.streams.front().fps = 30;
  Up(p, cfg);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GetEncoderState(0).drops < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One snapshot serves both checks, because the live counters keep moving while the encoder runs.
  const EncoderState st = GetEncoderState(0);
  EXPECT_GE(st.drops, 3u);
  EXPECT_EQ(st.queued, 8);
  // Every frame the encoder made comes out, in order, the queued ones and those after them.
  const std::vector<Frame> frames = Read(p, 0, 12);
  ASSERT_EQ(frames.size(), 12u);
  // The expected numbers are simply 0 to 11. Eight of the twelve frames were queued and the rest
  // were encoded once there was room, so a gap would mean that a skipped picture had used up a
  // number or an encoded frame was lost.
  std::vector<uint32_t> seqs, want;
  for (const Frame& f : frames) {
    want.push_back(static_cast<uint32_t>(seqs.size()));
    seqs.push_back(f.seq);
  }
  EXPECT_EQ(seqs, want);
  ASSERT_TRUE(p.Stop(0, &error)) << error;
  const EncoderState end = GetEncoderState(0);
  // Read only after the stop, when the counts have settled: each encoded frame was read, is still
  // queued or is held by a reader. Skipped pictures are not counted as frames.
  EXPECT_EQ(end.frames, frames.size() + static_cast<size_t>(end.queued) + end.held);
}

TEST_F(MiSimTest, RealTimeStampsFollowTheMonotonicClock) {
  SetPace(Pace::kRealtime);
  Pipeline p;
  PipelineConfig cfg = OneStream();
  cfg.sensor_fps = 30;
  cfg.streams.front().fps = 15;
  Up(p, cfg);
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  std::vector<Frame> frames = Read(p, 0, 8);
  ASSERT_EQ(frames.size(), 8u);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
  // The newest frame must be less than 200 ms old on the clock a program would compare it with.
  EXPECT_LT(std::llabs(now - static_cast<int64_t>(frames.back().pts_us)), 200000);
  // Steps of one frame period; a picture the encoder falls behind on (a slow sanitizer build)
  // is skipped, as a chip drops it, which makes a step of several periods.
  int single = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const int64_t step = static_cast<int64_t>(frames[i].pts_us - frames[i - 1].pts_us);
    // Rounds to the nearest whole number of 66,667 microsecond periods. A step of 133,334 gives
    // (133,334 + 33,333) / 66,667 = 2, so one picture was skipped. The tolerance below grows by
    // one microsecond per period because the true period is not a whole number.
    const int64_t periods = (step + 33333) / 66667;
    EXPECT_GE(periods, 1);
    EXPECT_NEAR(step, periods * 66667, periods);
    single += periods == 1 ? 1 : 0;
  }
  // Eight frames have seven steps between them; at least four must be single periods, so a run
  // that skips most pictures still fails.
  EXPECT_GE(single, 4);
  EXPECT_NEAR(GetEncoderState(0).rate, 15.0, 0.01);
}

TEST_F(MiSimTest, SensorRateChangeKeepsTimestampsIncreasing) {
  Pipeline p;
  Up(p, OneStream());
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  std::vector<Frame> frames = Read(p, 0, 10);
  ASSERT_EQ(MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, 25), MI_SUCCESS);
  // Appended to the same list so that the step from the frames before the change to those after it
  // is compared as well. Twenty frames reach beyond those already queued when the rate changed.
  for (const Frame& f : Read(p, 0, 20)) frames.push_back(f);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].pts_us, frames[i - 1].pts_us);
}

// ---- Frame buffers and orientation ----

TEST_F(MiSimTest, MarkerShowsTheConfiguredOrientation) {
  struct Case {
    int rotation;
    bool mirror, flip;
    int corner;  // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right
    bool along_x;
  };
  // The combined rows fix the order of operations. With 90 degrees and mirror, mirroring moves the
  // marker from top-left to top-right and the clockwise turn then takes it to bottom-right, corner
  // 3; turning first would bring it back to corner 0. A quarter turn also makes the marker run
  // down instead of across.
  const std::vector<Case> cases = {
      {0, false, false, 0, true},    {0, true, false, 1, true},    {0, false, true, 2, true},
      {0, true, true, 3, true},      {90, false, false, 1, false}, {180, false, false, 3, true},
      {270, false, false, 2, false}, {90, true, false, 3, false},  {270, false, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation) + " mirror " + std::to_string(c.mirror) +
                 " flip " + std::to_string(c.flip));
    ForTestReset();
    PipelineConfig cfg = OneStream();
    cfg.rotation = c.rotation;
    cfg.mirror = c.mirror;
    cfg.flip = c.flip;
    Pipeline p;
    Up(p, cfg);
    std::vector<uint8_t> nv12;
    int w, h, stride;
    std::string error;
    ASSERT_TRUE(p.Grab(0, &nv12, &w, &h, &stride, &error)) << error;
    const MarkerPose pose = FindMarker(nv12.data(), w, h, stride);
    EXPECT_EQ(pose.corner, c.corner);
    EXPECT_EQ(pose.along_x, c.along_x);
  }
}

TEST_F(MiSimTest, EngineRotationAloneTransposes) {
  PipelineConfig cfg = OneStream();
  cfg.rotation = 90;
  Pipeline p;
  Up(p, cfg);
  ASSERT_EQ(MI_SNR_SetOrien(E_MI_SNR_PAD_ID_0, FALSE, FALSE), MI_SUCCESS);  // undo the correction
  std::vector<uint8_t> nv12;
  int w, h, stride;
  std::string error;
  ASSERT_TRUE(p.Grab(0, &nv12, &w, &h, &stride, &error)) << error;
  const MarkerPose pose = FindMarker(nv12.data(), w, h, stride);
  // The marker stays in its corner and only its direction changes, which is a transposition. A
  // true 90 degree turn would put it in corner 1, so the pipeline has to add a sensor mirror or
  // flip to get there.
  EXPECT_EQ(pose.corner, 0);
  EXPECT_FALSE(pose.along_x);
}

TEST_F(MiSimTest, FrameBufferStrideMayExceedTheWidth) {
  Scene s = GetScene();
  // Rows become longer than the picture: 320 pixels plus 64 bytes give the stride of 384 expected
  // below, for luma and chroma alike. Code that steps by width would read a sheared picture.
  s.stride_pad = 64;
  SetScene(s);
  Pipeline p;
  Up(p, OneStream("h264", 320, 240));
  MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  ASSERT_EQ(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), MI_SUCCESS);
  const MI_SYS_FrameData_t& f = info.stFrameData;
  EXPECT_EQ(f.ePixelFormat, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420);
  EXPECT_EQ(f.u16Width, 320);
  EXPECT_EQ(f.u16Height, 240);
  EXPECT_EQ(f.u32Stride[0], 384u);
  EXPECT_EQ(f.u32Stride[1], 384u);
  const auto* luma = static_cast<const uint8_t*>(f.pVirAddr[0]);
  EXPECT_EQ(FindMarker(luma, 320, 240, 384).corner, 0);
  // The barcode drawn into the picture must match the sequence number in the buffer's description,
  // which ties the pixels to their metadata.
  EXPECT_EQ(ReadBarcode(luma, 320, 240, 384), static_cast<int>(info.u32SequenceNumber));
  // The chroma plane holds Cb then Cr: the top band is neutral grey, the first bar white.
  const auto* uv = static_cast<const uint8_t*>(f.pVirAddr[1]);
  // Cb and Cr alternate, so the pair for chroma column 100 starts at byte 200; 128 in both means
  // no colour.
  EXPECT_EQ(uv[2 * 100], 128);
  EXPECT_EQ(uv[2 * 100 + 1], 128);
  // The third bar (cyan) in the middle row: Cb high, Cr low.
  const uint8_t* mid = uv + static_cast<size_t>(f.u32Stride[1]) * 60;
  // Chroma has half the luma size in both directions, so row 60 is the middle of 120 rows and pair
  // 50 covers luma columns 100 and 101. Swapped chroma bytes would fail both checks.
  EXPECT_GT(mid[2 * 50], 140);
  EXPECT_LT(mid[2 * 50 + 1], 100);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), Code(E_MI_MODULE_ID_SYS, E_MI_ERR_BADADDR));
}

TEST_F(MiSimTest, EnginePortsGiveFramesAtTheirSize) {
  PipelineConfig cfg = OneStream();
  cfg.rotation = 90;
  Pipeline p;
  Up(p, cfg);
  MI_SYS_ChnPort_t port0 = Port(E_MI_MODULE_ID_VPE, 0, 0, 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  ASSERT_EQ(MI_SYS_ChnOutputPortGetBuf(&port0, &info, &handle), MI_SUCCESS);
  EXPECT_EQ(info.stFrameData.u16Width, 1080);  // rotated port 0 of a 1920 x 1080 sensor
  EXPECT_EQ(info.stFrameData.u16Height, 1920);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
  // VIF is part of the running chain too, but it does not hand out frames to the caller.
  MI_SYS_ChnPort_t vif = Port(E_MI_MODULE_ID_VIF, 0, 0, 0);
  EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&vif, &info, &handle),
            Code(E_MI_MODULE_ID_SYS, E_MI_ERR_NOT_SUPPORT));
}

// ---- Observation and control ----

TEST_F(MiSimTest, InjectedFaultsFailTheCallOnly) {
  Pipeline p;
  Up(p, OneStream());
  // The fields are the call, the code to return, the channel, how many matching calls pass first
  // and how many then fail. A code of 0 stands for the FAULT kind of the call's own module.
  InjectFault({"MI_VENC_StartRecvPic", 0, 0, 1, 1});
  EXPECT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);  // "after": 1
  EXPECT_EQ(MI_VENC_StartRecvPic(0), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_FAULT));
  EXPECT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);  // "times": 1
  // Here the code is returned as given, the channel -1 matches any channel, and a count of -1
  // keeps failing until the faults are cleared.
  InjectFault({"MI_SYS_ChnOutputPortGetBuf", -7, -1, 0, -1});
  MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), -7);
  EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), -7);
  // Three calls were made and one was faulted, so the encoder itself saw only two.
  EXPECT_EQ(GetEncoderState(0).start_recv_calls, 2u);  // the faulted call had no effect
  InjectFault({"MI_VENC_StopRecvPic", 0, 3, 0, -1});   // another channel only
  EXPECT_EQ(MI_VENC_StopRecvPic(0), MI_SUCCESS);
  ClearFaults();
  EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), MI_SUCCESS);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
}

TEST_F(MiSimTest, TraceRecordsEveryCallWithItsResult) {
  // Remembers where the trace stands, so that calls made earlier are neither counted nor returned.
  const uint64_t before = LastTraceSeq();
  Pipeline p;
  Up(p, OneStream());
  EXPECT_EQ(CountCalls("MI_SYS_BindChnPort2", before), 2);  // VIF -> VPE, DIVP -> VENC
  // Names are matched in full; a prefix match would count the two MI_SYS_BindChnPort2 calls here
  // as well.
  EXPECT_EQ(CountCalls("MI_SYS_BindChnPort", before), 1);   // VPE -> DIVP
  EXPECT_EQ(MI_VENC_DestroyChn(0), Code(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));
  const std::vector<TraceEntry> trace = Trace(before);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().call, "MI_SYS_Init");
  EXPECT_EQ(trace.back().call, "MI_VENC_DestroyChn");
  EXPECT_EQ(trace.back().args, "chn=0");
  EXPECT_EQ(trace.back().result, Code(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));
  // The last argument restricts the count to successful calls, and the only destroy was refused.
  EXPECT_EQ(CountCalls("MI_VENC_DestroyChn", before, true), 0);
  for (size_t i = 1; i < trace.size(); ++i) EXPECT_EQ(trace[i].seq, trace[i - 1].seq + 1);
}

TEST_F(MiSimTest, FilesUnderTheRootShowStateAndTakeSceneAndFaults) {
  const auto root = TempDir();
  SetFileRoot(root.string());
  const auto folder = root / "run/mi-sim";
  Pipeline p;
  Up(p, OneStream());
  // The thread names its calls by its own name, which state and trace are expected to show. Each
  // thread is joined before the next begins, so both calls are finished and recorded when the
  // files are read.
  std::thread([] {
    pthread_setname_np(pthread_self(), "viewer-a");
    MI_VENC_StartRecvPic(0);
  }).join();
  std::thread([] {
    pthread_setname_np(pthread_self(), "viewer-b");
    MI_VENC_StartRecvPic(0);
  }).join();
  // A missing file reads as empty text, so the searches below fail with a message instead of the
  // test crashing.
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string state = slurp(folder / "state.json");
  EXPECT_NE(state.find("\"receiving\": true"), std::string::npos) << state;
  EXPECT_NE(state.find("\"start_recv_calls\": 2"), std::string::npos) << state;
  EXPECT_NE(state.find("viewer-a"), std::string::npos);
  EXPECT_NE(state.find("viewer-b"), std::string::npos);
  EXPECT_NE(state.find("\"src\": \"DIVP:0:0:0\""), std::string::npos);
  const std::string trace = slurp(folder / "trace.log");
  EXPECT_NE(trace.find(" viewer-b MI_VENC_StartRecvPic chn=0 -> 0x0\n"), std::string::npos)
      << trace;

  // A scene file is picked up within about 200 ms of its change; so is a faults file.
  std::ofstream(folder / "scene.json") << R"({"stride_pad": 32, "pace": "fast"})";
  std::ofstream(folder / "faults.json")
      << R"([{"call": "MI_VENC_RequestIdr", "code": "0xA0029999"}])";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  ASSERT_EQ(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), MI_SUCCESS);
  // The pipeline was built before the scene file appeared, so the new padding must take effect for
  // buffers of a running chain.
  EXPECT_EQ(info.stFrameData.u32Stride[0], 640u + 32u);
  EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
  // The file gives the code as hexadecimal text. It lies above the largest positive MI_S32, so the
  // comparison goes through the unsigned value.
  EXPECT_EQ(MI_VENC_RequestIdr(0, TRUE), static_cast<MI_S32>(0xA0029999u));
  // Deleting a file must undo it: the fault ends and the padding returns to 0.
  std::filesystem::remove(folder / "faults.json");
  std::filesystem::remove(folder / "scene.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(MI_VENC_RequestIdr(0, TRUE), MI_SUCCESS);
  EXPECT_EQ(GetScene().stride_pad, 0);
  SetFileRoot("");
  std::filesystem::remove_all(root);
}

TEST_F(MiSimTest, ReplayHandsOutTheFixtureInALoop) {
  const auto dir = TempDir();
  std::vector<Frame> recorded;
  {
    Pipeline p;
    Up(p, OneStream());
    std::string error;
    ASSERT_TRUE(p.Start(0, &error)) << error;
    // 35 frames run past the IDR at index 30, so the recording is not a whole number of GOPs and
    // the loop has to restart at its real end.
    recorded = Read(p, 0, 35);
    ASSERT_TRUE(p.Down(&error)) << error;
  }
  {
    // The name carries codec and size, which have to match the stream for the recording to be
    // found. The block closes the file, and so flushes it, before replay is switched on.
    std::ofstream out(dir / "h264_640x360.h264", std::ios::binary);
    for (const Frame& f : recorded) {
      out.write(reinterpret_cast<const char*>(f.bytes.data()),
                static_cast<std::streamsize>(f.bytes.size()));
    }
  }
  Scene s = GetScene();
  s.replay_dir = dir.string();
  SetScene(s);
  Pipeline p;
  Up(p, OneStream());
  ASSERT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);  // no IDR request: it would skip ahead
  const std::vector<Frame> replayed = Read(p, 0, 40);
  ASSERT_EQ(replayed.size(), 40u);
  for (size_t i = 0; i < replayed.size(); ++i) {
    // Frame 35 must equal recorded frame 0 again. Comparing whole frames also shows that the file
    // was cut at the same picture boundaries at which it was written.
    EXPECT_EQ(replayed[i].bytes, recorded[i % recorded.size()].bytes) << "frame " << i;
  }
  EXPECT_EQ(GetEncoderState(0).error, "");
  std::filesystem::remove_all(dir);
}

TEST_F(MiSimTest, ReplayWithoutFixtureEncodesAndSaysSo) {
  Scene s = GetScene();
  s.replay_dir = "/nonexistent-mi-sim-fixtures";
  SetScene(s);
  Pipeline p;
  Up(p, OneStream());
  std::string error;
  ASSERT_TRUE(p.Start(0, &error)) << error;
  // A missing recording must not stop the stream: frames still arrive, and the encoder state
  // mentions the replay problem.
  EXPECT_EQ(Read(p, 0, 2).size(), 2u);
  EXPECT_NE(GetEncoderState(0).error.find("replay"), std::string::npos);
}

// ---- Concurrency ----

TEST_F(MiSimTest, StartsStopsAndReadsFromSeveralThreads) {
  Pipeline p;
  PipelineConfig cfg = OneStream();
  cfg.streams.push_back(StreamConfig{"mjpeg", 320, 240, 15, 30, "main", "cbr", 512});
  Up(p, cfg);
  std::atomic<bool> done{false};
  std::atomic<int> read{0};
  std::thread reader([&] {
    std::vector<MI_VENC_Pack_t> packs(8);
    const MI_S32 fds[2] = {MI_VENC_GetFd(0), MI_VENC_GetFd(1)};
    while (!done) {
      pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      // The short timeout lets the loop notice the end flag even when neither channel delivers.
      if (poll(pfd, 2, 50) <= 0) continue;
      for (int c = 0; c < 2; ++c) {
        if (pfd[c].revents != POLLIN) continue;
        MI_VENC_Stream_t s{};
        s.pstPack = packs.data();
        s.u32PackCount = 8;
        // A failure is tolerated, because another thread may restart the channel between the poll
        // and this call. A fetched stream must be released at once, or its frame stays held.
        if (MI_VENC_GetStream(c, &s, 10) == MI_SUCCESS) {
          ++read;
          MI_VENC_ReleaseStream(c, &s);
        }
      }
    }
  });
  std::vector<std::thread> switches;
  for (int t = 0; t < 4; ++t) {
    switches.emplace_back([t] {
      for (int k = 0; k < 20; ++k) {
        // Four threads share two channels, so 0 and 2 collide on channel 0 and 1 and 3 on channel
        // 1.
        MI_VENC_StartRecvPic(t % 2);
        MI_VENC_RequestIdr(t % 2, TRUE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        MI_VENC_StopRecvPic(t % 2);
        MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(t % 2), 0);
        MI_SYS_BufInfo_t info{};
        MI_SYS_BUF_HANDLE h = 0;
        // Two threads may ask the same port at the same moment, so a refusal is normal here; only
        // a buffer that was really obtained may be given back.
        if (MI_SYS_ChnOutputPortGetBuf(&port, &info, &h) == MI_SUCCESS) {
          MI_SYS_ChnOutputPortPutBuf(h);
        }
      }
    });
  }
  for (auto& t : switches) t.join();
  // The last encoder call of each thread is a stop, so whatever the interleaving, a stop comes
  // last on both channels.
  EXPECT_FALSE(GetEncoderState(0).receiving);
  EXPECT_FALSE(GetEncoderState(1).receiving);
  // Both still deliver to the reader afterwards.
  ASSERT_EQ(MI_VENC_StartRecvPic(0), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StartRecvPic(1), MI_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The reader uses the test's local variables by reference, so it has to be told to end and
  // joined before they go out of scope.
  done = true;
  reader.join();
  EXPECT_GE(read.load(), 4);
  ASSERT_EQ(MI_VENC_StopRecvPic(0), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StopRecvPic(1), MI_SUCCESS);
  std::string error;
  EXPECT_TRUE(p.Down(&error)) << error;
}

}  // namespace
}  // namespace hovar::mi_sim
