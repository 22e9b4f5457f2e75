// A test bed for the RTSP service: the service with the real bus, logger,
// user store and Digest checker over a configuration tree read from a file,
// and a stand-in RTP mixer that feeds encoded fixture files in a loop (the
// media service is not part of it).
//
//   rtsp_testbed CONFIG.json FIXTURES-DIR STATE-FILE
//
// Fixtures, each optional: main.h264, sub.h265, mob.mjpeg (one access unit
// or picture per frame, 25 frames a second) and audio.alaw (8 kHz A-law,
// 20 ms frames). With RTSP_TESTBED_ADMIN_PASSWORD set, the user store holds
// one administrator "admin" with that password. STATE-FILE is rewritten after every change of the
// stand-in mixer, one line per stream: "<name> calls=<n> running=<n> packers=<n>"; running is what
// the encoder's start count would be. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/auth/auth.h"
#include "components/logger/logger.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "rtsp_test_mixer.h"
#include "services/rtsp/rtsp.h"

namespace fs = std::filesystem;
using namespace hovar;
using rtsp::testing::Frame;
using rtsp::testing::FrameSource;

namespace {

constexpr std::chrono::microseconds kVideoInterval{40000};
constexpr std::chrono::microseconds kAudioInterval{20000};
constexpr size_t kAlawFrame = 160;  // 20 ms at 8 kHz

Frame ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Frame(std::istreambuf_iterator<char>(in), {});
}

// Access units of an Annex B stream with one slice per picture: every NAL
// unit up to and including the next picture's slice.
std::vector<Frame> SplitAnnexB(const Frame& data, bool h265) {
  std::vector<size_t> starts;  // positions of start codes
  for (size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<Frame> frames;
  size_t frameStart = starts.empty() ? 0 : starts[0];
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t header = starts[k] + (data[starts[k] + 2] == 1 ? 3 : 4);
    if (header >= data.size()) break;
    int type = h265 ? (data[header] >> 1) & 0x3F : data[header] & 0x1F;
    bool slice = h265 ? type <= 31 : (type >= 1 && type <= 5);
    if (!slice) continue;
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    frames.emplace_back(data.begin() + static_cast<long>(frameStart),
                        data.begin() + static_cast<long>(end));
    frameStart = end;
  }
  return frames;
}

// Pictures of a Motion JPEG stream: each from its start-of-image marker.
std::vector<Frame> SplitJpeg(const Frame& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) starts.push_back(i);
  }
  std::vector<Frame> frames;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    frames.emplace_back(data.begin() + static_cast<long>(starts[k]),
                        data.begin() + static_cast<long>(end));
  }
  return frames;
}

std::vector<Frame> SplitFixed(const Frame& data, size_t size) {
  std::vector<Frame> frames;
  for (size_t off = 0; off + size <= data.size(); off += size) {
    frames.emplace_back(data.begin() + static_cast<long>(off),
                        data.begin() + static_cast<long>(off + size));
  }
  return frames;
}

std::map<StreamType, FrameSource> LoadFixtures(const fs::path& dir) {
  std::map<StreamType, FrameSource> sources;
  auto add = [&](StreamType t, const char* file, auto split, std::chrono::microseconds interval) {
    if (!fs::exists(dir / file)) return;
    std::vector<Frame> frames = split(ReadFile(dir / file));
    if (!frames.empty()) sources[t] = FrameSource{std::move(frames), interval};
  };
  add(
      StreamType::Main, "main.h264", [](const Frame& d) { return SplitAnnexB(d, false); },
      kVideoInterval);
  add(
      StreamType::Sub, "sub.h265", [](const Frame& d) { return SplitAnnexB(d, true); },
      kVideoInterval);
  add(StreamType::Mob, "mob.mjpeg", SplitJpeg, kVideoInterval);
  add(
      StreamType::Snd, "audio.alaw", [](const Frame& d) { return SplitFixed(d, kAlawFrame); },
      kAudioInterval);
  return sources;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s CONFIG.json FIXTURES-DIR STATE-FILE\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ifstream in(argv[1]);
  nlohmann::json tree = nlohmann::json::parse(in, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) {
    fprintf(stderr, "%s: not a JSON object\n", argv[1]);
    return 2;
  }

  if (const char* password = getenv("RTSP_TESTBED_ADMIN_PASSWORD")) {
    tree["users"] = nlohmann::json::array({testing::StoredUser("admin", password, "admin")});
    tree["roles"] = {{"admin", {{"permissions", {"*"}}}}};
  }

  Components c;
  c.Log = logger::New(nullptr);
  auto cfg = std::make_shared<testing::FakeConfig>(tree);
  c.Cfg = cfg;
  c.Utils = std::make_shared<testing::FakeSysUtils>();
  c.ZBus = zbus::New();
  Result<std::shared_ptr<ConfigAuth>> users = auth::NewConfigAuth(c.Cfg, c.Utils);
  if (!users.ok()) {
    fprintf(stderr, "user store: %s\n", users.error().Text().c_str());
    return 2;
  }
  c.ConfigAuth = *users;
  c.DigestAuth =
      auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), c.ConfigAuth);

  Result<VideoAttr> video = VideoConfig(*c.Cfg);
  Result<AudioAttr> audio = AudioConfig(*c.Cfg);
  if (!video.ok() || !audio.ok()) {
    fprintf(stderr, "configuration: %s%s\n", video.error().Text().c_str(),
            audio.error().Text().c_str());
    return 2;
  }
  rtsp::testing::FakeMixer mixer(c, LoadFixtures(argv[2]), *video, *audio);
  const std::string statePath = argv[3];
  auto writeState = [&] {
    std::string text;
    for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob, StreamType::Snd}) {
      text += Sprintf("%s calls=%d running=%d packers=%d\n", t, mixer.Calls(t), mixer.Running(t),
                      mixer.Packers(t));
    }
    const std::string tmp = statePath + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, statePath);
  };
  static std::mutex stateMu;
  mixer.OnChange([&] {
    std::lock_guard lock(stateMu);
    writeState();
  });
  writeState();

  std::shared_ptr<Service> service = rtsp::NewRtsp(&c);
  if (!service) return 1;
  std::thread run([service] { service->Start(); });

  int sig = 0;
  sigwait(&stop, &sig);
  service->Stop();
  run.join();
  mixer.Shutdown();
  fflush(stdout);
  _Exit(0);
}
