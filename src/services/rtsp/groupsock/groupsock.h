// The RTP destination set of one RTSP track, and the one record of who
// watches the track and whether a packer feeds it.
//
// Every client of the track is one entry under its session id: its
// destination (UDP, sent from the track's server socket, or interleaved in
// its RTSP connection) from SETUP on, served while it plays. The RTP packers
// write each frame into the set with one WriteBatch: one sendmmsg for all
// UDP destinations (each message addressed to its client) and one queued
// write per interleaved connection, never blocking.
//
// Where the kernel segments UDP (UDP_SEGMENT), each run of equal-sized
// packets of a frame goes to a UDP destination as one segmented message, so
// the stack is walked once per run instead of once per packet; the client
// still receives the same datagrams. When the kernel refuses a segmented
// send that it takes as single messages (an interface without checksum
// offload, a packet over its MTU), the set falls back to one message per
// packet for good. An error that one destination also gets for a single
// message (an unusable address or port) is that destination's alone.
//
// Packet sizes: a packer asks CutForUDP before it cuts each frame. While a
// UDP destination plays, the answer is yes, and the frame's packets fit a
// datagram on an Ethernet link (kMaxUdpRtpPacket). A UDP destination that
// starts while frames are cut for interleaved TCP is served from the next
// frame cut for UDP on, so it never receives a larger datagram.
//
// Feeding: from the moment the RTP mixer accepted the set (Started) until a
// write finds no live destination, at which the packer closes for good, the
// set is fed. Play tells each starting client whether to ask the mixer to
// start, or to join the running packer.
//
// Joining: every client that starts is served from the next key frame on,
// whether it joins a running packer or its PLAY starts a new one (whose
// first frames may be pictures the encoder had queued), so its first packet
// begins a picture it can decode, and FirstPacket tells it that packet's
// sequence number and timestamp for its RTP-Info. Until then it keeps the
// packer going like a client that plays.
//
// Writers read an immutable snapshot of the destinations; every change
// publishes a new one (copy-on-write), so no lock is held across a send.
// Addresses are parsed once, when a destination is set.
//
// Thread-safety: safe for concurrent use; all state is under one mutex.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/logger.h"
#include "interfaces/records.h"
#include "interfaces/subscribers.h"
#include "interfaces/thread_annotations.h"
#include "services/rtsp/groupsock/connection_output.h"

namespace hovar::rtsp {

// A UDP socket bound to "%s:%d" (an empty address means every interface);
// the descriptor, or the bind error.
Result<int> SetupDatagramSocket(std::string_view address, uint16_t port);

// One client session's destination on a track.
struct Destination {
  bool isTCP = false;
  std::string addrStr;
  uint16_t rtpPort = 0;
  uint16_t rtcpPort = 0;
  uint8_t rtpChannelID = 0;
  uint8_t rtcpChannelID = 0;
  std::shared_ptr<ConnectionOutput> conn;  // interleaved delivery
};

class DestinationSet final : public Subscribers {
 public:
  // A set without a server socket until Bind.
  explicit DestinationSet(std::shared_ptr<Logger> log);
  // Takes fd, a bound server socket (or -1 for a set without UDP).
  DestinationSet(int fd, uint16_t port, std::shared_ptr<Logger> log);
  ~DestinationSet() override;

  struct Ports {
    uint16_t rtp = 0;
    uint16_t rtcp = 0;  // announced only: no RTCP is sent or read
  };
  // Whether the set has its server socket.
  bool Bound();
  // Takes fd, bound to ports.rtp; false, leaving fd to the caller, when the
  // set is bound already or closed.
  bool Bind(int fd, Ports ports);
  Ports ServerPorts();

  // Records the session's destination, replacing any earlier one; a playing
  // session is served at the new one. An error for a UDP address that is
  // not IPv4, or once the set is closed.
  Error SetDestination(std::string_view session, const Destination& d);

  // What the caller of Play does so that a packer feeds the set.
  enum class Feed {
    kNotSetUp,  // the session has no destination here
    kJoin,      // a packer feeds the set: the session waits for its next key frame
    kStart,     // ask the mixer to start, then report with Started
    kServed,    // a start in flight served this one too: its timings
  };
  // With every feed the session waits for a key frame (FirstPacket).
  struct PlayStart {
    Feed feed = Feed::kNotSetUp;
    uint64_t stops = 0;   // for kStart: how many writes found no live destination so far
    RTSPTimings timings;  // for kServed
  };
  // Serves the session's destination. A call that finds a start in flight
  // waits for it, so the mixer is asked once however many PLAYs race.
  PlayStart Play(std::string_view session);
  // For a session that started: the sequence number and timestamp of its
  // first packet, once the key frame it starts with is written; nothing when
  // none is written within timeout, no packer feeds the set, or the session
  // stopped meanwhile.
  std::optional<RTSPTimings> FirstPacket(std::string_view session,
                                         std::chrono::steady_clock::duration timeout);
  // Ends the start that Play asked for. accepted: the mixer took the set;
  // ignored when a packer stopped since (that packer was the one the mixer
  // reused). timings go to every Play that waited.
  void Started(uint64_t stops, bool accepted, RTSPTimings timings);
  // Stops serving the session; its destination stays for a later Play.
  void Pause(std::string_view session);
  // Forgets the session.
  void Remove(std::string_view session);

  // Drops every destination and closes the socket once no write uses it;
  // later writes find no destination.
  void Close();

  // Subscribers, for the packers.
  bool IsTCP() override;
  bool IsUDP() override;
  bool CutForUDP() override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets,
                            bool keyFrame) override;

 private:
  struct Socket {
    explicit Socket(int f);
    ~Socket();
    const int fd;
    // Cleared by the first segmented send the kernel refuses.
    mutable std::atomic<bool> segments;
  };
  struct TcpDest {
    std::shared_ptr<ConnectionOutput> out;
    uint8_t channel = 0;
  };
  struct Entry {
    bool isTCP = false;
    sockaddr_in udp{};
    TcpDest tcp;
    bool playing = false;
    // A UDP destination that started while frames were cut for TCP; it
    // waits for the next frame cut for UDP.
    bool held = false;
    // Joined a running stream: waits for a key frame (cut for UDP when the
    // destination is UDP).
    bool joining = false;
    std::optional<RTSPTimings> first;  // of the key frame that a join started with
  };
  struct Snapshot {
    std::shared_ptr<const Socket> socket;
    std::vector<sockaddr_in> udp;
    std::vector<TcpDest> tcp;
    bool joining = false;  // some destination waits for a key frame
  };
  // How the last frame was cut: unknown until a packer asks.
  enum class Cut { kUnknown, kUdp, kTcp };

  std::shared_ptr<const Snapshot> Load();
  // Serves the entry (from the next key frame on when joining), unless an
  // interleaved one of the same connection and channel already plays; true
  // when it plays.
  bool StartLocked(Entry& e, bool joining) REQUIRES(mu_);
  // Whether a destination that plays waits for a frame to start with.
  bool AnyWaitingLocked() const REQUIRES(mu_);
  // Lets the joining destinations that this key frame suits start with it;
  // the snapshot to send the frame to.
  std::shared_ptr<const Snapshot> AdmitJoining(std::span<const std::span<const uint8_t>> packets);
  void PublishLocked() REQUIRES(mu_);
  // Sends to every destination of s; true when at least one is live.
  bool SendAll(const Snapshot& s, std::span<const std::span<const uint8_t>> packets);

  // Constant after construction.
  const std::shared_ptr<Logger> log_;

  Mutex mu_;
  std::condition_variable startDone_;
  std::condition_variable joined_;  // a joining destination started, or went
  std::shared_ptr<const Socket> socket_ GUARDED_BY(mu_);
  Ports ports_ GUARDED_BY(mu_);
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Cut cut_ GUARDED_BY(mu_) = Cut::kUnknown;
  bool fed_ GUARDED_BY(mu_) = false;
  uint64_t stops_ GUARDED_BY(mu_) = 0;
  bool starting_ GUARDED_BY(mu_) = false;
  RTSPTimings lastStart_ GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);  // read by writers through Load
};

}  // namespace hovar::rtsp
