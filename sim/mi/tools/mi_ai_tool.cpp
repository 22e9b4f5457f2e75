// mi-ai-tool: captures from the simulated chip's audio input as the daemon does (set-up order,
// the port's descriptor, non-blocking GetFrame) and writes what the chip encoder gives.
//
//   mi-ai-tool --codec g711a|g711u|g726|pcm --rate HZ --samples N --frames N --out FILE
//              [--g726-mode 0..3] [--volume 0..21] [--tone-hz HZ] [--tone-dbfs DB]
//              [--pts FILE (per frame: time stamp in microseconds, payload bytes, PCM bytes)]
//              [--pcm FILE (the captured samples beside the encoder's output)]
//
// "pcm" leaves the chip encoder off and writes the captured 16-bit little-endian samples.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "mi_sim.h"
#include "platform/chip/mi_ai.h"
#include "platform/chip/mi_sys.h"

namespace {

// Runs one capture from start to end in a single thread: parse options, set the scene, open the
// files, bring up the audio input, loop over frames, then shut down and print the counters. Set-up
// goes from system to device to channel to encoder, and shutdown undoes it in reverse. The loop
// waits on the port's descriptor, takes a frame, writes it and releases it. Errors end the process
// at once, with status 2 through Usage and status 1 through Check.
constexpr int kReadTimeoutMs = 5000;

// With these defaults a frame is 384 samples at 8000 Hz, or 48 ms, so 100 frames hold 4.8 s of
// sound. An empty pts or pcm path means that file is not written; an empty out is refused by
// Parse.
struct Options {
  std::string codec = "g711a";
  int rate = 8000;
  int samples = 384;
  int frames = 100;
  int g726_mode = 0;
  int volume = 10;
  std::string out;
  std::string pts;
  std::string pcm;
  hovar::mi_sim::Scene scene;
};

// Does not return, so callers need no error path after it and can use their values as checked.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "mi-ai-tool: " << why << "\n"
            << "usage: mi-ai-tool --codec g711a|g711u|g726|pcm --rate HZ --samples N --frames N "
               "--out FILE [--g726-mode M] [--volume V] [--tone-hz HZ] [--tone-dbfs DB] "
               "[--pts FILE] [--pcm FILE]\n";
  std::exit(2);
}

double ToNumber(const std::string& text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod leaves end at the first character it did not use, so "12x" stops at x and is refused.
  // Empty text needs its own test because end then points at the terminator and would look like a
  // full parse.
  if (text.empty() || *end != '\0') Usage(std::string("bad ") + what);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so the test comes before the name is looked at: a lone unknown
    // option at the end is reported as needing a value.
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const std::string v = argv[++i];
    if (arg == "--codec") {
      o.codec = v;
    } else if (arg == "--rate") {
      // Numbers are read as double and the fraction is cut off, so "8e3" gives 8000 and "7.9"
      // gives 7.
      o.rate = static_cast<int>(ToNumber(v, "--rate"));
    } else if (arg == "--samples") {
      o.samples = static_cast<int>(ToNumber(v, "--samples"));
    } else if (arg == "--frames") {
      o.frames = static_cast<int>(ToNumber(v, "--frames"));
    } else if (arg == "--g726-mode") {
      o.g726_mode = static_cast<int>(ToNumber(v, "--g726-mode"));
    } else if (arg == "--volume") {
      o.volume = static_cast<int>(ToNumber(v, "--volume"));
    } else if (arg == "--tone-hz") {
      o.scene.tone_hz = ToNumber(v, "--tone-hz");
    } else if (arg == "--tone-dbfs") {
      o.scene.tone_dbfs = ToNumber(v, "--tone-dbfs");
    } else if (arg == "--out") {
      o.out = v;
    } else if (arg == "--pts") {
      o.pts = v;
    } else if (arg == "--pcm") {
      o.pcm = v;
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (o.out.empty()) Usage("--out is needed");
  return o;
}

// The code is printed in hex and the process exits without undoing earlier set-up steps.
void Check(MI_S32 rc, const char* call) {
  if (rc == MI_SUCCESS) return;
  std::fprintf(stderr, "mi-ai-tool: %s: 0x%x\n", call, static_cast<unsigned>(rc));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // Set before MI_SYS_Init so that the requested tone is in place before capture starts.
  hovar::mi_sim::SetScene(o.scene);
  std::ofstream out(o.out, std::ios::binary);
  if (!out) Usage("cannot write " + o.out);
  std::ofstream pts;
  if (!o.pts.empty()) pts.open(o.pts);
  std::ofstream pcm;
  if (!o.pcm.empty()) pcm.open(o.pcm, std::ios::binary);

  MI_AUDIO_Attr_t attr{};
  // The rate is cast straight to the enum without a range check, leaving MI_AI_SetPubAttr to judge
  // it.
  attr.eSamplerate = static_cast<MI_AUDIO_SampleRate_e>(o.rate);
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32PtNumPerFrm = static_cast<MI_U32>(o.samples);
  attr.u32ChnCnt = 1;
  MI_SYS_ChnPort_t port{E_MI_MODULE_ID_AI, 0, 0, 0};
  Check(MI_SYS_Init(), "MI_SYS_Init");
  Check(MI_AI_SetPubAttr(0, &attr), "MI_AI_SetPubAttr");
  Check(MI_AI_Enable(0), "MI_AI_Enable");
  Check(MI_SYS_SetChnOutputPortDepth(&port, 4, 8), "MI_SYS_SetChnOutputPortDepth");
  Check(MI_AI_EnableChn(0, 0), "MI_AI_EnableChn");
  Check(MI_AI_SetVqeVolume(0, 0, o.volume), "MI_AI_SetVqeVolume");
  if (o.codec != "pcm") {
    MI_AI_AencConfig_t aenc{};
    if (o.codec == "g711a") {
      aenc.eAencType = E_MI_AUDIO_AENC_TYPE_G711A;
    } else if (o.codec == "g711u") {
      aenc.eAencType = E_MI_AUDIO_AENC_TYPE_G711U;
    } else if (o.codec == "g726") {
      aenc.eAencType = E_MI_AUDIO_AENC_TYPE_G726;
      aenc.stAencG726Cfg.eSamplerate = attr.eSamplerate;
      aenc.stAencG726Cfg.eG726Mode = static_cast<MI_AUDIO_G726Mode_e>(o.g726_mode);
    } else {
      // Codec names are checked here rather than in Parse, so a wrong one is reported after the
      // output file is open and the channel is running.
      Usage("unknown codec " + o.codec);
    }
    Check(MI_AI_SetAencAttr(0, 0, &aenc), "MI_AI_SetAencAttr");
    Check(MI_AI_EnableAenc(0, 0), "MI_AI_EnableAenc");
  }
  MI_S32 fd = -1;
  Check(MI_SYS_GetFd(&port, &fd), "MI_SYS_GetFd");
  // The counter moves only when a frame is written, so empty polls and skipped frames do not
  // shorten the result.
  for (int n = 0; n < o.frames;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole capture. A timeout returns 0 and an error
    // -1, and both end the run.
    if (poll(&p, 1, kReadTimeoutMs) != 1) Usage("no frame within 5 s");
    MI_AUDIO_Frame_t frame{};
    // The zero timeout keeps this call from blocking. If no frame is delivered, the loop goes back
    // to poll.
    if (MI_AI_GetFrame(0, 0, &frame, nullptr, 0) != MI_SUCCESS) continue;
    // A frame captured before MI_AI_EnableAenc carries its samples, not the codec's bytes.
    if (o.codec != "pcm" && frame.u32Len >= frame.u32SrcPcmLen) {
      Check(MI_AI_ReleaseFrame(0, 0, &frame, nullptr), "MI_AI_ReleaseFrame");
      continue;
    }
    // All writes come before the release, because the frame's pointers refer to buffers that are
    // handed back there.
    out.write(static_cast<const char*>(frame.apVirAddr[0]), frame.u32Len);
    if (pcm) pcm.write(static_cast<const char*>(frame.apSrcPcmVirAddr[0]), frame.u32SrcPcmLen);
    if (pts) pts << frame.u64TimeStamp << " " << frame.u32Len << " " << frame.u32SrcPcmLen << "\n";
    Check(MI_AI_ReleaseFrame(0, 0, &frame, nullptr), "MI_AI_ReleaseFrame");
    ++n;
  }
  Check(MI_AI_DisableAenc(0, 0), "MI_AI_DisableAenc");
  Check(MI_AI_DisableChn(0, 0), "MI_AI_DisableChn");
  Check(MI_AI_Disable(0), "MI_AI_Disable");
  Check(MI_SYS_Exit(), "MI_SYS_Exit");
  const auto st = hovar::mi_sim::GetAiState();
  std::cout << "frames " << st.frames << " drops " << st.drops << "\n";
  return 0;
}
