// The WebSocket side of the web server: a connection the HTTP session has upgraded lives on
// here (components/http/http_ws.h says how). Beast-heavy: include from the HTTP layer's .cpp
// files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "components/http/http_server_internal.h"

namespace hovar::http {

// Takes over the upgraded connection stream and its slot, completes the handshake for req, then
// runs handler on a worker. Without a login by loginDue the connection is closed; none: it has
// logged in already.
void StartWebSocket(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer,
                    beast::tcp_stream&& stream, http::request<http::empty_body> req,
                    std::shared_ptr<HttpRequest> r, WsHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> loginDue);
void StartWebSocket(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer,
                    TlsStream&& stream, http::request<http::empty_body> req,
                    std::shared_ptr<HttpRequest> r, WsHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> loginDue);

}  // namespace hovar::http
