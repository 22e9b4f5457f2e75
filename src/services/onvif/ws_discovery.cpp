/*
 * Makes the device findable through WS-Discovery: it multicasts a Hello and answers Probe
 * datagrams with ProbeMatches. beDiscovered binds the socket, sets up a GroupKeeper for the
 * multicast membership, subscribes to network changes and then stays in probeListener until its
 * context is done. Each datagram goes through AnswerProbe, which cuts, parses and filters it and
 * builds the answer, and then through ReplyLimiter before it is sent. Messages are built as a tree
 * of Node values and rendered in one pass. Hello messages and answers advance one process-wide
 * message counter.
 */
#include "services/onvif/ws_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "interfaces/bus_commands.h"
#include "interfaces/escape.h"
#include "interfaces/fmt.h"
#include "platform/platform.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif {
namespace {

// Atomic so that a Hello and a probe answer can draw numbers from different threads.
std::atomic<uint64_t> messageCounter{0};

constexpr std::string_view kNsEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kNsDn = "http://www.onvif.org/ver10/network/wsdl";
constexpr std::string_view kNsTds = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kNsDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr std::string_view kNsWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr std::string_view kAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
// A probe that names scopes is answered only if this occurs in them; ScopeList writes scopes that
// begin the same way.
constexpr std::string_view kScopePrefix = "onvif://www.onvif.org/";
constexpr std::string_view kInstanceId = "1617190912";
// A text cut at the end of a full buffer ends here when the envelope prefix
// is SOAP-ENV; the rest of the end tag is put back.
constexpr std::string_view kCutEnd = "</SOAP-EN";
// The longest poll waits while the group membership holds; running out just starts another round.
constexpr std::chrono::milliseconds kReadDeadline{3000};
// Length of the window in which ReplyLimiter counts the answers to one source.
constexpr std::chrono::seconds kReplyWindow{1};
// The name of discovery's network-change subscription.
constexpr std::string_view kNetSubscriber = "onvif";

// A message element: text or children, never both.
struct Node {
  // Written out as it is, in the start and end tags, so it must be a valid XML name; only text and
  // attribute values are escaped.
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs = {};
  std::string text = {};
  std::vector<Node> children = {};
};

// Compact: peers parse XML, and line breaks would push the Hello past one datagram.
void Render(const Node& n, std::string& out) {
  // Appends to out and recurses over the children, so one string collects the whole message.
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    out += ' ' + k + "=\"";
    AppendEscapedMarkup(out, v);
    out += '"';
  }
  out += '>';
  // Children win: text set on a node that also has children is not written.
  if (n.children.empty()) {
    AppendEscapedMarkup(out, n.text);
  } else {
    for (const Node& c : n.children) Render(c, out);
  }
  out += "</" + n.name + '>';
}

// Joins full scope URIs with blanks, either between them or after each one. Two paths give "A B"
// without trailingBlank and "A B " with it.
std::string ScopeList(std::initializer_list<std::string_view> paths, bool trailingBlank) {
  std::string out;
  for (std::string_view p : paths) {
    if (!out.empty() && !trailingBlank) out += ' ';
    out += "onvif://www.onvif.org";
    out += p;
    if (trailingBlank) out += ' ';
  }
  return out;
}

// The default namespace set on env:Header puts the unprefixed To, Action and MessageID into
// WS-Addressing. Callers append their own entries: an unprefixed one falls into that namespace
// too, any other needs a prefix.
Node Header(std::string_view action, std::string_view uuid) {
  return Node{"env:Header",
              {{"xmlns", std::string(kNsWsa)}},
              "",
              {{"To", {}, std::string(kAnonymous)},
               {"Action", {}, std::string(kNsDiscovery) + "/" + std::string(action)},
               {"MessageID", {}, "uuid:" + std::string(uuid)}}};
}

// The body entry shared by Hello and ProbeMatch; p is "wsd:" or "d:".
std::vector<Node> Announcement(const DiscoveryIdentity& id, std::string_view p,
                               std::string_view types, std::string scopes) {
  // The prefix comes with its colon, so "d:" gives "d:Types". The envelope has to declare both
  // this prefix and wsa.
  const std::string px(p);
  return {{"wsa:EndpointReference", {}, "", {{"wsa:Address", {}, id.endpoint}}},
          {px + "Types", {}, std::string(types)},
          {px + "Scopes", {}, std::move(scopes)},
          {px + "XAddrs", {}, id.xaddr},
          {px + "MetadataVersion", {}, "1"}};
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // Text of blanks only ends here; past this point find_last_not_of is sure to find a character.
  // For " ab " b is 1 and the last index 2, giving a length of 2.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing element and an empty one both give "", so the callers treat them alike.
std::string FirstText(const pugi::xml_node& n, std::string_view path) {
  std::vector<pugi::xml_node> found = soap::FindAll(n, path);
  return found.empty() ? std::string() : soap::ElementText(found.front());
}

// Closes the descriptor on every way out of a scope. Code that hands the descriptor on first sets
// fd to -1. A copy would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Read afresh for each use, so a changed address or UUID shows up in the next message.
DiscoveryIdentity IdentityOf(OnvifService& s) {
  return {s.snapshot()->devUUID, s.getXAddr("/onvif/device_service")};
}

// Port and address are in network byte order. The group is copied into a std::string because
// inet_pton needs a terminated string.
sockaddr_in GroupAddress() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  ::inet_pton(AF_INET, std::string(kDiscoveryGroup).c_str(), &to.sin_addr);
  return to;
}

}  // namespace

// Increments first, so the first number given out is 1.
uint64_t NextMessageNumber() { return ++messageCounter; }

std::string NewUuid() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; with any other result the contents of b must not be
  // used.
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing leaves nothing safe to fall back on.
    std::abort();
  }
  // Marks the UUID as version 4 (random): the high half of byte 6 becomes 4, so 0xff turns into
  // 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the two top bits to 10, the standard variant: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += Sprintf("%02x", static_cast<int>(b[i]));
  }
  return out;
}

std::string BuildHello(const DiscoveryIdentity& id, std::string_view uuid, uint64_t number) {
  Node header = Header("Hello", uuid);
  // Needs the wsd prefix, since the header's default namespace is the addressing one.
  header.children.push_back(
      {"wsd:AppSequence",
       {{"InstanceId", std::string(kInstanceId)}, {"MessageNumber", std::to_string(number)}}});
  Node root{
      "env:Envelope",
      {{"xmlns:env", std::string(kNsEnv)},
       {"xmlns:dn", std::string(kNsDn)},
       {"xmlns:tds", std::string(kNsTds)},
       {"xmlns:wsa", std::string(kNsWsa)},
       // Only what the message uses: every declaration costs room in the one datagram.
       {"xmlns:wsd", std::string(kNsDiscovery)}},
      "",
      {std::move(header),
       {"env:Body",
        {},
        "",
        {{"wsd:Hello",
          {},
          "",
          Announcement(id, "wsd:", "tds:Device dn:NetworkVideoTransmitter",
                       ScopeList({"/type/Device", "/type/Network_Video_Transmitter",
                                  "/hardware/IPCAMERA", "/Profile/Streaming", "/type/video_encoder",
                                  "/type/audio_encoder", "/location/UNKNOWN", "/name/IPC"},
                                 false))}}}}};
  std::string out;
  Render(root, out);
  return out;
}

std::string BuildProbeMatches(const DiscoveryIdentity& id, std::string_view uuid,
                              std::string_view relatesTo, std::string_view types) {
  Node header = Header("ProbeMatches", uuid);
  // Carries the MessageID of the probe, by which the client matches the answer to its question.
  // The value comes from the network; Render escapes it.
  header.children.push_back({"RelatesTo", {}, std::string(relatesTo)});
  Node root{
      "env:Envelope",
      {{"xmlns:env", std::string(kNsEnv)},
       {"xmlns:dn", std::string(kNsDn)},
       {"xmlns:tds", std::string(kNsTds)},
       {"xmlns:d", std::string(kNsDiscovery)},
       {"xmlns:wsa", std::string(kNsWsa)}},
      "",
      {std::move(header),
       {"env:Body",
        {},
        "",
        {{"d:ProbeMatches",
          {},
          "",
          {{"d:ProbeMatch",
            {},
            "",
            Announcement(id, "d:", types,
                         ScopeList({"/type/Network_Video_Transmitter", "/hardware/IPCAMERA",
                                    "/hardware/IPC", "/Profile/Streaming", "/type/video_encoder",
                                    "/type/audio_encoder", "/location/UNKNOWN", "/name/IPC"},
                                   true))}}}}}}};
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  Render(root, out);
  return out;
}

// Returns the part of t up to the end of its root element, so that bytes after it do not reach the
// parser: "<a><b/></a>xyz" gives "<a><b/></a>". It only counts tags and does not compare names.
// When the root never ends, t comes back whole and the parser decides. The result points into t,
// which must outlive it.
std::string_view CutAtRootEnd(std::string_view t) {
  int depth = 0;
  size_t i = 0;
  // Moves i behind the next end mark, or to the end of t when there is none, which ends the loop.
  auto skipPast = [&](std::string_view end) {
    size_t at = t.find(end, i);
    i = at == std::string_view::npos ? t.size() : at + end.size();
  };
  while (i < t.size()) {
    if (t[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = t.substr(i);
    // Comments and CDATA may contain '<' and tag-like text that must not count towards the depth.
    // Both begin with "<!", so they have to be tested before the general "<!" case.
    if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<!")) {
      skipPast(">");
    } else {
      const bool closing = rest.starts_with("</");
      // Up to the tag's '>', skipping quoted attribute values.
      char quote = 0;
      size_t j = i + 1;
      for (; j < t.size(); ++j) {
        // A '>' inside a quoted value does not end the tag; in a="x>y" only the matching quote
        // ends the value.
        if (quote) {
          if (t[j] == quote) quote = 0;
        } else if (t[j] == '"' || t[j] == '\'') {
          quote = t[j];
        } else if (t[j] == '>') {
          break;
        }
      }
      if (j >= t.size()) return t;
      // A self-closing tag opens and closes at once, so it leaves the depth alone.
      const bool selfClosing = !closing && t[j - 1] == '/';
      i = j + 1;
      if (closing) {
        // In "<a><b/></a>" the depth goes to 1 at <a>, stays there at <b/> and returns to 0 here.
        // A stray end tag at depth 0 stops the walk as well.
        if (--depth <= 0) return t.substr(0, i);
      } else if (!selfClosing) {
        ++depth;
      } else if (depth == 0) {
        // The root itself is self-closing, so the document is complete.
        return t.substr(0, i);
      }
    }
  }
  return t;
}

// Has four outcomes: an error for unparsable text or an oversized answer, the disabled flag, a
// reply to send, or nothing at all for a message that is not meant for this device.
ProbeOutcome AnswerProbe(std::string text, bool bufferFilled, bool discoveryEnabled,
                         const DiscoveryIdentity& id) {
  // Turns a final "</SOAP-EN" into "</SOAP-ENV:Envelope>". A datagram that did not fill the buffer
  // was not cut, so it is left as it came.
  if (bufferFilled && text.ends_with(kCutEnd)) text += "V:Envelope>";
  pugi::xml_document doc;
  if (Error e = soap::ParseDocument(CutAtRootEnd(text), doc)) return {std::nullopt, e};
  const pugi::xml_node root = doc.document_element();
  // Exactly a Probe: answering a response (ProbeMatches, Hello, Bye ...) would ping-pong
  // with another camera or with a forged datagram.
  if (Trim(FirstText(root, "Header>Action")) != std::string(kNsDiscovery) + "/Probe") return {};
  const std::string types = FirstText(root, "Body>Probe>Types");
  std::string_view replyTypes;
  // The order decides when several types are asked for: "tds:Device dn:NetworkVideoTransmitter" is
  // answered as the transmitter. The colon means that a type must have a prefix, but any prefix
  // will do.
  if (Contains(types, ":NetworkVideoTransmitter")) {
    replyTypes = "dn:NetworkVideoTransmitter";
  } else if (Contains(types, ":Device")) {
    replyTypes = "tds:Device";
  } else if (types.empty()) {
    replyTypes = "dn:NetworkVideoTransmitter tds:Device";
  } else {
    return {};
  }
  const std::string messageId = FirstText(root, "Header>MessageID");
  // Without a MessageID there is nothing for RelatesTo to refer to.
  if (messageId.empty()) return {};
  const std::string scopes = FirstText(root, "Body>Probe>Scopes");
  std::string_view trimmed = Trim(scopes);
  // One ONVIF scope anywhere in the list is enough; the rest of the scope is not compared with the
  // device's own. Blanks alone count as no scopes.
  if (!trimmed.empty() && !Contains(trimmed, kScopePrefix)) return {};
  // Tested after the filters, so the flag is raised only for a probe that would otherwise get as
  // far as building an answer.
  if (!discoveryEnabled) return {std::nullopt, {}, true};
  std::string reply = BuildProbeMatches(id, NewUuid(), messageId, replyTypes);
  if (reply.size() > kMaxDatagramBytes) {
    return {std::nullopt, Errorf("probe answer of %d bytes would not fit one datagram",
                                 static_cast<int64_t>(reply.size()))};
  }
  // The answer carries no number, so this only advances the count: after Hello number 1 and one
  // answered probe, the next Hello has number 3.
  NextMessageNumber();
  return {std::move(reply), {}};
}

// Counts answers per source address in windows of one second. A window starts with the first
// answer asked for, not with the clock second, and refused requests do not extend it.
bool ReplyLimiter::Allow(uint32_t source, Clock::time_point now) {
  auto it = windows_.find(source);
  if (it == windows_.end()) {
    // Elapsed windows are removed only when the table is full. If it is still full then, a new
    // source gets no answer, which bounds the memory; sources already in the table are not
    // affected.
    if (windows_.size() >= kMaxCountedSources) {
      std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= kReplyWindow; });
      if (windows_.size() >= kMaxCountedSources) return false;
    }
    it = windows_.emplace(source, Window{now, 0}).first;
  } else if (now - it->second.start >= kReplyWindow) {
    it->second = Window{now, 0};
  }
  if (it->second.replies >= kMaxRepliesPerSource) return false;
  ++it->second.replies;
  return true;
}

// The eventfd is non-blocking, so Keep can look for a notice on every round without waiting. If it
// cannot be created, wake_ is negative: notices are lost, but retries while not a member go on.
GroupKeeper::GroupKeeper(Logger& log, std::function<Error()> join, std::function<void()> joined)
    : log_(log),
      join_(std::move(join)),
      joined_(std::move(joined)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GroupKeeper::~GroupKeeper() {
  if (wake_ >= 0) ::close(wake_);
}

// Tries to join and records the result in member_. Also called while already a member, to follow a
// changed network.
bool GroupKeeper::JoinNow() {
  if (Error e = join_()) {
    member_ = false;
    // Once per spell: until the network is up every try fails the same way.
    if (!failing_) log_.Infof("%s; trying again", e);
    failing_ = true;
    return false;
  }
  member_ = true;
  if (failing_) log_.Infof("joined group %s", kDiscoveryGroup);
  // Must be worked out before the two fields below are overwritten. It is true only when the first
  // successful join came after a failed one.
  const bool late = failing_ && !joinedOnce_;
  failing_ = false;
  joinedOnce_ = true;
  // joined_ is emptied before the call, so it cannot run twice.
  if (late && joined_) std::exchange(joined_, nullptr)();
  return true;
}

void GroupKeeper::NetChanged() {
  // Only raises the eventfd and touches no other field: the join is left to the thread that calls
  // Keep, so a notice may come from another thread without a lock.
  const uint64_t one = 1;
  // The counter only grows; a full one is raised already.
  (void)!::write(wake_, &one, sizeof one);
}

// Called before each wait; joins when needed and returns how long that wait may last.
std::chrono::milliseconds GroupKeeper::Keep() {
  uint64_t raised = 0;
  // Reading sets the counter back to zero, so several notices since the last round lead to a
  // single new join.
  const bool changed = ::read(wake_, &raised, sizeof raised) == sizeof raised;
  if (!member_ || changed) JoinNow();
  // While not a member the wait is kJoinRetry, so the next try comes without any notice or
  // datagram.
  return member_ ? kReadDeadline : kJoinRetry;
}

void probeListener(Logger& log, int fd, const Context& ctx,
                   const std::function<ProbeSettings()>& current, GroupKeeper* group) {
  // Runs on the calling thread and returns only once ctx is done; errors on the socket are logged
  // and the loop goes on.
  log.Info("probeListener() thread begin OK");
  std::string buf(kProbeBufferBytes, '\0');
  ReplyLimiter limiter;
  while (true) {
    const std::chrono::milliseconds wait = group ? group->Keep() : kReadDeadline;
    // poll passes over negative descriptors.
    pollfd fds[3] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}, {group ? group->Fd() : -1, POLLIN, 0}};
    // Wakes for a datagram, for the end of the context, for a network change or after the wait.
    int ready = ::poll(fds, 3, static_cast<int>(wait.count()));
    if (ctx.Done()) return;
    if (ready < 0 && errno != EINTR) {
      log.Errorf("failed to read probe requests: %s", std::strerror(errno));
      continue;
    }
    // A wake-up by the group's descriptor alone ends here; Keep handles it at the top of the next
    // round.
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // With MSG_TRUNC the result is the real length of the datagram, which can exceed the buffer,
    // so it is limited below before it is used as a length.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        log.Errorf("failed to read probe requests: %s", std::strerror(errno));
      }
      continue;
    }
    // An empty UDP datagram is legal and does not mean that the socket was closed.
    if (n == 0) continue;
    const size_t len = std::min(static_cast<size_t>(n), buf.size());
    // Asked for each probe, so switching discovery off or changing the address works without a
    // restart of the listener.
    const ProbeSettings now = current();
    // A datagram that fits exactly and one that was cut both give len == buf.size(); AnswerProbe
    // then looks at the ending.
    ProbeOutcome out = AnswerProbe(buf.substr(0, len), len == buf.size(), now.enabled, now.id);
    if (out.err) {
      // Anyone on the network may send junk to the discovery port.
      log.Debug(out.err.Text());
      continue;
    }
    if (out.disabled) log.Debug("discovery mode is OFF, don't reply to PROBE query");
    // Only a finished answer reaches the limiter, so ignored datagrams use up none of their
    // source's allowance.
    if (!out.reply) continue;
    // Quietly: a flood of forged probes must not flood the log either.
    if (!limiter.Allow(ntohl(from.sin_addr.s_addr), ReplyLimiter::Clock::now())) continue;
    char addr[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    // Goes straight back to the address and port the probe came from, not to the group.
    if (::sendto(fd, out.reply->data(), out.reply->size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), fromLen) < 0) {
      log.Error(std::strerror(errno));
    } else {
      log.Debugf("wsdd-ProbeMatch: remote=%s:%d", addr, static_cast<int>(ntohs(from.sin_port)));
    }
  }
}

// Returns a bound socket that is not yet in the group; the caller owns it. The error returns close
// it through Fd.
Result<int> BindDiscoverySocket() {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Errorf("listen udp4: %s", std::strerror(errno));
  const int one = 1;
  const int zero = 0;
  // Has to be set before bind: sendHello opens a second socket on the same port while the listener
  // holds its own.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Errorf("setsockopt: %s", std::strerror(errno));
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kDiscoveryPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Errorf("listen udp4 0.0.0.0:%d: bind: %s", kDiscoveryPort, std::strerror(errno));
  }
  // Keeps the multicasts sent from this socket, the Hello, from being delivered back to this host.
  if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero) != 0) {
    return Errorf("setsockopt: %s", std::strerror(errno));
  }
  int fd = s.fd;
  // Gives up ownership, or the destructor would close the descriptor being returned.
  s.fd = -1;
  return fd;
}

// No interface is named, so the kernel picks one by its routes. Being a member already counts as
// success, which lets GroupKeeper call this again after each network change.
Error JoinGroup(int fd) {
  ip_mreqn group{};
  group.imr_multiaddr = GroupAddress().sin_addr;
  group.imr_address.s_addr = htonl(INADDR_ANY);
  // EADDRINUSE: a member on that interface already.
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 &&
      errno != EADDRINUSE) {
    return Errorf("join group %s: %s", kDiscoveryGroup, std::strerror(errno));
  }
  return {};
}

Result<int> OpenDiscoverySocket() {
  Result<int> bound = BindDiscoverySocket();
  if (!bound) return bound;
  // Takes ownership before the join, so a failed join closes the socket.
  Fd s{*bound};
  if (Error e = JoinGroup(s.fd)) return e;
  int fd = s.fd;
  s.fd = -1;
  return fd;
}

Error sendHello(OnvifService& s) {
  // A development machine never multicasts onto its real network.
  if (Error e = platform::GuardNetworkChange("WS-Discovery Hello")) return e;
  // Each Hello uses a socket of its own, closed on return, so this can be called whether or not
  // the listener runs. It fails when the group cannot be joined.
  Result<int> opened = OpenDiscoverySocket();
  if (!opened) return opened.error();
  Fd sock{*opened};
  const std::string uuid = NewUuid();
  const std::string hello = BuildHello(IdentityOf(s), uuid, NextMessageNumber());
  if (hello.size() > kMaxDatagramBytes) {
    return Errorf("hello of %d bytes would not fit one datagram",
                  static_cast<int64_t>(hello.size()));
  }
  const sockaddr_in to = GroupAddress();
  if (::sendto(sock.fd, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return Errorf("write udp %s:%d: %s", kDiscoveryGroup, kDiscoveryPort, std::strerror(errno));
  }
  return {};
}

// Blocks until ctx is done. A forbidden network change or a failed bind ends it early with an
// error; a failed join does not, because the keeper tries again.
Error beDiscovered(OnvifService& s, const Context& ctx) {
  Components& c = s.components();
  Logger& log = *c.Log;
  if (Error e = platform::GuardNetworkChange("WS-Discovery")) {
    log.Error(e.Text());
    return e;
  }
  Result<int> opened = BindDiscoverySocket();
  if (!opened) {
    log.Error(opened.error().Text());
    return opened.error();
  }
  Fd sock{*opened};
  auto hello = [&s, &log] {
    if (Error e = sendHello(s)) log.Error(e.Text());
  };
  // A Hello before the group can be joined could not be sent either: it waits for the join.
  auto group = std::make_shared<GroupKeeper>(
      log, [fd = sock.fd] { return JoinGroup(fd); }, hello);
  // The membership follows the network: a lease, a new address, new routes.
  EventHandler onChange = [weak = std::weak_ptr<GroupKeeper>(group)](const Args&) {
    // The handler holds only a weak pointer, so a notice that arrives after this function has
    // returned finds no keeper and does nothing.
    if (auto g = weak.lock()) g->NetChanged();
  };
  // Subscribed before the first join, so a change between the two is not missed. A failure is only
  // logged: discovery then works without notices.
  const bool subscribed = [&] {
    Result<NoAnswer> r = c.ZBus->Call(kNetAddNetChangeSub, std::string(kNetSubscriber), onChange);
    if (!r) log.Debugf("no network change notices for discovery: %s", r.error());
    return r.ok();
  }();
  // A first join that succeeds announces the device here; otherwise the keeper calls hello at its
  // first later success, so only one of the two happens.
  if (group->JoinNow()) hello();
  probeListener(
      log, sock.fd, ctx,
      [&s] {
        return ProbeSettings{s.snapshot()->conf.DiscoveryEnabled, IdentityOf(s)};
      },
      group.get());
  // The subscription is removed under the same name it was made with, and only if it was made.
  if (subscribed) (void)c.ZBus->Call(kNetDelNetChangeSub, std::string(kNetSubscriber));
  return {};
}

}  // namespace hovar::onvif
