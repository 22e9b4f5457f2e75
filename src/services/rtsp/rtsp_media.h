// Media sessions and their tracks: what an RTSP client sees of one stream of
// the camera ("main", "sub", "mob"), its SDP, and the streaming state each
// track shares between all its clients.
//
// A media session is built whole and never changed afterwards; rebuilding
// the sessions (after a codec or audio change) makes new track objects. The
// one audio track is shared by every media session that carries audio, as
// the RTP mixer has one audio packer that writes into one destination set.
//
// Thread-safety: ServerMediaSession is immutable after construction. Track
// is safe for concurrent use by the connections of all its clients.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"
#include "services/rtsp/groupsock/groupsock.h"

namespace hovar::rtsp {

// Server UDP ports are searched upwards from here.
inline constexpr uint16_t kInitialPortNum = 6970;
// How long the PLAY of a client waits for the key frame it starts with. The
// encoder was asked for one, and even unasked it sends one every few seconds.
inline constexpr std::chrono::seconds kJoinWait{5};

// What tracks need from their server.
struct TrackEnv {
  Components* c = nullptr;
  uint16_t initialPort = kInitialPortNum;
  // The advisory port of the audio m= line, drawn for each SDP.
  std::function<uint16_t()> sdpAudioPort;
};

// An even number from 10000 to 65534. Nothing is bound: a client never sends
// to it, so the number is advice only.
uint16_t RandomSdpPort();

// The streaming state of a track, the same for all its clients.
struct StreamState {
  std::shared_ptr<DestinationSet> rtp;
  uint16_t serverRTPPort = 0;
  uint16_t serverRTCPPort = 0;  // announced only: no RTCP is sent or read
};

class Track {
 public:
  Track(TrackEnv env, StreamType type);
  virtual ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  StreamType Type() const { return type_; }
  std::string_view MediaType() const { return type_ == StreamType::Snd ? "audio" : "video"; }
  void SetTrackNumber(int n) { trackNumber_.store(n, std::memory_order_relaxed); }
  int TrackNumber() const { return trackNumber_.load(std::memory_order_relaxed); }
  std::string TrackID() const;
  // The media lines of the SDP, each ending CRLF; "" for a codec that has none.
  virtual std::string SDPLines(std::string_view ipAddr) const = 0;

  // Records a session's destination; the first call binds the track's
  // server socket. The same state for every client of the track.
  struct Setup {
    std::shared_ptr<ConnectionOutput> conn;  // interleaved when set
    std::string clientAddr;
    std::string sessionID;
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
    uint8_t rtpChannel = 0;
    uint8_t rtcpChannel = 0;
  };
  Result<std::shared_ptr<StreamState>> UpdateDestinations(const Setup& s);

  // Puts the session's destination into the set and makes sure a packer
  // feeds it: the first client asks the RTP mixer to start, a client joining
  // a running stream asks it for a key frame. Either waits (kJoinWait at
  // most) for the key frame it starts with. The timings of the session's
  // first packet for RTP-Info; nothing when the session did not set up this
  // track.
  std::optional<RTSPTimings> StartStream(const std::string& sessionID);
  // Stops delivery to the session only; a later StartStream resumes it.
  void PauseStream(const std::string& sessionID);
  // Forgets the session on this track.
  void DeleteStream(const std::string& sessionID);

 protected:
  const TrackEnv env_;

 private:
  // Binds the server socket of the track's first client.
  Error Bind(bool withRtcp);
  Result<RTSPTimings> CallMixer();

  const StreamType type_;
  std::atomic<int> trackNumber_{0};
  // Who watches the track and whether a packer feeds it, under its one lock.
  const std::shared_ptr<DestinationSet> set_;
};

class VideoTrack final : public Track {
 public:
  VideoTrack(TrackEnv env, StreamType type, const FullStreamObj& config);
  std::string SDPLines(std::string_view ipAddr) const override;

 private:
  const FullStreamObj config_;
};

class AudioTrack final : public Track {
 public:
  AudioTrack(TrackEnv env, const AudioAttr& config);
  std::string SDPLines(std::string_view ipAddr) const override;

 private:
  const AudioAttr config_;
};

struct ServerMediaSession {
  std::string ipAddr;
  std::string streamName;
  std::string descSDPStr;
  std::string infoSDPStr;
  timeval creationTime{};
  std::vector<std::shared_ptr<Track>> subsessions;  // in track order

  void AddSubsession(std::shared_ptr<Track> track);
  std::string GenerateSDPDescription() const;
  // By track id, without regard to case.
  std::shared_ptr<Track> TrackByID(std::string_view id) const;
};

// The media session of video stream t (0, 1 or 2), or none when the stream is
// disabled. audioTrack gives the shared audio track when audio is on for the
// stream.
std::shared_ptr<ServerMediaSession> CreateMediaSession(
    const TrackEnv& env, StreamType t, const VideoAttr& video, const AudioAttr& audio,
    std::string ipAddr, timeval creationTime,
    const std::function<std::shared_ptr<Track>()>& audioTrack);

}  // namespace hovar::rtsp
