// The AAC encoder is not built yet; the media service then passes audio on
// as the chip captured it.
#include "services/streamd/internal/aac/aac.h"

namespace hovar::streamd::aac {

Result<std::unique_ptr<Pack>> New(const AudioAttr&) {
  return Error::Wrap("AAC encoder", ErrNotSupport);
}

}  // namespace hovar::streamd::aac
