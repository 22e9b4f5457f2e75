// Bytes handed to several readers at once and never changed after: a picture's media data,
// which every viewer of a stream sends from the same buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace hovar {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace hovar
