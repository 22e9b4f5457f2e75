#include "components/http/http_router.h"

#include <algorithm>

#include "components/http/http_files.h"
#include "interfaces/fmt.h"
#include "interfaces/record.h"

namespace hovar::http {

void Router::Handle(std::string pattern, RouteFn fn) {
  routes_[std::move(pattern)] = std::move(fn);
}

std::string Router::Match(std::string_view path) const {
  std::string best;
  bool found = false;
  for (const auto& [pattern, fn] : routes_) {
    bool subtree = !pattern.empty() && pattern.back() == '/';
    bool hit = subtree ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (hit && (!found || pattern.size() > best.size())) {
      best = pattern;
      found = true;
    }
  }
  return best;
}

namespace {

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
  if (clean != path) return Redirect(EscapePath(clean) + query);
  std::string pattern = Match(path);
  // "/snap" names the subtree "/snap/" when no exact route claims it.
  if (pattern != path && path.back() != '/' && routes_.count(path + "/") != 0) {
    return Redirect(EscapePath(path + "/") + query);
  }
  auto it = routes_.find(pattern);
  if (it == routes_.end()) return PlainAnswer(404, "404 page not found");
  return it->second(head, path);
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
  return !want.empty() && record_detail::EqualFold(host, want);
}

}  // namespace hovar::http
