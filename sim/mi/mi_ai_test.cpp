#include "platform/chip/mi_ai.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "platform/chip/mi_sys.h"

namespace hovar::mi_sim {
namespace {

constexpr MI_S32 Code(MI_ErrKind_e kind) { return MI_ERR_CODE(E_MI_MODULE_ID_AI, kind); }
// Only a wait for what must come: a loaded machine's sanitized encoder may take seconds.
constexpr int kReadTimeoutMs = 20000;

MI_SYS_ChnPort_t AiPort() { return {E_MI_MODULE_ID_AI, 0, 0, 0}; }

MI_AUDIO_Attr_t Attr(int rate, MI_U32 samples) {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
  a.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  a.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  a.u32PtNumPerFrm = samples;
  a.u32ChnCnt = 1;
  return a;
}

MI_AI_AencConfig_t Aenc(MI_AUDIO_AencType_e type, int rate = 0, int mode = 0) {
  MI_AI_AencConfig_t c{};
  c.eAencType = type;
  if (type == E_MI_AUDIO_AENC_TYPE_G726) {
    c.stAencG726Cfg.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(rate);
    c.stAencG726Cfg.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
    c.stAencG726Cfg.eG726Mode = static_cast<MI_AUDIO_G726Mode_e>(mode);
  }
  return c;
}

MI_AI_VqeConfig_t Vqe(int rate, int samples) {
  MI_AI_VqeConfig_t v{};
  v.bHpfOpen = v.bAnrOpen = v.bAgcOpen = v.bEqOpen = TRUE;
  v.u32ChnNum = 1;
  v.s32WorkSampleRate = rate;
  v.s32FrameSample = samples;
  v.stHpfCfg.eHpfFreq = 120;
  v.stAnrCfg.u32NrIntensity = 20;
  v.stAgcCfg.stAgcGainInfo.s32GainMax = 15;
  v.stAgcCfg.s16Compression_ratio_input[0] = -70;
  v.stEqCfg.s16EqGainDb[128] = -2;
  return v;
}

class AiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFileRoot("");
    ForTestReset();
  }
  void TearDown() override { ForTestReset(); }

  // The daemon's set-up order; `aenc` null leaves the encoder off.
  void BringUp(int rate, MI_U32 samples, const MI_AI_AencConfig_t* aenc, MI_U32 user = 4,
               MI_U32 buf = 8) {
    MI_AUDIO_Attr_t attr = Attr(rate, samples);
    MI_SYS_ChnPort_t port = AiPort();
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    ASSERT_EQ(MI_AI_SetPubAttr(0, &attr), MI_SUCCESS);
    ASSERT_EQ(MI_AI_Enable(0), MI_SUCCESS);
    ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&port, user, buf), MI_SUCCESS);
    ASSERT_EQ(MI_AI_EnableChn(0, 0), MI_SUCCESS);
    if (aenc != nullptr) {
      MI_AI_AencConfig_t cfg = *aenc;
      ASSERT_EQ(MI_AI_SetAencAttr(0, 0, &cfg), MI_SUCCESS);
      ASSERT_EQ(MI_AI_EnableAenc(0, 0), MI_SUCCESS);
    }
  }

  static void TearDownAudio() {
    EXPECT_EQ(MI_AI_DisableAenc(0, 0), MI_SUCCESS);
    EXPECT_EQ(MI_AI_DisableChn(0, 0), MI_SUCCESS);
    EXPECT_EQ(MI_AI_Disable(0), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  }

  static int Fd() {
    MI_SYS_ChnPort_t port = AiPort();
    MI_S32 fd = -1;
    EXPECT_EQ(MI_SYS_GetFd(&port, &fd), MI_SUCCESS);
    return fd;
  }

  static bool Readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
  }

  struct Got {
    MI_AUDIO_Frame_t frame{};
    std::vector<int16_t> pcm;
    std::vector<uint8_t> payload;
  };

  // Waits on the descriptor as the daemon does, takes one frame, copies it and gives it back.
  static Got Next(int fd) {
    Got g;
    EXPECT_TRUE(Readable(fd, kReadTimeoutMs));
    EXPECT_EQ(MI_AI_GetFrame(0, 0, &g.frame, nullptr, 0), MI_SUCCESS);
    const auto* pcm = static_cast<const int16_t*>(g.frame.apSrcPcmVirAddr[0]);
    g.pcm.assign(pcm, pcm + g.frame.u32SrcPcmLen / sizeof(int16_t));
    const auto* payload = static_cast<const uint8_t*>(g.frame.apVirAddr[0]);
    g.payload.assign(payload, payload + g.frame.u32Len);
    EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &g.frame, nullptr), MI_SUCCESS);
    return g;
  }
};

// The order the chip insists on, and the tear-down that leaves the next bring-up free.
TEST_F(AiTest, OrderChecks) {
  MI_AUDIO_Attr_t attr = Attr(8000, 384);
  MI_AI_AencConfig_t g711 = Aenc(E_MI_AUDIO_AENC_TYPE_G711A);
  MI_SYS_ChnPort_t port = AiPort();
  EXPECT_EQ(MI_AI_SetPubAttr(0, &attr), Code(E_MI_ERR_SYS_NOTREADY));
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(MI_AI_Enable(0), Code(E_MI_ERR_NOT_CONFIG));
  EXPECT_EQ(MI_SYS_SetChnOutputPortDepth(&port, 4, 8),
            MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_UNEXIST));
  EXPECT_EQ(MI_AI_SetPubAttr(1, &attr), Code(E_MI_ERR_INVALID_DEVID));
  ASSERT_EQ(MI_AI_SetPubAttr(0, &attr), MI_SUCCESS);
  EXPECT_EQ(MI_AI_EnableChn(0, 0), Code(E_MI_ERR_NOT_PERM));
  ASSERT_EQ(MI_AI_Enable(0), MI_SUCCESS);
  EXPECT_EQ(MI_AI_SetPubAttr(0, &attr), Code(E_MI_ERR_NOT_PERM));
  EXPECT_EQ(MI_AI_EnableChn(0, 1), Code(E_MI_ERR_INVALID_CHNID));
  ASSERT_EQ(MI_AI_EnableChn(0, 0), MI_SUCCESS);
  EXPECT_EQ(MI_AI_EnableAenc(0, 0), Code(E_MI_ERR_NOT_CONFIG));
  ASSERT_EQ(MI_AI_SetAencAttr(0, 0, &g711), MI_SUCCESS);
  ASSERT_EQ(MI_AI_EnableAenc(0, 0), MI_SUCCESS);
  EXPECT_EQ(MI_AI_SetAencAttr(0, 0, &g711), Code(E_MI_ERR_NOT_PERM));
  EXPECT_EQ(MI_AI_Disable(0), Code(E_MI_ERR_BUSY));
  EXPECT_EQ(MI_SYS_Exit(), MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY));

  // A failed DisableAenc: disabling the channel still turns the encoder off, so the device goes
  // down and the next bring-up (encoder attributes included) passes.
  InjectFault({"MI_AI_DisableAenc", 0, -1, 0, 1});
  EXPECT_EQ(MI_AI_DisableAenc(0, 0), Code(E_MI_ERR_FAULT));
  ASSERT_EQ(MI_AI_DisableChn(0, 0), MI_SUCCESS);
  EXPECT_FALSE(GetAiState().aenc_enabled);
  ASSERT_EQ(MI_AI_Disable(0), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  BringUp(8000, 384, &g711);
  TearDownAudio();
}

TEST_F(AiTest, RefusesAttributesTheChipDoesNotOffer) {
  struct Case {
    const char* what;
    std::function<MI_S32()> call;
    MI_S32 want;
  };
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  auto pub = [](MI_AUDIO_Attr_t a) { return [a]() mutable { return MI_AI_SetPubAttr(0, &a); }; };
  MI_AUDIO_Attr_t stereo = Attr(8000, 384), rate = Attr(24000, 384), none = Attr(8000, 0);
  MI_AUDIO_Attr_t huge = Attr(8000, MI_AUDIO_MAX_SAMPLES_PER_FRAME + 1);
  stereo.eSoundmode = E_MI_AUDIO_SOUND_MODE_STEREO;
  const Case before[] = {
      {"stereo", pub(stereo), Code(E_MI_ERR_NOT_SUPPORT)},
      {"24000 Hz", pub(rate), Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"no samples", pub(none), Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"too many samples", pub(huge), Code(E_MI_ERR_ILLEGAL_PARAM)},
  };
  for (const Case& c : before) EXPECT_EQ(c.call(), c.want) << c.what;

  BringUp(32000, 1536, nullptr);
  auto vqe = [](MI_AI_VqeConfig_t v) {
    return [v]() mutable { return MI_AI_SetVqeAttr(0, 0, 0, 0, &v); };
  };
  auto aenc = [](MI_AI_AencConfig_t e) {
    return [e]() mutable { return MI_AI_SetAencAttr(0, 0, &e); };
  };
  const Case after[] = {
      {"voice quality above 16000 Hz", vqe(Vqe(32000, 1536)), Code(E_MI_ERR_NOT_SUPPORT)},
      {"voice quality at another rate", vqe(Vqe(16000, 1536)), Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"voice quality before its attributes", [] { return MI_AI_EnableVqe(0, 0); },
       Code(E_MI_ERR_NOT_CONFIG)},
      {"volume 22", [] { return MI_AI_SetVqeVolume(0, 0, 22); }, Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"volume -1", [] { return MI_AI_SetVqeVolume(0, 0, -1); }, Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"G.726 mode 4", aenc(Aenc(E_MI_AUDIO_AENC_TYPE_G726, 32000, 4)),
       Code(E_MI_ERR_ILLEGAL_PARAM)},
      {"encoder type 3", aenc(Aenc(static_cast<MI_AUDIO_AencType_e>(3))),
       Code(E_MI_ERR_NOT_SUPPORT)},
  };
  for (const Case& c : after) EXPECT_EQ(c.call(), c.want) << c.what;
  TearDownAudio();
}

// Every frame: exactly the configured samples, the encoder's output of them, the first sample's
// capture time on the clock of the video frames, 48 ms apart.
TEST_F(AiTest, FramesOfTheConfiguredSamplesEvery48Ms) {
  struct Case {
    const char* what;
    int rate;
    MI_U32 samples;
    bool encoder;
    MI_AI_AencConfig_t aenc;
    size_t payload;
  };
  const Case cases[] = {
      {"A-law", 8000, 384, true, Aenc(E_MI_AUDIO_AENC_TYPE_G711A), 384},
      {"mu-law", 8000, 384, true, Aenc(E_MI_AUDIO_AENC_TYPE_G711U), 384},
      {"G.726 16 kbit/s at 8000 Hz", 8000, 384, true, Aenc(E_MI_AUDIO_AENC_TYPE_G726, 8000, 0), 96},
      {"G.726 mode 0 at 16000 Hz", 16000, 768, true, Aenc(E_MI_AUDIO_AENC_TYPE_G726, 16000, 0),
       192},
      {"G.726 mode 2 at 32000 Hz", 32000, 1536, true, Aenc(E_MI_AUDIO_AENC_TYPE_G726, 32000, 2),
       768},
      {"encoder off at 48000 Hz", 48000, 2304, false, {}, 2304 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BringUp(c.rate, c.samples, c.encoder ? &c.aenc : nullptr);
    const int fd = Fd();
    // Frames captured before the encoder was on carry the PCM: let them pass.
    MI_AUDIO_Frame_t early;
    while (MI_AI_GetFrame(0, 0, &early, nullptr, 0) == MI_SUCCESS) {
      ASSERT_EQ(MI_AI_ReleaseFrame(0, 0, &early, nullptr), MI_SUCCESS);
    }
    Next(fd);
    std::vector<Got> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(Next(fd));
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_us = now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Got& g = frames[i];
      EXPECT_EQ(g.pcm.size(), c.samples);
      EXPECT_EQ(g.payload.size(), c.payload);
      if (i == 0) continue;
      EXPECT_EQ(g.frame.u32Seq, frames[i - 1].frame.u32Seq + 1);
      EXPECT_EQ(g.frame.u64TimeStamp - frames[i - 1].frame.u64TimeStamp, 48'000u);
    }
    // The last frame was captured within the last moments, and not in the future.
    const int64_t last = static_cast<int64_t>(frames.back().frame.u64TimeStamp);
    EXPECT_LE(last + 48'000, now_us);
    EXPECT_GT(last, now_us - 1'000'000);
    TearDownAudio();
  }
}

// Volume 0..21 is a gain that rises with each step and keeps the default tone unclipped.
TEST_F(AiTest, VolumeIsARisingGainThatNeverClipsTheDefaultTone) {
  BringUp(8000, 384, nullptr);
  const int fd = Fd();
  int previous_peak = 0;
  for (int volume = 0; volume <= MI_AI_MAX_VOLUME; ++volume) {
    ASSERT_EQ(MI_AI_SetVqeVolume(0, 0, volume), MI_SUCCESS);
    // Frames captured before the change may still wait, and one may be in capture.
    MI_AUDIO_Frame_t f;
    while (MI_AI_GetFrame(0, 0, &f, nullptr, 0) == MI_SUCCESS) {
      ASSERT_EQ(MI_AI_ReleaseFrame(0, 0, &f, nullptr), MI_SUCCESS);
    }
    Next(fd);
    const Got g = Next(fd);
    int peak = 0;
    for (int16_t s : g.pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, previous_peak) << "volume " << volume;
    EXPECT_LT(peak, 32767) << "volume " << volume;
    previous_peak = peak;
  }
  EXPECT_EQ(GetAiState().volume, MI_AI_MAX_VOLUME);
  TearDownAudio();
}

// The ring holds at most the buffer depth (unread and held together), drops the oldest unread
// frame and counts it; at most the user depth is held; GetFrame never waits with 0.
TEST_F(AiTest, RingBoundedByThePortDepthsDropsCounted) {
  BringUp(8000, 384, nullptr, /*user=*/2, /*buf=*/4);
  const int fd = Fd();
  // About ten frames (one each 48 ms); a loaded machine may take longer to make them.
  AiState st = GetAiState();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       st.frames < 10 && std::chrono::steady_clock::now() < end; st = GetAiState()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(st.queued, 4);
  EXPECT_GE(st.frames, 8u);
  EXPECT_EQ(st.drops, st.frames - 4);
  EXPECT_TRUE(Readable(fd, 0));

  MI_AUDIO_Frame_t a, b, c;
  ASSERT_EQ(MI_AI_GetFrame(0, 0, &a, nullptr, 0), MI_SUCCESS);
  ASSERT_EQ(MI_AI_GetFrame(0, 0, &b, nullptr, 0), MI_SUCCESS);
  EXPECT_EQ(MI_AI_GetFrame(0, 0, &c, nullptr, 0), Code(E_MI_ERR_BUF_FULL));
  EXPECT_GT(b.u32Seq, a.u32Seq);
  // Two held frames leave two buffers for unread ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(GetAiState().queued, 2);

  MI_AUDIO_Frame_t forged = a;
  forged.u32Seq += 1000;
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &forged, nullptr), Code(E_MI_ERR_BADADDR));
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &a, nullptr), MI_SUCCESS);
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &a, nullptr), Code(E_MI_ERR_BADADDR));
  EXPECT_EQ(MI_AI_ReleaseFrame(0, 0, &b, nullptr), MI_SUCCESS);

  // Drain, then GetFrame returns at once with nothing and the descriptor is quiet.
  // A frame may come in while draining; the call that finds none is the one timed.
  MI_S32 rc = MI_SUCCESS;
  std::chrono::steady_clock::time_point start;
  while (rc == MI_SUCCESS) {
    start = std::chrono::steady_clock::now();
    rc = MI_AI_GetFrame(0, 0, &c, nullptr, 0);
    if (rc == MI_SUCCESS) {
      ASSERT_EQ(MI_AI_ReleaseFrame(0, 0, &c, nullptr), MI_SUCCESS);
    }
  }
  EXPECT_EQ(rc, Code(E_MI_ERR_BUF_EMPTY));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  if (GetAiState().queued == 0) {
    EXPECT_FALSE(Readable(fd, 0));
  }
  TearDownAudio();
}

// The state file records the voice-quality settings, the encoder and the counts.
TEST_F(AiTest, StateRecordsSettingsAndCounts) {
  MI_AI_AencConfig_t g726 = Aenc(E_MI_AUDIO_AENC_TYPE_G726, 16000, 0);
  BringUp(16000, 768, &g726);
  MI_AI_VqeConfig_t vqe = Vqe(16000, 768);
  ASSERT_EQ(MI_AI_SetVqeAttr(0, 0, 0, 0, &vqe), MI_SUCCESS);
  ASSERT_EQ(MI_AI_EnableVqe(0, 0), MI_SUCCESS);
  ASSERT_EQ(MI_AI_SetVqeVolume(0, 0, 14), MI_SUCCESS);
  Next(Fd());
  const auto j = nlohmann::json::parse(StateJson())["ai"];
  EXPECT_EQ(j["volume"], 14);
  EXPECT_EQ(j["sample_rate"], 16000);
  EXPECT_EQ(j["samples_per_frame"], 768);
  EXPECT_EQ(j["user_depth"], 4);
  EXPECT_EQ(j["buf_depth"], 8);
  EXPECT_EQ(j["vqe"]["enabled"], true);
  EXPECT_EQ(j["vqe"]["hpf"]["freq"], 120);
  EXPECT_EQ(j["vqe"]["anr"]["intensity"], 20);
  EXPECT_EQ(j["vqe"]["agc"]["gain_max"], 15);
  EXPECT_EQ(j["vqe"]["agc"]["curve_in"][0], -70);
  EXPECT_EQ(j["vqe"]["eq"]["gains_db"][128], -2);
  EXPECT_EQ(j["aenc"]["type"], "g726");
  EXPECT_EQ(j["aenc"]["g726_mode"], 0);
  EXPECT_GE(j["frames"].get<int>(), 1);
  EXPECT_EQ(j["drops"], 0);
  TearDownAudio();
}

// Each new call takes an injected fault, fails with its code and has no other effect.
TEST_F(AiTest, FaultsOnEveryCall) {
  MI_AI_AencConfig_t g711 = Aenc(E_MI_AUDIO_AENC_TYPE_G711U);
  BringUp(8000, 384, &g711);
  const int fd = Fd();
  MI_AUDIO_Attr_t attr = Attr(8000, 384);
  MI_AI_VqeConfig_t vqe = Vqe(8000, 384);
  MI_AUDIO_Frame_t frame{};
  MI_SYS_ChnPort_t port = AiPort();
  MI_S32 got_fd = -1;
  const std::pair<const char*, std::function<MI_S32()>> calls[] = {
      {"MI_AI_SetPubAttr", [&] { return MI_AI_SetPubAttr(0, &attr); }},
      {"MI_AI_Enable", [] { return MI_AI_Enable(0); }},
      {"MI_AI_Disable", [] { return MI_AI_Disable(0); }},
      {"MI_AI_EnableChn", [] { return MI_AI_EnableChn(0, 0); }},
      {"MI_AI_DisableChn", [] { return MI_AI_DisableChn(0, 0); }},
      {"MI_AI_GetFrame", [&] { return MI_AI_GetFrame(0, 0, &frame, nullptr, 0); }},
      {"MI_AI_ReleaseFrame", [&] { return MI_AI_ReleaseFrame(0, 0, &frame, nullptr); }},
      {"MI_AI_SetVqeAttr", [&] { return MI_AI_SetVqeAttr(0, 0, 0, 0, &vqe); }},
      {"MI_AI_EnableVqe", [] { return MI_AI_EnableVqe(0, 0); }},
      {"MI_AI_SetVqeVolume", [] { return MI_AI_SetVqeVolume(0, 0, 3); }},
      {"MI_AI_SetAencAttr", [&] { return MI_AI_SetAencAttr(0, 0, &g711); }},
      {"MI_AI_EnableAenc", [] { return MI_AI_EnableAenc(0, 0); }},
      {"MI_AI_DisableAenc", [] { return MI_AI_DisableAenc(0, 0); }},
      {"MI_SYS_GetFd", [&] { return MI_SYS_GetFd(&port, &got_fd); }},
  };
  for (const auto& [name, call] : calls) {
    const uint64_t seq = LastTraceSeq();
    InjectFault({name, 0x1234, -1, 0, 1});
    EXPECT_EQ(call(), 0x1234) << name;
    EXPECT_EQ(CountCalls(name, seq), 1) << name;
  }
  const AiState st = GetAiState();
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.aenc_enabled);
  EXPECT_EQ(st.volume, 10);
  // The stream goes on: the next frame arrives.
  EXPECT_EQ(Next(fd).pcm.size(), 384u);
  TearDownAudio();
}

}  // namespace
}  // namespace hovar::mi_sim
