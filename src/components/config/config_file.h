// File access of the configuration store.
//
// Thread-safety: the functions touch only the files they are given; callers
// serialise writers of one file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::config {

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at path with text so that a crash or power cut at any
// moment leaves either the old or the new content: the text goes into a
// temporary file in the same folder (created with mode, at most that), which
// is flushed, renamed over path, and the folder is flushed. The text is
// written with one write; a short write fails with "filed to write all data,
// %d of %d bytes written" and a failed flush with "failed to sync data: %s".
// Concurrent writers of one path must be serialised by the caller.
Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode);

// Removes the file at path and flushes its folder; a missing file is no error.
Error RemoveFile(const std::string& path);

}  // namespace hovar::config
