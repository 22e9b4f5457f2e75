#include "services/httpd/live_view.h"

#include "interfaces/value.h"

namespace hovar::httpd {

using http::RouteAction;
using http::Router;
using http::WsSession;

namespace {

// Whether bytes start with an MP4 box of this type.
bool IsBox(std::span<const uint8_t> bytes, std::string_view type) {
  return bytes.size() >= 8 &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == type;
}

// The mixer writes a fragment's moof and then its mdat (and ftyp then moov) back to back: the
// pair leaves in one send, still as two messages.
bool MoreFollows(std::span<const uint8_t> bytes) {
  return IsBox(bytes, "moof") || IsBox(bytes, "ftyp");
}

}  // namespace

wsIO::~wsIO() { conn_->Close(1011, std::string(kLiveViewOver)); }

Result<size_t> wsIO::Write(std::span<const uint8_t> bytes) {
  if (ctx_.Done()) return ctx_.Err();
  if (!conn_->SendBinary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         MoreFollows(bytes))) {
    return Error::New("websocket closed");
  }
  return bytes.size();
}

Result<size_t> wsIO::WriteShared(const SharedBytes& bytes) {
  if (ctx_.Done()) return ctx_.Err();
  if (!conn_->SendShared(bytes, MoreFollows(*bytes))) return Error::New("websocket closed");
  return bytes->size();
}

void streamWriter(Components* c, const std::shared_ptr<WsSession>& ws, StreamType type,
                  const std::string& session) {
  // The browser has nothing more to say; its close (or a broken connection) ends ctx, the
  // mixer's next write fails and it lets the writer go, which closes the connection.
  auto [ctx, cancel] = Context::WithCancel(c->Ctx);
  ws->Discard([cancel] { cancel(); });
  auto writer = std::make_shared<wsIO>(ctx, ws);
  Result<Value> res =
      c->ZBus->Call("streamd", "mp4", session, type, std::shared_ptr<WebMp4>(std::move(writer)));
  if (!res) c->Log->Errorf("call 'streamd', 'mp4': %s", res.error());
}

void AddLiveViewRoutes(Router& router, Components* c, std::string_view devOrigin) {
  http::RouteAuth auth;
  auth.scheme = http::AuthScheme::kSession;
  auth.refusedReason = std::string(kLiveViewOver);
  for (auto [pattern, type] :
       {std::pair{"/main", StreamType::MainH264}, std::pair{"/sub", StreamType::SubH264},
        std::pair{"/mob", StreamType::MobH264}}) {
    router.Handle(pattern, auth,
                  [c, type, devOrigin = std::string(devOrigin)](
                      const HttpRequest&, const std::string&, const http::RouteLogin& login) {
                    RouteAction a;
                    a.kind = RouteAction::Kind::kWebSocket;
                    a.devOrigin = devOrigin;
                    a.ws = [c, type, login](const std::shared_ptr<WsSession>& ws,
                                            const std::shared_ptr<const HttpRequest>&) {
                      streamWriter(c, ws, type, login.Session());
                    };
                    return a;
                  });
  }
}

}  // namespace hovar::httpd
