/*
 * Turns a request path into an answer: a descriptor with a byte range to send, or headers with at
 * most a small body for errors, redirects and listings. OpenFileAnswer opens the root, resolves
 * the name below it through OpenBeneath and branches on what fstat says; Regular then settles the
 * 304, 206, 416 or whole-file reply. Fd holds each descriptor until one is handed over to the
 * answer's OpenFile, so early returns close them. The path helpers at the end work on strings
 * alone.
 */
#include "components/http/http_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "interfaces/escape.h"
#include "interfaces/fmt.h"

namespace hovar::http {
namespace {

constexpr std::string_view kIndexFile = "index.html";
// The first bytes looked at to tell text from binary for a file of unknown type.
constexpr size_t kSniffBytes = 512;

// Closes its descriptor on scope exit unless release has handed it on. Pass it by reference: a
// copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Set once the kernel has answered openat2 with ENOSYS (before Linux 5.6): from then on every
// open takes the walk below.
std::atomic<bool> gNoOpenat2{false};

// Opens name below dirfd one component at a time, following no symbolic link and taking no
// "..": stricter than openat2's RESOLVE_BENEATH, which follows links that stay inside.
int OpenWalk(int dirfd, std::string_view name, int flags) {
  Fd dir;
  int at = dirfd;
  size_t i = 0;
  for (;;) {
    size_t slash = name.find('/', i);
    std::string part(name.substr(i, slash == std::string_view::npos ? name.npos : slash - i));
    const bool last = slash == std::string_view::npos;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    // An empty last part comes from a trailing slash, so "a/" opens the directory a itself. With
    // O_NOFOLLOW a link as the last part fails with ELOOP.
    if (last)
      return ::openat(at, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (!part.empty() && part != ".") {
      Fd next{::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (next.fd < 0) return -1;
      // After the swap next holds the previous directory and closes it at the end of this block,
      // while dir keeps the new one open for the next step.
      std::swap(dir.fd, next.fd);
      at = dir.fd;
    }
    i = slash + 1;
  }
}

// Opens name below dirfd; the kernel refuses any step outside it ("..", absolute links).
int OpenBeneath(int dirfd, const std::string& name, int flags) {
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
    // Any other failure is final: a refusal such as EXDEV gets no second try through the walk.
    if (fd >= 0 || errno != ENOSYS) return fd;
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenWalk(dirfd, name, flags);
}

// Reads the form that HttpDate writes and refuses trailing text; on false the caller goes on to
// send the file. tm is zeroed because strptime sets only the fields it parses, and timegm takes
// the result as UTC.
bool ParseHttpDate(std::string_view text, time_t& out) {
  std::string s(text);
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  out = timegm(&tm);
  return true;
}

FileAnswer Plain(int status, std::string_view text) {
  FileAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = std::string(text) + "\n";
  return a;
}

// EXDEV from a path that leaves the root and ELOOP from a refused link also end as 404, like a
// missing file.
FileAnswer FromErrno(int err) {
  if (err == EACCES || err == EPERM) return Plain(403, "403 Forbidden");
  return Plain(404, "404 page not found");
}

FileAnswer Listing(int dirfd) {
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and dirfd
  // stays with the caller. release comes only after success; until then Fd still closes the
  // duplicate.
  Fd dup{::dup(dirfd)};
  if (dup.fd < 0) return Plain(500, "500 Internal Server Error");
  DIR* d = ::fdopendir(dup.fd);
  if (d == nullptr) return FromErrno(errno);
  dup.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Flags 0 follow links, so a link to a directory gets the slash too; an entry that cannot be
    // examined is listed without one.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  FileAnswer a;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  a.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    // "./" keeps a name with a colon from reading as a URL scheme.
    std::string href = EscapePath(n);
    if (n.find(':') != std::string::npos) href = "./" + href;
    a.body += Sprintf("<a href=\"%s\">%s</a>\n", EscapeMarkup(href), EscapeMarkup(n));
  }
  a.body += "</pre>\n";
  return a;
}

// Takes digits only and all of s: "", "+5", "5x" and a number too large for 64 bits are refused.
bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// One byte range of "bytes=..." against size. Several ranges are answered with the whole file.
RangeResult ParseRange(std::string_view spec, uint64_t size, uint64_t& start, uint64_t& length) {
  constexpr std::string_view kUnit = "bytes=";
  if (spec.substr(0, kUnit.size()) != kUnit) return RangeResult::kUnsatisfiable;
  spec.remove_prefix(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  spec = Trim(spec);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  std::string_view first = Trim(spec.substr(0, dash));
  std::string_view last = Trim(spec.substr(dash + 1));
  uint64_t a = 0;
  uint64_t b = 0;
  if (first.empty()) {
    // The last b bytes: with size 1000, "-200" gives start 800 and length 200, and "-2000" gives
    // all 1000 bytes, still as a part.
    if (!ParseU64(last, b) || b == 0 || size == 0) return RangeResult::kUnsatisfiable;
    start = b >= size ? 0 : size - b;
    length = size - start;
    return RangeResult::kPart;
  }
  // Refuses every start in an empty file, so size - 1 below cannot wrap.
  if (!ParseU64(first, a) || a >= size) return RangeResult::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseU64(last, b) || b < a) {
    return RangeResult::kUnsatisfiable;
  }
  // An end past the file is cut to its last byte: "900-2000" of 1000 gives b 999 and length 100.
  b = std::min(b, size - 1);
  start = a;
  length = b - a + 1;
  return RangeResult::kPart;
}

std::string SniffType(int fd) {
  char buf[kSniffBytes];
  // pread leaves the file offset alone. An empty file counts as text, and bytes from 0x80 up pass,
  // so UTF-8 is not taken for binary.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return "application/octet-stream";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// f keeps its descriptor on the 304 and 416 returns, and the caller closes it; only the last
// return moves it into the answer. name serves only to choose the content type.
FileAnswer Regular(Fd& f, const struct stat& st, std::string_view name, const HttpRequest& req) {
  FileAnswer a;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  std::string lastModified = HttpDate(st.st_mtime);
  std::string_view ims = req.Header("If-Modified-Since");
  time_t since = 0;
  // An If-None-Match header turns the date test off, whatever its value.
  if (getOrHead && req.Header("If-None-Match").empty() && !ims.empty() &&
      ParseHttpDate(ims, since) && st.st_mtime <= since) {
    a.status = 304;
    a.headers = {{"Last-Modified", lastModified}};
    return a;
  }
  std::string type = ContentTypeByName(name);
  if (type.empty()) type = SniffType(f.fd);
  a.headers = {{"Accept-Ranges", "bytes"}, {"Content-Type", type}, {"Last-Modified", lastModified}};
  a.offset = 0;
  a.length = size;
  if (std::string_view range = req.Header("Range"); !range.empty()) {
    uint64_t start = 0;
    uint64_t length = 0;
    switch (ParseRange(range, size, start, length)) {
      case RangeResult::kWhole:
        break;
      case RangeResult::kUnsatisfiable: {
        FileAnswer r = Plain(416, "invalid range: failed to overlap");
        r.headers.emplace_back("Content-Range", Sprintf("bytes */%d", size));
        return r;
      }
      case RangeResult::kPart:
        a.status = 206;
        a.offset = start;
        a.length = length;
        a.headers.emplace_back("Content-Range",
                               Sprintf("bytes %d-%d/%d", start, start + length - 1, size));
        break;
    }
  }
  a.file = std::make_unique<OpenFile>(f.release());
  return a;
}

}  // namespace

// Process-wide: true sends every later open through OpenWalk, false makes the next one try openat2
// again.
void ForTestOpenat2Missing(bool missing) { gNoOpenat2 = missing; }

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

FileAnswer OpenFileAnswer(const std::string& root, const std::string& relPath,
                          const HttpRequest& req) {
  Fd rootFd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (rootFd.fd < 0) return FromErrno(errno);
  std::string name = relPath;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // RESOLVE_BENEATH refuses an absolute name, hence the slashes removed above; an empty name would
  // fail with ENOENT, hence ".".
  if (name.empty()) name = ".";
  Fd f{OpenBeneath(rootFd.fd, name, O_RDONLY)};
  if (f.fd < 0) return FromErrno(errno);
  // Asked of the open descriptor, not the path, so the type checked belongs to the very file that
  // is sent, even if the name changes meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    if (relPath.empty() || relPath.back() != '/') {
      // Relative, so it also holds behind a stripped prefix such as "/rec".
      size_t slash = relPath.rfind('/');
      // "a/b" gives Location "b/"; without a slash, npos + 1 wraps to 0 and the whole name is
      // kept.
      FileAnswer a = Plain(301, "");
      a.body.clear();
      a.headers = {{"Location", EscapePath(relPath.substr(slash + 1)) + "/"}};
      return a;
    }
    // An index that is missing, unreadable or not a regular file leads to the listing, not to an
    // error.
    Fd index{OpenBeneath(f.fd, std::string(kIndexFile), O_RDONLY)};
    struct stat ist {};
    if (index.fd >= 0 && ::fstat(index.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      return Regular(index, ist, kIndexFile, req);
    }
    return Listing(f.fd);
  }
  if (!S_ISREG(st.st_mode)) return Plain(404, "404 page not found");
  return Regular(f, st, name, req);
}

std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Looks at the last path part only, so a dot in a directory name does not count, and ignores case:
// "a.b/X.JPG" is image/jpeg. An empty result makes Regular sniff the content.
std::string ContentTypeByName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4s", "video/iso.segment"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

// Each ".." removes the part before it and is dropped at the top: "/a/./b//../c/" gives "/a/c/".
// The trailing slash is kept because OpenFileAnswer redirects a directory asked for without one.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, and % itself becomes %25.
// The slash is kept, so a whole path can be passed.
std::string EscapePath(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=@/";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow: for "%4" i + 2 equals the size and it fails, while "%41" gives "A".
    if (i + 2 >= in.size()) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
    // from_chars stops at the first character that is not hex, so "%4g" ends one short and is
    // refused; out then holds what was decoded so far.
    if (ec != std::errc() || p != in.data() + i + 3) return false;
    out += static_cast<char>(v);
    i += 2;
  }
  return true;
}

}  // namespace hovar::http
