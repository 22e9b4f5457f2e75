// One HTTP connection of the web server, plain or TLS: reads requests, asks the server's
// dispatcher what to do with each, runs handlers on the worker pool, streams files, and hands an
// upgraded connection to its WebSocket. Beast-heavy: include from the HTTP layer's .cpp files
// only.
#pragma once

#include <memory>
#include <string>

#include "components/http/http_server_internal.h"

namespace hovar::http {

// Serves the connection socket accepted from peer (its address addr), over TLS when the server
// has it; a connection that finds no slot closes at once.
void StartSession(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket socket,
                  std::string peer, const std::string& addr);

}  // namespace hovar::http
