// The streaming state of a track: server socket, destinations, and the
// start of the RTP stream through the RTP mixer.
#include <memory>

#include "interfaces/fmt.h"
#include "services/rtsp/rtsp_media.h"
#include "services/rtsp/rtsp_random.h"

namespace hovar::rtsp {
namespace {

constexpr uint16_t kMaxPort = 65535;

Args DestinationArgs(const Destination& d) {
  if (d.isTCP) return Args{Value(d.conn), Value(d.rtpChannelID)};
  return Args{Value(d.addrStr), Value(d.rtpPort)};
}

}  // namespace

Track::Track(TrackEnv env, StreamType type) : env_(std::move(env)), type_(type) {}

Track::~Track() {
  // Reclaims the server socket of a track dropped when the media sessions
  // are rebuilt; a packer still writing to the set then closes.
  if (state_) state_->rtp->Close();
}

std::shared_ptr<StreamState> Track::ForTestState() {
  std::lock_guard lock(mu_);
  return state_;
}

Result<std::shared_ptr<StreamState>> Track::UpdateDestinations(const Setup& s) {
  Destination d{s.conn != nullptr, s.clientAddr,  s.rtpPort, s.rtcpPort,
                s.rtpChannel,      s.rtcpChannel, s.conn};
  {
    std::lock_guard lock(mu_);
    if (state_) {
      destinations_[s.sessionID] = std::move(d);
      return state_;
    }
  }

  // The first client of this track: bind a server port, RTP on an even one
  // with RTCP announced next to it, or any one when the client wants no RTCP.
  const bool withRTCP = s.rtcpPort != 0;
  const uint32_t step = withRTCP ? 2 : 1;
  int fd = -1;
  uint32_t port = env_.initialPort;
  for (; port + (withRTCP ? 1 : 0) <= kMaxPort; port += step) {
    Result<int> r = SetupDatagramSocket("", static_cast<uint16_t>(port));
    if (r.ok()) {
      fd = *r;
      break;
    }
    env_.c->Log->Warnf("create new groupsock: %s", r.error());
  }
  if (fd < 0) return Error::New("no free UDP port for RTP");

  auto fresh = std::make_shared<StreamState>();
  fresh->rtp = std::make_shared<DestinationSet>(fd, static_cast<uint16_t>(port), env_.c->Log);
  fresh->serverRTPPort = static_cast<uint16_t>(port);
  fresh->serverRTCPPort = withRTCP ? static_cast<uint16_t>(port + 1) : 0;

  std::shared_ptr<StreamState> state;
  {
    std::lock_guard lock(mu_);
    if (!state_) state_ = fresh;
    destinations_[s.sessionID] = std::move(d);
    state = state_;
  }
  if (state != fresh) {
    fresh->rtp->Close();  // another client of the track bound first
  } else if (withRTCP) {
    if (auto r = env_.c->ZBus->Call("net", "QosPort", "udp", "new", static_cast<uint32_t>(port));
        !r.ok()) {
      env_.c->Log->Error(r.error().Text());
    }
  }
  return state;
}

std::optional<RTSPTimings> Track::StartStream(const std::string& sessionID) {
  std::unique_lock lock(mu_);
  auto it = destinations_.find(sessionID);
  if (it == destinations_.end() || !state_) {
    env_.c->Log->Errorf(" session %s not exist in destinations", sessionID);
    return std::nullopt;
  }
  std::shared_ptr<StreamState> state = state_;
  DestinationSet::FeedState feed =
      state->rtp->AddAndCheckFed(sessionID, DestinationArgs(it->second));

  // A start in flight serves every PLAY that races with it: the mixer is
  // asked once, and the new packer's first packet reaches them all.
  if (starting_) {
    startDone_.wait(lock, [&] { return !starting_; });
    return lastStart_;
  }
  if (feed.fed) {
    // Joining a running stream: the mixer answers where the running packer
    // stands, which the client needs to accept the packets it gets.
    lock.unlock();
    return CallMixer(state->rtp).value_or(RTSPTimings{});
  }

  starting_ = true;
  lock.unlock();
  Result<RTSPTimings> r = CallMixer(state->rtp);
  if (r.ok()) state->rtp->MarkFed(feed.stops);
  lock.lock();
  starting_ = false;
  lastStart_ = r.value_or(RTSPTimings{});
  startDone_.notify_all();
  return lastStart_;
}

Result<RTSPTimings> Track::CallMixer(const std::shared_ptr<DestinationSet>& rtp) {
  Result<Value> r =
      env_.c->ZBus->Call("streamd", "rtp", "session", type_, std::shared_ptr<Subscribers>(rtp));
  if (!r.ok()) {
    env_.c->Log->Errorf("call 'streamd', 'rtp': %s", r.error());
    return r.error();
  }
  if (const RTSPTimings* t = r->As<RTSPTimings>()) return *t;
  return RTSPTimings{static_cast<uint16_t>(CryptoRandom32()), 0};
}

void Track::PauseStream(const std::string& sessionID) {
  std::shared_ptr<StreamState> state;
  {
    std::lock_guard lock(mu_);
    if (!destinations_.contains(sessionID)) return;
    state = state_;
  }
  if (state) state->rtp->Delete(sessionID);
}

void Track::DeleteStream(const std::string& sessionID) {
  std::shared_ptr<StreamState> state;
  {
    std::lock_guard lock(mu_);
    if (destinations_.erase(sessionID) == 0) return;
    state = state_;
  }
  if (state) state->rtp->Delete(sessionID);
}

}  // namespace hovar::rtsp
