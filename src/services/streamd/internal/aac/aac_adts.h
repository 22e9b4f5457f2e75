// The check of the encoder's output: exactly one ADTS frame, whose access
// unit is handed on without its header.
//
// Thread-safety: a plain function.
#pragma once

#include <cstdint>
#include <span>

#include "interfaces/error.h"

namespace hovar::streamd::aac {

constexpr size_t kAdtsHeaderSize = 7;  // without CRC, as the encoder writes it

// The access unit after the header of `frame`, which must be one whole ADTS
// frame. `checkHeader` also refuses profile 3 and a sampling-frequency index
// without a rate (13 to 15), as "bad ADTS header"; other faults are
// "internal encode error".
Result<std::span<const uint8_t>> AccessUnit(std::span<const uint8_t> frame, bool checkHeader);

}  // namespace hovar::streamd::aac
