// The RTSP server behind the "rtsp" service: the table of media sessions by
// stream name, the table of client sessions by session id, the accept loop
// and one thread per connection that reads requests and answers them.
//
// Connections outlive a restart of the listener: they are served until their
// client leaves, ClearSessions closes them, or the server shuts down.
//
// Thread-safety: Server is safe for concurrent use. A ClientConnection runs
// on its own thread; a ClientSession's requests are handled one at a time
// under its own mutex.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/connlimit/connection_slots.h"
#include "components/run/thread_group.h"
#include "interfaces/context.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/thread_annotations.h"
#include "services/rtsp/groupsock/connection_output.h"
#include "services/rtsp/rtsp_media.h"
#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {

// More would mostly be an attack; the camera serves a handful of viewers.
// When all are taken, the oldest connection that plays nothing makes room
// for a new one; connections that play are never pushed out.
inline constexpr size_t kMaxConnections = 64;
// A connection whose client plays nothing is closed after this long without
// a request; a playing client is never dropped for being quiet.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A connection must have a request accepted by authentication (any request
// from loopback) this soon after it was accepted, or it is closed: slots are
// not held without credentials.
inline constexpr std::chrono::seconds kAuthTimeout{10};
// A request must be whole this soon after its first byte.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// A connection whose queued bytes see no progress for this long is closed,
// as is one whose queued replies stay over their bound for this long.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// After a last reply before closing, how long the client may take to read
// it while its remaining input is discarded.
inline constexpr std::chrono::seconds kLingerTimeout{2};
// Sessions one connection may hold at once (one per stream is the norm).
inline constexpr size_t kMaxSessionsPerConnection = 8;
// Connection threads only parse requests and call the bus; the mixer's
// handler runs on them too, hence room beyond the bare minimum.
inline constexpr size_t kConnectionStackSize = 512 * 1024;
// Receive buffer of an accepted socket.
inline constexpr int kReceiveBufferSize = 51200;
// Send buffer of an accepted socket, fixed rather than grown by the kernel to
// megabytes: with the connection's own queue it holds about a second of a
// 4 Mbit/s stream, and a client that stops reading is noticed in time.
inline constexpr int kSendBufferSize = 256 * 1024;

struct ServerOptions {
  uint16_t initialPort = kInitialPortNum;
  std::function<timeval()> now;  // creation time of media sessions; the platform's clock when empty
  std::function<uint16_t()> sdpAudioPort;  // RandomSdpPort when empty
  std::chrono::steady_clock::duration idleTimeout = kIdleTimeout;
  std::chrono::steady_clock::duration authTimeout = kAuthTimeout;
  std::chrono::steady_clock::duration requestTimeout = kRequestTimeout;
  std::chrono::steady_clock::duration writeTimeout = kWriteTimeout;
  size_t maxConnections = kMaxConnections;
  size_t stackSize = kConnectionStackSize;
};

class ClientConnection;

struct ClientSession {
  struct StreamServerState {
    std::shared_ptr<Track> subsession;
    std::shared_ptr<StreamState> streamToken;  // empty until the track is set up
  };

  // Constant after construction.
  std::string sessionID;
  std::weak_ptr<ClientConnection> connection;  // the one that created it
  std::shared_ptr<ConnectionOutput> output;    // its sending side, for interleaved RTP
  std::string remoteAddr;                      // its peer
  std::string localAddr;

  std::atomic<bool> playing{false};
  std::atomic<bool> closed{false};  // torn down

  Mutex mu;  // held while one request on this session is handled
  std::shared_ptr<ServerMediaSession> serverMediaSession GUARDED_BY(mu);
  std::vector<StreamServerState> streamStates GUARDED_BY(mu);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Components* c, AudioAttr audio, VideoAttr video, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Components* components() const { return c_; }
  const ServerOptions& options() const { return opts_; }

  // --- media sessions ---
  void AddServerMediaSession(StreamType t);
  // The session under name; "main", "sub" and "mob" are built on demand.
  std::shared_ptr<ServerMediaSession> lookupServerMediaSession(std::string_view name);
  // Keeps the records, then builds "main", "sub" and "mob" anew.
  void updateServerMediaSession(const AudioAttr& audio, const VideoAttr& video);
  void SetPort(int port) { rtspPort_.store(port); }
  int Port() const { return rtspPort_.load(); }
  std::string ipAddr();
  std::string RtspURLPrefix();
  std::string RtspURL(std::string_view streamName);

  // --- client sessions ---
  // A new session with a fresh random id, stored in the table.
  std::shared_ptr<ClientSession> createClientSession(const std::shared_ptr<ClientConnection>& conn);
  // The session, when it exists and conn may use it: conn created it, or
  // conn comes from the same peer address.
  std::shared_ptr<ClientSession> getClientSession(std::string_view id,
                                                  const ClientConnection& conn);
  void removeClientSession(std::string_view id);
  // Closes the connection of every client session; the sessions go when
  // their connections' threads end.
  void ClearSessions();

  // --- connections ---
  // Accepts connections on listenFd until run ends; the caller closes it.
  void Serve(const Context& run, int listenFd);
  // Ends every connection and waits for their threads.
  void Shutdown();
  size_t ConnectionCount();
  size_t ForTestSessionCount();

 private:
  void StartConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local);
  // Takes a slot for conn, pushing out the oldest connection that plays
  // nothing when all are taken; its id, or nothing when every slot plays.
  std::optional<uint64_t> TakeSlot(const std::shared_ptr<ClientConnection>& conn);
  std::shared_ptr<ServerMediaSession> CreateLocked(StreamType t) REQUIRES(smsMutex_);
  std::shared_ptr<Track> lookupAudioSubsessionLocked() REQUIRES(smsMutex_);
  timeval Now() const;

  // Constant after construction.
  Components* const c_;
  const ServerOptions opts_;
  const TrackEnv env_;
  Context life_;
  CancelFunc cancelLife_;

  std::atomic<int> rtspPort_{0};

  Mutex smsMutex_;
  AudioAttr audioCfg_ GUARDED_BY(smsMutex_);
  VideoAttr videoCfg_ GUARDED_BY(smsMutex_);
  std::map<std::string, std::shared_ptr<ServerMediaSession>, std::less<>> serverMediaSessions_
      GUARDED_BY(smsMutex_);

  Mutex sessionMutex_;
  std::map<std::string, std::shared_ptr<ClientSession>, std::less<>> clientSessions_
      GUARDED_BY(sessionMutex_);

  ConnectionSlots slots_;
  // One thread per connection, with a small stack: their memory is what a
  // playing client costs. Joined by Shutdown.
  ThreadGroup connections_;
};

class ClientConnection : public SlotHolder, public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(std::shared_ptr<Server> server, std::shared_ptr<ConnectionOutput> out,
                   std::string localAddr, std::string localPort, std::string remoteAddr,
                   std::string remotePort);

  // The request loop, until the client leaves, the connection is shut down
  // or life ends. Then every session this connection created is torn down
  // and the socket closed.
  void Run(const Context& life);

  const std::string& remoteAddr() const { return remoteAddr_; }
  const std::string& localAddr() const { return localAddr_; }
  const std::shared_ptr<ConnectionOutput>& output() const { return out_; }
  const std::string& remotePort() const { return remotePort_; }
  // True while a session this connection created plays. Any thread.
  bool Playing() const;
  // A playing connection is never pushed out to make room.
  bool Kept() const override { return Playing(); }
  void Evict() override { out_->Shutdown(); }

  // Handles one whole request head and returns the reply ("" for none).
  // For the request loop and tests.
  std::string HandleRequest(std::string_view head);

 private:
  // Takes newly read bytes and answers every whole request among them,
  // until queued replies exceed their bound; false when the connection must
  // close.
  bool Consume(std::string_view bytes);
  // Sends what is queued, ends the sending direction and discards input
  // until the client closes, so that a last reply is not lost to a reset.
  void Linger(const Context& life);
  void End();

  std::string Describe(const std::string& cseq, const RTSPRequestInfo& req);
  std::string Setup(const std::string& cseq, const RTSPRequestInfo& req, std::string_view head);
  std::string WithinSession(const std::string& cseq, const RTSPRequestInfo& req,
                            std::string_view head);
  std::string SetupOnSession(const std::string& cseq, ClientSession& s, const RTSPRequestInfo& req,
                             std::string_view head) REQUIRES(s.mu);
  std::string Play(const std::string& cseq, ClientSession& s, std::string_view head) REQUIRES(s.mu);
  std::string Pause(const std::string& cseq, ClientSession& s) REQUIRES(s.mu);
  void TearDown(ClientSession& s) REQUIRES(s.mu);

  // Constant after construction.
  const std::shared_ptr<Server> server_;
  const std::shared_ptr<ConnectionOutput> out_;
  const std::string localAddr_, localPort_, remoteAddr_, remotePort_;

  // Used on the connection's thread only.
  std::string input_;
  size_t skip_ = 0;  // bytes of an interleaved frame still to drop
  // When the first byte of the message not yet whole at the front of input_
  // arrived; nothing when there is none.
  std::optional<std::chrono::steady_clock::time_point> partialSince_;
  bool authenticated_ = false;                         // a request passed authentication
  std::chrono::steady_clock::time_point lastRequest_;  // or the accept
  bool linger_ = false;                                // a last reply is on its way; close gently
  std::shared_ptr<ClientSession> clientSession_;       // last created or named

  mutable Mutex ownMu_;  // the connection's thread changes ownSessions_ under it
  std::vector<std::shared_ptr<ClientSession>> ownSessions_;
};

}  // namespace hovar::rtsp
