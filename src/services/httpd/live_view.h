// The web live view: "/main", "/sub" and "/mob" carry one stream each as fragmented MP4 over a
// WebSocket, one binary message per write of the MP4 mixer. The browser sends its session (the
// nonce of its login) and then only listens.
//
// Thread-safety: the routes may be dispatched from any thread; each connection's handler runs
// on the web server's workers, its writes on the thread that feeds the mixer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "components/http/http_router.h"
#include "components/http/http_ws.h"
#include "interfaces/context.h"
#include "interfaces/interfaces.h"
#include "interfaces/media_exchange.h"

namespace hovar::httpd {

// The writer the mixer feeds: each write becomes one binary message on the connection's
// bounded send queue, a shared one taken there by reference. It never waits on the socket, since
// its caller feeds every viewer of the stream; it fails once the connection has ended or its queue
// overflowed, and the mixer then drops it. Its end closes the connection.
class wsIO : public WebMp4 {
 public:
  wsIO(Context ctx, std::shared_ptr<http::WsSession> conn)
      : ctx_(std::move(ctx)), conn_(std::move(conn)) {}
  ~wsIO() override;
  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override;
  // A fragment's media data, which every viewer of the stream sends from the same buffer.
  Result<size_t> WriteShared(const SharedBytes& bytes) override;

 private:
  Context ctx_;
  std::shared_ptr<http::WsSession> conn_;
};

// Whether session names a login of the front end whose user is still as it was; if so, ws is
// kept as one of its connections, closed when the session ends.
using SessionCheck =
    std::function<bool(const std::string& session, const std::shared_ptr<http::WsSession>& ws)>;

// Adds the three live-view routes. devOrigin as for the control channel.
void AddLiveViewRoutes(http::Router& router, Components* c, std::string_view devOrigin,
                       SessionCheck loggedIn);

// Starts one live-view connection: its first message names the login, then the mixer feeds
// it until it ends. Returns at once; the rest runs on the connection's reads.
void streamWriter(Components* c, const SessionCheck& loggedIn,
                  const std::shared_ptr<http::WsSession>& ws, StreamType type);

}  // namespace hovar::httpd
