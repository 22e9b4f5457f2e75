// The process logger, its in-memory log ring, and the process zone at start.
//
// Every entry is one coloured line, written whole with a single write(2) so
// that lines from many threads never interleave:
//   ESC[36mINFO ESC[0m[2006-01-02 15:04:05 GMT]core.cpp:42 StartServices message...(44) \n
// (without the blanks around the level). Error, warning and info entries are
// also handed to the ring as JSON records {"file","func","level","msg","time"}.
// A fatal entry is printed and then ends the process with exit code 1; a
// panic entry (Log only, no front-end) is printed and nothing more.
//
// Thread-safety: the logger and the ring are safe for concurrent use.
#pragma once

#include <memory>

#include "interfaces/logger.h"

namespace hovar::logger {

// The ring of the last 200 error, warning and info records, view level 4.
std::shared_ptr<Buffer> NewBuffer();

// A logger printing to standard output and storing into ring (may be null).
std::shared_ptr<Logger> New(std::shared_ptr<Buffer> ring);

// The same, printing to fd instead; the caller keeps fd open while the
// logger lives.
std::shared_ptr<Logger> New(std::shared_ptr<Buffer> ring, int fd);

// Sets the process zone at start: "GMT" when the time-zone database has a
// valid "GMT" zone file, UTC otherwise. Run once, before other threads log.
void InitProcessZone();

}  // namespace hovar::logger
