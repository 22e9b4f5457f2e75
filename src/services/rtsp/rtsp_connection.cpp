// One RTSP connection: its request loop and the handlers of every method.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "services/rtsp/auth/rtsp_auth.h"
#include "services/rtsp/rtsp_request.h"
#include "services/rtsp/rtsp_server.h"
#include "services/rtsp/transport/transport_header.h"

namespace hovar::rtsp {
namespace {

// One read; a request never needs more than kMaxRequestSize in all.
constexpr size_t kReadChunk = 4096;
constexpr double kAcceptedScale = 1;  // live streams play at their own pace only

// Rounds up and never returns a negative. A deadline 0.4 ms away gives 1, so poll does not return
// just short of it and spin, and a deadline already past gives 0, where a negative timeout would
// make poll wait without end.
int MillisUntil(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

}  // namespace

ClientConnection::ClientConnection(std::shared_ptr<Server> server,
                                   std::shared_ptr<ConnectionOutput> out, std::string localAddr,
                                   std::string localPort, std::string remoteAddr,
                                   std::string remotePort)
    : server_(std::move(server)),
      out_(std::move(out)),
      localAddr_(std::move(localAddr)),
      localPort_(std::move(localPort)),
      remoteAddr_(std::move(remoteAddr)),
      remotePort_(std::move(remotePort)) {}

// The connection's loop: each pass first checks the deadlines, then sleeps in poll until the
// nearest one or until a descriptor is ready, then flushes output and feeds what it read to
// Consume. Leaving the loop by break is what leads to End, so the code inside must not return
// directly.
void ClientConnection::Run(const Context& life) {
  Logger& log = *server_->components()->Log;
  const ServerOptions& opts = server_->options();
  const auto accepted = std::chrono::steady_clock::now();
  // Counts the accept as a request, so a client that sends nothing is measured against the idle
  // limit from here.
  lastRequest_ = accepted;
  char buf[kReadChunk];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> stalled = out_->StalledFor();
    std::optional<std::chrono::steady_clock::duration> backlog = out_->RepliesBackloggedFor();
    if ((stalled && *stalled >= opts.writeTimeout) || (backlog && *backlog >= opts.writeTimeout)) {
      log.Warnf("rtsp client %s:%s takes no data; closing its connection", remoteAddr_,
                remotePort_);
      break;
    }
    // Measured from the accept and not from the last request, so repeated requests that fail the
    // check do not extend the time.
    if (!authenticated_ && now - accepted >= opts.authTimeout) {
      log.Infof("rtsp client %s:%s sent no authorised request in time; closing its connection",
                remoteAddr_, remotePort_);
      break;
    }
    // While replies are backlogged nothing is read, so the request waits on us.
    if (partialSince_ && !backlog && now - *partialSince_ >= opts.requestTimeout) {
      log.Infof("rtsp client %s:%s left a request unfinished; closing its connection", remoteAddr_,
                remotePort_);
      break;
    }
    const bool playing = Playing();
    // A playing client may send no requests for as long as it watches, so the idle limit is left
    // out while a session plays.
    if (!playing && now - lastRequest_ >= opts.idleTimeout) {
      log.Infof("rtsp client %s:%s idle; closing its connection", remoteAddr_, remotePort_);
      break;
    }

    // The earliest deadline that applies now. It mirrors the checks above: a limit checked there
    // but missing here would be noticed only when something else ended the poll.
    std::optional<std::chrono::steady_clock::time_point> wake;
    auto wakeBy = [&](std::chrono::steady_clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (!playing) wakeBy(lastRequest_ + opts.idleTimeout);
    if (!authenticated_) wakeBy(accepted + opts.authTimeout);
    if (partialSince_ && !backlog) wakeBy(*partialSince_ + opts.requestTimeout);
    // StalledFor gives a length of time, so now minus it is when the stall began. With 3 s stalled
    // and a limit of 10 s, the wake is 7 s from now.
    if (stalled) wakeBy(now - *stalled + opts.writeTimeout);
    if (backlog) wakeBy(now - *backlog + opts.writeTimeout);
    // Without a deadline (authorised, playing, no partial request, no stall, no backlog) poll
    // waits for an event alone.
    const int timeout = wake ? MillisUntil(*wake - now) : -1;

    // Over the reply bound the client's requests wait in its socket.
    const short events = static_cast<short>((backlog ? 0 : POLLIN) | (stalled ? POLLOUT : 0));
    pollfd fds[3] = {{out_->Fd(), events, 0}, {out_->WakeFd(), POLLIN, 0}, {life.Fd(), POLLIN, 0}};
    // After EINTR the revents fields are still the zeros set above, so the tests below do nothing
    // and the next pass works out its deadlines afresh.
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      log.Errorf("failed to read from socket: %s", strerror(errno));
      break;
    }
    if (life.Done()) break;
    // The wake has done its work by ending the poll: the next pass asks the output for its state
    // again and adds POLLOUT if it is stalled.
    if (fds[1].revents & POLLIN) out_->ClearWake();
    if (fds[0].revents & POLLOUT) {
      // Flushing comes before reading, so a backlog can clear before new requests are taken. Note
      // that backlog still holds the value from before the poll, which is how the test below
      // notices that it has just ended.
      if (Error e = out_->Flush()) {
        log.Errorf("failed to send to %s:%s: %v", remoteAddr_, remotePort_, e);
        break;
      }
      // Requests read before the pause are answered once replies move again.
      if (backlog && !out_->RepliesBackloggedFor() && !Consume({})) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Paused, a hang-up only: its replies can no longer reach the client.
      if (backlog) break;
      ssize_t n = recv(out_->Fd(), buf, sizeof buf, MSG_DONTWAIT);
      // Readiness is only a hint: the read may still find nothing, which is no reason to close.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n == 0) {
        log.Debugf("failed to read from socket: %v", "EOF");  // the client left
        break;
      }
      if (n < 0) {
        log.Errorf("failed to read from socket: %v", strerror(errno));
        break;
      }
      if (!Consume(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  }
  // Set only when a refusal was accepted for sending on an oversized or malformed body length. It
  // has to run before End, which closes the output.
  if (linger_) Linger(life);
  End();
}

// Reads the sessions' atomic flags and does not take their mutexes: Setup locks a session first
// and ownMu_ second, so locking a session here would reverse that order and could deadlock.
bool ClientConnection::Playing() const {
  MutexLock lock(ownMu_);
  return std::any_of(ownSessions_.begin(), ownSessions_.end(),
                     [](const auto& s) { return s->playing.load() && !s->closed.load(); });
}

// Sends what is queued, shuts down the write side, then reads and discards until the client
// closes, the time is up or the service stops. Closing a TCP socket with unread input can reset
// the connection, and the client could then lose the reply before reading it.
void ClientConnection::Linger(const Context& life) {
  const auto end = std::chrono::steady_clock::now() + kLingerTimeout;
  char buf[kReadChunk];
  bool writing = true;
  for (;;) {
    // The write side is shut down once, after the queue has emptied; from then on POLLOUT is no
    // longer asked for, as it would be ready at once on each pass.
    if (writing && !out_->WantsWrite()) {
      out_->ShutdownWrites();
      writing = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    pollfd fds[2] = {{out_->Fd(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                     {life.Fd(), POLLIN, 0}};
    if (poll(fds, 2, MillisUntil(end - now)) < 0 && errno != EINTR) return;
    if (life.Done()) return;
    if ((fds[0].revents & POLLOUT) && out_->Flush()) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(out_->Fd(), buf, sizeof buf, MSG_DONTWAIT);
      // The data is thrown away; what matters is the end of the stream or a real error.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }
}

void ClientConnection::End() {
  Logger& log = *server_->components()->Log;
  log.Debugf("disconnected the connection[%s:%s].", remoteAddr_, remotePort_);
  std::vector<std::shared_ptr<ClientSession>> own;
  {
    MutexLock lock(ownMu_);
    // Taking the list out lets the session mutexes below be locked with ownMu_ free, which keeps
    // the order used in Setup: session first, then ownMu_.
    own.swap(ownSessions_);
  }
  if (std::any_of(own.begin(), own.end(), [](const auto& s) { return !s->closed.load(); })) {
    log.Info("disconnect existing clients");
  }
  for (const auto& s : own) {
    MutexLock lock(s->mu);
    // Checked again under the session's mutex, because a TEARDOWN may have closed it since the
    // check above.
    if (!s->closed) TearDown(*s);
  }
  clientSession_.reset();
  // Comes after the teardowns, so the sessions' streams are deleted before their output goes away.
  out_->Close();
}

// Adds the bytes to input_ and handles the complete messages at its front, in order. It returns
// false when the connection must close. Run also calls it with no bytes, to go on with requests
// left in input_ during a backlog.
bool ClientConnection::Consume(std::string_view bytes) {
  Logger& log = *server_->components()->Log;
  // Bytes still owed to a skipped message are dropped before they reach input_, where they would
  // be taken for the start of a request.
  size_t drop = std::min(skip_, bytes.size());
  skip_ -= drop;
  input_.append(bytes.substr(drop));

  bool progressed = false;
  for (bool more = true; more;) {
    if (out_->RepliesBackloggedFor()) {
      // The client is waiting on us now, so its request timer is cleared. What is left stays in
      // input_ until Run calls again.
      partialSince_.reset();
      return true;
    }
    Message m = NextMessage(input_);
    switch (m.kind) {
      case Message::kNeedMore:
        more = false;
        break;
      case Message::kTooLarge: {
        // No complete head was found within the limit, so there is no CSeq to answer with and the
        // connection closes without a reply.
        if (m.headSize == 0) {
          log.Warnf("rtsp request from %s:%s exceeds %d bytes; closing", remoteAddr_, remotePort_,
                    kMaxRequestSize);
          return false;
        }
        // The head is whole but its Content-Length is not a size we take.
        std::optional<RTSPRequestInfo> req =
            ParseRTSPRequestString(std::string_view(input_).substr(0, m.headSize));
        const std::string cseq = req ? req->Cseq : "";
        log.Warnf("rtsp request from %s:%s has %s Content-Length; closing", remoteAddr_,
                  remotePort_, m.badLength ? "a malformed" : "too large a");
        // Lingering makes sense only if the reply was accepted for sending. Returning false then
        // ends the loop in Run, which does the lingering.
        linger_ = out_->SendReply(m.badLength ? BadRequestReply(cseq, DateHeader())
                                              : StatusReply(cseq, DateHeader(), kStatusTooLarge));
        return false;
      }
      case Message::kSkip:
        progressed = true;
        // The message may end beyond what has been read. With a size of 5000 and 4096 bytes here,
        // input_ is cleared and the first 904 bytes of later reads are dropped.
        if (m.size > input_.size()) {
          skip_ = m.size - input_.size();
          input_.clear();
          more = false;
          break;
        }
        input_.erase(0, m.size);
        break;
      case Message::kRequest: {
        progressed = true;
        lastRequest_ = std::chrono::steady_clock::now();
        // The head is a view into input_, so the message may be erased only after the handler has
        // returned. The reply is a string of its own.
        std::string reply = HandleRequest(std::string_view(input_).substr(0, m.headSize));
        input_.erase(0, m.size);
        // An empty reply means the head could not be parsed: nothing is sent and the connection
        // goes on.
        const bool sent = reply.empty() || out_->SendReply(reply);
        // Ends the hold that WithinSession began for PLAY. It comes after the reply is queued, so
        // the client sees the reply before the first packet.
        out_->ReleasePackets();
        if (!sent) {
          log.Errorf("failed to send response buffer: %d", 0);
          return false;
        }
        break;
      }
    }
  }
  // What is left starts a message whose first byte came with this read at
  // the earliest, unless nothing was completed before it.
  if (input_.empty() && skip_ == 0) {
    partialSince_.reset();
  } else if (progressed || !partialSince_) {
    // The timer restarts only after a message was completed or when none was running. A request
    // that arrives a few bytes at a time therefore keeps its first start time and cannot stretch
    // the limit.
    partialSince_ = std::chrono::steady_clock::now();
  }
  return true;
}

std::string ClientConnection::HandleRequest(std::string_view head) {
  Logger& log = *server_->components()->Log;
  std::optional<RTSPRequestInfo> req = ParseRTSPRequestString(head);
  if (!req) {
    log.Warnf("parse failed (requestString=%s)", head);
    return "";
  }
  const std::string& cseq = req->Cseq;
  const std::string date = DateHeader();

  // The check precedes the choice of method, so OPTIONS and unknown methods need it too, and it is
  // repeated for each request on the connection.
  AuthDecision auth =
      CheckRequest(server_->components()->DigestAuth.get(), remoteAddr_, head, *req);
  if (!auth.ok) {
    if (auth.challenge.empty()) return StatusReply(cseq, date, "401 Unauthorized");
    return UnauthorizedReply(cseq, date, auth.challenge);
  }
  // Lifts the authorisation deadline in Run; it does not exempt later requests from the check.
  authenticated_ = true;

  const std::string& method = req->CmdName;
  if (method == "OPTIONS") return OptionsReply(cseq, date);
  if (method == "DESCRIBE") return Describe(cseq, *req);
  if (method == "SETUP") return Setup(cseq, *req, head);
  if (method == "PLAY" || method == "PAUSE" || method == "TEARDOWN" || method == "GET_PARAMETER" ||
      method == "SET_PARAMETER") {
    return WithinSession(cseq, *req, head);
  }
  return NotSupportedReply(cseq, date);
}

std::string ClientConnection::Describe(const std::string& cseq, const RTSPRequestInfo& req) {
  // Joins the two parts of the path again: "a" and "b" look up "a/b", while an empty first part
  // looks up "b" alone.
  std::string name =
      req.URLPreSuffix.empty() ? req.URLSuffix : req.URLPreSuffix + "/" + req.URLSuffix;
  std::shared_ptr<ServerMediaSession> sms = server_->lookupServerMediaSession(name);
  if (!sms) return StatusReply(cseq, DateHeader(), kStatusStreamNotFound);
  std::string sdp = sms->GenerateSDPDescription();
  if (sdp.empty()) return StatusReply(cseq, DateHeader(), kStatusFileNotFound);
  return DescribeReply(cseq, DateHeader(), server_->RtspURL(sms->streamName), sdp);
}

// With a session ID this adds or changes a track of that session; without one it creates a
// session, which survives only if the track is set up.
std::string ClientConnection::Setup(const std::string& cseq, const RTSPRequestInfo& req,
                                    std::string_view head) {
  if (!req.SessionIDStr.empty()) {
    std::shared_ptr<ClientSession> s = server_->getClientSession(req.SessionIDStr, *this);
    clientSession_ = s;
    if (!s) return StatusReply(cseq, DateHeader(), kStatusSessionNotFound);
    MutexLock lock(s->mu);
    if (s->closed) return StatusReply(cseq, DateHeader(), kStatusSessionNotFound);
    return SetupOnSession(cseq, *s, req, head);
  }

  {
    MutexLock own(ownMu_);
    // TearDown leaves a closed session in this list, so closed ones are cleared out before
    // counting. Otherwise repeated SETUP and TEARDOWN would use up the limit.
    std::erase_if(ownSessions_, [](const auto& s) { return s->closed.load(); });
    if (ownSessions_.size() >= kMaxSessionsPerConnection) {
      return StatusReply(cseq, DateHeader(), kStatusNotEnoughBandwidth);
    }
  }
  // shared_from_this requires that the connection is itself owned by a shared_ptr.
  std::shared_ptr<ClientSession> s = server_->createClientSession(shared_from_this());
  clientSession_ = s;
  // Held until the session is either kept or closed, so another holder of the pointer cannot act
  // on it half set up. ownMu_ is taken inside this lock below, and that order must hold elsewhere
  // too.
  MutexLock lock(s->mu);
  std::string reply = SetupOnSession(cseq, *s, req, head);
  // A session is kept only once a track is set up on it, so failed SETUPs
  // leave nothing behind.
  bool setUp = std::any_of(s->streamStates.begin(), s->streamStates.end(),
                           [](const auto& st) { return st.streamToken != nullptr; });
  if (setUp) {
    MutexLock own(ownMu_);
    ownSessions_.push_back(s);
  } else {
    // Marked before it is unregistered: a request that has already looked the session up waits for
    // the mutex, then sees the flag and answers that there is no such session.
    s->closed = true;
    server_->removeClientSession(s->sessionID);
    clientSession_.reset();
  }
  return reply;
}

// Sets up one track; the caller holds s.mu. The URL gives the stream in its first part and the
// track in its last. The first SETUP binds the session to a stream, and a later one naming another
// stream is a bad request.
std::string ClientConnection::SetupOnSession(const std::string& cseq, ClientSession& s,
                                             const RTSPRequestInfo& req, std::string_view head) {
  std::shared_ptr<ServerMediaSession> sms = server_->lookupServerMediaSession(req.URLPreSuffix);
  if (!sms) {
    if (s.serverMediaSession) return BadRequestReply(cseq, DateHeader());
    return StatusReply(cseq, DateHeader(), kStatusStreamNotFound);
  }
  if (s.serverMediaSession && s.serverMediaSession != sms)
    return BadRequestReply(cseq, DateHeader());
  s.serverMediaSession = sms;
  // Filled once with the stream's tracks, with null tokens. A token that is not null marks a track
  // as set up, which is what Setup looks for when it decides whether to keep the session.
  if (s.streamStates.empty()) {
    for (const auto& t : sms->subsessions) s.streamStates.push_back({t, nullptr});
  }
  if (req.URLSuffix.empty()) return BadRequestReply(cseq, DateHeader());

  auto st = std::find_if(s.streamStates.begin(), s.streamStates.end(), [&](const auto& x) {
    return EqualFold(x.subsession->TrackID(), req.URLSuffix);
  });
  if (st == s.streamStates.end()) return StatusReply(cseq, DateHeader(), kStatusStreamNotFound);

  TransportHeader t = ParseTransportHeader(head);
  if (!UsableClientPorts(t)) return StatusReply(cseq, DateHeader(), kStatusUnsupportedTransport);
  Track::Setup setup;
  // Uses the session's own output, which need not be this connection's. The client address
  // likewise comes from the session and not from the Transport header.
  if (t.StreamingMode == kRtpTcp) setup.conn = s.output;
  setup.clientAddr = s.remoteAddr;
  setup.sessionID = s.sessionID;
  setup.rtpPort = static_cast<uint16_t>(t.ClientRTPPortNum);
  setup.rtcpPort = static_cast<uint16_t>(t.ClientRTCPPortNum);
  setup.rtpChannel = static_cast<uint8_t>(t.RTPChannelID);
  setup.rtcpChannel = static_cast<uint8_t>(t.RTCPChannelID);
  Result<std::shared_ptr<StreamState>> state = st->subsession->UpdateDestinations(setup);
  if (!state.ok()) {
    server_->components()->Log->Errorf("setup %s: %v", s.sessionID, state.error());
    return StatusReply(cseq, DateHeader(), kStatusInternalError);
  }
  st->streamToken = *state;

  std::string transport;
  // The reply names what the mode uses: a channel pair inside the connection for TCP, one port on
  // each side for raw UDP, and otherwise an RTP and RTCP port pair on each side.
  switch (t.StreamingMode) {
    case kRtpTcp:
      transport =
          Sprintf("Transport: RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%d-%d",
                  s.remoteAddr, s.localAddr, t.RTPChannelID, t.RTCPChannelID);
      break;
    case kRawUdp:
      transport =
          Sprintf("Transport: %s;unicast;destination=%s;source=%s;client_port=%d;server_port=%d",
                  t.StreamingModeStr, s.remoteAddr, s.localAddr, t.ClientRTPPortNum,
                  (*state)->serverRTPPort);
      break;
    default:
      transport = Sprintf(
          "Transport: RTP/AVP;unicast;destination=%s;source=%s;client_port=%d-%d;server_port=%d-%d",
          s.remoteAddr, s.localAddr, t.ClientRTPPortNum, t.ClientRTCPPortNum,
          (*state)->serverRTPPort, (*state)->serverRTCPPort);
      break;
  }
  return SetupReply(cseq, DateHeader(), transport, s.sessionID);
}

// Handles the methods that need an existing session, holding its mutex to the end. The session is
// found by its ID, so the request may come over a connection other than the one whose output
// carries the packets.
std::string ClientConnection::WithinSession(const std::string& cseq, const RTSPRequestInfo& req,
                                            std::string_view head) {
  std::shared_ptr<ClientSession> s;
  if (!req.SessionIDStr.empty()) s = server_->getClientSession(req.SessionIDStr, *this);
  clientSession_ = s;
  if (!s) return StatusReply(cseq, DateHeader(), kStatusSessionNotFound);
  MutexLock lock(s->mu);
  if (s->closed) return StatusReply(cseq, DateHeader(), kStatusSessionNotFound);
  if (!s->serverMediaSession) return NotSupportedReply(cseq, DateHeader());

  const std::string& name = s->serverMediaSession->streamName;
  // For a stream "main", the path "main/x" names a track, while "main" and "main/" name the whole
  // stream. A track must exist, but it does not narrow what the method acts on.
  const bool perTrack = !req.URLSuffix.empty() && EqualFold(req.URLPreSuffix, name);
  const bool aggregate = EqualFold(req.URLSuffix, name) ||
                         (req.URLSuffix.empty() && EqualFold(req.URLPreSuffix, name));
  if (perTrack) {
    if (!s->serverMediaSession->TrackByID(req.URLSuffix))
      return StatusReply(cseq, DateHeader(), kStatusStreamNotFound);
  } else if (!aggregate) {
    return StatusReply(cseq, DateHeader(), kStatusStreamNotFound);
  }

  const std::string& method = req.CmdName;
  // PLAY of one track starts the whole session, as PAUSE and TEARDOWN act on
  // all of it.
  if (method == "PLAY") {
    // Must come before the streams start, since packets can be fed while the reply is still being
    // built. For this connection's own output, Consume lifts the hold once the reply is queued.
    s->output->HoldPackets();
    std::string reply = Play(cseq, *s, head);
    if (s->output != out_) s->output->ReleasePackets();  // the reply goes to another connection
    return reply;
  }
  if (method == "PAUSE") return Pause(cseq, *s);
  if (method == "TEARDOWN") {
    TearDown(*s);
    return StatusReply(cseq, DateHeader(), kStatusOK);
  }
  // GET_PARAMETER and SET_PARAMETER end here with a plain OK, their bodies unread. They serve as
  // keep-alives, because Consume has already renewed lastRequest_.
  return StatusReplyWithSession(cseq, DateHeader(), kStatusOK, s->sessionID);
}

std::string ClientConnection::Play(const std::string& cseq, ClientSession& s,
                                   std::string_view head) {
  const std::string url = server_->RtspURL(s.serverMediaSession->streamName);
  std::optional<double> scale;
  // The reply carries a scale only when the request had one, and then it is 1 whatever was asked
  // for.
  if (RequestScale(head)) scale = kAcceptedScale;

  std::vector<RtpInfoEntry> rtpInfo;
  for (const auto& st : s.streamStates) {
    std::optional<RTSPTimings> t = st.subsession->StartStream(s.sessionID);
    // A track this session did not set up sends it nothing, so it gets no
    // RTP-Info entry.
    if (!t) continue;
    rtpInfo.push_back({url + "/" + st.subsession->TrackID(), t->Seq, t->InitialTS});
  }
  // Run now applies no idle limit to the connection that holds this session.
  s.playing = true;
  return PlayReply(cseq, DateHeader(), scale, s.sessionID, rtpInfo);
}

// The tracks keep their setup, so a later PLAY needs no new SETUP. The idle limit applies again,
// counted from the last request.
std::string ClientConnection::Pause(const std::string& cseq, ClientSession& s) {
  for (const auto& st : s.streamStates) st.subsession->PauseStream(s.sessionID);
  s.playing = false;
  return StatusReplyWithSession(cseq, DateHeader(), kStatusOK, s.sessionID);
}

// The caller holds s.mu and has checked that the session is not closed. The entry in ownSessions_
// stays until the next SETUP without a session ID, or End, removes it; taking ownMu_ here is not
// needed.
void ClientConnection::TearDown(ClientSession& s) {
  for (const auto& st : s.streamStates) st.subsession->DeleteStream(s.sessionID);
  s.playing = false;
  s.closed = true;
  server_->removeClientSession(s.sessionID);
}

}  // namespace hovar::rtsp
