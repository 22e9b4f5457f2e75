// md-harness: the media pipeline on a sandbox board (HOVAR_ROOT) with motion
// detection on the whole picture and a hold of 3 s, a subscriber that prints
// every event with its time, and a scene (run/mi-sim/scene.json) whose box
// starts moving at 2 s.
//
//   md-harness --scenario hold      box stops at 5 s; ends at 10 s
//   md-harness --scenario restart   bitrate change (a full pipeline restart)
//                                   at 4 s; box stops at 9 s; ends at 14 s
//
// Output lines: "event <seconds> <true|false>" and "restart <seconds>".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "interfaces/bus_commands.h"
#include "platform/platform.h"
#include "services/streamd/harness_components.h"
#include "services/streamd/mstar/streamer.h"

namespace {

using namespace hovar;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = "usage: md-harness --scenario hold|restart\n";
constexpr char kVideod[] = R"({"common": {"md": {"enabled": true, "anti_dither": 3,
    "rect": [{"Xleft": 0, "Ytop": 0, "Xright": 100, "Ybot": 100}], "sensitivity": 100,
    "threshold": 10}, "osd": {"enabled": false}}})";

int Fail(const std::string& message) {
  std::fprintf(stderr, "md-harness: %s\n", message.c_str());
  return 1;
}

// The scene the simulated chip reads: a plain picture, the box on or off.
void WriteScene(const std::string& root, bool box) {
  const std::string folder = root + "/run/mi-sim";
  std::ofstream(folder + "/scene.json.tmp")
      << R"({"flat": true, "box_speed": 0.4, "box": )" << (box ? "true" : "false") << "}";
  std::rename((folder + "/scene.json.tmp").c_str(), (folder + "/scene.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--scenario") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string scenario = argv[2];
  if (scenario != "hold" && scenario != "restart") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (Error e = platform::Init()) return Fail(e.Text());
  const char* root = std::getenv("HOVAR_ROOT");
  if (root == nullptr) return Fail("HOVAR_ROOT is not set");
  ::mkdir((std::string(root) + "/run").c_str(), 0755);
  ::mkdir((std::string(root) + "/run/mi-sim").c_str(), 0755);
  WriteScene(root, false);

  auto [rootCtx, cancelRoot] = Context::WithCancel(Context::Background());
  const nlohmann::json videod = nlohmann::json::parse(kVideod);
  Result<streamd::Harness> made = streamd::NewHarness(rootCtx, cancelRoot, &videod);
  if (!made) return Fail(made.error().Text());
  Components& c = made->c;
  const VideoAttr* video = &made->video;
  const AudioAttr* audio = &made->audio;

  streamd::mstar::MstarStreamer streamer(&c, streamd::mstar::DefaultSeams(&c));
  CancelFunc stopRun;
  std::thread runner;
  auto start = [&](const VideoAttr& v) {
    auto [ctx, cancel] = Context::WithCancel(rootCtx);
    stopRun = cancel;
    runner = std::thread([&streamer, &c, ctx = ctx, a = *audio, v] {
      if (Error e = streamer.Run(ctx, c, a, v)) c.Log->Errorf("run: %s", e);
    });
  };
  auto stop = [&] {
    stopRun();
    runner.join();
    (void)streamer.Stop();
  };

  start(*video);
  // The commands appear once detection runs; subscribe once, for good.
  Clock::time_point t0;
  auto seconds = [&t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  EventHandler print = [&seconds](const Args& a) {
    const bool* state = a.empty() ? nullptr : a[0].As<bool>();
    std::printf("event %.2f %s\n", seconds(), state && *state ? "true" : "false");
    std::fflush(stdout);
  };
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!c.ZBus->Call(kMdAddHandle, "harness", print).ok()) {
    if (Clock::now() > deadline) {
      return Fail(Sprintf("%s %s never appeared", kMdAddHandle.service, kMdAddHandle.name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  t0 = Clock::now();
  auto at = [&t0](double s) {
    std::this_thread::sleep_until(
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
  };

  at(2);
  WriteScene(root, true);
  if (scenario == "hold") {
    at(5);
    WriteScene(root, false);
    at(10);
  } else {
    at(4);
    std::printf("restart %.2f\n", seconds());
    std::fflush(stdout);
    VideoAttr changed = *video;
    changed.Streams[0].StreamAttr.Bitrate += 256;
    stop();
    start(changed);
    at(9);
    WriteScene(root, false);
    at(14);
  }
  stop();
  return 0;
}
