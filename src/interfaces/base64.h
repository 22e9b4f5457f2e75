// Standard Base64 (RFC 4648 alphabet, "=" padding), one encoder and one strict decoder for
// every service. Limits on the size of what is decoded stay with each caller.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hovar {

std::string EncodeBase64(std::span<const uint8_t> bytes);

inline std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Strict: a length that is a multiple of 4, "=" only as one or two last characters, nothing
// outside the alphabet (no white space, no line breaks); nullopt otherwise.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace hovar
