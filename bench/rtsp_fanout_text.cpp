/*
 * Breaks RTSP message heads into header values, parameters, numbers and port pairs, encodes
 * base64, and samples another process's CPU time and memory from /proc. The parsers report bad or
 * absent input through an empty optional or false, and ParseNumber serves both port parsing and
 * the thread ids found in /proc. CpuMeter works on a map of threads that Open, Poll and Close
 * share: Open sets each thread's baseline, Poll raises its latest reading, and Close polls once
 * more and sums the differences. Open therefore has to come before the polls of a window.
 */
#include "rtsp_fanout_text.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace hovar::bench {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n');  // the first line is the request or status line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const size_t start = pos + 1;
    const size_t end = head.find('\n', start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualNoCase(Trim(line.substr(0, colon)), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    // After a last line without '\n' this is npos, which ends the loop.
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string> HeaderParameter(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const size_t semi = value.find(';');
    const std::string_view part = Trim(value.substr(0, semi));
    const size_t eq = part.find('=');
    // Without '=' the substr takes the whole part, so a bare flag still matches by name.
    if (EqualNoCase(Trim(part.substr(0, eq)), name)) {
      return eq == std::string_view::npos ? std::string() : std::string(Trim(part.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<long> ParseNumber(std::string_view text, long max) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports empty text and overflow through ec, but stops quietly at trailing text:
  // "80x" parses as 80 and is rejected because end is not at the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) {
    return std::nullopt;
  }
  return v;
}

bool ParsePortPair(std::string_view text, int* first, int* second) {
  constexpr long kMaxPort = 65535;
  const size_t dash = text.find('-');
  const auto a = ParseNumber(text.substr(0, dash), kMaxPort);
  if (!a) return false;
  *first = static_cast<int>(*a);
  if (dash == std::string_view::npos) {
    *second = *first + 1;
    return true;
  }
  const auto b = ParseNumber(text.substr(dash + 1), kMaxPort);
  // *first is already written here, so "5000-x" returns false with *first at 5000; the outputs
  // count only on true.
  if (!b) return false;
  *second = static_cast<int>(*b);
  return true;
}

std::string Base64(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    // Absent bytes count as zero bits: the single byte 0x4D gives n = 0x4D0000, indices 19 and 16,
    // and so "TQ==".
    const uint32_t n = (uint32_t{data[i]} << 16) |
                       (i + 1 < data.size() ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < data.size() ? uint32_t{data[i + 2]} : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

namespace {

// The first field of a schedstat file: time spent on the CPU, in nanoseconds.
std::optional<uint64_t> RunNs(const std::filesystem::path& path) {
  std::ifstream in(path);
  uint64_t ns = 0;
  if (!(in >> ns)) return std::nullopt;
  return ns;
}

}  // namespace

CpuMeter::CpuMeter(pid_t pid, std::string aside) : pid_(pid), aside_(std::move(aside)) {}

int64_t CpuMeter::MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void CpuMeter::Open() {
  threads_.clear();
  gone_ = false;
  Poll();
  // Threads first seen by a later Poll keep a base of 0, so all their time counts.
  for (auto& [tid, t] : threads_) t.base_ns = t.last_ns;
}

void CpuMeter::Poll() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid_) + "/task", ec);
  if (ec) {
    // Stays set until the next Open, so one failed listing voids the whole window.
    gone_ = true;
    return;
  }
  for (const auto& task : tasks) {
    const auto tid = ParseNumber(task.path().filename().string(), 1L << 30);
    const auto ns = RunNs(task.path() / "schedstat");
    if (!tid || !ns) continue;  // a thread that ended meanwhile
    // An existing entry keeps its baseline and aside flag; the name is read only at first sight,
    // so later renames go unnoticed.
    auto [it, born] = threads_.try_emplace(static_cast<pid_t>(*tid));
    if (born && !aside_.empty()) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      it->second.aside = std::getline(comm, name) && name.rfind(aside_, 0) == 0;
    }
    // Never lowering last_ns keeps it at or above base_ns, so the unsigned subtraction in Close
    // cannot wrap.
    it->second.last_ns = std::max(it->second.last_ns, *ns);
  }
}

CpuMeter::Reading CpuMeter::Close() {
  Poll();
  Reading r;
  if (gone_) return r;
  uint64_t total = 0, aside = 0;
  // Ended threads are still in the map and add what was last read.
  for (const auto& [tid, t] : threads_) {
    total += t.last_ns - t.base_ns;
    if (t.aside) aside += t.last_ns - t.base_ns;
  }
  r.total_s = static_cast<double>(total) / 1e9;
  r.aside_s = static_cast<double>(aside) / 1e9;
  return r;
}

std::optional<long> ProcessRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of "VmRSS:"; the extraction passes over the padding and stops
      // before the unit.
      std::istringstream value(line.substr(6));
      long kib = 0;
      if (value >> kib) return kib;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace hovar::bench
