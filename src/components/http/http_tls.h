// TLS for the web server: the stream of an encrypted connection, and the certificate and key
// it presents. Beast-heavy: include from the HTTP layer's .cpp files only.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <string>

#include "interfaces/error.h"

namespace hovar::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Loads the certificate chain and the key (PEM, host paths) into ctx, TLS 1.2 and later. A file
// that cannot be read gives the plain reason ("open /x.pem: no such file or directory").
Error LoadTls(boost::asio::ssl::context& ctx, const std::string& certFile,
              const std::string& keyFile);

}  // namespace hovar::http
