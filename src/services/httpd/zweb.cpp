// The web front end's route table, its logins and the form API; the control channel is in
// zweb_channel.cpp.
#include "services/httpd/zweb.h"

#include <algorithm>
#include <array>
#include <utility>

#include "components/auth/auth.h"
#include "components/config/config_json.h"
#include "components/http/http_files.h"
#include "components/imaging/imaging.h"
#include "interfaces/bus_commands.h"
#include "interfaces/json_text.h"
#include "interfaces/picture.h"
#include "interfaces/readers.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/httpd/live_view.h"

namespace hovar::httpd {

using http::AuthScheme;
using http::FormFields;
using http::FormForLog;
using http::OriginAllowed;
using http::ParseMultipartForm;
using http::PercentDecode;
using http::RouteAction;
using http::RouteAuth;
using http::RouteFn;
using http::RouteLogin;
using http::WritePlain;
using http::WsSession;

namespace {

constexpr std::string_view kWebRoot = "/zorva/web";
constexpr std::string_view kRecRoot = "/tmp/sd/rec";
constexpr std::string_view kRecPrefix = "/rec";

#ifndef HOVAR_WEB_DEV_ORIGIN
#define HOVAR_WEB_DEV_ORIGIN ""
#endif
// A local web development server whose pages may use the API; empty in board builds.
constexpr std::string_view kDevOrigin = HOVAR_WEB_DEV_ORIGIN;

// The body of a response as a Writer, for the user's permissions.
class BodyWriter : public Writer {
 public:
  // Keeps only a reference, so the response must outlive this writer; authorize uses one on its
  // own stack.
  explicit BodyWriter(HttpResponseWriter& w) : w_(w) {}
  using Writer::Write;
  // Reports the full size whatever becomes of the bytes, so the caller sees neither a short write
  // nor an error from the connection.
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    w_.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return bytes.size();
  }

 private:
  HttpResponseWriter& w_;
};

// path.Base: the last element, trailing slashes ignored.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  // "/snap/main/" has lost its last slash above and gives "main".
  return std::string(path.substr(path.rfind('/') + 1));
}

// Makes a route that serves files below boardRoot. strip is cut off by length without being
// compared, so the route's pattern must ensure that the path starts with it: with "/rec",
// "/rec/a/b" becomes "/a/b".
RouteFn Files(std::string_view boardRoot, std::string_view strip) {
  return [root = platform::MapPath(boardRoot), strip = std::string(strip)](
             const HttpRequest&, const std::string& path, const RouteLogin&) {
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
  // Runs after construction because AddRoutes calls weak_from_this, which yields an empty pointer
  // until a shared_ptr owns the object; the handlers would then never find their front end.
  web->AddRoutes(portHttp, onvifPort);
  return web;
}

void Zweb::Retire() {
  // SendStatus reads retired_ and wsclients together under this lock to decide whether to stop.
  MutexLock lock(wcMutex);
  retired_ = true;
}

// A route whose handler is a member function run on a worker, given who sent the request.
template <class Fn>
RouteFn Member(std::weak_ptr<Zweb> weak, size_t bodyCap, Fn fn) {
  // The router belongs to the Zweb and holds these closures, so they capture it weakly; a
  // shared_ptr here would be a cycle that keeps a replaced front end alive for good.
  return [weak, bodyCap, fn](const HttpRequest&, const std::string&, const RouteLogin& login) {
    RouteAction a;
    a.bodyCap = bodyCap;
    // login is copied in, since the handler runs later, when the reference given to the route
    // function may be gone.
    a.handler = [weak, fn, login](const std::shared_ptr<HttpResponseWriter>& w,
                                  const std::shared_ptr<const HttpRequest>& r) {
      // The locked pointer keeps the front end alive until the handler returns.
      if (auto web = weak.lock()) fn(*web, *w, *r, login);
    };
    return a;
  };
}

RouteAuth DigestRoute(std::string challengeHeader = "WWW-Authenticate") {
  RouteAuth a;
  a.scheme = AuthScheme::kDigest;
  a.challengeHeader = std::move(challengeHeader);
  return a;
}

// The form API takes only a POST from the camera's own pages, whoever sends it: a browser
// replays its cached Digest answer on a cross-site form post.
std::optional<RouteAction> ApiRefusal(const HttpRequest& head) {
  std::optional<RouteAction> refusal;
  if (head.method != "POST") {
    refusal = http::PlainAnswer(405, "Method Not Allowed");
    // The capture takes the plain handler before the assignment replaces it, so the new handler
    // wraps the old one instead of calling itself. Allow is set first because headers have to
    // precede the answer that plain writes.
    refusal->handler = [plain = refusal->handler](const std::shared_ptr<HttpResponseWriter>& w,
                                                  const std::shared_ptr<const HttpRequest>& r) {
      w->SetHeader("Allow", "POST");
      plain(w, r);
    };
  } else if (!OriginAllowed(head, kDevOrigin)) {
    refusal = http::PlainAnswer(403, "Forbidden");
  }
  // A body is read as the route would read it, so the connection stays as it would.
  if (refusal) refusal->bodyCap = kApiBodyCap;
  // Empty when neither check refused the request, which then goes on as usual.
  return refusal;
}

void Zweb::AddRoutes(int portHttp, std::optional<int>* onvifPort) {
  std::weak_ptr<Zweb> weak = weak_from_this();
  router_.SetAuthenticator(http::Authenticator{
      [c = c_](const HttpRequest& r) {
        // A Digest answer is computed over the method and the request target, so both are passed
        // as they were received, query included.
        return c->DigestAuth->CheckAuth(r.Header("Authorization"), r.method, r.target, r.peer);
      },
      [weak](const std::string& session, const std::shared_ptr<WsSession>& ws) {
        auto web = weak.lock();
        // UserOf drops a login whose account has changed; Admit then looks the session up again
        // under the lock, because it can end between the two calls.
        return web && web->UserOf(session) != nullptr && web->Admit(session, ws);
      },
      c_->Log});
  router_.Handle("/", RouteAuth{}, Files(kWebRoot, ""));
  // Browsers open their own password dialog for a challenge in WWW-Authenticate. Under another
  // header name the challenge is left to the page's script.
  router_.Handle("/get_user_info", DigestRoute("Z-Authenticate"),
                 Member(weak, 0, [](Zweb& z, auto& w, auto& r, auto& login) {
                   z.authorize(w, r, login.User());
                 }));
  RouteAuth apiAuth = DigestRoute();
  apiAuth.before = ApiRefusal;
  router_.Handle("/api", apiAuth,
                 Member(weak, kApiBodyCap,
                        [](Zweb& z, auto& w, auto& r, auto& login) { z.api(w, r, login.User()); }));
  RouteAuth wsAuth;
  wsAuth.scheme = AuthScheme::kSession;
  wsAuth.refusedReason = "I'm retired";
  router_.Handle("/ws", wsAuth,
                 [weak](const HttpRequest&, const std::string&, const RouteLogin& login) {
                   RouteAction a;
                   a.kind = RouteAction::Kind::kWebSocket;
                   a.devOrigin = std::string(kDevOrigin);
                   a.ws = [weak, login](const std::shared_ptr<WsSession>& ws,
                                        const std::shared_ptr<const HttpRequest>&) {
                     auto web = weak.lock();
                     // The front end can go away between the session check and the start of the
                     // connection, so the pointer is locked again here.
                     if (!web) return ws->Close(1011, "I'm retired");
                     web->processWs(ws, login.Session());
                   };
                   return a;
                 });
  AddLiveViewRoutes(router_, c_, kDevOrigin);
  router_.Handle("/snap/", DigestRoute(),
                 Member(weak, 0, [](Zweb& z, auto& w, auto& r, auto&) { z.getSnap(w, r); }));
  router_.Handle("/rec/", DigestRoute(), Files(kRecRoot, kRecPrefix));

  Result<OnvifConfigObj> onvif = OnvifConfig(*c_->Cfg);
  // onvifPort is left untouched here, which tells the caller that the port could not be read.
  if (!onvif) return;
  // With both ports set to 80, for example, ONVIF requests arrive at the web listener, so they
  // need a route here that hands them on.
  if (onvif->Port == portHttp) {
    // The ONVIF service checks its own callers (WS-Security or Digest, by operation).
    router_.Handle("/onvif/", RouteAuth{},
                   [weak](const HttpRequest&, const std::string&, const RouteLogin&) {
                     RouteAction a;
                     a.bodyCap = kOnvifBodyCap;
                     // Not built with Member, because OnvifProxy passes the shared pointers
                     // themselves over the bus and Member hands out plain references.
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
  // The called service writes the answer through w; only a failed call is answered here.
  Result<NoAnswer> res = c_->ZBus->Call(kOnvifProxy, w, r);
  if (!res) WritePlain(*w, 500, "query fail" + res.error().Text());
}

void Zweb::ForTestLogin(const std::string& session, std::shared_ptr<SingleUser> user) {
  MutexLock lock(usersMu_);
  users_[session].user = std::move(user);
}

std::shared_ptr<SingleUser> Zweb::Current(SingleUser& atLogin) {
  Result<std::shared_ptr<SingleUser>> now = c_->ConfigAuth->LookupUser(atLogin.GetLogin());
  // A failed look-up counts the same as a missing user: the caller gets null and ends the session.
  if (!now || !*now) return nullptr;
  // A new role or password takes back what the login was granted: the session must not
  // outlive the credentials it was opened with.
  if ((*now)->GetRole() != atLogin.GetRole() || (*now)->GetPassword() != atLogin.GetPassword()) {
    return nullptr;
  }
  return *now;
}

std::shared_ptr<SingleUser> Zweb::UserOf(const std::string& session) {
  std::shared_ptr<SingleUser> atLogin;
  {
    MutexLock lock(usersMu_);
    auto it = users_.find(session);
    if (it == users_.end()) return nullptr;
    // The shared_ptr copy keeps the login's user valid after the lock is released, even if another
    // thread erases the entry meanwhile.
    atLogin = it->second.user;
  }
  // Looked up outside the lock: the look-up reads the user list.
  std::shared_ptr<SingleUser> now = Current(*atLogin);
  if (!now) EndSession(session, atLogin);
  return now;
}

bool Zweb::Admit(const std::string& session, const std::shared_ptr<WsSession>& ws) {
  // Admit and EndSession exclude each other here. Either ws is in the list before EndSession takes
  // it and is closed with the rest, or the login is already gone and ws is turned away.
  MutexLock lock(usersMu_);
  auto it = users_.find(session);
  if (it == users_.end()) return false;
  // Connections that have closed are dropped at each admission, so reloading a page many times
  // does not make the list grow without end.
  std::erase_if(it->second.conns, [](const auto& c) { return c.expired(); });
  it->second.conns.push_back(ws);
  return true;
}

void Zweb::EndSession(const std::string& session, const std::shared_ptr<SingleUser>& atLogin) {
  std::vector<std::weak_ptr<WsSession>> conns;
  {
    MutexLock lock(usersMu_);
    auto it = users_.find(session);
    // The caller looked at the account without the lock, so the entry may since have been erased
    // or given another user. Comparing the pointers also means that of two threads ending the same
    // login only one logs and closes.
    if (it == users_.end() || it->second.user != atLogin) return;
    // Taken out so that the connections can be closed after the lock is released.
    conns = std::move(it->second.conns);
    users_.erase(it);
    // userOrder_ has to stay in step with users_: a nonce left behind would still count towards
    // kMaxUsers and push out a live login too early.
    std::erase(userOrder_, session);
  }
  c_->Log->Infof("session of user %s ended: the user was deleted or changed", atLogin->GetLogin());
  for (const auto& weak : conns) {
    if (auto ws = weak.lock()) ws->Close(kPolicyViolation, std::string(kSessionEnded));
  }
}

void Zweb::EndStaleSessions() {
  std::vector<std::pair<std::string, std::shared_ptr<SingleUser>>> logins;
  {
    MutexLock lock(usersMu_);
    // Works on a copy because Current reads the user list and EndSession takes usersMu_ itself and
    // erases from the map being walked.
    for (const auto& [session, login] : users_) logins.emplace_back(session, login.user);
  }
  for (const auto& [session, atLogin] : logins) {
    if (!Current(*atLogin)) EndSession(session, atLogin);
  }
}

void Zweb::authorize(HttpResponseWriter& w, const HttpRequest& r,
                     const std::shared_ptr<SingleUser>& user) {
  w.WriteHeader(200);
  // The nonce of the Digest answer becomes the session's name, the key by which UserOf and Admit
  // find this login later.
  std::string nonce = c_->DigestAuth->GetNonce(r.Header("Authorization"));
  {
    MutexLock lock(usersMu_);
    // A repeated request with the same nonce changes nothing: the first user and the connections
    // stay, and no second entry goes into userOrder_.
    if (users_.emplace(nonce, Login{user, {}}).second) {
      userOrder_.push_back(nonce);
      // One login is added at a time, so removing one is enough: the 1025th pushes out the oldest
      // and leaves 1024.
      if (userOrder_.size() > kMaxUsers) {
        users_.erase(userOrder_.front());
        userOrder_.pop_front();
      }
    }
  }
  BodyWriter body(w);
  // The 200 has already been written, so a failure can only be logged.
  if (Error e = user->SendPermissions(body)) c_->Log->Warn(e.Text());
}

void Zweb::api(HttpResponseWriter& w, const HttpRequest& r,
               const std::shared_ptr<SingleUser>& user) {
  // Checked before parsing, because a body over the cap is not there to be parsed as a form.
  if (r.body_over_cap) return WritePlain(w, 500, "Form parse error: http: request body too large");
  std::string_view target = r.target;
  size_t q = target.find('?');
  // The text after the question mark, so fields may also come in the target: "/api?req=set" passes
  // "req=set".
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  Result<FormFields> form = ParseMultipartForm(r.Header("Content-Type"), r.body, query);
  if (!form) return WritePlain(w, 500, "Form parse error: " + form.error().Text());
  c_->Log->Debugf("form=%v", FormForLog(*form));

  auto req = form->find("req");
  // A field holds a list of values and the first one counts; the empty check is what makes front()
  // valid below.
  if (req == form->end() || req->second.empty()) return WritePlain(w, 400, "Key 'req' not found");
  const std::string& code = req->second.front();
  if (code == "set") {
    // This asks only whether the role may use "set" at all; apiSetConfig then checks the settings
    // that the request wants to change.
    if (Error e = user->CheckPermissions(code)) {
      warnRefused(*user, code);
      return WritePlain(w, 403, e.Text());
    }
    return apiSetConfig(w, *user, *form);
  }
  if (code == "vencGetResList") {
    // Sent before the bus call, so a failed call also answers 200, with the error text as the
    // body.
    w.WriteHeader(200);
    Result<std::vector<StStreamResolutions>> list = c_->ZBus->Call(kStreamdGetVencRes);
    if (!list) {
      c_->Log->Errorf("failed to call streamd: %s", list.error());
      return w.Write(list.error().Text());
    }
    Result<std::string> text = config::Serialize(ToJson(*list));
    return w.Write(text ? *text : text.error().Text());
  }
  WritePlain(w, 400, "Unknown request code: '" + code + "'");
}

void Zweb::warnRefused(SingleUser& user, std::string_view request) {
  c_->Log->Warnf("user %s has not access to request %s", user.GetLogin(), request);
}

// The steps go from cheap to lasting: the field must exist (400), parse as an object (400) and be
// permitted (403) before SetConfig runs, so a refused request changes nothing.
void Zweb::apiSetConfig(HttpResponseWriter& w, SingleUser& user, const FormFields& form) {
  auto field = form.find("config");
  if (field == form.end() || field->second.empty()) {
    return WritePlain(w, 400, "Key 'config' not found ");
  }
  Result<nlohmann::json> config = ParseJson(field->second.front());
  if (config && !config->is_object()) {
    // Turns valid JSON of the wrong kind into an error, so that it shares the answer below: "[1]"
    // gives "cannot unmarshal array into an object".
    config = Error::New("cannot unmarshal " + std::string(config->type_name()) + " into an object");
  }
  if (!config) {
    return WritePlain(w, 400, "JSON-type field 'config' parse error:" + config.error().Text());
  }
  if (Error e = auth::CheckChangePermissions(user, *config)) {
    warnRefused(user, "set");
    return WritePlain(w, 403, e.Text());
  }
  if (Error e = c_->Cfg->SetConfig(*config)) {
    return WritePlain(w, 500, "SetConfig() fail: " + e.Text());
  }
  w.WriteHeader(200);
}

// For "/snap/main?x=1" the query is cut off, the rest is percent-decoded and its last element,
// "main", names the stream.
void Zweb::getSnap(HttpResponseWriter& w, const HttpRequest& r) {
  std::string_view target = r.target;
  std::string path;
  if (!PercentDecode(target.substr(0, target.find('?')), path)) path = target;
  // Only the three streams have pictures; like RTSP, another name finds nothing.
  const std::string name = LastElement(path);
  // The order matters: a name's position here is its index in the configuration's Streams, so
  // "mob" reads Streams[2].
  constexpr std::array<std::string_view, 3> kStreams = {"main", "sub", "mob"};
  auto stream = std::find(kStreams.begin(), kStreams.end(), name);
  if (stream == kStreams.end()) return WritePlain(w, 404, "stream not found");
  // The size test keeps the index in range. When the configuration cannot be read or does not hold
  // three streams, the check is skipped and the bus call below decides.
  if (Result<VideoAttr> video = VideoConfig(*c_->Cfg);
      video && video->Streams.size() == 3 &&
      !video->Streams[static_cast<size_t>(stream - kStreams.begin())].StreamAttr.Enabled) {
    return WritePlain(w, 503, "stream not enabled");
  }
  Result<YCbCrPicture> pic = c_->ZBus->Call(kStreamdImg, name);
  if (!pic) {
    c_->Log->Error(pic.error().Text());
    return WritePlain(w, 500, pic.error().Text());
  }
  Result<std::vector<uint8_t>> jpeg = imaging::EncodeJpeg(*pic, kSnapQuality);
  if (!jpeg) {
    c_->Log->Error(jpeg.error().Text());
    return WritePlain(w, 500, jpeg.error().Text());
  }
  // Set only once the JPEG exists, so the error answers above do not carry the image type, and
  // before the first write, since headers precede the body.
  w.SetHeader("Content-Type", "image/jpeg");
  w.Write(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

}  // namespace hovar::httpd
