// The web front end: the route table and the state its handlers share (logged-in users). A
// new front end is built every time the listeners are reopened; connections that outlive it
// keep theirs.
//
// Thread-safety: Dispatch runs on any thread; the users table has its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "interfaces/interfaces.h"
#include "services/httpd/http_router.h"

namespace hovar::httpd {

// The ONVIF service's requests arrive with at most this much body, the same cap its own
// listener applies.
inline constexpr size_t kOnvifBodyCap = kSoapBodyCap;

class Zweb : public std::enable_shared_from_this<Zweb> {
 public:
  // Builds the routes. "/onvif/" is forwarded when the ONVIF port equals portHttp.
  // onvifPort receives the ONVIF port when it could be read.
  static std::shared_ptr<Zweb> New(Components* c, int portHttp, std::optional<int>* onvifPort);

  RouteAction Dispatch(const HttpRequest& head) const { return router_.Dispatch(head); }
  std::string MatchForTest(std::string_view path) const { return router_.Match(path); }

 private:
  explicit Zweb(Components* c) : c_(c) {}
  void AddRoutes(int portHttp, std::optional<int>* onvifPort);
  void OnvifProxy(const std::shared_ptr<HttpResponseWriter>& w,
                  const std::shared_ptr<const HttpRequest>& r);

  Components* c_;
  Router router_;  // constant after New
};

}  // namespace hovar::httpd
