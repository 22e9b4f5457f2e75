#include "components/http/http_tls.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "components/http/http_server_internal.h"
#include "interfaces/fmt.h"
#include "platform/platform.h"

namespace hovar::http {

Error LoadTls(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  // Read first so that a missing file gives the plain reason, not a TLS library code.
  for (const std::string& f : {certFile, keyFile}) {
    if (::access(platform::MapPath(f).c_str(), R_OK) != 0) {
      return Errorf("open %s: %s", f, LowerText(std::strerror(errno)));
    }
  }
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx.use_certificate_chain_file(platform::MapPath(certFile), ec);
  if (!ec) ctx.use_private_key_file(platform::MapPath(keyFile), ssl::context::pem, ec);
  if (ec) return Errorf("tls: failed to load key pair: %s", ec.message());
  return {};
}

}  // namespace hovar::http
