// The byte sink every layer writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/shared_bytes.h"

namespace hovar {

// A byte sink (an HTTP response body, a WebSocket, a file).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
  // Writes bytes (never null) as Write does; a writer that keeps what it is given may keep
  // them by reference instead of copying them.
  virtual Result<size_t> WriteShared(const SharedBytes& bytes) {
    return Write(std::span<const uint8_t>(*bytes));
  }
  Result<size_t> Write(std::string_view text) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace hovar
