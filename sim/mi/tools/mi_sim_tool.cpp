// mi-sim-tool: drives the simulated chip media SDK without the daemon.
//
//   mi-sim-tool encode [options] --out FILE   brings a pipeline up, starts the encoder and writes
//                                             what it gives (an Annex-B or MJPEG stream) to FILE
//   mi-sim-tool grab [options] --out FILE     writes one NV12 frame buffer of the scaler, rows
//                                             tightly packed, and prints what it shows
//   mi-sim-tool barcode --size WxH --in FILE  reads the barcode of each 8-bit luma picture in FILE
//                                             (e.g. ffmpeg -f rawvideo -pix_fmt gray) and prints
//                                             one frame number per line (-1: none)
//
// Options of encode and grab:
//   --codec h264|h265|mjpeg  --size WxH  --fps N  --gop N  --profile base|main|high
//   --rc cbr|vbr  --bitrate KBPS  --frames N  --sensor-fps N  --rotation 0|90|180|270
//   --mirror  --flip  --pack-per-nal  --realtime  --box  --stride-pad N  --sensor MODEL
//   --replay DIR  --starts N (StartRecvPic from N threads)  --pts FILE (per frame: pts_us bytes
//   packs same_pts)  --root DIR (file observation root, in place of HOVAR_ROOT)
//   --no-teardown (encode: end with the encoder still receiving, so that state.json shows it)
//   --gray (the ISP's colour-to-grey switch on once the pipeline is up)
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "mi_sim.h"
#include "mi_sim_pipeline.h"
#include "platform/chip/mi_isp.h"
#include "platform/chip/mi_venc.h"

namespace {

using hovar::mi_sim::tools::Frame;
using hovar::mi_sim::tools::Pipeline;
using hovar::mi_sim::tools::PipelineConfig;

constexpr int kReadTimeoutMs = 5000;

struct Options {
  std::string command;
  PipelineConfig pipeline;
  int frames = 90;
  int starts = 1;
  std::string out;
  std::string in;
  std::string pts;
  std::string root;
  bool root_set = false;
  bool teardown = true;
  bool gray = false;
  hovar::mi_sim::Scene scene;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "mi-sim-tool: " << why << "\n"
            << "usage: mi-sim-tool encode|grab [options] --out FILE\n"
            << "       mi-sim-tool barcode --size WxH --in FILE\n";
  std::exit(2);
}

int ToInt(const std::string& text, const char* what) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 1000000) Usage(std::string("bad ") + what);
  return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  Options o;
  o.command = argv[1];
  o.scene.pace = hovar::mi_sim::Pace::kFast;
  auto& s = o.pipeline.streams.front();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--codec") {
      s.codec = value();
    } else if (arg == "--size") {
      const std::string v = value();
      const size_t x = v.find('x');
      if (x == std::string::npos) Usage("bad --size");
      s.width = ToInt(v.substr(0, x), "width");
      s.height = ToInt(v.substr(x + 1), "height");
    } else if (arg == "--fps") {
      s.fps = ToInt(value(), "--fps");
    } else if (arg == "--gop") {
      s.gop = ToInt(value(), "--gop");
    } else if (arg == "--profile") {
      s.profile = value();
    } else if (arg == "--rc") {
      s.rc = value();
    } else if (arg == "--bitrate") {
      s.bitrate_kbps = ToInt(value(), "--bitrate");
    } else if (arg == "--frames") {
      o.frames = ToInt(value(), "--frames");
    } else if (arg == "--sensor-fps") {
      o.pipeline.sensor_fps = ToInt(value(), "--sensor-fps");
    } else if (arg == "--rotation") {
      o.pipeline.rotation = ToInt(value(), "--rotation");
    } else if (arg == "--mirror") {
      o.pipeline.mirror = true;
    } else if (arg == "--flip") {
      o.pipeline.flip = true;
    } else if (arg == "--pack-per-nal") {
      o.scene.pack_per_nal = true;
    } else if (arg == "--realtime") {
      o.scene.pace = hovar::mi_sim::Pace::kRealtime;
    } else if (arg == "--gray") {
      o.gray = true;
    } else if (arg == "--box") {
      o.scene.box = true;
    } else if (arg == "--stride-pad") {
      o.scene.stride_pad = ToInt(value(), "--stride-pad");
    } else if (arg == "--sensor") {
      o.scene.sensor_model = value();
    } else if (arg == "--replay") {
      o.scene.replay_dir = value();
    } else if (arg == "--starts") {
      o.starts = ToInt(value(), "--starts");
    } else if (arg == "--pts") {
      o.pts = value();
    } else if (arg == "--out") {
      o.out = value();
    } else if (arg == "--in") {
      o.in = value();
    } else if (arg == "--no-teardown") {
      o.teardown = false;
    } else if (arg == "--root") {
      o.root = value();
      o.root_set = true;
    } else {
      Usage("unknown option " + arg);
    }
  }
  return o;
}

int Fail(const std::string& what) {
  std::cerr << "mi-sim-tool: " << what << "\n";
  return 1;
}

// The ISP's colour-to-grey switch, when asked for.
bool SetGray(const Options& o, std::string* error) {
  if (!o.gray) return true;
  MI_ISP_IQ_COLORTOGRAY_TYPE_t gray{TRUE};
  const MI_S32 rc = MI_ISP_IQ_SetColorToGray(0, &gray);
  if (rc != MI_SUCCESS) *error = "MI_ISP_IQ_SetColorToGray failed";
  return rc == MI_SUCCESS;
}

int Encode(const Options& o) {
  if (o.out.empty()) Usage("--out is needed");
  std::ofstream out(o.out, std::ios::binary);
  if (!out) return Fail("cannot write " + o.out);
  std::ofstream pts;
  if (!o.pts.empty()) pts.open(o.pts);
  Pipeline pipeline;
  std::string error;
  if (!pipeline.Up(o.pipeline, &error)) return Fail(error);
  if (!SetGray(o, &error)) return Fail(error);
  // Each start request from its own thread, so that the callers show in the state.
  std::vector<std::thread> callers;
  std::vector<std::string> errors(static_cast<size_t>(std::max(o.starts, 1)));
  for (int k = 0; k < std::max(o.starts, 1); ++k) {
    callers.emplace_back([&, k] {
      const std::string name = "caller-" + std::to_string(k + 1);
      pthread_setname_np(pthread_self(), name.c_str());
      pipeline.Start(0, &errors[static_cast<size_t>(k)]);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) return Fail(e);
  }
  const bool ok = pipeline.Read(
      0, o.frames,
      [&](const Frame& f) {
        out.write(reinterpret_cast<const char*>(f.bytes.data()),
                  static_cast<std::streamsize>(f.bytes.size()));
        if (pts) {
          pts << f.pts_us << " " << f.bytes.size() << " " << f.packs << " "
              << (f.same_pts && f.frame_end_last ? 1 : 0) << "\n";
        }
      },
      kReadTimeoutMs, &error);
  if (!ok) return Fail(error);
  if (!o.teardown) {
    out.close();
    pts.close();
    std::_Exit(0);  // the encoder thread still runs; end as the daemon does
  }
  if (!pipeline.Down(&error)) return Fail(error);
  return 0;
}

int Grab(const Options& o) {
  if (o.out.empty()) Usage("--out is needed");
  Pipeline pipeline;
  std::string error;
  if (!pipeline.Up(o.pipeline, &error)) return Fail(error);
  if (!SetGray(o, &error)) return Fail(error);
  std::vector<uint8_t> nv12;
  int w = 0, h = 0, stride = 0;
  if (!pipeline.Grab(0, &nv12, &w, &h, &stride, &error)) return Fail(error);
  if (!pipeline.Down(&error)) return Fail(error);
  std::ofstream out(o.out, std::ios::binary);
  if (!out) return Fail("cannot write " + o.out);
  for (int row = 0; row < h; ++row) {
    out.write(reinterpret_cast<const char*>(nv12.data()) + static_cast<size_t>(row) * stride, w);
  }
  const uint8_t* uv = nv12.data() + static_cast<size_t>(stride) * h;
  for (int row = 0; row < (h + 1) / 2; ++row) {
    out.write(reinterpret_cast<const char*>(uv) + static_cast<size_t>(row) * stride,
              (w + 1) / 2 * 2);
  }
  const auto pose = hovar::mi_sim::FindMarker(nv12.data(), w, h, stride);
  std::cout << "size " << w << "x" << h << " stride " << stride << " marker " << pose.corner << " "
            << (pose.along_x ? "along_x" : "along_y") << " barcode "
            << hovar::mi_sim::ReadBarcode(nv12.data(), w, h, stride) << "\n";
  return 0;
}

int Barcode(const Options& o) {
  const auto& s = o.pipeline.streams.front();
  std::ifstream in(o.in, std::ios::binary);
  if (!in) return Fail("cannot read " + o.in);
  std::vector<uint8_t> picture(static_cast<size_t>(s.width) * s.height);
  while (in.read(reinterpret_cast<char*>(picture.data()),
                 static_cast<std::streamsize>(picture.size()))) {
    std::cout << hovar::mi_sim::ReadBarcode(picture.data(), s.width, s.height, s.width) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.command == "barcode") return Barcode(o);
  if (o.root_set) {
    std::error_code ignored;
    std::filesystem::create_directories(o.root, ignored);
    hovar::mi_sim::SetFileRoot(o.root);
  }
  hovar::mi_sim::SetScene(o.scene);
  if (o.command == "encode") return Encode(o);
  if (o.command == "grab") return Grab(o);
  Usage("unknown command " + o.command);
}
