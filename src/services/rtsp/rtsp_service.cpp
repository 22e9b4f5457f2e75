/*
 * Keeps one RTSP server available while its listener comes and goes. Each run opens a TCP listener
 * on the configured port, hands it to the shared Server in a thread of its own, and waits for its
 * context to end before closing it. A change to "streamd" replaces the run, while "videod" and
 * "audiod" changes rebuild the media sessions on the same Server only if a compared field differs.
 * Init has to come before the handlers can fire, and needs the object to be held by a shared_ptr
 * already.
 */
#include "services/rtsp/rtsp_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "services/rtsp/rtsp.h"

namespace hovar::rtsp {
namespace {

// The network service is told of the port only once the listener has been
// up for a moment.
constexpr std::chrono::seconds kQosDelay{3};

Result<int> OpenListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(strerror(errno));
  // Lets a new run bind the port while connections accepted by the previous listener are still
  // open on it.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above wraps, so 65536 would become 0 and bind to an arbitrary free port; this check
  // stops such values before bind. Port 0 itself passes, and the kernel then picks the port.
  if (port < 0 || port > UINT16_MAX) {
    close(fd);
    return Errorf("listen tcp 0.0.0.0:%d: invalid port", port);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    return Errorf("listen tcp 0.0.0.0:%d: %s", port, strerror(err));
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Compares by position, so the same streams in another order count as different. Changes to other
// stream fields go unnoticed here.
bool StreamsDiffer(const VideoAttr& a, const VideoAttr& b) {
  if (a.Streams.size() != b.Streams.size()) return true;
  for (size_t i = 0; i < a.Streams.size(); ++i) {
    const StreamObj& x = a.Streams[i].StreamAttr;
    const StreamObj& y = b.Streams[i].StreamAttr;
    if (x.Enabled != y.Enabled || x.Audio != y.Audio || x.Codec != y.Codec) return true;
  }
  return false;
}

}  // namespace

RtspService::RtspService(Components* c, AudioAttr audio, VideoAttr video, ServerOptions opts)
    : c_(c),
      server_(std::make_shared<Server>(c, audio, video, std::move(opts))),
      audioCfg_(audio),
      videoCfg_(video),
      run_(c->Ctx, "rtsp-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

RtspService::~RtspService() {
  run_.Stop();
  server_->Shutdown();
}

Error CheckStreamdConfig(const nlohmann::json& requested) {
  return CheckNumberIn(requested, "port_rtsp", kMinPort, kMaxPort, NumberKind::kWhole);
}

void RtspService::Init() {
  // The handlers hold a weak pointer so that they don't keep the service alive; once it is gone
  // they do nothing and report success.
  std::weak_ptr<RtspService> weak = shared_from_this();
  c_->Cfg->SetChecker("streamd", CheckStreamdConfig);
  c_->Cfg->SetHandler("streamd", [weak]() -> Error {
    if (auto s = weak.lock()) return s->restart();
    return {};
  });
  auto update = [weak]() -> Error {
    if (auto s = weak.lock()) return s->update();
    return {};
  };
  c_->Cfg->SetHandler("videod", update);
  c_->Cfg->SetHandler("audiod", update);
  for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob})
    server_->AddServerMediaSession(t);
}

void RtspService::Start() { run_.Start(); }

void RtspService::Run(const Context& ctx) {
  c_->Log->Info("starting rtsp server");
  const int port = ConfiguredPort();
  server_->SetPort(port);
  Result<int> listener = OpenListener(port);
  if (!listener.ok()) {
    c_->Log->Errorf("failed to bind port: %d, %s", port, listener.error());
    return;
  }
  {
    MutexLock lock(mu_);
    // Stop reads port_ after the run has ended, so it is kept, whereas boundPort_ drops back to 0.
    port_ = port;
    boundPort_ = BoundPort(*listener);
  }
  Thread accept =
      StartThread("rtsp-accept", [this, ctx, fd = *listener] { server_->Serve(ctx, fd); });
  c_->Log->Infof("start rtsp server on address :%d", port);

  if (!ctx.Wait(kQosDelay)) {
    if (auto r = c_->ZBus->Call(kNetQosPort, "TCP", "new", static_cast<uint32_t>(port)); !r.ok()) {
      c_->Log->Error(r.error().Text());
    }
  }
  ctx.WaitDone();
  // Join before close: otherwise the descriptor number could be reused while Serve still works
  // with it.
  accept.join();
  if (close(*listener) != 0) c_->Log->Error(strerror(errno));
  MutexLock lock(mu_);
  boundPort_ = 0;
}

void RtspService::Stop() {
  // The run ends once its listener is closed; open connections stay.
  run_.Stop();
  int port;
  {
    MutexLock lock(mu_);
    port = port_;
  }
  // Sent after the run has ended, so that run's "new" cannot follow this "del".
  if (auto r = c_->ZBus->Call(kNetQosPort, "TCP", "del", static_cast<uint32_t>(port)); !r.ok()) {
    c_->Log->Error(r.error().Text());
  }
  c_->Log->Info("rtsp exited");
}

Error RtspService::restart() {
  // The new run waits for the old one in a thread of its own, so the
  // configuration change is answered at once.
  run_.Restart();
  return {};
}

Error RtspService::update() {
  MutexLock lock(cfgMu_);
  // Both sections are read before anything changes, so an error leaves the sessions and the
  // remembered configuration as they were.
  Result<AudioAttr> audio = AudioConfig(*c_->Cfg);
  if (!audio.ok()) return audio.error();
  Result<VideoAttr> video = VideoConfig(*c_->Cfg);
  if (!video.ok()) return video.error();

  const bool audioChanged = audio->Enabled != audioCfg_.Enabled ||
                            audio->ClockRate != audioCfg_.ClockRate ||
                            audio->Codec != audioCfg_.Codec;
  if (audioChanged || StreamsDiffer(*video, videoCfg_)) {
    c_->Log->Info("update rtsp");
    server_->ClearSessions();
    server_->updateServerMediaSession(*audio, *video);
  }
  // Stored even when nothing compared differs, which keeps the remaining fields current too.
  audioCfg_ = *audio;
  videoCfg_ = *video;
  return {};
}

int RtspService::ConfiguredPort() {
  Result<nlohmann::json> section = c_->Cfg->GetConfig("streamd");
  if (!section.ok()) return kDefaultPort;
  auto it = section->find("port_rtsp");
  if (it == section->end() || !it->is_number()) return kDefaultPort;
  double v = it->get<double>();
  // The range check must precede the cast, which is undefined for a double outside int. 8554.0
  // gives 8554 and 8554.5 gives the default, but 70000 passes and is turned down by OpenListener.
  if (v != std::floor(v) || v < INT32_MIN || v > INT32_MAX) return kDefaultPort;
  return static_cast<int>(v);
}

int RtspService::ForTestListeningPort() {
  MutexLock lock(mu_);
  return boundPort_;
}

std::shared_ptr<Service> NewRtsp(Components* c) {
  Result<AudioAttr> audio = AudioConfig(*c->Cfg);
  if (!audio.ok()) {
    c->Log->Error(audio.error().Text());
    return nullptr;
  }
  Result<VideoAttr> video = VideoConfig(*c->Cfg);
  if (!video.ok()) {
    c->Log->Error(video.error().Text());
    return nullptr;
  }
  // The configuration read here becomes the baseline for the first update.
  auto s = std::make_shared<RtspService>(c, *audio, *video);
  s->Init();
  return s;
}

}  // namespace hovar::rtsp
