// The route table of the web front end: exact patterns and subtree patterns (ending in "/"),
// the longest match wins. Paths are percent-decoded and cleaned before matching; an unclean
// path is redirected to its clean form, and a subtree's root without its slash ("/snap") to the
// subtree ("/snap/").
//
// Every route declares how its requests show who sends them, and the router checks that before
// the route's handler, files or WebSocket handler run: a handler never sees a request that did
// not pass.
//
// Thread-safety: fill it before use; Dispatch and Match may then run on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/http/http_server.h"
#include "interfaces/interfaces.h"

namespace hovar::http {

enum class AuthScheme {
  kNone,     // open to anyone
  kDigest,   // an HTTP Digest Authorization header; refused with 401 and a challenge
  kSession,  // a WebSocket whose first message names a login's session (its Digest nonce);
             // refused by closing it with 1011
};

// A route's scheme and how it refuses.
struct RouteAuth {
  AuthScheme scheme = AuthScheme::kNone;
  // kDigest: the header that carries the challenge. A page's script reads "Z-Authenticate",
  // where "WWW-Authenticate" would make the browser prompt on its own.
  std::string challengeHeader = "WWW-Authenticate";
  // kSession: the close reason of a connection whose session names no login.
  std::string refusedReason;
  // Answers from the head alone, before any credentials are checked: what the route refuses
  // whoever asks (a method, an origin). None: the check goes on.
  std::function<std::optional<RouteAction>(const HttpRequest& head)> before;
};

// Who a request named once it passed its route's check; set on a worker before the route's
// handler runs, which reads it then. Copies share one record: a route's action keeps a copy.
class RouteLogin {
 public:
  // kDigest: the user its Authorization header named.
  const std::shared_ptr<SingleUser>& User() const { return state_->user; }
  // kSession: the session its first message named.
  const std::string& Session() const { return state_->session; }

  void SetUser(std::shared_ptr<SingleUser> user) const { state_->user = std::move(user); }
  void SetSession(std::string session) const { state_->session = std::move(session); }

 private:
  struct State {
    std::shared_ptr<SingleUser> user;
    std::string session;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The checks behind the schemes, from the service that keeps the logins.
struct Authenticator {
  // kDigest: the outcome of r's Authorization header.
  std::function<AuthResult(const HttpRequest& r)> digest;
  // kSession: whether session names a live login; if so ws is kept as one of its connections.
  std::function<bool(const std::string& session, const std::shared_ptr<WsSession>& ws)> session;
  // Where logins and refusals are told.
  std::shared_ptr<Logger> log;
};

// Builds the action for a request whose decoded, cleaned path is path. Its handler finds who
// sent the request in login.
using RouteFn = std::function<RouteAction(const HttpRequest& head, const std::string& path,
                                          const RouteLogin& login)>;

class Router {
 public:
  // The checks of the kDigest and kSession routes; a route of those schemes refuses every
  // request while there are none.
  void SetAuthenticator(Authenticator auth);

  void Handle(std::string pattern, RouteAuth auth, RouteFn fn);

  RouteAction Dispatch(const HttpRequest& head) const;

  // The pattern that serves the clean path; "" when none does.
  std::string Match(std::string_view path) const;

  // Every pattern with its scheme and refusal, in pattern order.
  std::vector<std::pair<std::string, RouteAuth>> Routes() const;

 private:
  struct Route {
    RouteAuth auth;
    RouteFn fn;
  };
  std::shared_ptr<const Authenticator> auth_ = std::make_shared<Authenticator>();
  std::map<std::string, Route, std::less<>> routes_;
};

// An action that answers at once (on a worker) with a plain-text body and a line feed.
RouteAction PlainAnswer(int status, std::string text);

// True when the request has no Origin, or its Origin names the request's own Host, or equals
// devOrigin (when that is not empty).
bool OriginAllowed(const HttpRequest& r, std::string_view devOrigin);

// Writes a plain-text error the way every handler does: the text and a line feed.
void WritePlain(HttpResponseWriter& w, int status, std::string_view text);

}  // namespace hovar::http
