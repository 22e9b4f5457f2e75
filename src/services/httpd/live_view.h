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

// The close reason of a live view that ends, or whose session names no login.
inline constexpr std::string_view kLiveViewOver = "war streamd is over";

// Adds the three live-view routes, of the session scheme: the router checks the login their
// first message names. devOrigin as for the control channel.
void AddLiveViewRoutes(http::Router& router, Components* c, std::string_view devOrigin);

// Feeds one live-view connection whose first message named session, until it ends. Returns at
// once; the rest runs on the connection's reads.
void streamWriter(Components* c, const std::shared_ptr<http::WsSession>& ws, StreamType type,
                  const std::string& session);

}  // namespace hovar::httpd
