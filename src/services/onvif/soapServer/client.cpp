/*
 * Parses a consumer's http address and posts one SOAP message to it, blocking the calling thread
 * until there is an answer, an error or a time-out. ParseHttpUrl splits and validates the address,
 * and Call takes the resulting parts as they are. Inside Call, resolve, connect, write and read
 * form a chain of callbacks on a private io_context, each starting the next on success or
 * recording the error that ends the chain. One overall deadline covers the chain, and no state
 * outlives the call.
 */
#include "services/onvif/soapServer/client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "interfaces/fmt.h"
#include "services/onvif/soapServer/soap.h"

namespace hovar::onvif::soap {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kUserAgent = "hovar-soap-client/1.3";
// A consumer's answer is discarded; reading more than this is pointless.
constexpr size_t kReplyCap = 64 * 1024;

}  // namespace

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size()) return std::nullopt;
  // The scheme matches in any case, since kScheme is lower case and each character of the address
  // is lowered first.
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.target = std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port = "80";
  // An IPv6 address stands in brackets because it contains colons itself: "[::1]:8080" gives host
  // "::1" and port "8080". After the bracket only a colon and a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // At most five digits keep the sum below at 99999 or less, so it cannot overflow before the
  // range check. A colon with nothing after it is refused too.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  int portNumber = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    portNumber = portNumber * 10 + (ch - '0');
  }
  if (portNumber < 1 || portNumber > 65535) return std::nullopt;
  // The target goes into the request line, where a space or a line break would end it early and
  // let the rest be read as protocol text.
  for (char ch : out.target) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return std::nullopt;
  }
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '/' || ch == '?' || ch == '#') {
      return std::nullopt;
    }
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

Error Call(const HttpUrl& url, std::string_view action, std::string_view body, PostLimits limits) {
  Header h;
  h.Action = std::string(action);
  // RenderReply writes SOAP 1.1 names; the swap turns them into the SOAP 1.2 names that go with
  // the content type set below.
  const std::string envelope = SwapNamespace(RenderReply(h, body), kNsSoap11, kNsSoap12);

  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.port == "80" ? url.host : url.host + ":" + url.port);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::content_type, "application/soap+xml; charset=utf-8");
  req.set("SOAPAction", action);
  req.set(http::field::connection, "close");
  req.body() = envelope;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer reply ends the read with an error, so the call then fails whatever its status was.
  parser.body_limit(kReplyCap);

  // Starts out as the time-out error. Each way the chain can end overwrites it, so it remains only
  // when the loop stops first.
  Error result = Error::New("notify: timed out");
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    result = Error::New(Sprintf("notify %s: %s", step, ec.message()));
  };

  // The callbacks capture locals by reference. This holds because they run inside run_for below,
  // while those locals still exist.
  resolver.async_resolve(
      url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type endpoints) {
        if (ec) return fail("resolve", ec);
        // Connecting gets its own limit but never more than what is left: with the defaults, a
        // lookup that took 4 s leaves 1 s and not 2 s.
        stream.expires_after(std::min(limits.connect, remaining()));
        stream.async_connect(endpoints, [&](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) return fail("connect", ec2);
          // Replaces the connect limit; writing and reading share the time that remains.
          stream.expires_after(remaining());
          http::async_write(stream, req, [&](beast::error_code ec3, size_t) {
            if (ec3) return fail("write", ec3);
            http::async_read(stream, buffer, parser, [&](beast::error_code ec4, size_t) {
              if (ec4) return fail("read", ec4);
              const unsigned status = parser.get().result_int();
              result =
                  status >= 200 && status < 300
                      ? Error()
                      : Error::New(Sprintf("notify: HTTP status %d", static_cast<int>(status)));
              // The result is already settled, so a failed shutdown, for instance because the peer
              // closed first, must not change it.
              beast::error_code ignored;
              stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
          });
        });
      });
  // The resolver has no deadline of its own; the loop's bounds everything.
  io.run_for(limits.total);
  return result;
}

}  // namespace hovar::onvif::soap
