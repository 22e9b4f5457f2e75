#include "components/auth/digest_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <utility>

#include "components/auth/auth.h"
#include "components/sysutils/scramble.h"
#include "interfaces/byte_io.h"
#include "interfaces/thread_annotations.h"

namespace hovar::auth {
namespace {

constexpr std::string_view kSchemeLower = "digest ";
constexpr std::string_view kSchemeTitle = "Digest ";
static_assert(kSchemeLower.size() == kSchemeTitle.size());

constexpr size_t kMd5HexSize = 32;
// RFC 2617 writes the nonce count as 8 hex digits.
constexpr size_t kMaxNonceCountDigits = 8;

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

// The qop forms that carry a nonce count; any other qop, or none, is the
// RFC 2069 form.
bool WithCount(const AuthorizationHeader& h) {
  const std::string qop = AsciiLower(h.Qop);
  return qop == "auth" || qop == "auth-int";
}

std::optional<uint32_t> ParseNonceCount(std::string_view nc) {
  if (nc.empty() || nc.size() > kMaxNonceCountDigits) return std::nullopt;
  uint32_t n = 0;
  const char* end = nc.data() + nc.size();
  auto [stop, err] = std::from_chars(nc.data(), end, n, 16);
  if (err != std::errc() || stop != end) return std::nullopt;
  return n;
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

  AuthorizationHeader h;
  auto take = [&h](std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string name = AsciiLower(piece.substr(0, eq));
    for (const auto& [param, field] : kParams) {
      if (name == param) h.*field = std::string(piece.substr(eq + 1));
    }
  };
  // A quoted "," belongs to its value: a uri with one must survive to be
  // compared with the request.
  std::string piece;
  bool quoted = false;
  for (char c : header.substr(at + kSchemeLower.size())) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      take(piece);
      piece.clear();
    } else if (c != ' ') {
      piece.push_back(c);
    }
  }
  take(piece);
  return h;
}

std::string_view ResourceOf(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return uri;
  const size_t path = uri.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : uri.substr(path);
}

bool NoncesInUse::Fresh(NonceFields nonce, uint32_t now) const {
  return nonce.issued <= now && int64_t{now} - nonce.issued <= window_;
}

bool NoncesInUse::Use(NonceFields nonce, std::optional<uint32_t> nc, uint32_t now) {
  auto it = index_.find(nonce.Key());
  const bool known = it != index_.end();
  if (!known && (!Fresh(nonce, now) || int64_t{nonce.issued} <= refusedThrough_)) return false;
  if (nc && *nc <= (known ? it->second.lastNc : 0)) return false;
  if (known) {
    lru_.splice(lru_.end(), lru_, it->second.pos);
  } else {
    lru_.push_back(nonce);
    it = index_.emplace(nonce.Key(), Entry{0, std::prev(lru_.end())}).first;
  }
  if (nc) it->second.lastNc = *nc;
  while (index_.size() > bound_) {
    // Nonces issued up to the dropped one's second are refused from now on
    // unless still in the table; older ones are outside their window anyway.
    const NonceFields dropped = lru_.front();
    refusedThrough_ = std::max<int64_t>(refusedThrough_, dropped.issued);
    index_.erase(dropped.Key());
    lru_.pop_front();
  }
  return true;
}

Digest::Digest(std::string realm, std::string qop, std::shared_ptr<ConfigAuth> auth,
               DigestOptions options)
    : realm_(std::move(realm)),
      qop_(std::move(qop)),
      auth_(std::move(auth)),
      options_(std::move(options)),
      inUse_(options_.maxInUse, options_.answerWindow) {
  keyed_ = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
}

AuthResult Digest::CheckAuth(std::string_view authorization, std::string_view method,
                             std::string_view uri, std::string_view peer) {
  std::optional<AuthorizationHeader> h = ParseAuthorization(authorization);
  // No credentials: every client's first request, not a failure.
  if (!h) return Challenge();
  LoginGuard* guard = peer.empty() ? nullptr : options_.guard.get();
  if (guard && !guard->Allowed(peer)) return Challenge();
  // Only a checked password counts: a stale nonce or a replayed count is no guess.
  auto failed = [&] {
    if (guard) guard->Failed(peer);
    return Challenge();
  };
  std::optional<NonceFields> nonce = OpenNonce(h->Nonce);
  // The answer must be for this request's resource, or one captured for
  // another stream or page would open this one.
  if (!nonce || h->URI.empty() || ResourceOf(h->URI) != ResourceOf(uri)) return Challenge();
  std::optional<uint32_t> nc;
  if (WithCount(*h)) {
    nc = ParseNonceCount(h->Nc);
    if (!nc) return Challenge();
  }
  Result<std::shared_ptr<SingleUser>> user = auth_->LookupUser(h->Username);
  if (!user) return failed();
  // A stored password that cannot be unscrambled reads as "": that user has
  // no password and never logs in, rather than logging in with an empty one.
  const std::string password = (*user)->GetPassword();
  if (password.empty()) return failed();
  std::optional<std::string> expected = ExpectedResponse(*h, method, password);
  if (!expected || !ResponseMatches(*expected, h->Response)) return failed();
  {
    // Only a correct answer counts, so nobody can spoil a client's count.
    MutexLock lock(mu_);
    if (!inUse_.Use(*nonce, nc, NowSeconds())) return Challenge();
  }
  if (guard) guard->Succeeded(peer);
  (*user)->SetSessionID(h->Nonce);
  return AuthResult{"", std::move(*user), true};
}

std::string Digest::GetNonce(std::string_view authorization) {
  std::optional<AuthorizationHeader> h = ParseAuthorization(authorization);
  return h ? h->Nonce : "";
}

size_t Digest::ForTestNoncesInUse() const {
  MutexLock lock(mu_);
  return inUse_.Size();
}

std::optional<std::string> Digest::ExpectedResponse(const AuthorizationHeader& h,
                                                    std::string_view method,
                                                    std::string_view password) const {
  // The checker's own realm, not the header's: a client cannot pick it.
  const std::string ha1 = Md5Hex(h.Username + ":" + realm_ + ":" + std::string(password));
  const std::string ha2 = Md5Hex(std::string(method) + ":" + h.URI);
  if (WithCount(h)) {
    if (h.Nc.empty() || h.Cnonce.empty()) return std::nullopt;
    // "auth-int" is answered like "auth": the body is not hashed.
    return Md5Hex(ha1 + ":" + h.Nonce + ":" + h.Nc + ":" + h.Cnonce + ":" + h.Qop + ":" + ha2);
  }
  return Md5Hex(ha1 + ":" + h.Nonce + ":" + ha2);  // RFC 2069 form
}

AuthResult Digest::Challenge() {
  std::string text = "Digest realm=\"" + realm_ + "\"";
  if (!qop_.empty()) text += ", qop=\"" + qop_ + "\"";
  text += ", nonce=\"" + MakeNonce() + "\"";
  return AuthResult{std::move(text), nullptr, false};
}

uint32_t Digest::NowSeconds() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count());
}

std::optional<Digest::NonceMac> Digest::Mac(NonceFields fields) const {
  if (!keyed_) return std::nullopt;
  std::array<uint8_t, kNonceFieldsSize> text{};
  SpanWriter w(text);
  w.U32(fields.issued);
  w.U32(fields.serial);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!w.ok() || !HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), text.data(),
                       text.size(), md, &len)) {
    return std::nullopt;
  }
  NonceMac mac{};
  std::copy_n(md, mac.size(), mac.begin());
  return mac;
}

// A nonce reads issue second, serial, then a MAC of both under the process's
// key: it proves its own origin and age, so none is stored until answered,
// and the MAC keeps it unguessable where the web uses it as a session key.
// Without a key (the random source failed) the nonce is empty and never
// accepted.
std::string Digest::MakeNonce() {
  const NonceFields fields{NowSeconds(), serial_.fetch_add(1, std::memory_order_relaxed)};
  std::optional<NonceMac> mac = Mac(fields);
  if (!mac) return "";
  std::array<uint8_t, kNonceSize> nonce{};
  SpanWriter w(nonce);
  w.U32(fields.issued);
  w.U32(fields.serial);
  w.Bytes(*mac);
  return sysutils::HexEncode(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

std::optional<NonceFields> Digest::OpenNonce(std::string_view nonce) const {
  if (nonce.size() != 2 * kNonceSize) return std::nullopt;
  Result<std::string> bytes = sysutils::HexDecode(nonce);
  if (!bytes || bytes->size() != kNonceSize) return std::nullopt;
  ByteReader r(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  NonceFields fields;
  fields.issued = r.U32();
  fields.serial = r.U32();
  std::span<const uint8_t> got = r.Bytes(kNonceMacSize);
  std::optional<NonceMac> want = Mac(fields);
  // Lower-case only, as issued: one nonce has one spelling.
  if (!r.ok() || !want || nonce != AsciiLower(nonce) ||
      CRYPTO_memcmp(want->data(), got.data(), want->size()) != 0) {
    return std::nullopt;
  }
  return fields;
}

std::shared_ptr<DigestAuth> NewDigestAuth(std::string realm, std::string qop,
                                          std::shared_ptr<ConfigAuth> auth,
                                          std::shared_ptr<LoginGuard> guard) {
  DigestOptions options;
  options.guard = std::move(guard);
  return std::make_shared<Digest>(std::move(realm), std::move(qop), std::move(auth),
                                  std::move(options));
}

}  // namespace hovar::auth
