// The Digest checker behind NewDigestAuth, its header parser and its nonce
// table. For this folder and its tests; others use auth.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "interfaces/interfaces.h"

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
// header. Blanks and double quotes are dropped, pieces are cut at "," and
// each at its first "=" (so a base64 cnonce keeps its padding), names match
// case-insensitively, a later piece wins. nullopt: empty header or no scheme.
std::optional<AuthorizationHeader> ParseAuthorization(std::string_view header);

// Challenges cost a client nothing, so nonces nobody has answered are capped;
// the oldest goes first. Enough for many clients in mid-handshake.
inline constexpr size_t kMaxUnusedNonces = 4096;
// Nonces that logged in stay while in use; over the cap the least recently
// used goes, and its client is simply challenged again.
inline constexpr size_t kMaxAuthenticatedNonces = 4096;

struct NonceLimits {
  size_t unused = kMaxUnusedNonces;
  size_t authenticated = kMaxAuthenticatedNonces;
};

// The nonces a checker has issued, in two bounded queues.
// Thread-safety: none; its owner serialises every call.
class NonceTable {
 public:
  explicit NonceTable(NonceLimits limits) : limits_(limits) {}

  bool Contains(const std::string& nonce) const { return index_.contains(nonce); }
  // A new unanswered nonce; nothing changes when it is known already.
  void AddUnused(const std::string& nonce);
  // Moves the nonce to the most recently used end of the logged-in queue,
  // adding it when it was evicted after the caller's look-up.
  void MarkAuthenticated(const std::string& nonce);

  size_t UnusedCount() const { return unused_.size(); }
  size_t AuthenticatedCount() const { return authenticated_.size(); }

 private:
  using Queue = std::list<std::string>;  // oldest first
  struct Entry {
    bool authenticated = false;
    Queue::iterator pos;
  };
  void Trim(Queue& queue, size_t bound);

  const NonceLimits limits_;
  Queue unused_;
  Queue authenticated_;
  std::unordered_map<std::string, Entry> index_;
};

// Thread-safety: safe for concurrent use.
class Digest final : public DigestAuth {
 public:
  Digest(std::string realm, std::string qop, std::shared_ptr<ConfigAuth> auth,
         NonceLimits limits = {});

  AuthResult CheckAuth(std::string_view authorization, std::string_view method) override;
  std::string GetNonce(std::string_view authorization) override;

  struct NonceCounts {
    size_t unused = 0;
    size_t authenticated = 0;
  };
  NonceCounts ForTestNonceCounts() const;

 private:
  AuthResult Challenge();
  bool KnownNonce(const std::string& nonce) const;
  std::string MakeNonce();
  std::optional<std::string> ExpectedResponse(const AuthorizationHeader& h, std::string_view method,
                                              std::string_view password) const;

  // Constant after construction.
  const std::string realm_;
  const std::string qop_;
  const std::shared_ptr<ConfigAuth> auth_;

  std::atomic<uint64_t> counter_{0};

  mutable std::mutex mu_;
  NonceTable nonces_;  // guarded by mu_
};

}  // namespace hovar::auth
