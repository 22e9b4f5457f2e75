// The route table of the web front end: exact patterns and subtree patterns (ending in "/"),
// the longest match wins. Paths are percent-decoded and cleaned before matching; an unclean
// path is redirected to its clean form, and a subtree's root without its slash ("/snap") to the
// subtree ("/snap/").
//
// Thread-safety: fill it before use; Dispatch and Match may then run on any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "components/http/http_server.h"

namespace hovar::http {

// Builds the action for a request whose decoded, cleaned path is path.
using RouteFn = std::function<RouteAction(const HttpRequest& head, const std::string& path)>;

class Router {
 public:
  void Handle(std::string pattern, RouteFn fn);

  RouteAction Dispatch(const HttpRequest& head) const;

  // The pattern that serves the clean path; "" when none does.
  std::string Match(std::string_view path) const;

 private:
  std::map<std::string, RouteFn, std::less<>> routes_;
};

// An action that answers at once (on a worker) with a plain-text body and a line feed.
RouteAction PlainAnswer(int status, std::string text);

// True when the request has no Origin, or its Origin names the request's own Host, or equals
// devOrigin (when that is not empty).
bool OriginAllowed(const HttpRequest& r, std::string_view devOrigin);

// Writes a plain-text error the way every handler does: the text and a line feed.
void WritePlain(HttpResponseWriter& w, int status, std::string_view text);

}  // namespace hovar::http
