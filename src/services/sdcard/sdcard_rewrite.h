// The decode-time rewrite of an event recording: a copy of the file in which
// every fragment's decode time ("tfdt") is rebased on the first one of its
// own track, so the recording's time line starts at zero. Everything else is
// copied byte for byte; each value keeps its width.
//
// The file is untrusted: 64-bit box sizes and size 0 ("to the end") are
// understood, and a box that claims more than its parent holds fails the
// rewrite (the original stays as it was).
//
// Thread-safety: a function without shared state.
#pragma once

#include <string>

#include "interfaces/error.h"

namespace hovar::sdcard {

// Writes the rebased copy as "temp-<random>.mp4" in dir (created exclusively,
// flushed to the card), and answers its path. Paths are board paths.
Result<std::string> EditDuration(const std::string& path, const std::string& dir);

}  // namespace hovar::sdcard
