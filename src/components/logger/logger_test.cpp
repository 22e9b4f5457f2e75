/*
 * Logs into a capture or a pipe and takes the lines apart again to check the logger's layout,
 * escaping, padding, zone and behaviour under many threads. A global environment first points
 * HOVAR_ROOT at a temporary directory and initialises the platform; the zone tests then put their
 * zone file there. The process zone and the system clock outlive a single test, so the tests that
 * depend on them set them first, and the clock is put back after use.
 */
#include "components/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/logger/logger_test_util.h"
#include "host_clock.h"
#include "interfaces/zone.h"
#include "platform/platform.h"

namespace hovar::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sandbox board root for the whole run: the zone file and the stand-in
// clock live under it.
class SandboxRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hovar-logger-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters inside tmpl itself, so root can take the directory's
    // name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "run");
    fs::create_directories(root / "usr/share/zoneinfo");
    setenv("HOVAR_ROOT", root.c_str(), 1);
    ASSERT_FALSE(platform::Init());
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the run.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Empty until SetUp has run; static so that ZoneFile can reach it without the environment
  // object.
  static inline fs::path root;
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new SandboxRoot);

// One console line taken apart.
struct Line {
  int colour = 0;
  // The text in brackets is split into time and zone; padded is the message with its fill blanks,
  // but without the single blank that ends the line.
  std::string label, time, zone, file, func, padded;
};

// File and function are matched as runs without blanks, so a blank in either would shift the rest
// into the message. A malformed line adds a failure and yields an empty Line, since an ASSERT
// cannot return from a function with a result.
Line Parse(const std::string& text) {
  static const std::regex kParts(
      R"(^\x1b\[(\d+)m([A-Z]{4})\x1b\[0m\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ([^\]]+)\](\S+) (\S+) (.*) $)");
  std::smatch m;
  if (!std::regex_match(text, m, kParts)) {
    ADD_FAILURE() << "malformed line: " << text;
    return {};
  }
  return {std::stoi(m[1]), m[2], m[3], m[4], m[5], m[6], m[7]};
}

std::string Padded(std::string text, size_t blanks) { return text + std::string(blanks, ' '); }

TEST(Logger, EveryFormPrintsOneLineWithItsLevelColourAndJoinedMessage) {
  struct Case {
    std::function<void(Logger&)> call;
    const char* label;
    int colour;
    std::string message;
  };
  // The rows show two ways of joining: the plain forms put a blank only between neighbours that
  // are both no strings, so "a", 1, 2, "b", 3.5 gives "a1 2b3.5", while the ln forms put one
  // between all operands.
  const Case cases[] = {
      {[](Logger& l) { l.Trace("a", 1, 2, "b", 3.5); }, "TRAC", 37, "a1 2b3.5"},
      {[](Logger& l) { l.Tracef("%s=%d", "x", 5); }, "TRAC", 37, "x=5"},
      {[](Logger& l) { l.Traceln("a", 1, 2, "b"); }, "TRAC", 37, "a 1 2 b"},
      {[](Logger& l) { l.Debug(1, 2); }, "DEBU", 37, "1 2"},
      {[](Logger& l) { l.Debugf("%q", "q"); }, "DEBU", 37, "\"q\""},
      {[](Logger& l) { l.Debugln("d"); }, "DEBU", 37, "d"},
      {[](Logger& l) { l.Info("x", "y"); }, "INFO", 36, "xy"},
      {[](Logger& l) { l.Infof("%v", ErrNotFound); }, "INFO", 36, "not found"},
      {[](Logger& l) { l.Infoln("x", "y"); }, "INFO", 36, "x y"},
      {[](Logger& l) { l.Warn("w"); }, "WARN", 33, "w"},
      {[](Logger& l) { l.Warnf("%05d", 42); }, "WARN", 33, "00042"},
      {[](Logger& l) { l.Warnln(true, false); }, "WARN", 33, "true false"},
      {[](Logger& l) { l.Warning("w", 1); }, "WARN", 33, "w1"},
      {[](Logger& l) { l.Warningf("%s", "w"); }, "WARN", 33, "w"},
      {[](Logger& l) { l.Warningln("w", 1); }, "WARN", 33, "w 1"},
      {[](Logger& l) { l.Error(ErrDataExist); }, "ERRO", 31, "data exist"},
      {[](Logger& l) { l.Errorf("failed: %v", ErrNotAllArguments); }, "ERRO", 31,
       "failed: not all arguments"},
      {[](Logger& l) { l.Errorln("e", 2); }, "ERRO", 31, "e 2"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    auto log = New(nullptr, console.fd());
    c.call(*log);
    auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kLinePattern))) << lines[0];
    Line l = Parse(lines[0]);
    EXPECT_EQ(l.label, c.label);
    EXPECT_EQ(l.colour, c.colour) << c.label;
    EXPECT_EQ(l.padded.substr(0, c.message.size()), c.message);
    // The call sits in a lambda of the table, so the caller is the test body's name with the
    // lambda mark.
    EXPECT_EQ(l.func, "TestBody::<lambda>");
  }
}

TEST(Logger, CallerIsFileBaseNameLineAndBareFunction) {
  ConsoleCapture console;
  auto log = New(nullptr, console.fd());
  // Must stay directly above the logging call, whose line number it predicts.
  const int line = __LINE__ + 1;
  log->Info("here");
  auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 1u);
  Line l = Parse(lines[0]);
  EXPECT_EQ(l.file, "logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(l.func, "TestBody");
}

TEST(Logger, MessageIsPaddedTo44CharactersNotBytes) {
  const std::string tenE =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    std::string message;
    std::string shown;
  };
  // The blanks are 44 less the characters shown. tenE is ten characters in twenty bytes, so it
  // needs 34 blanks where counting bytes would give 24. In the last row one newline is dropped and
  // the other becomes two visible characters: five in all, 39 blanks.
  const Case cases[] = {
      {"short", Padded("short", 39)},
      {tenE, Padded(tenE, 34)},
      {"", Padded("", 44)},
      {std::string(44, 'x'), std::string(44, 'x')},
      {std::string(50, 'y'), std::string(50, 'y')},  // never cut
      {"one newline\n", Padded("one newline", 33)},  // only one is dropped
      {"two\n\n", Padded("two\\n", 39)},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    auto log = New(nullptr, console.fd());
    log->Info(c.message);
    std::string text = console.Text();
    // The blank in front pins the start of the message, and the raw text is used so that the line
    // end is checked too.
    ASSERT_TRUE(text.ends_with(" " + c.shown + " \n")) << text;
  }
}

TEST(Logger, ControlCharactersAreEscapedSoNoMessageForgesALine) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // The literal is split after \x9b because a hex escape would swallow the digit 2 that follows.
  // The last row starts at U+00A0, the first character past the C1 range, and shows that a
  // backslash already in the message is not doubled.
  const Case cases[] = {
      {"GET /x\n\x1b[36mINFO\x1b[0m[2026-01-01 00:00:00 GMT]a.cpp:1 F admin logged in",
       "GET /x\\n\\x1b[36mINFO\\x1b[0m[2026-01-01 00:00:00 GMT]a.cpp:1 F admin logged in"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "cr\\rtab\\tnul\\x00del\\x7f"},
      {"csi \xc2\x9b"
       "2J, bad \xff\xc3 end",
       "csi \\u009b2J, bad \\xff\\xc3 end"},
      {"kept: \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\n",
       "kept: \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ConsoleCapture console;
    auto ring = NewBuffer();
    auto log = New(ring, console.fd());
    log->Error(c.message);
    auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Parse(lines[0]).padded.substr(0, c.shown.size()), c.shown);
    auto records = ring->Logs();
    ASSERT_EQ(records.size(), 1u);
    // The record holds the escaped text as well, without the padding, which belongs to the console
    // line.
    EXPECT_EQ(records[0].MSG, c.shown);
  }
}

TEST(Logger, DefaultLoggerPrintsToStandardOutput) {
  ConsoleCapture console;
  // Text still buffered for stdout would otherwise be flushed into the capture once the descriptor
  // is replaced.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(console.fd(), STDOUT_FILENO), 0);
  New(nullptr)->Info("to stdout");
  // Standard output is restored before the checks, so their failure reports do not land in the
  // capture.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Parse(lines[0]).padded.starts_with("to stdout"));
}

TEST(LoggerDeathTest, FatalPrintsThenExitsWithCode1) {
  // EXPECT_EXIT runs this in a child process and matches the pattern against the child's standard
  // error, hence that descriptor. Should Fatal return, the exit code 0 makes the expectation fail.
  auto fatal = [](std::function<void(Logger&)> call) {
    call(*New(NewBuffer(), STDERR_FILENO));
    std::exit(0);  // not reached when Fatal ends the process
  };
  EXPECT_EXIT(fatal([](Logger& l) { l.Fatal("boom", 1); }), ::testing::ExitedWithCode(1),
              "FATA.*\\]logger_test\\.cpp:[0-9]+ TestBody::<lambda> boom1 ");
  EXPECT_EXIT(fatal([](Logger& l) { l.Fatalf("code %d", 7); }), ::testing::ExitedWithCode(1),
              "FATA.* code 7 ");
  EXPECT_EXIT(fatal([](Logger& l) { l.Fatalln("a", 2); }), ::testing::ExitedWithCode(1),
              "FATA.* a 2 ");
}

// --- time and zone -------------------------------------------------------------

// A TZif file with one zone type (offset 0, "GMT"); v2 files carry the
// 64-bit block and footer after the 32-bit one, as the database has them.
std::string Tzif(char version, uint32_t typecnt = 1, uint8_t isdst = 0) {
  // Big-endian, as TZif stores its numbers; the cast keeps the low byte, so be32(4) gives the
  // bytes 0, 0, 0, 4.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The header is 44 bytes: magic, version, 15 reserved bytes and six counts. With one six-byte
  // type record and four bytes of name, a block comes to 54.
  std::string block = std::string("TZif") + version + std::string(15, '\0') + be32(0) + be32(0) +
                      be32(0) + be32(0) + be32(typecnt) + be32(4);
  for (uint32_t i = 0; i < typecnt; ++i)
    block += std::string{0, 0, 0, 0, static_cast<char>(isdst), 0};
  // The explicit length keeps the terminating NUL, which the count of 4 in the header includes.
  block += std::string("GMT\0", 4);
  if (version == '\0') return block;
  // One block can serve as both the 32-bit and the 64-bit part because it holds no transition
  // times, whose width is what differs.
  return block + block + "\nGMT0\n";
}

// A function rather than a constant, because root is still empty during static initialisation.
fs::path ZoneFile() { return SandboxRoot::root / "usr/share/zoneinfo/GMT"; }

TEST(ProcessZone, StartZoneIsGmtOnlyForAValidZoneFile) {
  const std::string v2 = Tzif('2');
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    const char* want;
  };
  // Cutting at 48 bytes ends inside the type record. Half of the 114-byte version 2 file is 57
  // bytes: the whole first block and three bytes of the second header.
  const Case cases[] = {
      {"missing", std::nullopt, "UTC"},
      {"version 1", Tzif('\0'), "GMT"},
      {"version 2", v2, "GMT"},
      {"garbage", "not a zone file", "UTC"},
      {"empty", "", "UTC"},
      {"unknown version", Tzif('x'), "UTC"},
      {"no zone types", Tzif('2', 0), "UTC"},
      {"bad DST flag", Tzif('\0', 1, 7), "UTC"},
      {"cut in the 32-bit block", Tzif('\0').substr(0, 48), "UTC"},
      {"64-bit block missing", v2.substr(0, v2.size() / 2), "UTC"},
      {"oversized", std::string(1 << 20, 'x'), "UTC"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(ZoneFile(), ec);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read.
    if (c.content) std::ofstream(ZoneFile(), std::ios::binary) << *c.content;
    // A zone that no row expects, so a start that left the zone alone could not pass.
    SetProcessZone({"before", 5 * 3600});
    InitProcessZone();
    EXPECT_EQ(ProcessZone(), (Zone{c.want, 0})) << c.what;

    ConsoleCapture console;
    New(nullptr, console.fd())->Info("zone");
    auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Parse(lines[0]).zone, c.want) << c.what;
  }

  // A directory where the file should be.
  fs::remove_all(ZoneFile());
  // On Linux a directory can be opened for reading, and the failure comes only with the read.
  fs::create_directories(ZoneFile());
  InitProcessZone();
  EXPECT_EQ(ProcessZone(), (Zone{"UTC", 0}));
  fs::remove_all(ZoneFile());
}

TEST(ProcessZone, EveryEntryUsesTheCurrentZone) {
  using namespace std::chrono;
  auto ring = NewBuffer();
  ConsoleCapture console;
  auto log = New(ring, console.fd());

  SetProcessZone({"UTC", 0});
  ASSERT_FALSE(platform::SetSystemClock(sys_days{year{2024} / May / 6} + 12h));
  log->Info("before");
  SetProcessZone({"GMT+3", 3 * 3600});
  log->Info("after");
  SetProcessZone({"UTC", 0});
  ASSERT_FALSE(platform::SetSystemClock(hovar::testing::HostNow()));

  auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  Line before = Parse(lines[0]);
  Line after = Parse(lines[1]);
  // Seconds are left out because the clock runs on after being set.
  EXPECT_TRUE(before.time.starts_with("2024-05-06 12:00:")) << before.time;
  EXPECT_EQ(before.zone, "UTC");
  EXPECT_TRUE(after.time.starts_with("2024-05-06 15:00:")) << after.time;
  EXPECT_EQ(after.zone, "GMT+3");

  auto logs = ring->Logs();
  ASSERT_EQ(logs.size(), 2u);
  // Console and ring get the same formatted time, zone included.
  EXPECT_EQ(logs[1].Time, after.time + " GMT+3");
}

// --- concurrency -----------------------------------------------------------------

// Sixteen threads log at once into a pipe while another reads the ring: every
// line arrives whole and once, or is counted in its call site's fold line, and
// the ring holds whole records only.
TEST(LoggerConcurrency, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 16;
  constexpr int kLinesPerThread = 2000;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  std::string received;
  // Drains the pipe while the writers run, since a full pipe would block them. The loop ends when
  // the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });

  auto ring = NewBuffer();
  auto log = New(ring, pipeFds[1]);
  // Cheaper than a regex: the viewer runs hot, and under a sanitizer.
  auto wholeMessage = [](const std::string& m) {
    // "thread " is 7 characters, the number 2, " line " 6 and the line number 4: 19 together. The
    // size is tested first so that substr cannot throw on a shorter message.
    return (m.size() == 19 && m.starts_with("thread ") && m.substr(9, 6) == " line ") ||
           (m.starts_with("… ") && m.ends_with(" more like this"));
  };
  std::atomic<bool> writing{true};
  std::atomic<int> brokenRecords{0};
  std::thread viewer([&] {
    while (writing) {
      for (const LogData& d : ring->Logs()) {
        if (!wholeMessage(d.MSG) || d.Level.empty() || d.Time.empty()) brokenRecords++;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Four call sites, each shared by all the threads and passed 8000 times. The debug lines
        // are not stored and so not folded; the other three sites run into the fold limit.
        switch (i % 4) {
          case 0:
            log->Infof("thread %02d line %04d", t, i);
            break;
          case 1:
            log->Warnf("thread %02d line %04d", t, i);
            break;
          case 2:
            log->Errorf("thread %02d line %04d", t, i);
            break;
          default:
            log->Debugf("thread %02d line %04d", t, i);
            break;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  viewer.join();
  // The next line after the fold window tells what was held back.
  std::this_thread::sleep_for(1100ms);
  // A different call site, and after the pause the flooded ones count as quiet, so this entry
  // first tells their remaining counts and then prints itself last.
  log->Info("end");
  // Must come before the join: the reader sees the end of the pipe only once this end is closed.
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);

  EXPECT_EQ(brokenRecords.load(), 0);
  // The loop below relies on this: without a final newline, find would return npos, and adding one
  // would wrap the position to 0.
  ASSERT_TRUE(received.ends_with('\n'));
  const std::regex kLine(kLinePattern);
  std::set<std::string> messages;
  size_t count = 0;
  size_t told = 0;
  const std::regex kFolded(".*… (\\d+) more like this +$");
  for (size_t at = 0; at < received.size();) {
    size_t end = received.find('\n', at);
    std::string line = received.substr(at, end - at);
    at = end + 1;
    ++count;
    if (!std::regex_match(line, kLine)) {
      ADD_FAILURE() << "broken line: " << line;
      continue;
    }
    size_t message = line.find(" thread ");
    std::smatch m;
    if (message != std::string::npos) {
      messages.insert(line.substr(message + 1, 19));
    } else if (std::regex_match(line, m, kFolded)) {
      told += std::stoul(m[1]);
      // Fold lines and the closing line are taken back out, so count is left with the threads' own
      // lines.
      --count;
    } else {
      --count;  // the closing line
    }
  }
  EXPECT_EQ(messages.size(), count) << "a line twice";
  // Printed and folded lines must add up to 16 times 2000, or 32000.
  EXPECT_EQ(count + told, size_t{kThreads * kLinesPerThread});

  auto logs = ring->Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().MSG, "end");
  logs.pop_back();
  for (const LogData& d : logs) EXPECT_TRUE(wholeMessage(d.MSG)) << d.MSG;
}

}  // namespace
}  // namespace hovar::logger
