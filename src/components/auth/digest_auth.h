// The Digest checker behind NewDigestAuth, its header parser and its nonces.
// For this folder and its tests; others use auth.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"

namespace hovar::auth {

// Lower-case hex MD5 of text; "" only when the crypto library cannot hash.
std::string Md5Hex(std::string_view text);

// The parameters of a Digest Authorization header that the check uses.
struct AuthorizationHeader {
  std::string URI;
  std::string Realm;
  std::string Nonce;
  std::string Username;
  std::string Response;
  std::string Cnonce;
  std::string Nc;
  std::string Qop;
};

// Parses what follows the first "digest " (else the first "Digest ") of the
// header. Blanks and double quotes are dropped, pieces are cut at each ","
// outside double quotes and each at its first "=" (so a base64 cnonce keeps
// its padding), names match case-insensitively, a later piece wins. nullopt:
// empty header or no scheme.
std::optional<AuthorizationHeader> ParseAuthorization(std::string_view header);

// The part of a request target that names the resource: an absolute URI
// ("rtsp://host:port/main?x") without its scheme and authority ("/main?x",
// "/" when nothing follows the authority); any other form as it is.
std::string_view ResourceOf(std::string_view uri);

// How long a nonce may wait for its first answer. It lives in the nonce
// itself, so challenges take no memory; a person typing a password into a
// browser's prompt must fit.
inline constexpr std::chrono::seconds kNonceAnswerWindow{300};
// Nonces that logged in are remembered with their last nonce count while in
// use; over the cap the least recently used goes, and its client is simply
// challenged again.
inline constexpr size_t kMaxNoncesInUse = 4096;

struct DigestOptions {
  size_t maxInUse = kMaxNoncesInUse;
  std::chrono::seconds answerWindow = kNonceAnswerWindow;
  // A steady clock: setting the time of day must not age nonces.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::shared_ptr<LoginGuard> guard;  // none: nothing is counted
};

// What a nonce carries: when it was issued (seconds of the steady clock) and
// a serial number that makes it unique.
struct NonceFields {
  uint32_t issued = 0;
  uint32_t serial = 0;
  uint64_t Key() const { return uint64_t{issued} << 32 | serial; }
};

// Nonces in use with the highest nonce count accepted for each, bounded,
// least recently used first out.
// Thread-safety: none; its owner serialises every call.
class NoncesInUse {
 public:
  NoncesInUse(size_t bound, std::chrono::seconds answerWindow)
      : bound_(bound), window_(answerWindow.count()) {}

  // Records an accepted answer at second now. nc is its nonce count, or
  // nullopt for the form without one. A nonce not in the table is taken only
  // while inside its answer window, and only when issued after every nonce
  // the table dropped, so a dropped nonce never counts from zero again (its
  // client is challenged anew). False: a count not above the last one, or a
  // nonce that cannot be taken.
  bool Use(NonceFields nonce, std::optional<uint32_t> nc, uint32_t now);

  size_t Size() const { return index_.size(); }

 private:
  struct Entry {
    uint32_t lastNc = 0;
    std::list<NonceFields>::iterator pos;
  };
  bool Fresh(NonceFields nonce, uint32_t now) const;

  const size_t bound_;
  const int64_t window_;
  std::list<NonceFields> lru_;  // least recently used first
  std::unordered_map<uint64_t, Entry> index_;
  // Nonces issued at or before this second that are not in the table are
  // refused; -1 while nothing has been dropped.
  int64_t refusedThrough_ = -1;
};

// Thread-safety: safe for concurrent use.
class Digest final : public DigestAuth {
 public:
  Digest(std::string realm, std::string qop, std::shared_ptr<ConfigAuth> auth,
         DigestOptions options = {});

  AuthResult CheckAuth(std::string_view authorization, std::string_view method,
                       std::string_view uri, std::string_view peer) override;
  std::string GetNonce(std::string_view authorization) override;

  size_t ForTestNoncesInUse() const;

 private:
  static constexpr size_t kKeySize = 32;
  // Issue second and serial, 4 bytes each, then a truncated HMAC-SHA256 of
  // them: 64 bits a forger must guess online.
  static constexpr size_t kNonceFieldsSize = 8;
  static constexpr size_t kNonceMacSize = 8;
  static constexpr size_t kNonceSize = kNonceFieldsSize + kNonceMacSize;
  static_assert(2 * kNonceSize == 32, "a nonce reads as 32 hex digits, like an MD5");
  using NonceMac = std::array<uint8_t, kNonceMacSize>;

  AuthResult Challenge();
  std::string MakeNonce();
  // The fields of a nonce this checker made; nullopt for any other text.
  std::optional<NonceFields> OpenNonce(std::string_view nonce) const;
  std::optional<NonceMac> Mac(NonceFields fields) const;
  uint32_t NowSeconds() const;
  std::optional<std::string> ExpectedResponse(const AuthorizationHeader& h, std::string_view method,
                                              std::string_view password) const;

  // Constant after construction.
  const std::string realm_;
  const std::string qop_;
  const std::shared_ptr<ConfigAuth> auth_;
  const DigestOptions options_;
  std::array<uint8_t, kKeySize> key_{};
  bool keyed_ = false;  // no key (the random source failed): every nonce is refused

  std::atomic<uint32_t> serial_{0};

  mutable Mutex mu_;
  NoncesInUse inUse_ GUARDED_BY(mu_);
};

}  // namespace hovar::auth
