#include "components/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "components/logger/logger_caller.h"
#include "components/logger/logger_levels.h"
#include "interfaces/escape.h"
#include "interfaces/record.h"
#include "interfaces/thread_annotations.h"
#include "interfaces/utf8.h"
#include "interfaces/zone.h"
#include "platform/platform.h"

namespace hovar::logger {
namespace {

constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05 MST";
// Messages are left-aligned in this many characters so that fields line up.
constexpr int kMessageWidth = 44;
// One call site prints at most this many ring-level lines in a fold window; the rest are counted
// and told in one line once the window is over, so that no single source (a flood of junk
// requests, say) pushes the records an owner needs out of the ring. Room for the start and stop
// sequences, which print a line for each service from one site.
constexpr int kFoldBurst = 32;
constexpr std::chrono::seconds kFoldWindow{1};
// Once a site has held lines back it prints none, only its count, until it has been this long
// without a line held: a flood in bursts gets no fresh allowance with each burst. A site that goes
// on flooding tells its count at most once in this time.
constexpr std::chrono::seconds kFoldCalm{10};

struct LevelStyle {
  std::string_view name;   // as ring records spell it
  std::string_view label;  // the name in capitals, cut to four letters
  int colour;              // ANSI foreground colour
};

// Indexed by Severity.
constexpr LevelStyle kLevels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};
constexpr size_t kLevelCount = std::size(kLevels);
static_assert(kLevelCount == static_cast<size_t>(Severity::Trace) + 1);

const LevelStyle& StyleOf(Severity level) {
  auto i = static_cast<size_t>(level);
  return kLevels[i < kLevelCount ? i : kLevelCount - 1];
}

// Only these levels reach the ring.
bool Stored(Severity level) {
  return level == Severity::Error || level == Severity::Warning || level == Severity::Info;
}

// One write for the whole line; the loop only finishes what a signal or a
// full pipe cut short.
void WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The message as one line of plain text, whoever wrote it: a caller that logs
// outside input (a request line, a user name) can neither start a line of its
// own nor send the terminal escape codes. Control characters (C0, DEL and
// C1) become "\n", "\r", "\t" or "\xNN" (C1 as "\u0080".."\u009f"), and bytes
// that are no UTF-8 become "\xNN"; everything else stays as it is.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, EscapeStyle::kLine);
  return out;
}

class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(std::shared_ptr<Buffer> ring, int fd) : ring_(std::move(ring)), fd_(fd) {}

  void Log(Severity level, std::string_view message, const std::source_location& loc) override {
    std::string file = Sprintf("%s:%d", FileBaseName(loc.file_name()), loc.line());
    std::string func = BareFunctionName(loc.function_name());
    // One trailing newline is the caller's line end, not part of the text.
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (!Stored(level)) {
      return Emit(level, EscapeControls(message), file, func);
    }

    std::vector<Site> told;
    bool print = false;
    {
      MutexLock lock(foldMu_);
      const auto now = std::chrono::steady_clock::now();
      // Any entry tells what the sites whose window is over held back.
      if (holding_ > 0) {
        for (auto& [_, site] : sites_) {
          if (site.held == 0 || now - site.windowStart < kFoldWindow) continue;
          // A site still flooding tells again only after a calm's length; one that has gone
          // quiet tells what it held once its window is over.
          const bool flooding = site.lastHeld && now - *site.lastHeld < kFoldWindow;
          if (flooding && site.lastTold && now - *site.lastTold < kFoldCalm) continue;
          told.push_back(site);
          site.lastTold = now;
          site.held = 0;
          --holding_;
        }
      }
      Site& site = sites_[{loc.file_name(), loc.line()}];
      if (now - site.windowStart >= kFoldWindow) {
        site.windowStart = now;
        site.lines = 0;
      }
      const bool calm = !site.lastHeld || now - *site.lastHeld >= kFoldCalm;
      print = calm && ++site.lines <= kFoldBurst;
      if (!print) {
        site.lastHeld = now;
        if (site.held++ == 0) ++holding_;
        site.level = level;
        site.file = file;
        site.func = func;
      }
    }
    for (const Site& s : told) {
      Emit(s.level, Sprintf("… %d more like this", s.held), s.file, s.func);
    }
    if (print) Emit(level, EscapeControls(message), file, func);
  }

 private:
  // The lines of one call site in its current fold window.
  struct Site {
    std::chrono::steady_clock::time_point windowStart;
    int lines = 0;  // in this window
    int held = 0;   // not printed, not yet told
    std::optional<std::chrono::steady_clock::time_point> lastHeld;
    std::optional<std::chrono::steady_clock::time_point> lastTold;
    Severity level = Severity::Info;
    std::string file, func;  // of the last held line
  };

  void Emit(Severity level, const std::string& shown, const std::string& file,
            const std::string& func) {
    const LevelStyle& style = StyleOf(level);
    // The zone is read at every entry: time synchronisation replaces it.
    std::string time = FormatTime(platform::Now(), kTimeLayout, ProcessZone());

    if (ring_ && Stored(level)) {
      LogData record{std::string(style.name), shown, time, func, file};
      (void)ring_->Write(ToJsonText(record));
    }

    WriteLine(fd_, Sprintf("\x1b[%dm%s\x1b[0m[%s]%s %s %-*s \n", style.colour, style.label, time,
                           file, func, kMessageWidth, shown));

    if (level == Severity::Fatal) {
      std::fflush(stdout);
      std::_Exit(1);
    }
  }

  const std::shared_ptr<Buffer> ring_;
  const int fd_;

  Mutex foldMu_;
  // By call site (file name, line); the sites are the program's own, few.
  std::map<std::pair<const char*, uint_least32_t>, Site> sites_ GUARDED_BY(foldMu_);
  size_t holding_ GUARDED_BY(foldMu_) = 0;  // sites with held lines
};

}  // namespace

uint32_t LevelNumber(std::string_view name) {
  if (record_detail::EqualFold(name, "warn")) return static_cast<uint32_t>(Severity::Warning);
  for (size_t i = 0; i < kLevelCount; ++i) {
    if (record_detail::EqualFold(name, kLevels[i].name)) return static_cast<uint32_t>(i);
  }
  return static_cast<uint32_t>(Severity::Info);
}

std::shared_ptr<Logger> New(std::shared_ptr<Buffer> ring) {
  return New(std::move(ring), STDOUT_FILENO);
}

std::shared_ptr<Logger> New(std::shared_ptr<Buffer> ring, int fd) {
  return std::make_shared<ConsoleLogger>(std::move(ring), fd);
}

}  // namespace hovar::logger
