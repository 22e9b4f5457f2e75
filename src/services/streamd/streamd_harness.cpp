// streamd-harness: brings the media pipeline up on a sandbox board
// (HOVAR_ROOT), asks every enabled stream and its H.264 companion for
// pictures, and writes what the encoder thread delivers, one file per stream
// type, for real decoders to judge.
//
//   streamd-harness --out DIR [--seconds N] [--videod JSON] [--extra JSON] [--snap FILE]
//                   [--motion-wait M]
//
// --videod is merged into section "videod" first (keys the section has);
// --extra becomes the extra data (the on-screen picture "OsdImg"); --snap
// writes the main stream's picture, as kStreamdImg gives it, as planar
// YUV 4:2:0 at the end of the run. The N seconds count from the first picture
// of every stream, so that a slow bring-up (a loaded machine, the sanitizers)
// does not eat into them. With --motion-wait they count from the motion
// detector's first "motion" result instead, waited for up to M seconds: a
// starved detector is late, and what follows from its result is what is judged.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "services/streamd/harness_components.h"
#include "services/streamd/mstar/streamer.h"
#include "services/streamd/mstar/video/raw_frame.h"

namespace {

using namespace hovar;

constexpr char kUsage[] =
    "usage: streamd-harness --out DIR [--seconds N] [--videod JSON] [--extra JSON] [--snap FILE]\n"
    "                       [--motion-wait M]\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "streamd-harness: %s\n", message.c_str());
  return 1;
}

// The file suffix of a stream type's bitstream.
std::string Suffix(StreamType t, const VideoAttr& video) {
  auto i = static_cast<size_t>(t);
  if (i >= video.Streams.size()) return "h264";  // the companions
  switch (video.Streams[i].StreamAttr.Codec.Kind()) {
    case VideoCodec::kH265:
      return "h265";
    case VideoCodec::kMjpeg:
      return "mjpeg";
    default:
      return "h264";  // the encoder's choice for any other name
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::string patch;
  std::string extra;
  std::string snap;
  int seconds = 2;
  int motionWait = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (arg == "--out") {
      out = argv[++i];
    } else if (arg == "--seconds") {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--videod") {
      patch = argv[++i];
    } else if (arg == "--extra") {
      extra = argv[++i];
    } else if (arg == "--snap") {
      snap = argv[++i];
    } else if (arg == "--motion-wait") {
      motionWait = std::atoi(argv[++i]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (out.empty() || seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (Error e = platform::Init()) return Fail(e.Text());
  ::mkdir(out.c_str(), 0755);

  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  nlohmann::json p;
  if (!patch.empty()) {
    p = nlohmann::json::parse(patch, nullptr, false);
    if (p.is_discarded()) return Fail("--videod is not JSON");
  }
  Result<streamd::Harness> made =
      streamd::NewHarness(root, cancelRoot, patch.empty() ? nullptr : &p);
  if (!made) return Fail(made.error().Text());
  Components& c = made->c;
  const VideoAttr* video = &made->video;
  const AudioAttr* audio = &made->audio;
  if (!extra.empty()) {
    nlohmann::json e = nlohmann::json::parse(extra, nullptr, false);
    if (e.is_discarded()) return Fail("--extra is not JSON");
    if (Error err = c.Cfg->SetExtraData(e)) return Fail(err.Text());
  }

  std::map<StreamType, FILE*> files;
  std::vector<StreamType> types;
  for (size_t i = 0; i < video->Streams.size(); ++i) {
    if (!video->Streams[i].StreamAttr.Enabled) continue;
    types.push_back(static_cast<StreamType>(i));
    types.push_back(static_cast<StreamType>(i + 5));
  }
  for (StreamType t : types) {
    std::string path = out + "/" + String(t) + "." + Suffix(t, *video);
    if (t >= StreamType::MainH264) {
      path = out + "/" + String(static_cast<StreamType>(static_cast<int>(t) - 5)) + "-h264.h264";
    }
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return Fail(path + ": " + std::strerror(errno));
    files[t] = f;
  }

  streamd::mstar::MstarStreamer streamer(&c, streamd::mstar::DefaultSeams(&c));
  std::mutex seenMu;
  std::condition_variable seenCv;
  std::set<StreamType> seen;
  bool moved = false;  // the detector's first "motion" came (with --motion-wait)
  // Only the encoder thread writes the files, and it is joined by Stop.
  streamer.SetVideoCallback([&](StreamType t, std::span<const uint8_t> b, TimestampUs) {
    auto it = files.find(t);
    if (it != files.end()) std::fwrite(b.data(), 1, b.size(), it->second);
    std::lock_guard lock(seenMu);
    if (seen.insert(t).second) seenCv.notify_all();
  });
  auto [runCtx, stopRun] = Context::WithCancel(root);
  Error runErr;
  std::thread runner([&, ctx = runCtx] { runErr = streamer.Run(ctx, c, *audio, *video); });
  // Start requests wait for the bring-up behind the pipeline lock.
  for (StreamType t : types) {
    if (Error e = streamer.StreamStart(t)) c.Log->Errorf("start %v: %s", t, e);
  }
  {
    std::unique_lock lock(seenMu);
    if (!seenCv.wait_for(lock, std::chrono::seconds(60),
                         [&] { return seen.size() == types.size(); })) {
      c.Log->Errorf("%d of %d streams delivered no picture within 60 s", types.size() - seen.size(),
                    types.size());
    }
  }
  int rc = 0;
  if (motionWait > 0) {
    EventHandler onMotion = [&](const Args& a) {
      const bool* state = a.empty() ? nullptr : a[0].As<bool>();
      std::lock_guard lock(seenMu);
      if (state != nullptr && *state) moved = true;
      seenCv.notify_all();
    };
    const auto patience = std::chrono::seconds(motionWait);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (Error e = streamd::AddMotionHandler(c, "harness", onMotion, patience)) {
      rc = Fail(e.Text());
    } else {
      std::unique_lock lock(seenMu);
      if (!seenCv.wait_until(lock, deadline, [&] { return moved; })) {
        rc = Fail(Sprintf("no motion within %d s", motionWait));
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (!snap.empty()) {
    Result<streamd::YCbCrPicture> pic = streamd::video::getRaw(StreamType::Main);
    FILE* f = pic ? std::fopen(snap.c_str(), "wbe") : nullptr;
    if (f != nullptr) {
      for (const auto* plane : {&pic->Y, &pic->Cb, &pic->Cr}) {
        std::fwrite(plane->data(), 1, plane->size(), f);
      }
      std::fclose(f);
    } else {
      rc = Fail("snapshot: " + (pic ? snap + ": " + std::strerror(errno) : pic.error().Text()));
    }
  }
  for (StreamType t : types) (void)streamer.StreamStop(t);
  stopRun();
  runner.join();
  (void)streamer.Stop();
  for (auto& [t, f] : files) std::fclose(f);
  if (runErr) return Fail(runErr.Text());
  return rc;
}
