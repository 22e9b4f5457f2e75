/*
 * Opens ports on the local gateway in two stages: an SSDP search over UDP yields the gateway's
 * location, then one HTTP POST per configured mapping asks for the port and the reply is checked.
 * A search that fails is repeated for as long as the run lasts, while a mapping that fails is
 * logged and the next one is tried. The run's context is passed to the pause between searches, the
 * wait for an answer and the HTTP exchange, so a stop can interrupt each of them. The envelope
 * builder and the two answer parsers keep no state and work on their arguments alone.
 */
#include "services/upnp/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "components/http/http_client.h"
#include "components/run/service_run.h"
#include "interfaces/readers.h"

namespace hovar::upnp {
namespace {

constexpr char kSoapNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kServiceType[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kControlPath[] = "/upnp/control/WANIPConn1";
// Bounds one whole search, and matches the "MX: 3" sent in it, which lets devices delay their
// answer by up to 3 seconds.
constexpr auto kSearchLimit = std::chrono::seconds(3);
// A gateway that accepts the connection and never answers must not hold the run.
constexpr auto kMappingLimit = std::chrono::seconds(10);
constexpr size_t kReplyCap = 64 * 1024;
// recvfrom drops what does not fit, so a location line beyond the first 1024 bytes of an answer is
// not seen.
constexpr size_t kDatagramMax = 1024;

// The error number comes in as an argument so that errno is read before the string work here can
// change it.
Error ErrnoError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

// Closes the socket on every return path of Discover; -1 marks a socket that was never opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::string> BuildEnvelope(const Mapping& m, std::string_view internalClient,
                                  std::string_view description) {
  pugi::xml_document doc;
  pugi::xml_node env = doc.append_child("s:Envelope");
  env.append_attribute("xmlns:s") = kSoapNs;
  env.append_attribute("s:encodingStyle") = "";
  pugi::xml_node req = env.append_child("s:Body").append_child("u:AddPortMapping");
  req.append_attribute("xmlns:u") = kServiceType;
  // Values go in as node text, so pugixml escapes them: a model name with "<A&B>" is written as
  // "&lt;A&amp;B&gt;" and cannot break the document.
  auto add = [&](const char* name, const std::string& text) {
    req.append_child(name).text().set(text.c_str());
  };
  add("NewRemoteHost", "");
  add("NewExternalPort", std::to_string(m.ExternalPort));
  add("NewProtocol", m.Protocol);
  add("NewInternalPort", std::to_string(m.InternalPort));
  add("NewInternalClient", std::string(internalClient));
  add("NewEnabled", std::to_string(m.Enabled));
  add("NewPortMappingDescription", std::string(description));
  // A lease of 0 asks for a mapping that does not expire, which suits a service that never renews.
  add("NewLeaseDuration", "0");
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  if (!out) return Error::New("serialise the port mapping request");
  return out.str();
}

// Takes the first location line and looks no further: if its value is blank, the result is not
// found even when a later line names one.
Result<std::string> ParseLocation(std::string_view answer) {
  size_t pos = 0;
  while (pos <= answer.size()) {
    size_t end = answer.find("\r\n", pos);
    // A last line without CRLF still counts; pos then becomes size + 2, which ends the loop.
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(pos, end - pos);
    // The length test must come first, because the view is not null-terminated and the comparison
    // could read past its end.
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      std::string loc = Trim(line.substr(9));
      if (loc.empty()) break;
      return loc;
    }
    pos = end + 2;
  }
  return Error::Wrap("device UPnP", ErrNotFound);
}

// A body that does not parse as XML counts as no response.
bool HasMappingResponse(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  struct Finder : pugi::xml_tree_walker {
    bool found = false;
    bool for_each(pugi::xml_node& n) override {
      std::string_view name = n.name();
      // Compares the local name only, since the gateway chooses its own prefix:
      // "u:AddPortMappingResponse" loses its first two characters.
      if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name.remove_prefix(colon + 1);
      }
      if (n.type() == pugi::node_element && name == "AddPortMappingResponse") found = true;
      // Returning false ends the traversal at the first match.
      return !found;
    }
  } finder;
  doc.traverse(finder);
  return finder.found;
}

namespace {

class Upnp final : public Service, public std::enable_shared_from_this<Upnp> {
 public:
  Upnp(Components* c, Options o)
      : c_(c),
        opt_(std::move(o)),
        run_(c->Ctx, "upnp-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  void Init() {
    std::weak_ptr<Upnp> weak = weak_from_this();
    // The handler holds a weak reference, so the registration does not keep the service alive;
    // once the service is gone it does nothing and reports success.
    c_->Cfg->SetHandler("upnp", [weak]() -> Error {
      if (auto s = weak.lock()) s->Restart();
      return {};
    });
    // A requested section is accepted exactly when it converts to UpnpConfig.
    c_->Cfg->SetChecker("upnp", [](const nlohmann::json& requested) -> Error {
      return FromJson<UpnpConfig>(requested).error();
    });
  }

  void Start() override { run_.Start(); }

  // The registry's stop: also a Start that has not begun its run yet returns at once.
  void Stop() override {
    run_.Stop();
    c_->Log->Debug("UPnP service stop");
  }

 private:
  void Restart() {
    c_->Log->Debug("UPnP service stop");
    run_.Restart();
  }

  // Reads the section anew each time, so a restart works with the changed configuration.
  void Run(const Context& ctx) {
    c_->Log->Info("starting UPnP service");
    Result<UpnpConfig> cfg = ReadSection<UpnpConfig>(*c_->Cfg, "upnp");
    if (!cfg) {
      c_->Log->Errorf("config UPnP error: %s", cfg.error().Text());
      return;
    }
    if (!cfg->Enabled) {
      c_->Log->Info("client UPnP disabled");
      return;
    }
    const std::string description = Sprintf("%v UPnP client", c_->DevInfo->GetDeviceModel());
    std::string location;
    while (location.empty()) {
      // The pause also precedes the first search. With the default 5 s, an unanswered round takes
      // about 8 s: 5 waiting and 3 searching. If the run ends inside Discover, its error is logged
      // and this wait then leaves the loop.
      if (ctx.Wait(opt_.searchEvery)) return;
      Result<std::string> found = Discover(ctx, description);
      if (!found) {
        c_->Log->Error(found.error().Text());
        continue;
      }
      location = *found;
    }
    Result<NetInfo> info = GetNetworkInfo(*c_->ZBus);
    if (!info) {
      c_->Log->Error(Error::Wrap("network info", ErrIncorrectDataType).Text());
      return;
    }
    for (const Mapping& m : cfg->Mappings) {
      // Checked before each mapping, so a stop during one request does not lead to the next being
      // sent.
      if (ctx.Done()) {
        c_->Log->Error(ctx.Err().Text());
        return;
      }
      Error err;
      Result<std::string> envelope = BuildEnvelope(m, info->IP, description);
      if (!envelope) {
        err = envelope.error();
      } else {
        err = Resolve(ctx, location, *envelope, m);
      }
      if (err) {
        c_->Log->Error(
            Error::Wrap(Sprintf("resolve upnp %v:%v", m.InternalPort, m.ExternalPort), err).Text());
      }
    }
  }

  Result<std::string> Discover(const Context& ctx, const std::string& description) {
    Fd sock;
    sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return ErrnoError("socket", errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(opt_.ssdpPort);
    if (inet_pton(AF_INET, opt_.ssdpAddr.c_str(), &to.sin_addr) != 1) {
      return Error::New("bad SSDP address " + opt_.ssdpAddr);
    }
    // The HOST line stays the same even when the options send the search to another address, as
    // the tests do.
    const std::string msg =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
        "MX: 3\r\nST: upnp:rootdevice\r\nUSER-AGENT: Linux UPnP/1.1 " +
        description + "\r\n\r\n";
    // A fixed deadline, from which each pass computes the time left, keeps interrupted polls from
    // stretching the search.
    const auto deadline = std::chrono::steady_clock::now() + kSearchLimit;
    if (sendto(sock.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
      return ErrnoError("send SSDP search", errno);
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::Wrap("time exist, device UPnP", ErrNotFound);
      // The context's descriptor wakes the poll when the run ends; without it a stop could wait
      // out the remaining seconds. It is left out of the count when negative.
      pollfd fds[2] = {{sock.fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      int n = poll(fds, ctx.Fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("poll", errno);
      if (ctx.Done()) return ctx.Err();
      // A timeout also comes through here and is reported by the deadline test at the top of the
      // loop.
      if (n == 0 || !(fds[0].revents & POLLIN)) continue;
      char buf[kDatagramMax];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t got =
          recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrnoError("read SSDP answer", errno);
      char addr[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      c_->Log->Debugf("answer from router: %v", Sprintf("%s:%d", addr, ntohs(from.sin_port)));
      // The first datagram decides the search: if it has no location the search fails, and Run
      // starts another.
      return ParseLocation(std::string_view(buf, static_cast<size_t>(got)));
    }
  }

  Error Resolve(const Context& ctx, const std::string& location, const std::string& envelope,
                const Mapping& m) {
    // Only plain HTTP on the local network; the answer of any host must not pick the scheme.
    if (!location.starts_with("http://")) {
      return Error::New("unsupported gateway location " + location);
    }
    http::HttpCall call;
    call.method = "POST";
    call.url = location + kControlPath;
    call.scheme = "http";
    call.body = envelope;
    call.headers = {"Content-Type: text/xml; charset=\"utf-8\"",
                    std::string("SOAPAction: \"") + kServiceType + "#AddPortMapping\""};
    call.connectTimeout = kMappingLimit;
    call.totalTimeout = kMappingLimit;
    call.bodyCap = kReplyCap;
    Result<http::HttpReply> reply = http::Exchange(ctx, call);
    if (!reply) return reply.error();
    c_->Log->Debugf("Router answer: %v for resolve %v:%v", reply->reason, m.InternalPort,
                    m.ExternalPort);
    // Status 200 alone is not success; the body must also contain the response element.
    if (reply->status != 200 || !HasMappingResponse(reply->body)) {
      return Error::Wrap("port mapping failed", ErrNotSupport);
    }
    c_->Log->Debugf("%v:%v port mapping successful", m.InternalPort, m.ExternalPort);
    return {};
  }

  Components* const c_;
  const Options opt_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

}  // namespace

std::shared_ptr<Service> NewWith(Components* c, Options options) {
  auto s = std::make_shared<Upnp>(c, std::move(options));
  // Must follow make_shared, because weak_from_this is still empty inside the constructor.
  s->Init();
  return s;
}

std::shared_ptr<Service> NewUpnp(Components* c) { return NewWith(c, Options{}); }

}  // namespace hovar::upnp
