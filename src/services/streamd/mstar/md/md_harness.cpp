// md-harness: the media pipeline on a sandbox board (HOVAR_ROOT) with motion
// detection on the whole picture and a hold of 3 s, a subscriber that prints
// every event with its time, and a scene (run/mi-sim/scene.json) whose box
// starts moving at 2 s.
//
//   md-harness --scenario hold      box stops at 5 s; ends at the false
//   md-harness --scenario restart   bitrate change (a full pipeline restart)
//                                   at 4 s, once the true came; box stops at
//                                   9 s, once the true after the restart came;
//                                   ends at the last false
//
// Each step waits for the event it follows (up to kPatience), so a starved
// pipeline shows late events, not missing ones.
//
// Output lines: "event <seconds> <true|false>", "restart <seconds>" and
// "box-off <seconds>".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "interfaces/bus_commands.h"
#include "platform/platform.h"
#include "services/streamd/harness_components.h"
#include "services/streamd/mstar/streamer.h"

namespace {

using namespace hovar;
using Clock = std::chrono::steady_clock;

// How long a step waits for the event it follows.
constexpr auto kPatience = std::chrono::seconds(30);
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
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  EventHandler print = [&](const Args& a) {
    const bool* state = a.empty() ? nullptr : a[0].As<bool>();
    std::lock_guard lock(mu);
    std::printf("event %.2f %s\n", seconds(), state && *state ? "true" : "false");
    std::fflush(stdout);
    ++events;
    cv.notify_all();
  };
  // Waits until n events came, or kPatience passed.
  auto events_reach = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return events >= n; });
  };
  // Prints "WHAT <seconds>", between the events' lines.
  auto mark = [&](const char* what) {
    std::lock_guard lock(mu);
    std::printf("%s %.2f\n", what, seconds());
    std::fflush(stdout);
  };
  auto box_off = [&] {
    WriteScene(root, false);
    mark("box-off");
  };
  // The pipeline's start alone took 5 s under a sanitizer on a loaded machine.
  if (Error e = streamd::AddMotionHandler(c, "harness", print, kPatience)) {
    stop();
    return Fail(e.Text());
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
    box_off();
    events_reach(2);
  } else {
    events_reach(1);
    at(4);
    mark("restart");
    VideoAttr changed = *video;
    changed.Streams[0].StreamAttr.Bitrate += 256;
    stop();
    start(changed);
    events_reach(3);
    at(9);
    box_off();
    events_reach(4);
  }
  stop();
  return 0;
}
