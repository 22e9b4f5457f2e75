#include "services/httpd/zweb.h"

#include <algorithm>
#include <array>
#include <utility>

#include "components/auth/auth.h"
#include "components/config/config_json.h"
#include "components/http/http_files.h"
#include "components/image/image_decode.h"
#include "components/imaging/imaging.h"
#include "interfaces/base64.h"
#include "interfaces/clock_range.h"
#include "interfaces/json_text.h"
#include "interfaces/picture.h"
#include "interfaces/readers.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/httpd/live_view.h"
#include "services/httpd/ws_message.h"

namespace hovar::httpd {

using http::FormFields;
using http::FormForLog;
using http::kWsUploadReadLimit;
using http::OriginAllowed;
using http::ParseMultipartForm;
using http::PercentDecode;
using http::RouteAction;
using http::RouteFn;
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
  explicit BodyWriter(HttpResponseWriter& w) : w_(w) {}
  using Writer::Write;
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
  return std::string(path.substr(path.rfind('/') + 1));
}

// A session whose user was deleted or changed ends its connections with this close.
constexpr int kPolicyViolation = 1008;
constexpr std::string_view kSessionEnded = "session ended: log in again";

// The first second the camera's clock cannot hold: 2^32 seconds after 1970.
constexpr double kCameraClockEnd = 4294967296.0;

// The status push interval.
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// Requests of one connection answered at once; further reads wait.
constexpr int kWsParallelRequests = 8;
// Largest side of an on-screen picture.
constexpr int kOsdMaxSide = 500;

// The value under key, keys compared without letter case; null when absent.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (record_detail::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A request's "type"; empty when it names none.
std::string TypeOf(const nlohmann::json& msg) {
  const nlohmann::json* type = FindFold(msg, "type");
  return type && type->is_string() ? type->get<std::string>() : "";
}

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

void Zweb::SendStatus(const std::weak_ptr<Zweb>& weak, const Context& ctx) {
  while (!ctx.Wait(kStatusPeriod)) {
    auto w = weak.lock();
    if (!w) return;
    {
      MutexLock lock(w->wcMutex);
      if (w->retired_ && w->wsclients.empty()) return;
    }
    w->sendDeviceInfo();
  }
}

void Zweb::Retire() {
  MutexLock lock(wcMutex);
  retired_ = true;
}

// A route whose handler is a member function run on a worker.
template <class Fn>
RouteFn Member(std::weak_ptr<Zweb> weak, size_t bodyCap, Fn fn) {
  return [weak, bodyCap, fn](const HttpRequest&, const std::string&) {
    RouteAction a;
    a.bodyCap = bodyCap;
    a.handler = [weak, fn](const std::shared_ptr<HttpResponseWriter>& w,
                           const std::shared_ptr<const HttpRequest>& r) {
      if (auto web = weak.lock()) fn(*web, *w, *r);
    };
    return a;
  };
}

void Zweb::AddRoutes(int portHttp, std::optional<int>* onvifPort) {
  std::weak_ptr<Zweb> weak = weak_from_this();
  router_.Handle("/", Files(kWebRoot, ""));
  router_.Handle("/get_user_info",
                 Member(weak, 0, [](Zweb& z, auto& w, auto& r) { z.authorize(w, r); }));
  router_.Handle("/api", Member(weak, kApiBodyCap, [](Zweb& z, auto& w, auto& r) { z.api(w, r); }));
  router_.Handle("/ws", [weak](const HttpRequest&, const std::string&) {
    RouteAction a;
    a.kind = RouteAction::Kind::kWebSocket;
    a.devOrigin = std::string(kDevOrigin);
    a.ws = [weak](const std::shared_ptr<WsSession>& ws, const std::shared_ptr<const HttpRequest>&) {
      if (auto web = weak.lock()) web->processWs(ws);
    };
    return a;
  });
  AddLiveViewRoutes(router_, c_, kDevOrigin,
                    [weak](const std::string& session, const std::shared_ptr<WsSession>& ws) {
                      auto web = weak.lock();
                      return web && web->UserOf(session) != nullptr && web->Admit(session, ws);
                    });
  router_.Handle("/snap/", Member(weak, 0, [](Zweb& z, auto& w, auto& r) { z.getSnap(w, r); }));
  RouteFn recFiles = Files(kRecRoot, kRecPrefix);
  router_.Handle("/rec/", [weak, recFiles](const HttpRequest& head, const std::string& path) {
    RouteAction a = recFiles(head, path);
    a.guard = [weak](HttpResponseWriter& w, const HttpRequest& r) {
      auto web = weak.lock();
      return web && web->checkDigestAuth(w, r) != nullptr;
    };
    return a;
  });

  Result<OnvifConfigObj> onvif = OnvifConfig(*c_->Cfg);
  if (!onvif) return;
  if (onvif->Port == portHttp) {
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

void Zweb::ForTestLogin(const std::string& session, std::shared_ptr<SingleUser> user) {
  MutexLock lock(usersMu_);
  users_[session].user = std::move(user);
}

std::shared_ptr<SingleUser> Zweb::Current(SingleUser& atLogin) {
  Result<std::shared_ptr<SingleUser>> now = c_->ConfigAuth->LookupUser(atLogin.GetLogin());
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
    atLogin = it->second.user;
  }
  // Looked up outside the lock: the look-up reads the user list.
  std::shared_ptr<SingleUser> now = Current(*atLogin);
  if (!now) EndSession(session, atLogin);
  return now;
}

bool Zweb::Admit(const std::string& session, const std::shared_ptr<WsSession>& ws) {
  MutexLock lock(usersMu_);
  auto it = users_.find(session);
  if (it == users_.end()) return false;
  std::erase_if(it->second.conns, [](const auto& c) { return c.expired(); });
  it->second.conns.push_back(ws);
  return true;
}

void Zweb::EndSession(const std::string& session, const std::shared_ptr<SingleUser>& atLogin) {
  std::vector<std::weak_ptr<WsSession>> conns;
  {
    MutexLock lock(usersMu_);
    auto it = users_.find(session);
    if (it == users_.end() || it->second.user != atLogin) return;
    conns = std::move(it->second.conns);
    users_.erase(it);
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
    for (const auto& [session, login] : users_) logins.emplace_back(session, login.user);
  }
  for (const auto& [session, atLogin] : logins) {
    if (!Current(*atLogin)) EndSession(session, atLogin);
  }
}

std::shared_ptr<SingleUser> Zweb::checkDigestAuth(HttpResponseWriter& w, const HttpRequest& r) {
  AuthResult res = c_->DigestAuth->CheckAuth(r.Header("Authorization"), r.method, r.target, r.peer);
  if (res.ok && res.user) {
    c_->Log->Infof("user %v authorize OK", res.user->GetLogin());
    w.SetAuthenticated();
    return res.user;
  }
  w.SetHeader("Content-Type", "text/html");
  w.SetHeader("WWW-Authenticate", res.challenge);
  w.WriteHeader(401);
  return nullptr;
}

void Zweb::authorize(HttpResponseWriter& w, const HttpRequest& r) {
  std::string_view authorization = r.Header("Authorization");
  AuthResult res = c_->DigestAuth->CheckAuth(authorization, r.method, r.target, r.peer);
  if (!res.ok || !res.user) {
    // Only the page's script sees this challenge: a browser's own prompt stays away.
    w.SetHeader("Content-Type", "text/html");
    w.SetHeader("Z-Authenticate", res.challenge);
    w.WriteHeader(401);
    return;
  }
  c_->Log->Infof("user %v authorize OK", res.user->GetLogin());
  w.SetAuthenticated();
  w.WriteHeader(200);
  std::string nonce = c_->DigestAuth->GetNonce(authorization);
  {
    MutexLock lock(usersMu_);
    if (users_.emplace(nonce, Login{res.user, {}}).second) {
      userOrder_.push_back(nonce);
      if (userOrder_.size() > kMaxUsers) {
        users_.erase(userOrder_.front());
        userOrder_.pop_front();
      }
    }
  }
  BodyWriter body(w);
  if (Error e = res.user->SendPermissions(body)) c_->Log->Warn(e.Text());
}

void Zweb::api(HttpResponseWriter& w, const HttpRequest& r) {
  if (r.method != "POST") {
    w.SetHeader("Allow", "POST");
    return WritePlain(w, 405, "Method Not Allowed");
  }
  // A browser replays its cached Digest answer on a cross-site form post.
  if (!OriginAllowed(r, kDevOrigin)) return WritePlain(w, 403, "Forbidden");
  std::shared_ptr<SingleUser> user = checkDigestAuth(w, r);
  if (!user) return;
  if (r.body_over_cap) return WritePlain(w, 500, "Form parse error: http: request body too large");
  std::string_view target = r.target;
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  Result<FormFields> form = ParseMultipartForm(r.Header("Content-Type"), r.body, query);
  if (!form) return WritePlain(w, 500, "Form parse error: " + form.error().Text());
  c_->Log->Debugf("form=%v", FormForLog(*form));

  auto req = form->find("req");
  if (req == form->end() || req->second.empty()) return WritePlain(w, 400, "Key 'req' not found");
  const std::string& code = req->second.front();
  if (code == "set") {
    if (Error e = user->CheckPermissions(code)) {
      warnRefused(*user, code);
      return WritePlain(w, 403, e.Text());
    }
    return apiSetConfig(w, *user, *form);
  }
  if (code == "vencGetResList") {
    w.WriteHeader(200);
    Result<Value> res = c_->ZBus->Call("streamd", "video", "GetVencRes");
    if (!res) {
      c_->Log->Errorf("failed to call streamd: %s", res.error());
      return w.Write(res.error().Text());
    }
    const auto* list = res->As<std::vector<StStreamResolutions>>();
    if (list == nullptr) return w.Write(ErrIncorrectDataType.Text());
    Result<std::string> text = config::Serialize(ToJson(*list));
    return w.Write(text ? *text : text.error().Text());
  }
  WritePlain(w, 400, "Unknown request code: '" + code + "'");
}

void Zweb::warnRefused(SingleUser& user, std::string_view request) {
  c_->Log->Warnf("user %s has not access to request %s", user.GetLogin(), request);
}

void Zweb::apiSetConfig(HttpResponseWriter& w, SingleUser& user, const FormFields& form) {
  auto field = form.find("config");
  if (field == form.end() || field->second.empty()) {
    return WritePlain(w, 400, "Key 'config' not found ");
  }
  Result<nlohmann::json> config = ParseJson(field->second.front());
  if (config && !config->is_object()) {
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

void Zweb::getSnap(HttpResponseWriter& w, const HttpRequest& r) {
  if (!checkDigestAuth(w, r)) return;
  std::string_view target = r.target;
  std::string path;
  if (!PercentDecode(target.substr(0, target.find('?')), path)) path = target;
  // Only the three streams have pictures; like RTSP, another name finds nothing.
  const std::string name = LastElement(path);
  constexpr std::array<std::string_view, 3> kStreams = {"main", "sub", "mob"};
  auto stream = std::find(kStreams.begin(), kStreams.end(), name);
  if (stream == kStreams.end()) return WritePlain(w, 404, "stream not found");
  if (Result<VideoAttr> video = VideoConfig(*c_->Cfg);
      video && video->Streams.size() == 3 &&
      !video->Streams[static_cast<size_t>(stream - kStreams.begin())].StreamAttr.Enabled) {
    return WritePlain(w, 503, "stream not enabled");
  }
  Result<Value> res = c_->ZBus->Call("streamd", "img", name);
  if (!res) {
    c_->Log->Error(res.error().Text());
    return WritePlain(w, 500, res.error().Text());
  }
  const auto* pic = res->As<YCbCrPicture>();
  if (pic == nullptr) {
    c_->Log->Error("can't cast image.Image from image");
    return WritePlain(w, 500, "can't cast image.Image from image");
  }
  Result<std::vector<uint8_t>> jpeg = imaging::EncodeJpeg(*pic, kSnapQuality);
  if (!jpeg) {
    c_->Log->Error(jpeg.error().Text());
    return WritePlain(w, 500, jpeg.error().Text());
  }
  w.SetHeader("Content-Type", "image/jpeg");
  w.Write(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

// One control-channel connection after its login: the messages it has in hand.
struct Zweb::WsClient {
  std::shared_ptr<WsSession> ws;
  std::string session;  // the login it was opened with
  Mutex mu;
  int running GUARDED_BY(mu) = 0;         // requests being answered
  bool readWaits GUARDED_BY(mu) = false;  // the next read waits for one of them to end
  // On the chain of reads: the firmware upload this connection started, which takes its
  // messages until it ends; it ends with the connection at the latest.
  std::unique_ptr<Upload> upload;
};

void Zweb::processWs(const std::shared_ptr<WsSession>& ws) {
  std::weak_ptr<Zweb> weak = weak_from_this();
  ws->AsyncRead([weak, ws](Result<std::string> session, int) {
    auto web = weak.lock();
    if (!web) return ws->Close(1011, "I'm retired");
    if (!session) {
      web->c_->Log->Errorf("read sessionId: %v", session.error());
      return;
    }
    if (!web->UserOf(*session) || !web->Admit(*session, ws)) {
      web->c_->Log->Errorf("user with session %s isn't log in", *session);
      return ws->Close(1011, "I'm retired");
    }
    ws->SetAuthenticated();
    {
      MutexLock lock(web->wcMutex);
      web->wsclients.insert(ws);
    }
    auto client = std::make_shared<WsClient>();
    client->ws = ws;
    client->session = *session;
    web->ReadNext(client);
  });
}

void Zweb::ReadNext(const std::shared_ptr<WsClient>& client) {
  std::weak_ptr<Zweb> weak = weak_from_this();
  client->ws->AsyncRead([weak, client](Result<std::string> msg, int code) {
    if (auto web = weak.lock()) return web->onWsMessage(client, std::move(msg), code);
    client->ws->Close(1011, "I'm retired");
  });
}

void Zweb::onWsMessage(const std::shared_ptr<WsClient>& client, Result<std::string> msg, int code) {
  const std::shared_ptr<WsSession>& ws = client->ws;
  if (!msg || c_->Ctx.Done()) {
    // A client that leaves, or whose connection breaks, is no fault of the camera's.
    if (!msg && code != 1001 && code != 1005) {
      c_->Log->Debugf("failed to read websocket data: %s", msg.error());
    }
    {
      MutexLock lock(wcMutex);
      wsclients.erase(ws);
    }
    client->upload.reset();
    return ws->Close(1011, "I'm retired");
  }
  if (client->upload) {
    if (!client->upload->Take(*ws, *msg)) client->upload.reset();
    return ReadNext(client);
  }
  if (upload_.Refuse(*ws)) return ReadNext(client);
  // Quiet: the parser's own text quotes the message, which may hold a password, into a log
  // that "get_log" hands out.
  Result<nlohmann::json> j = ParseJsonQuiet(*msg);
  const nlohmann::json* id = j && j->is_object() ? FindFold(*j, "id") : nullptr;
  if (j && !j->is_object()) j = Error::New("cannot unmarshal into Message");
  if (j && id != nullptr && !(id->is_number_integer() || id->is_null())) {
    j = Error::New("json: cannot unmarshal number " + id->dump() +
                   " into Go struct field Message.id of type int");
  }
  if (!j) {
    c_->Log->Errorf("failed to decode json: %s", j.error());
    return ReadNext(client);
  }
  // "update" decides where the connection's next message goes: it is answered before that
  // message is read.
  if (TypeOf(*j) == "update") {
    processWsMsg(client, std::move(*j));
    return ReadNext(client);
  }
  {
    MutexLock lock(client->mu);
    ++client->running;
  }
  // Requests of one connection are answered side by side, a few at a time, on the workers.
  std::weak_ptr<Zweb> weak = weak_from_this();
  auto answer = [weak, client, m = std::make_shared<nlohmann::json>(std::move(*j))] {
    auto web = weak.lock();
    // The request's place goes back however the answer ends, or the connection's reads stall
    // once all its places are lost.
    struct Done {
      const std::shared_ptr<WsClient>& client;
      const std::shared_ptr<Zweb>& web;
      ~Done() {
        bool resume = false;
        {
          MutexLock lock(client->mu);
          --client->running;
          resume = std::exchange(client->readWaits, false);
        }
        if (resume && web) web->ReadNext(client);
      }
    } done{client, web};
    if (web) web->processWsMsg(client, std::move(*m));
  };
  if (!ws->Run(answer)) answer();
  {
    MutexLock lock(client->mu);
    if (client->running >= kWsParallelRequests) {
      client->readWaits = true;
      return;
    }
  }
  ReadNext(client);
}

struct Zweb::WsRequest {
  const std::shared_ptr<WsClient>& client;
  const std::shared_ptr<WsSession>& ws;
  SingleUser& user;
  const nlohmann::json& id;
  const std::string& type;
  const nlohmann::json& data;
  Logger& log;

  void Send(std::string_view state, std::string_view error, nlohmann::json d) const {
    ws->Send(MessageText(Answer(id, type, state, error, std::move(d)), log));
  }
  void Fail(const Error& e) const { Send("error", e.Text(), ""); }
  // "ok" or the error, with an empty answer.
  void Done(const Error& e) const { Send(e ? "error" : "ok", e.Text(), ""); }
};

Zweb::WsAnswer Zweb::wsAnswerFor(std::string_view type) {
  static constexpr std::pair<std::string_view, WsAnswer> kTable[] = {
      {"config", &Zweb::wsConfig},
      {"set", &Zweb::wsSet},
      {"set_users", &Zweb::wsSet},
      {"get_log", &Zweb::wsGetLog},
      {"get_network_info", &Zweb::wsNetworkInfo},
      {"get_res_list", &Zweb::wsResList},
      {"format", &Zweb::wsFormat},
      {"sd_status", &Zweb::wsSdStatus},
      {"check_ftp", &Zweb::wsCheckFtp},
      {"set_time", &Zweb::wsSetTime},
      {"sd_archive", &Zweb::wsSdArchive},
      {"default", &Zweb::wsDefault},
      {"update", &Zweb::wsUpdate},
      {"osd", &Zweb::wsOsd},
      {"reboot", &Zweb::wsReboot},
  };
  for (const auto& [name, answer] : kTable) {
    if (name == type) return answer;
  }
  return nullptr;
}

void Zweb::processWsMsg(const std::shared_ptr<WsClient>& client, nlohmann::json msg) {
  // Judged by the user's account as it is now, not as it was at login.
  std::shared_ptr<SingleUser> user = UserOf(client->session);
  const nlohmann::json* idp = FindFold(msg, "id");
  nlohmann::json id = idp && idp->is_number_integer() ? *idp : nlohmann::json(0);
  std::string type = TypeOf(msg);
  const nlohmann::json* datap = FindFold(msg, "data");
  nlohmann::json data = datap ? *datap : nlohmann::json();
  if (!user) {
    client->ws->Send(MessageText(Answer(id, type, "error", kSessionEnded, ""), *c_->Log));
    return client->ws->Close(kPolicyViolation, std::string(kSessionEnded));
  }
  const WsRequest r{client, client->ws, *user, id, type, data, *c_->Log};

  if (Error e = user->CheckPermissions(type)) {
    warnRefused(*user, type);
    return r.Fail(e);
  }
  if (!data.is_object()) {
    c_->Log->Warn("got request with bad `data` object");
    return r.Fail(ErrIncorrectDataType);
  }
  WsAnswer answer = wsAnswerFor(type);
  if (!answer) return r.Send("error", ErrNotSupport.Text(), nullptr);
  (this->*answer)(r);
}

void Zweb::wsBusAnswer(const WsRequest& r, Result<Value> res, std::string_view failLog) {
  if (!res) {
    if (!failLog.empty()) c_->Log->Errorf(failLog, res.error());
    return r.Fail(res.error());
  }
  if (const auto* ni = res->As<NetInfo>()) return r.Send("ok", "", ToJson(*ni));
  if (const auto* ftp = res->As<CheckFtpAnswer>()) return r.Send("ok", "", ToJson(*ftp));
  if (const auto* s = res->As<std::string>()) return r.Send("ok", "", *s);
  if (const auto* l = res->As<std::vector<StStreamResolutions>>())
    return r.Send("ok", "", ToJson(*l));
  if (const auto* sd = res->As<SdStatus>()) return r.Send("ok", "", ToJson(*sd));
  if (const auto* l = res->As<std::vector<ArchiveVideo>>()) return r.Send("ok", "", ToJson(*l));
  r.Send("ok", "", nullptr);
}

void Zweb::wsConfig(const WsRequest& r) {
  nlohmann::json tree = c_->Cfg->GetRawConfig();
  // The users list is for those who may change it.
  if (r.user.CheckPermissions("set_users")) tree.erase("users");
  r.Send("ok", "", tree);
}

void Zweb::wsSet(const WsRequest& r) {
  if (r.type == "set_users" && (r.data.size() != 1 || !r.data.contains("users"))) {
    c_->Log->Warn("not field 'users' or has bad len");
    return r.Fail(ErrIncorrectDataType);
  }
  if (Error e = auth::CheckChangePermissions(r.user, r.data)) {
    warnRefused(r.user, r.type);
    return r.Fail(e);
  }
  r.Done(c_->Cfg->SetConfig(r.data));
}

void Zweb::wsGetLog(const WsRequest& r) {
  nlohmann::json list = nlohmann::json::array();
  for (const LogData& l : c_->Buf->Logs()) list.push_back(ToJson(l));
  r.Send("ok", "", list);
}

void Zweb::wsNetworkInfo(const WsRequest& r) { wsBusAnswer(r, c_->ZBus->Call("net", "getInfo")); }

void Zweb::wsResList(const WsRequest& r) {
  wsBusAnswer(r, c_->ZBus->Call("streamd", "video", "GetVencRes"), "failed to call streamd: %s");
}

void Zweb::wsFormat(const WsRequest& r) {
  wsCardAnswer(r, c_->ZBus->Call("sdcard", "format", true));
}

void Zweb::wsSdStatus(const WsRequest& r) {
  wsCardAnswer(r, c_->ZBus->Call("sdcard", "format", false));
}

void Zweb::wsCardAnswer(const WsRequest& r, Result<Value> res) {
  // A failed check knows no state: its error comes with the empty status, so the page reads
  // the same record either way.
  if (!res) return r.Send("error", res.error().Text(), ToJson(SdStatus{}));
  wsBusAnswer(r, std::move(res));
}

void Zweb::wsCheckFtp(const WsRequest& r) { wsBusAnswer(r, c_->ZBus->Call("ftp", "checkFTP")); }

void Zweb::wsSetTime(const WsRequest& r) {
  const nlohmann::json* t = FindFold(r.data, "time");
  std::optional<std::chrono::system_clock::time_point> at =
      t && t->is_number() ? ClockTimeFromSeconds(t->get<double>()) : std::nullopt;
  if (!at) {
    c_->Log->Warn("not field 'time' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  // The camera's clock counts unsigned 32-bit seconds from 1970: anything else would wrap.
  const double secs = t->get<double>();
  if (secs <= -1 || secs >= kCameraClockEnd) {
    return r.Fail(
        Error::Wrap(Sprintf("invalid 'time': %v, the clock holds 1970-01-01 to 2106-02-07", secs),
                    ErrIncorrectDataType));
  }
  r.Done(c_->Utils->SetClock(*at, ProcessZone()));
}

void Zweb::wsSdArchive(const WsRequest& r) {
  // A number, or a decimal text, which the index converts as it converts its own times.
  auto time = [](const nlohmann::json* v) -> std::optional<Value> {
    if (v && v->is_number()) return Value(v->get<double>());
    if (v && v->is_string()) return Value(v->get<std::string>());
    return std::nullopt;
  };
  std::optional<Value> from = time(FindFold(r.data, "timeStart"));
  std::optional<Value> to = time(FindFold(r.data, "timeEnd"));
  if (!from || !to) return r.Fail(ErrIncorrectDataType);
  wsBusAnswer(r, c_->ZBus->CallArgs("sdcard", "archive", Args{std::move(*from), std::move(*to)}));
}

void Zweb::wsDefault(const WsRequest& r) {
  const nlohmann::json* network = FindFold(r.data, "network");
  if (!network || !network->is_boolean()) {
    // A refused request changes nothing: no reset and no restart.
    c_->Log->Warn("not field 'network' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  constexpr auto kFactoryClock = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
  if (Error e = c_->Utils->SetClock(kFactoryClock, Zone{"UTC", 0})) c_->Log->Error(e.Text());
  // "network": true keeps the network section; false resets everything.
  r.Done(c_->Cfg->Reset(!network->get<bool>()));
  c_->Utils->StopHovar();
}

void Zweb::wsUpdate(const WsRequest& r) {
  const nlohmann::json* size = FindFold(r.data, "size");
  if (!size || !size->is_number()) {
    c_->Log->Warn("not field 'size' or has bad type");
    return r.Fail(ErrIncorrectDataType);
  }
  std::unique_ptr<Upload> upload = upload_.setUpload(r.ws);
  if (!upload) return r.Fail(ErrDataExist);
  r.client->upload = std::move(upload);
  // Raised before "ready" is queued: the browser sends the image as soon as it reads it.
  r.ws->SetReadLimit(kWsUploadReadLimit);
  r.Send("ready", "", "");
}

void Zweb::wsOsd(const WsRequest& r) {
  nlohmann::json answer = "";
  Error e = setOSD(r.data, &answer);
  r.Send(e ? "error" : "ok", e.Text(), std::move(answer));
}

void Zweb::wsReboot(const WsRequest& r) {
  r.Send("ok", "", nullptr);
  c_->Utils->StopHovar();
}

Error Zweb::setOSD(const nlohmann::json& data, nlohmann::json* answer) {
  auto fail = [this](Error e) {
    c_->Log->Error(e.Text());
    return e;
  };
  const nlohmann::json* osd = FindFold(data, "osd");
  if (!osd || !osd->is_string()) return fail(ErrIncorrectDataType);
  const std::string& url = osd->get_ref<const std::string&>();
  constexpr std::string_view kMark = "base64,";
  size_t at = url.find(kMark);
  if (at == std::string::npos) return fail(ErrNotFound);
  Result<std::vector<uint8_t>> bytes =
      image::DecodePictureText(std::string_view(url).substr(at + kMark.size()));
  if (!bytes) return fail(bytes.error());
  // The header's size is checked before any pixel is decoded.
  Result<image::RgbaImage> image = image::DecodeImage(*bytes, kOsdMaxSide);
  if (!image && !image.error().Is(ErrNotSupport)) return fail(image.error());
  c_->Log->Infof("Format osd image=%v", image::ImageFormat(*bytes));
  if (!image) return fail(image.error());
  Result<nlohmann::json> extra = c_->Cfg->GetExtraData();
  if (!extra) return fail(extra.error());
  // What the display decodes: the file's bytes as standard Base64.
  (*extra)["OsdImg"] = EncodeBase64(*bytes);
  if (Error e = c_->Cfg->SetExtraData(*extra)) return fail(e);
  Result<Value> res = c_->ZBus->Call("OSD", "UpdateImage");
  *answer = nullptr;
  if (!res) return fail(res.error());
  c_->Log->Debug("OSD image update");
  return {};
}

void Zweb::sendDeviceInfo() {
  std::vector<std::shared_ptr<WsSession>> clients;
  {
    MutexLock lock(wcMutex);
    clients.assign(wsclients.begin(), wsclients.end());
  }
  if (clients.empty()) return;
  std::string msg =
      MessageText(Answer(0, "status", "ok", "", ToJson(c_->DevInfo->GetStatus())), *c_->Log);
  // Sent outside the lock: a full queue closes only that client.
  for (const auto& ws : clients) ws->Send(msg);
}

}  // namespace hovar::httpd
