#include "services/httpd/zweb.h"

#include "interfaces/readers.h"
#include "platform/platform.h"

namespace hovar::httpd {
namespace {

constexpr std::string_view kWebRoot = "/zorva/web";
constexpr std::string_view kRecRoot = "/tmp/sd/rec";
constexpr std::string_view kRecPrefix = "/rec";

RouteFn Files(std::string_view boardRoot, std::string_view strip) {
  return [root = platform::MapPath(boardRoot), strip = std::string(strip)](
             const HttpRequest&, const std::string& path) {
    RouteAction a;
    a.kind = RouteAction::Kind::kFiles;
    a.root = root;
    a.relPath = path.substr(strip.size());
    return a;
  };
}

}  // namespace

std::shared_ptr<Zweb> Zweb::New(Components* c, int portHttp, std::optional<int>* onvifPort) {
  std::shared_ptr<Zweb> web(new Zweb(c));
  web->AddRoutes(portHttp, onvifPort);
  return web;
}

void Zweb::AddRoutes(int portHttp, std::optional<int>* onvifPort) {
  router_.Handle("/", Files(kWebRoot, ""));
  router_.Handle("/rec/", Files(kRecRoot, kRecPrefix));

  Result<OnvifConfigObj> onvif = OnvifConfig(*c_->Cfg);
  if (!onvif) return;
  if (onvif->Port == portHttp) {
    std::weak_ptr<Zweb> weak = weak_from_this();
    router_.Handle("/onvif/", [weak](const HttpRequest&, const std::string&) {
      RouteAction a;
      a.bodyCap = kOnvifBodyCap;
      a.handler = [weak](const std::shared_ptr<HttpResponseWriter>& w,
                         const std::shared_ptr<const HttpRequest>& r) {
        if (auto web = weak.lock()) web->OnvifProxy(w, r);
      };
      return a;
    });
    c_->Log->Infof("Enable proxy %d:/onvif/* requests to onvif", portHttp);
  }
  *onvifPort = onvif->Port;
}

void Zweb::OnvifProxy(const std::shared_ptr<HttpResponseWriter>& w,
                      const std::shared_ptr<const HttpRequest>& r) {
  Result<Value> res = c_->ZBus->Call("onvif", "proxy", w, r);
  if (!res) WritePlain(*w, 500, "query fail" + res.error().Text());
}

}  // namespace hovar::httpd
