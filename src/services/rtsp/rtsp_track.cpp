// The streaming state of a track: its destination set, which binds the
// server socket at the first SETUP and records every client, and the start
// of the RTP stream through the RTP mixer.
#include <unistd.h>

#include <memory>

#include "interfaces/bus_commands.h"
#include "interfaces/fmt.h"
#include "services/rtsp/rtsp_media.h"

namespace hovar::rtsp {
namespace {

constexpr uint16_t kMaxPort = 65535;

}  // namespace

Track::Track(TrackEnv env, StreamType type)
    : env_(std::move(env)), type_(type), set_(std::make_shared<DestinationSet>(env_.c->Log)) {}

Track::~Track() {
  // Reclaims the server socket of a track dropped when the media sessions
  // are rebuilt; a packer still writing to the set then closes.
  set_->Close();
}

Error Track::Bind(bool withRtcp) {
  // RTP on an even port with RTCP announced next to it, or any one when the
  // client wants no RTCP.
  const uint32_t step = withRtcp ? 2 : 1;
  int fd = -1;
  uint32_t port = env_.initialPort;
  for (; port + (withRtcp ? 1 : 0) <= kMaxPort; port += step) {
    Result<int> r = SetupDatagramSocket("", static_cast<uint16_t>(port));
    if (r.ok()) {
      fd = *r;
      break;
    }
    env_.c->Log->Warnf("create new groupsock: %s", r.error());
  }
  if (fd < 0) return Error::New("no free UDP port for RTP");

  const DestinationSet::Ports ports{static_cast<uint16_t>(port),
                                    static_cast<uint16_t>(withRtcp ? port + 1 : 0)};
  if (!set_->Bind(fd, ports)) {
    close(fd);  // another client of the track bound first
    return {};
  }
  if (withRtcp) {
    if (auto r = env_.c->ZBus->Call(kNetQosPort, "udp", "new", static_cast<uint32_t>(port));
        !r.ok()) {
      env_.c->Log->Error(r.error().Text());
    }
  }
  return {};
}

Result<std::shared_ptr<StreamState>> Track::UpdateDestinations(const Setup& s) {
  if (!set_->Bound()) {
    if (Error e = Bind(s.rtcpPort != 0)) return e;
  }
  Destination d{s.conn != nullptr, s.clientAddr,  s.rtpPort, s.rtcpPort,
                s.rtpChannel,      s.rtcpChannel, s.conn};
  if (Error e = set_->SetDestination(s.sessionID, d)) return e;
  const DestinationSet::Ports ports = set_->ServerPorts();
  return std::make_shared<StreamState>(StreamState{set_, ports.rtp, ports.rtcp});
}

std::optional<RTSPTimings> Track::StartStream(const std::string& sessionID) {
  const DestinationSet::PlayStart start = set_->Play(sessionID);
  switch (start.feed) {
    case DestinationSet::Feed::kNotSetUp:
      env_.c->Log->Errorf(" session %s not exist in destinations", sessionID);
      return std::nullopt;
    case DestinationSet::Feed::kServed:
      return set_->FirstPacket(sessionID, kJoinWait).value_or(start.timings);
    case DestinationSet::Feed::kJoin: {
      // Joining a running stream: the mixer's start asks the encoder for a
      // key frame, and the client starts with the next one; its RTP-Info
      // names that frame's first packet. Where none comes in time, where the
      // running packer stands is the best guess.
      Result<RTSPTimings> r = CallMixer();
      if (!r.ok()) return RTSPTimings{};
      return set_->FirstPacket(sessionID, kJoinWait).value_or(*r);
    }
    case DestinationSet::Feed::kStart:
      break;
  }
  // A new packer: the client starts with its first key frame too, which the
  // start asked the encoder for.
  Result<RTSPTimings> r = CallMixer();
  const RTSPTimings timings = r.value_or(RTSPTimings{});
  set_->Started(start.stops, r.ok(), timings);
  return set_->FirstPacket(sessionID, kJoinWait).value_or(timings);
}

Result<RTSPTimings> Track::CallMixer() {
  Result<RTSPTimings> r =
      env_.c->ZBus->Call(kStreamdRtp, "session", type_, std::shared_ptr<Subscribers>(set_));
  if (!r.ok()) {
    env_.c->Log->Errorf("call '%s', '%s': %s", kStreamdRtp.service, kStreamdRtp.name, r.error());
    return r.error();
  }
  return *r;
}

void Track::PauseStream(const std::string& sessionID) { set_->Pause(sessionID); }

void Track::DeleteStream(const std::string& sessionID) { set_->Remove(sessionID); }

}  // namespace hovar::rtsp
