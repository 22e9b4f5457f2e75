#include "components/auth/digest_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <utility>

#include "components/auth/auth.h"
#include "components/sysutils/scramble.h"
#include "interfaces/fmt.h"

namespace hovar::auth {
namespace {

constexpr std::string_view kSchemeLower = "digest ";
constexpr std::string_view kSchemeTitle = "Digest ";
static_assert(kSchemeLower.size() == kSchemeTitle.size());

constexpr size_t kMd5HexSize = 32;
// Unpredictable nonces: they also serve as the web socket session key.
constexpr size_t kNonceRandomBytes = 16;

constexpr std::pair<std::string_view, std::string AuthorizationHeader::*> kParams[] = {
    {"uri", &AuthorizationHeader::URI},
    {"realm", &AuthorizationHeader::Realm},
    {"nonce", &AuthorizationHeader::Nonce},
    {"username", &AuthorizationHeader::Username},
    {"response", &AuthorizationHeader::Response},
    {"cnonce", &AuthorizationHeader::Cnonce},
    {"nc", &AuthorizationHeader::Nc},
    {"qop", &AuthorizationHeader::Qop},
};

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only a full-length digest can match, so a failed hash never matches an
// empty response.
bool ResponseMatches(std::string_view expected, std::string_view got) {
  return expected.size() == kMd5HexSize && got.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  return sysutils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<AuthorizationHeader> ParseAuthorization(std::string_view header) {
  if (header.empty()) return std::nullopt;
  size_t at = header.find(kSchemeLower);
  if (at == std::string_view::npos) at = header.find(kSchemeTitle);
  if (at == std::string_view::npos) return std::nullopt;

  std::string params;
  for (char c : header.substr(at + kSchemeLower.size())) {
    if (c != ' ' && c != '"') params.push_back(c);
  }

  AuthorizationHeader h;
  std::string_view rest = params;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      const std::string name = AsciiLower(piece.substr(0, eq));
      for (const auto& [param, field] : kParams) {
        if (name == param) h.*field = std::string(piece.substr(eq + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return h;
}

void NonceTable::AddUnused(const std::string& nonce) {
  if (index_.contains(nonce)) return;
  unused_.push_back(nonce);
  index_.emplace(nonce, Entry{false, std::prev(unused_.end())});
  Trim(unused_, limits_.unused);
}

void NonceTable::MarkAuthenticated(const std::string& nonce) {
  auto it = index_.find(nonce);
  if (it == index_.end()) {
    authenticated_.push_back(nonce);
    index_.emplace(nonce, Entry{true, std::prev(authenticated_.end())});
  } else {
    Queue& from = it->second.authenticated ? authenticated_ : unused_;
    authenticated_.splice(authenticated_.end(), from, it->second.pos);
    it->second.authenticated = true;
  }
  Trim(authenticated_, limits_.authenticated);
}

void NonceTable::Trim(Queue& queue, size_t bound) {
  while (queue.size() > bound) {
    index_.erase(queue.front());
    queue.pop_front();
  }
}

Digest::Digest(std::string realm, std::string qop, std::shared_ptr<ConfigAuth> auth,
               NonceLimits limits)
    : realm_(std::move(realm)), qop_(std::move(qop)), auth_(std::move(auth)), nonces_(limits) {}

AuthResult Digest::CheckAuth(std::string_view authorization, std::string_view method) {
  std::optional<AuthorizationHeader> h = ParseAuthorization(authorization);
  if (!h || !KnownNonce(h->Nonce)) return Challenge();
  Result<std::shared_ptr<SingleUser>> user = auth_->LookupUser(h->Username);
  if (!user) return Challenge();
  // A stored password that cannot be unscrambled reads as "": that user has
  // no password and never logs in, rather than logging in with an empty one.
  const std::string password = (*user)->GetPassword();
  if (password.empty()) return Challenge();
  std::optional<std::string> expected = ExpectedResponse(*h, method, password);
  if (!expected || !ResponseMatches(*expected, h->Response)) return Challenge();
  {
    std::lock_guard lock(mu_);
    nonces_.MarkAuthenticated(h->Nonce);
  }
  (*user)->SetSessionID(h->Nonce);
  return AuthResult{"", std::move(*user), true};
}

bool Digest::KnownNonce(const std::string& nonce) const {
  std::lock_guard lock(mu_);
  return nonces_.Contains(nonce);
}

std::string Digest::GetNonce(std::string_view authorization) {
  std::optional<AuthorizationHeader> h = ParseAuthorization(authorization);
  return h ? h->Nonce : "";
}

Digest::NonceCounts Digest::ForTestNonceCounts() const {
  std::lock_guard lock(mu_);
  return {nonces_.UnusedCount(), nonces_.AuthenticatedCount()};
}

std::optional<std::string> Digest::ExpectedResponse(const AuthorizationHeader& h,
                                                    std::string_view method,
                                                    std::string_view password) const {
  // The checker's own realm, not the header's: a client cannot pick it.
  const std::string ha1 = Md5Hex(h.Username + ":" + realm_ + ":" + std::string(password));
  const std::string ha2 = Md5Hex(std::string(method) + ":" + h.URI);
  const std::string qop = AsciiLower(h.Qop);
  if (qop == "auth" || qop == "auth-int") {
    if (h.Nc.empty() || h.Cnonce.empty()) return std::nullopt;
    // "auth-int" is answered like "auth": the body is not hashed.
    return Md5Hex(ha1 + ":" + h.Nonce + ":" + h.Nc + ":" + h.Cnonce + ":" + h.Qop + ":" + ha2);
  }
  return Md5Hex(ha1 + ":" + h.Nonce + ":" + ha2);  // RFC 2069 form
}

AuthResult Digest::Challenge() {
  // Without a nonce (the random source failed) the challenge carries an
  // empty one, which is never stored and so never accepted.
  const std::string nonce = MakeNonce();
  if (!nonce.empty()) {
    std::lock_guard lock(mu_);
    nonces_.AddUnused(nonce);
  }
  std::string text = "Digest realm=\"" + realm_ + "\"";
  if (!qop_.empty()) text += ", qop=\"" + qop_ + "\"";
  text += ", nonce=\"" + nonce + "\"";
  return AuthResult{std::move(text), nullptr, false};
}

std::string Digest::MakeNonce() {
  unsigned char random[kNonceRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) return "";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string text = Sprintf("%d.%06d%d", us / 1000000, us % 1000000, n);
  text.append(reinterpret_cast<const char*>(random), sizeof random);
  return Md5Hex(text);
}

std::shared_ptr<DigestAuth> NewDigestAuth(std::string realm, std::string qop,
                                          std::shared_ptr<ConfigAuth> auth) {
  return std::make_shared<Digest>(std::move(realm), std::move(qop), std::move(auth));
}

}  // namespace hovar::auth
