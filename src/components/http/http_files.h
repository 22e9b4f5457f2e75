// Static files below a root folder: the answer for one request, decided without the HTTP
// library so that the rules (confinement, ranges, dates, listings) are tested on their own.
//
// Thread-safety: plain functions; an OpenFile belongs to one connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/http_exchange.h"

namespace hovar::http {

struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

struct FileAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                // the whole body when file is null
  std::unique_ptr<OpenFile> file;  // else: length bytes of file from offset
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The answer for relPath (decoded and cleaned, starting with "/"; a trailing "/" names a
// folder) below the host folder root. Nothing outside root is opened, symbolic links included.
// A folder is served by its "index.html" or listed.
FileAnswer OpenFileAnswer(const std::string& root, const std::string& relPath,
                          const HttpRequest& req);

// Makes OpenFileAnswer act as on a kernel without openat2 (before 5.6), or as it finds the
// kernel again.
void ForTestOpenat2Missing(bool missing);

// An HTTP date ("Mon, 14 Dec 2026 21:00:00 GMT").
std::string HttpDate(time_t t);

// Content-Type by file name extension; "" when the extension is unknown.
std::string ContentTypeByName(std::string_view name);

// Go-style path cleaning: one "/" between elements, no "." or "..", always absolute; a trailing
// "/" is kept when the input had one and the result is not "/".
std::string CleanPath(std::string_view path);

// Percent-encodes a path for a Location header or a link.
std::string EscapePath(std::string_view path);

// Decodes %XX escapes; false for a malformed escape.
bool PercentDecode(std::string_view in, std::string& out);

}  // namespace hovar::http
