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
// moment leaves either the old or the new content: the text goes into a new
// temporary file of a unique name in the same folder ("<path>.tmp-" and 16
// hex digits, created with mode, at most that), which is flushed, renamed
// over path, and the folder is flushed. The text is written with one write; a
// short write fails with "filed to write all data, %d of %d bytes written" and
// a failed flush with "failed to sync data: %s". Concurrent writers of one
// path must be serialised by the caller.
Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode);

// Moves the file at path to a new name beside it, "<path>.<tag>", or
// "<path>.<tag>-2" and so on when that is taken; never replaces a file.
// Returns the new name.
Result<std::string> KeepAside(const std::string& path, std::string_view tag);

// Removes the temporary files of WriteFileAtomic for path that a crash left
// behind. Only while nobody writes path.
void RemoveTemporaries(const std::string& path);

// Removes the file at path and flushes its folder; a missing file is no error.
Error RemoveFile(const std::string& path);

}  // namespace hovar::config
