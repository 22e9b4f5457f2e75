// The web front end: the route table and the state its handlers share (logged-in users). A
// new front end is built every time the listeners are reopened; connections that outlive it
// keep theirs.
//
// Thread-safety: Dispatch runs on any thread; the users table has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/http/http_form.h"
#include "components/http/http_router.h"
#include "components/http/http_ws.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/httpd/firmware_upload.h"

namespace hovar::httpd {

// The ONVIF service's requests arrive with at most this much body, the same cap its own
// listener applies.
inline constexpr size_t kOnvifBodyCap = http::kSoapBodyCap;
// A form posted to "/api" is a few settings; a bigger body is refused unread.
inline constexpr size_t kApiBodyCap = 1024 * 1024;
// Logins kept per front end; each login with a fresh nonce adds one, the oldest goes first.
inline constexpr size_t kMaxUsers = 1024;
// Quality of snapshots: the standard JPEG tables unscaled.
inline constexpr int kSnapQuality = 50;
// A session whose user was deleted or changed ends its connections with this close.
inline constexpr int kPolicyViolation = 1008;
inline constexpr std::string_view kSessionEnded = "session ended: log in again";

class Zweb : public std::enable_shared_from_this<Zweb> {
 public:
  // Builds the routes. "/onvif/" is forwarded when the ONVIF port equals portHttp.
  // onvifPort receives the ONVIF port when it could be read.
  static std::shared_ptr<Zweb> New(Components* c, int portHttp, std::optional<int>* onvifPort);

  http::RouteAction Dispatch(const HttpRequest& head) const { return router_.Dispatch(head); }
  std::string MatchForTest(std::string_view path) const { return router_.Match(path); }
  std::vector<std::pair<std::string, http::RouteAuth>> RoutesForTest() const {
    return router_.Routes();
  }

  // Marks a front end that httpStarter has replaced: its status pusher ends with its last
  // WebSocket client.
  void Retire();

  // Records a login under session as "/get_user_info" does.
  void ForTestLogin(const std::string& session, std::shared_ptr<SingleUser> user);

  // Sends the device status to web's WebSocket clients every few seconds
  // until ctx ends, web is gone, or web is retired and its last client has left.
  static void SendStatus(const std::weak_ptr<Zweb>& web, const Context& ctx);

  // The user who logged in under session (a Digest nonce) as the user list holds it now; null
  // when none did, or when that user has since been deleted or has had its role or password
  // changed: the session has then ended (EndSession).
  std::shared_ptr<SingleUser> UserOf(const std::string& session);

  // Keeps ws as a connection of session, to be closed when the session ends; false when it
  // has ended already.
  bool Admit(const std::string& session, const std::shared_ptr<http::WsSession>& ws);

  // Ends every session whose user has been deleted or has had its role or password changed
  // since the login; run after every change of the user list.
  void EndStaleSessions();

 private:
  explicit Zweb(Components* c) : c_(c), upload_(c) {}
  void AddRoutes(int portHttp, std::optional<int>* onvifPort);
  void OnvifProxy(const std::shared_ptr<HttpResponseWriter>& w,
                  const std::shared_ptr<const HttpRequest>& r);
  // The handlers run once the router has checked the request's credentials; user is who they
  // named.
  void authorize(HttpResponseWriter& w, const HttpRequest& r,
                 const std::shared_ptr<SingleUser>& user);
  void api(HttpResponseWriter& w, const HttpRequest& r, const std::shared_ptr<SingleUser>& user);
  void apiSetConfig(HttpResponseWriter& w, SingleUser& user, const http::FormFields& form);
  // Logs a request the user's role does not permit.
  void warnRefused(SingleUser& user, std::string_view request);
  void getSnap(HttpResponseWriter& w, const HttpRequest& r);
  struct WsClient;
  // Reads the requests of a control-channel connection whose first message named session.
  void processWs(const std::shared_ptr<http::WsSession>& ws, const std::string& session);
  void ReadNext(const std::shared_ptr<WsClient>& client);
  void onWsMessage(const std::shared_ptr<WsClient>& client, Result<std::string> msg, int code);
  // Answers one request of client; "update" only on the connection's chain of reads.
  void processWsMsg(const std::shared_ptr<WsClient>& client, nlohmann::json msg);
  // One control-channel request being answered (zweb_channel.cpp).
  struct WsRequest;
  // The answer to one type of control-channel request, found by wsAnswerFor in a table of
  // types; the user is allowed the type and data is an object.
  using WsAnswer = void (Zweb::*)(const WsRequest& r);
  static WsAnswer wsAnswerFor(std::string_view type);
  void wsConfig(const WsRequest& r);
  void wsSet(const WsRequest& r);  // "set" and "set_users"
  void wsGetLog(const WsRequest& r);
  void wsNetworkInfo(const WsRequest& r);
  void wsResList(const WsRequest& r);
  void wsFormat(const WsRequest& r);
  void wsSdStatus(const WsRequest& r);
  void wsCheckFtp(const WsRequest& r);
  void wsSetTime(const WsRequest& r);
  void wsSdArchive(const WsRequest& r);
  void wsDefault(const WsRequest& r);
  void wsUpdate(const WsRequest& r);
  void wsOsd(const WsRequest& r);
  void wsReboot(const WsRequest& r);
  // Answers with what a bus call returned; failLog, when set, logs a failure first.
  void wsBusAnswer(const WsRequest& r, Result<Value> res, std::string_view failLog = "");
  // Answers a card check ("format", "sd_status"): its status record, also beside an error.
  void wsCardAnswer(const WsRequest& r, Result<Value> res);
  void sendDeviceInfo();
  // Stores a picture sent as a data URL and has the display load it. answer receives the
  // display's answer once the picture is stored.
  Error setOSD(const nlohmann::json& data, nlohmann::json* answer);

  // The user of a login as the user list holds it now; null when it has been deleted or has
  // had its role or password changed since.
  std::shared_ptr<SingleUser> Current(SingleUser& atLogin);
  // Forgets the login under session, if it still is of the user atLogin, and closes its
  // control channels and live views.
  void EndSession(const std::string& session, const std::shared_ptr<SingleUser>& atLogin);

  Components* c_;
  http::Router router_;  // constant after New

  // One login: its user as looked up then, and the WebSocket connections opened with it.
  struct Login {
    std::shared_ptr<SingleUser> user;
    std::vector<std::weak_ptr<http::WsSession>> conns;
  };
  Mutex usersMu_;
  std::map<std::string, Login> users_ GUARDED_BY(usersMu_);
  std::deque<std::string> userOrder_ GUARDED_BY(usersMu_);  // nonces, oldest first

  Mutex wcMutex;
  std::set<std::shared_ptr<http::WsSession>> wsclients GUARDED_BY(wcMutex);
  bool retired_ GUARDED_BY(wcMutex) = false;

  FirmwareUpload upload_;
};

}  // namespace hovar::httpd
