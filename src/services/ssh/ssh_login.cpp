#include "services/ssh/ssh_login.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "interfaces/escape.h"

namespace hovar::ssh {
namespace {

const Error ErrAuthFailed = Error::New("auth failed");

// Compares by digest, so the time taken depends on neither text's content
// nor length.
bool SameSecret(std::string_view a, std::string_view b) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> da{}, db{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  bool same = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
  OPENSSL_cleanse(da.data(), da.size());
  OPENSSL_cleanse(db.data(), db.size());
  return same;
}

bool RoleAllowsEverything(Config& cfg, const std::string& role) {
  Result<nlohmann::json> roles = cfg.GetConfig("roles");
  if (!roles) return false;
  auto it = roles->find(role);
  if (it == roles->end() || !it->is_object()) return false;
  auto perms = it->find("permissions");
  return perms != it->end() && *perms == nlohmann::json::array({"*"});
}

}  // namespace

Error CheckLogin(ConfigAuth& users, Config& cfg, std::string_view user, std::string_view password) {
  Result<std::shared_ptr<SingleUser>> found = users.LookupUser(user);
  if (!found || !*found) return ErrAuthFailed;
  std::string stored = (*found)->GetPassword();
  bool match = !stored.empty() && SameSecret(stored, password);
  OPENSSL_cleanse(stored.data(), stored.size());
  if (!match || !RoleAllowsEverything(cfg, (*found)->GetRole())) return ErrAuthFailed;
  return {};
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, EscapeStyle::kLine);
  return out;
}

}  // namespace hovar::ssh
