/*
 * Accepts connections and gives each its own thread, while keeping the tables of media sessions
 * and client sessions under separate mutexes. An accepted socket goes from Serve to
 * StartConnection, which wraps it, takes a slot for it and starts the thread that runs its request
 * loop; the slot is returned when that loop ends. Serve stops with the context it is given, but
 * the connections follow life_, which Shutdown cancels.
 */
#include "services/rtsp/rtsp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/rtsp/rtsp_random.h"

namespace hovar::rtsp {
namespace {

constexpr std::string_view kDefaultIpAddr = "0.0.0.0";
// After a failed accept for want of descriptors, so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The zeroed buffer makes the result an empty string if the conversion fails.
std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

// env_ is built from opts_, not from the parameter, which has been moved from by then. This relies
// on opts_ being declared before env_, since members are initialized in declaration order.
Server::Server(Components* c, AudioAttr audio, VideoAttr video, ServerOptions opts)
    : c_(c),
      opts_(std::move(opts)),
      env_{c, opts_.initialPort, opts_.sdpAudioPort},
      audioCfg_(std::move(audio)),
      videoCfg_(std::move(video)),
      // No bound per address: a player's connections are few and it plays within its time.
      slots_(opts_.maxConnections, 0),
      connections_(opts_.stackSize) {
  auto [ctx, cancel] = Context::WithCancel(c->Ctx);
  life_ = ctx;
  cancelLife_ = cancel;
}

// Connection threads reach slots_ through a plain this pointer, so they must have ended before the
// members go.
Server::~Server() { Shutdown(); }

timeval Server::Now() const {
  if (opts_.now) return opts_.now();
  // Splits one count of microseconds into whole seconds and the rest: 5250000 becomes 5 s and
  // 250000 us.
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(platform::Now().time_since_epoch())
          .count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// --- media sessions -----------------------------------------------------------

std::shared_ptr<Track> Server::lookupAudioSubsessionLocked() {
  // Streams share one audio track: the first found in any session is used again, and a new one is
  // made only when the table holds none.
  for (const auto& [name, sms] : serverMediaSessions_) {
    for (const auto& t : sms->subsessions) {
      if (t->MediaType() == "audio") return t;
    }
  }
  return std::make_shared<AudioTrack>(env_, audioCfg_);
}

std::shared_ptr<ServerMediaSession> Server::CreateLocked(StreamType t) {
  // The lambda repeats the lock requirement because the thread-safety analysis does not carry a
  // held lock into a lambda body.
  auto sms =
      CreateMediaSession(env_, t, videoCfg_, audioCfg_, ipAddr(), Now(),
                         [this]() REQUIRES(smsMutex_) { return lookupAudioSubsessionLocked(); });
  // Nothing is stored for a disabled stream, so a later lookup of its name tries again.
  if (!sms) {
    c_->Log->Warnf("steam %s disabled", t);
    return nullptr;
  }
  serverMediaSessions_[sms->streamName] = sms;
  return sms;
}

void Server::AddServerMediaSession(StreamType t) {
  MutexLock lock(smsMutex_);
  CreateLocked(t);
}

std::shared_ptr<ServerMediaSession> Server::lookupServerMediaSession(std::string_view name) {
  MutexLock lock(smsMutex_);
  // The map's std::less<> allows a search by string_view without building a string.
  if (auto it = serverMediaSessions_.find(name); it != serverMediaSessions_.end())
    return it->second;
  for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob}) {
    if (name == String(t)) return CreateLocked(t);
  }
  return nullptr;
}

void Server::updateServerMediaSession(const AudioAttr& audio, const VideoAttr& video) {
  // Dropped tracks are destroyed after the lock is released.
  std::map<std::string, std::shared_ptr<ServerMediaSession>, std::less<>> old;
  // Declared after old and therefore destroyed before it, which is what releases the lock first.
  // It is held through the whole rebuild, so a lookup cannot see a half-filled table.
  MutexLock lock(smsMutex_);
  audioCfg_ = audio;
  videoCfg_ = video;
  // Must come before the rebuild: with the old sessions still in the table, the audio lookup would
  // hand out a track made from the previous record.
  old.swap(serverMediaSessions_);
  for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob}) CreateLocked(t);
}

std::string Server::ipAddr() {
  Result<nlohmann::json> net = c_->Cfg->GetConfig("network");
  if (!net.ok()) return std::string(kDefaultIpAddr);
  auto it = net->find("ip_addr");
  // The end test has to come first, as the iterator may not be dereferenced there. A missing or
  // non-string address falls back to the default.
  if (it == net->end() || !it->is_string()) return std::string(kDefaultIpAddr);
  return it->get<std::string>();
}

// The port reads 0 until SetPort has been called.
std::string Server::RtspURLPrefix() { return Sprintf("rtsp://%s:%d/", ipAddr(), Port()); }

std::string Server::RtspURL(std::string_view streamName) {
  return RtspURLPrefix() + std::string(streamName);
}

// --- client sessions ------------------------------------------------------------

std::shared_ptr<ClientSession> Server::createClientSession(
    const std::shared_ptr<ClientConnection>& conn) {
  auto s = std::make_shared<ClientSession>();
  // Weak, because the connection owns its sessions; a strong pointer back would keep both alive
  // for good.
  s->connection = conn;
  s->output = conn->output();
  s->remoteAddr = conn->remoteAddr();
  s->localAddr = conn->localAddr();
  MutexLock lock(sessionMutex_);
  // Eight hex digits with leading zeros, so 0x1A2B becomes "00001A2B". Drawing the id and storing
  // the session under one lock keeps two threads from taking the same id.
  do {
    s->sessionID = Sprintf("%08X", CryptoRandom32());
  } while (clientSessions_.contains(s->sessionID));
  clientSessions_[s->sessionID] = s;
  return s;
}

std::shared_ptr<ClientSession> Server::getClientSession(std::string_view id,
                                                        const ClientConnection& conn) {
  std::shared_ptr<ClientSession> s;
  {
    MutexLock lock(sessionMutex_);
    auto it = clientSessions_.find(id);
    if (it == clientSessions_.end()) return nullptr;
    // The copy keeps the session alive if another thread removes it once the lock is released.
    s = it->second;
  }
  // The address is compared without its port, so a second connection from the same host may use
  // the session. A refusal looks the same to the caller as an unknown id.
  if (s->connection.lock().get() == &conn || s->remoteAddr == conn.remoteAddr()) return s;
  return nullptr;
}

void Server::removeClientSession(std::string_view id) {
  MutexLock lock(sessionMutex_);
  if (auto it = clientSessions_.find(id); it != clientSessions_.end()) clientSessions_.erase(it);
}

void Server::ClearSessions() {
  std::vector<std::shared_ptr<ConnectionOutput>> outputs;
  {
    MutexLock lock(sessionMutex_);
    for (const auto& [id, s] : clientSessions_) outputs.push_back(s->output);
  }
  // Done on copies, outside the lock, because connection threads need sessionMutex_ too. A
  // connection with several sessions is shut down once for each.
  for (const auto& out : outputs) out->Shutdown();
}

// --- connections ------------------------------------------------------------------

void Server::Serve(const Context& run, int listenFd) {
  for (;;) {
    // The second descriptor wakes the poll when run ends; without it the endless timeout would
    // hold the loop until the next client came.
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {run.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      c_->Log->Errorf("failed to accept client.%s", strerror(errno));
      run.Wait(kAcceptBackoff);
    }
    // Checked before the listener, so no further client is accepted once run has ended.
    if (run.Done()) {
      c_->Log->Warnf("restarting... %s", "listener closed");
      return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The client may be gone between poll and accept. Nothing is left pending then, so the loop
      // polls again without a pause.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      c_->Log->Errorf("failed to accept client.%s", strerror(errno));
      run.Wait(kAcceptBackoff);
      continue;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof kReceiveBufferSize) !=
            0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize) != 0) {
      c_->Log->Error(strerror(errno));
      close(fd);
      continue;
    }
    sockaddr_in local{};
    // accept4 has overwritten len, so it is set again before its next use.
    len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    StartConnection(fd, peer, local);
  }
}

void Server::StartConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local) {
  Result<std::shared_ptr<ConnectionOutput>> out = ConnectionOutput::New(fd);
  if (!out.ok()) {
    c_->Log->Errorf("failed to accept client.%s", out.error());
    return;
  }
  auto conn = std::make_shared<ClientConnection>(
      shared_from_this(), *out, AddrText(local), std::to_string(ntohs(local.sin_port)),
      AddrText(peer), std::to_string(ntohs(peer.sin_port)));
  // Taken before the thread exists, so a refused client costs no thread.
  std::optional<uint64_t> slot = TakeSlot(conn);
  if (!slot) {
    (*out)->Close();
    return;
  }
  const uint64_t id = *slot;
  // The captured conn keeps the connection alive while its thread runs. The slot is released only
  // after Run returns, so a connection still tearing down its sessions counts as open.
  bool started = connections_.Start("rtsp-conn", [this, conn, id, life = life_] {
    conn->Run(life);
    slots_.Release(id);
  });
  // Run will not happen, so its cleanup is done here: the socket is closed and the slot given
  // back.
  if (!started) {
    c_->Log->Errorf("failed to accept client.%s", "no thread for the connection");
    (*out)->Close();
    slots_.Release(id);
  }
}

std::optional<uint64_t> Server::TakeSlot(const std::shared_ptr<ClientConnection>& conn) {
  // Turns away a client that Serve accepts after Shutdown has cancelled life_.
  if (life_.Done()) return std::nullopt;
  ConnectionSlots::Admission a = slots_.Take(conn->remoteAddr(), conn);
  for (const auto& e : a.evicted) {
    // The cast holds because this is the only kind of object put into slots_. Evict merely shuts
    // the output down; the evicted connection's own thread then ends and releases.
    const auto& evicted = std::static_pointer_cast<ClientConnection>(e);
    c_->Log->Warnf("closing rtsp connection from %s:%s to make room for %s:%s",
                   evicted->remoteAddr(), evicted->remotePort(), conn->remoteAddr(),
                   conn->remotePort());
    evicted->Evict();
  }
  if (!a.id) {
    c_->Log->Warnf("refused rtsp connection from %s: %d connections open", conn->remoteAddr(),
                   a.open);
  }
  return a.id;
}

void Server::Shutdown() {
  slots_.Close();
  cancelLife_();
  // Last, because a thread waiting for its client would otherwise hold this up until that client
  // left.
  connections_.Wait();
}

size_t Server::ForTestSessionCount() {
  MutexLock lock(sessionMutex_);
  return clientSessions_.size();
}

size_t Server::ConnectionCount() { return slots_.Count(); }

}  // namespace hovar::rtsp
