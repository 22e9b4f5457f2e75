// AES-256-GCM sealing of data under a key derived from a pass phrase.
//
// Key: the 32 lower-case hex characters of MD5(pass phrase), taken as the
// 32 key bytes. Sealed text: lower-case hex of the 12-byte random nonce, the
// ciphertext and the 16-byte tag; no additional data.
//
// Thread-safety: const operations, safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::sysutils {

inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

class GcmCipher {
 public:
  explicit GcmCipher(std::string_view passPhrase);
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  [[nodiscard]] Result<std::string> Seal(std::string_view plain) const;
  // Fails on invalid hex (the decoder's error), a text shorter than the
  // nonce, and any authentication failure.
  [[nodiscard]] Result<std::string> Open(std::string_view sealedHex) const;

 private:
  std::array<uint8_t, kGcmKeySize> key_{};
};

}  // namespace hovar::sysutils
