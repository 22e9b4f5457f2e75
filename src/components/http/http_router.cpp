/*
 * Picks the route for a request and returns an action that answers it later. Dispatch decodes and
 * cleans the path, redirects when the clean form differs, finds the longest matching pattern and
 * asks the route's early check. It then lets the route build its action and puts the login check
 * in front of it. The route's function gets its RouteLogin before that check has run, so the login
 * may be read only once the action itself runs. A separate helper compares a request's Origin with
 * its Host.
 */
#include "components/http/http_router.h"

#include <algorithm>

#include "components/http/http_files.h"
#include "components/http/http_ws.h"
#include "interfaces/fmt.h"
#include "interfaces/record.h"

namespace hovar::http {

void Router::SetAuthenticator(Authenticator auth) {
  // Guarded actions hold this pointer themselves, so one already dispatched keeps its
  // authenticator when a new one is set.
  auth_ = std::make_shared<const Authenticator>(std::move(auth));
}

// A pattern that is already present has its route replaced.
void Router::Handle(std::string pattern, RouteAuth auth, RouteFn fn) {
  routes_[std::move(pattern)] = Route{std::move(auth), std::move(fn)};
}

std::vector<std::pair<std::string, RouteAuth>> Router::Routes() const {
  std::vector<std::pair<std::string, RouteAuth>> out;
  for (const auto& [pattern, route] : routes_) out.emplace_back(pattern, route.auth);
  return out;
}

// Every pattern is tried and the longest hit wins: "/rec/deep/a.mp4" fits "/", "/rec/" and
// "/rec/deep/", and gets the last. The result is empty when nothing fits.
std::string Router::Match(std::string_view path) const {
  std::string best;
  bool found = false;
  for (const auto& [pattern, fn] : routes_) {
    bool subtree = !pattern.empty() && pattern.back() == '/';
    // A path shorter than the pattern is simply unequal, as substr stops at its end; "/snap" does
    // not hit "/snap/".
    bool hit = subtree ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (hit && (!found || pattern.size() > best.size())) {
      best = pattern;
      found = true;
    }
  }
  return best;
}

namespace {

// The Digest check of a request: on success the user is in login; else the refusal, a 401 with
// the challenge in header, is written to w.
bool CheckDigest(const Authenticator& auth, const std::string& header, const RouteLogin& login,
                 HttpResponseWriter& w, const HttpRequest& r) {
  AuthResult res = auth.digest ? auth.digest(r) : AuthResult{};
  if (res.ok && res.user) {
    // The name is logged before the user is moved into login, after which res.user can no longer
    // be read.
    if (auth.log) auth.log->Infof("user %v authorize OK", res.user->GetLogin());
    w.SetAuthenticated();
    login.SetUser(std::move(res.user));
    return true;
  }
  w.SetHeader("Content-Type", "text/html");
  w.SetHeader(header, res.challenge);
  w.WriteHeader(401);
  // The 401 has been written by now, so a caller must not run the route's handler after false.
  return false;
}

// Reads the session a WebSocket names first; the connection goes on to next once it names a
// live login, and is closed with reason otherwise.
void CheckSession(const std::shared_ptr<const Authenticator>& auth, const std::string& reason,
                  const RouteLogin& login, const std::shared_ptr<WsSession>& ws,
                  const std::shared_ptr<const HttpRequest>& r, const WsHandler& next) {
  // The callback holds ws and auth, so both live until the read ends, however long after this
  // function has returned.
  ws->AsyncRead([auth, reason, login, ws, r, next](Result<std::string> session, int) {
    if (!session) {
      if (auth->log) auth->log->Errorf("read sessionId: %v", session.error());
      return;
    }
    // Without a session function no session can be confirmed, so the connection is refused just
    // like one with an unknown session.
    if (!auth->session || !auth->session(*session, ws)) {
      if (auth->log) auth->log->Errorf("user with session %s isn't log in", *session);
      return ws->Close(1011, reason);
    }
    ws->SetAuthenticated();
    // The login is filled before next runs, so the route's handler finds the session there.
    login.SetSession(std::move(*session));
    next(ws, r);
  });
}

// action with its route's check in front of whatever runs for it.
RouteAction Guarded(const std::shared_ptr<const Authenticator>& auth, const RouteAuth& ra,
                    const RouteLogin& login, RouteAction action) {
  using Kind = RouteAction::Kind;
  // Each scheme wraps only the action kinds it can check: kDigest an exchange or files, kSession a
  // WebSocket. Another pairing, such as a plain exchange on a kSession route, leaves the switch
  // and becomes a 500, so a new action kind needs a case here before a protected route can return
  // it.
  switch (ra.scheme) {
    case AuthScheme::kNone:
      return action;
    case AuthScheme::kDigest:
      if (action.kind == Kind::kExchange) {
        // The capture copies the old handler before the assignment replaces it, so next is the
        // route's own handler and not this wrapper.
        action.handler = [auth, header = ra.challengeHeader, login, next = action.handler](
                             const std::shared_ptr<HttpResponseWriter>& w,
                             const std::shared_ptr<const HttpRequest>& r) {
          if (CheckDigest(*auth, header, login, *w, *r)) next(w, r);
        };
        return action;
      }
      if (action.kind == Kind::kFiles) {
        action.guard = [auth, header = ra.challengeHeader, login, next = action.guard](
                           HttpResponseWriter& w, const HttpRequest& r) {
          // The route's own guard runs only after the login succeeded; without one, the login
          // alone decides.
          return CheckDigest(*auth, header, login, w, r) && (!next || next(w, r));
        };
        return action;
      }
      break;
    case AuthScheme::kSession:
      if (action.kind == Kind::kWebSocket) {
        action.ws = [auth, reason = ra.refusedReason, login, next = action.ws](
                        const std::shared_ptr<WsSession>& ws,
                        const std::shared_ptr<const HttpRequest>& r) {
          CheckSession(auth, reason, login, ws, r, next);
        };
        return action;
      }
      break;
  }
  // A scheme the action cannot carry: nothing is served unchecked.
  return PlainAnswer(500, "500 Internal Server Error");
}

RouteAction Redirect(std::string location) {
  RouteAction a;
  a.handler = [location = std::move(location)](const std::shared_ptr<HttpResponseWriter>& w,
                                               const std::shared_ptr<const HttpRequest>&) {
    w->SetHeader("Location", location);
    w->WriteHeader(301);
  };
  return a;
}

}  // namespace

RouteAction Router::Dispatch(const HttpRequest& head) const {
  std::string_view target = head.target;
  if (target.empty() || target.front() != '/') return PlainAnswer(400, "400 Bad Request");
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // The query keeps its "?" and its escapes, so it can be appended to a Location as it is.
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q));
  std::string path;
  if (!PercentDecode(rawPath, path)) return PlainAnswer(400, "400 Bad Request");
  // Files open by C string while types come from the whole name, and names reach logs: a decoded
  // NUL ("/index.html%00.mp4") or other control character names no resource.
  if (std::any_of(path.begin(), path.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    return PlainAnswer(400, "400 Bad Request");
  }
  std::string clean = CleanPath(path);
  // The comparison is made on decoded text, so "/a%20b" is not redirected for its escape alone.
  // Cleaning comes after decoding because "%2e%2e" is seen as ".." only then.
  if (clean != path) return Redirect(EscapePath(clean) + query);
  std::string pattern = Match(path);
  // "/snap" names the subtree "/snap/" when no exact route claims it.
  if (pattern != path && path.back() != '/' && routes_.count(path + "/") != 0) {
    return Redirect(EscapePath(path + "/") + query);
  }
  auto it = routes_.find(pattern);
  if (it == routes_.end()) return PlainAnswer(404, "404 page not found");
  const Route& route = it->second;
  if (route.auth.before) {
    // The early check runs before the route's function, and its refusal is returned without
    // Guarded, so the client gets it without logging in.
    if (std::optional<RouteAction> refused = route.auth.before(head)) return std::move(*refused);
  }
  RouteLogin login;
  // The route's function is called here, before the login check, and only the action it returns is
  // guarded. Work that needs a login belongs inside that action.
  return Guarded(auth_, route.auth, login, route.fn(head, path, login));
}

void WritePlain(HttpResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

RouteAction PlainAnswer(int status, std::string text) {
  RouteAction a;
  // The handler owns the text because it runs after this function has returned.
  a.handler = [status, text = std::move(text)](const std::shared_ptr<HttpResponseWriter>& w,
                                               const std::shared_ptr<const HttpRequest>&) {
    WritePlain(*w, status, text);
  };
  return a;
}

}  // namespace hovar::http

namespace hovar::http {

bool OriginAllowed(const HttpRequest& r, std::string_view devOrigin) {
  std::string_view origin = r.Header("Origin");
  if (origin.empty()) return true;
  if (!devOrigin.empty() && origin == devOrigin) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  std::string_view want = r.Header("Host");
  // The empty check keeps a missing Host from matching an origin with nothing after "://".
  return !want.empty() && record_detail::EqualFold(host, want);
}

}  // namespace hovar::http
