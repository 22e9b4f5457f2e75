// Standard Base64 (RFC 4648 alphabet, "=" padding), one encoder for every service. Decoding
// stays with each caller: what counts as acceptable input (limits, strictness) differs.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hovar {

std::string EncodeBase64(std::span<const uint8_t> bytes);

inline std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace hovar
