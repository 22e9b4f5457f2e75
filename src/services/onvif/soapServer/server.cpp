/*
 * Serves SOAP requests over POST: finds the service by path and the operation by the element in
 * the body, checks access and typed values, runs the registered handler and wraps its reply.
 * Internally everything is in SOAP 1.1 names; requests are converted on the way in, and replies
 * and operation faults on the way out. Handlers read their input through Request, which looks up
 * values by path in the parsed body. ServeHTTP changes no handler registration, so handlers have
 * to be registered beforehand.
 */
#include "services/onvif/soapServer/server.h"

#include "interfaces/fmt.h"
#include "services/onvif/soapServer/access.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif::soap {
namespace {

constexpr std::string_view kContentType = "application/soap+xml; charset=utf-8";

// Headers have to be set before WriteHeader, and the body comes last. The length is that of the
// final bytes, so callers convert namespaces before calling this.
void Send(ResponseWriter& w, int status, const std::string& bytes) {
  w.SetHeader("Content-Type", std::string(kContentType));
  w.SetHeader("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(status);
  w.Write(bytes);
}

// Faults before an operation runs stay in SOAP 1.1 names and answer 200.
void EarlyFault(ResponseWriter& w, std::string_view text) { Send(w, 200, RenderEarlyFault(text)); }

// When an element is repeated, the last one wins; Has, Text and the typed getters inherit this.
std::optional<pugi::xml_node> Last(const pugi::xml_node& content, std::string_view path) {
  if (!content) return std::nullopt;
  std::vector<pugi::xml_node> all = FindAll(content, path);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Returns the parse error, or an empty one if the text fits. The width matters: 2147483648 fails
// as Int32 but passes as Int64.
Error CheckKind(const std::string& text, FieldKind kind) {
  switch (kind) {
    case FieldKind::Bool:
      return ParseBool(text).error();
    case FieldKind::Int32:
      return ParseInt(text, 32).error();
    case FieldKind::Int64:
      return ParseInt(text, 64).error();
    case FieldKind::Uint32:
      return ParseUint(text, 32).error();
    case FieldKind::Float32:
      return ParseDouble(text, 32).error();
    case FieldKind::Float64:
      return ParseDouble(text, 64).error();
  }
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty text counts as blank too, since nothing other than white space is found in it.
bool IsBlank(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The last element of a path: trailing slashes removed; "." for an empty
// path, "/" when only slashes remain.
std::string_view BaseName(std::string_view path) {
  // For example "/onvif/events/7/" gives "7".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- request ------------------------------------------------------------------------------

bool Request::Has(std::string_view path) const { return Last(env_.content, path).has_value(); }

std::optional<std::string> Request::Text(std::string_view path) const {
  std::optional<pugi::xml_node> n = Last(env_.content, path);
  if (!n) return std::nullopt;
  return ElementText(*n);
}

std::vector<std::string> Request::Texts(std::string_view path) const {
  std::vector<std::string> out;
  if (!env_.content) return out;
  for (const pugi::xml_node& n : FindAll(env_.content, path)) out.push_back(ElementText(n));
  return out;
}

// Absent gives nullopt, while unreadable text gives false. If the operation lists the path as
// Bool, such text was already refused before the handler ran; the same holds for the fallbacks to
// 0 in Int and Float.
std::optional<bool> Request::Bool(std::string_view path) const {
  std::optional<std::string> t = Text(path);
  if (!t) return std::nullopt;
  return ParseBool(*t).value_or(false);
}

std::optional<int64_t> Request::Int(std::string_view path) const {
  std::optional<std::string> t = Text(path);
  if (!t) return std::nullopt;
  return ParseInt(*t, 64).value_or(0);
}

std::optional<double> Request::Float(std::string_view path) const {
  std::optional<std::string> t = Text(path);
  if (!t) return std::nullopt;
  return ParseDouble(*t, 64).value_or(0);
}

// Checks every match of a path, not just the last one that Text would return, so one bad duplicate
// fails the request. Absent elements and attributes pass, as nothing here is mandatory.
Error CheckTypedPaths(const pugi::xml_node& content, std::span<const TypedPath> paths) {
  if (!content) return {};
  for (const TypedPath& p : paths) {
    // A path ending in ">@name" means an attribute: "A>B>@token" looks for "token" on each element
    // matching "A>B". The 2 added below skips both separator characters.
    const size_t at = p.path.rfind(">@");
    if (at != std::string_view::npos) {
      const std::string_view attr = p.path.substr(at + 2);
      for (const pugi::xml_node& n : FindAll(content, p.path.substr(0, at))) {
        if (std::optional<std::string_view> v = FindAttr(n, attr)) {
          if (Error e = CheckKind(std::string(*v), p.kind)) return e;
        }
      }
      continue;
    }
    for (const pugi::xml_node& n : FindAll(content, p.path)) {
      if (Error e = CheckKind(ElementText(n), p.kind)) return e;
    }
  }
  return {};
}

// --- server -------------------------------------------------------------------------------

std::string UrlPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut before decoding, so an encoded question mark (%3F) stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, the letter A. An incomplete or invalid escape such as "%4" at
    // the end is kept as written.
    if (target[i] == '%' && i + 2 < target.size() && HexDigit(target[i + 1]) >= 0 &&
        HexDigit(target[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(target[i + 1]) * 16 + HexDigit(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

void Server::RegisterHandler(std::string path, std::string operation,
                             std::vector<TypedPath> typedPaths, OperationHandlerFunc handler,
                             AccessClassType accessClass) {
  // Registering the same path and operation again replaces the earlier entry.
  handlers_[std::move(path)][std::move(operation)] =
      OperationHandler{accessClass, std::move(typedPaths), std::move(handler)};
}

const std::map<std::string, OperationHandler, std::less<>>* Server::Lookup(
    std::string_view path) const {
  if (auto it = handlers_.find(path); it != handlers_.end()) return &it->second;
  // One level below a service path reaches that service (a subscription address).
  std::string_view base = BaseName(path);
  // "/onvif/events/7" has the suffix "/7" and so reaches "/onvif/events". One level is removed,
  // not more, and a path with a trailing slash does not match its suffix and finds nothing here.
  std::string suffix = "/" + std::string(base);
  if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) {
    if (auto it = handlers_.find(path.substr(0, path.size() - suffix.size()));
        it != handlers_.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

void Server::SendFault(ResponseWriter& w, int status, std::string_view body) {
  Send(w, status, SwapNamespace(RenderFaultEnvelope(body), kNsSoap11, kNsSoap12));
}

void Server::ServeHTTP(HttpResponseWriter& hw, const HttpRequest& r, ConfigAuth* users,
                       DigestAuth* digest, LoginGuard* guard) const {
  ResponseWriter w(hw);
  if (r.method != "POST") {
    EarlyFault(w, "this is a soap service - you have to POST soap requests");
    return;
  }
  // Either sign is enough: the flag on the request or the actual size. A body of exactly
  // kMaxBodyBytes is still accepted.
  if (r.body_over_cap || r.body.size() > kMaxBodyBytes) {
    EarlyFault(w, Sprintf("could not read POST:: request body larger than %d bytes",
                          static_cast<int64_t>(kMaxBodyBytes)));
    return;
  }
  const std::string bytes = SwapNamespace(r.body, kNsSoap12, kNsSoap11);

  const std::string path = UrlPath(r.target);
  const auto* ops = Lookup(path);
  if (!ops) {
    EarlyFault(w, Sprintf("unknown path %q", path));
    return;
  }

  Envelope env;
  const Error probed = Probe(bytes, env);
  // After a failed probe the content type is not used, so the operation counts as not found. The
  // header may still be filled and is used for the challenge below.
  auto op = probed ? ops->end() : ops->find(env.contentType);
  // A Digest client (curl) opens its login with a request that names no operation, often an
  // empty one: a fault there would read as "no login needed", and its real request would then
  // be refused. A body that is there but is no XML (or too deep to read) hides its header, and
  // with it any token: every sender gets the same fault about it.
  const bool unreadable = probed && !env.parsed && !IsBlank(bytes);
  // Without both users and digest there is no access control at all, here and below. A true result
  // means that the challenge has been sent, so nothing more may be written.
  if (op == ops->end() && !unreadable && users && digest &&
      ChallengeAnonymous(w, r, env.header, *digest)) {
    return;
  }
  if (probed) {
    EarlyFault(w, Sprintf("could not probe soap body content:: %s", probed));
    return;
  }
  if (op == ops->end()) {
    EarlyFault(w, Sprintf("no action handler for content type: %q", env.contentType));
    return;
  }

  std::shared_ptr<SingleUser> caller;
  // On refusal CheckAuthorization has already answered. It runs before the typed values are
  // checked, so faults about bad values go only to callers who were let in.
  if (users && digest &&
      !CheckAuthorization(w, r, env.header, *users, *digest, *cache_, guard, op->second.accessClass,
                          &caller)) {
    return;
  }

  if (Error e = CheckTypedPaths(env.content, op->second.typedPaths)) {
    EarlyFault(w, Sprintf("could not unmarshal request:: %s", e));
    return;
  }

  // The handler may write to w itself, for a reply that is not a plain envelope. An error it
  // returns is sent first; otherwise output already started means the reply is complete, and a
  // second one must not follow.
  Reply reply = op->second.handler(Request(env, std::move(caller)), w, r);
  if (reply.err) {
    SendFault(w, 400, reply.body);
    return;
  }
  if (w.outputStarted()) return;

  // The reply echoes the addressing values, never the caller's credentials.
  Header h = env.header;
  h.Security.reset();
  // Without an action from the handler, the reply carries the Action of the request.
  if (reply.action) h.Action = *reply.action;
  Send(w, 200, SwapNamespace(RenderReply(h, reply.body), kNsSoap11, kNsSoap12));
}

}  // namespace hovar::onvif::soap
