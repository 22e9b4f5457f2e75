#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "components/logger/logger.h"
#include "components/logger/logger_levels.h"
#include "components/logger/logger_test_util.h"
#include "interfaces/record.h"

namespace hovar::logger {
namespace {

std::vector<std::string> Messages(const std::vector<LogData>& logs) {
  std::vector<std::string> out;
  for (const LogData& d : logs) out.push_back(d.MSG);
  return out;
}

TEST(LogRing, KeepsTheLast200OldestFirst) {
  auto ring = NewBuffer();
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  // Written straight in: one call site of the logger would have its repeats folded.
  for (int i = 1; i <= 201; ++i) {
    LogData d{"error", "error " + std::to_string(i), "2026-01-02 03:04:05 GMT", "f", "f.cpp:1"};
    ASSERT_TRUE(ring->Write(ToJsonText(d)).ok());
  }

  auto logs = ring->Logs();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front().MSG, "error 2");
  EXPECT_EQ(logs.back().MSG, "error 201");
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i].MSG, "error " + std::to_string(i + 2));
}

// One call site cannot flush the ring: past a few lines a second its lines are counted, and the
// count is told once the second is over, at the site's level.
TEST(LogRing, RepeatsOfOneCallSiteAreFolded) {
  auto ring = NewBuffer();
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  log->Error("the record an owner needs");
  constexpr int kJunk = 1000;
  for (int i = 0; i < kJunk; ++i) log->Errorf("junk %d", i);
  EXPECT_EQ(Messages(ring->Logs()).front(), "the record an owner needs");
  // However slow the machine, far fewer than all of them.
  EXPECT_LT(ring->Logs().size(), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log->Info("later");
  int shown = 0;
  int told = 0;
  const std::regex kFolded("… (\\d+) more like this");
  for (const LogData& d : ring->Logs()) {
    std::smatch m;
    if (d.MSG.starts_with("junk ")) ++shown;
    if (std::regex_match(d.MSG, m, kFolded)) {
      told += std::stoi(m[1]);
      EXPECT_EQ(d.Level, "error");
    }
  }
  EXPECT_GT(told, 0);
  EXPECT_EQ(shown + told, kJunk);
  EXPECT_EQ(Messages(ring->Logs()).back(), "later");
}

// A site that goes on flooding tells its count once, then only every ten seconds: a count a
// second from each of a few sites would flush the ring as surely as the lines themselves.
TEST(LogRing, ASustainedFloodTellsItsCountRarely) {
  auto ring = NewBuffer();
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  log->Error("the record an owner needs");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3300);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    log->Errorf("junk %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int folded = 0;
  for (const LogData& d : ring->Logs()) {
    if (d.MSG.ends_with(" more like this")) ++folded;
  }
  EXPECT_EQ(folded, 1);
  EXPECT_EQ(Messages(ring->Logs()).front(), "the record an owner needs");
}

TEST(LogRing, EmptyRingAndPartlyFilledRing) {
  auto ring = NewBuffer();
  EXPECT_TRUE(ring->Logs().empty());
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  log->Info("one");
  log->Warn("two");
  EXPECT_EQ(Messages(ring->Logs()), (std::vector<std::string>{"one", "two"}));
}

TEST(LogRing, ViewLevelFiltersAndDebugNeverArrives) {
  auto ring = NewBuffer();
  EXPECT_EQ(ring->ViewLevel(), 4u);
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  log->Error("e");
  log->Warning("w");
  log->Info("i");
  log->Debug("d");
  log->Trace("t");
  EXPECT_EQ(console.Lines().size(), 5u);  // every level is printed

  struct Case {
    uint32_t view;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {"e"}},
      {3, {"e", "w"}},
      {4, {"e", "w", "i"}},
      {5, {"e", "w", "i"}},
      {6, {"e", "w", "i"}},
      {1000, {"e", "w", "i"}},
  };
  for (const Case& c : cases) {
    ring->SetLevel(c.view);
    EXPECT_EQ(ring->ViewLevel(), c.view);
    EXPECT_EQ(Messages(ring->Logs()), c.want) << "view level " << c.view;
  }
}

TEST(LogRing, LevelNamesCountCaseInsensitivelyAndUnknownOnesAsInfo) {
  struct Case {
    const char* name;
    uint32_t want;
  };
  const Case cases[] = {
      {"panic", 0},   {"FATAL", 1}, {"error", 2},    {"Error", 2}, {"warn", 3},
      {"WARNING", 3}, {"info", 4},  {"debug", 5},    {"trace", 6}, {"bogus", 4},
      {"", 4},        {"err", 4},   {"warnings", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelNumber(c.name), c.want) << c.name;

  // Through the ring: a record of an unknown level shows from view level 4 on.
  auto ring = NewBuffer();
  ASSERT_TRUE(ring->Write(R"({"level":"bogus","msg":"odd"})").ok());
  ring->SetLevel(3);
  EXPECT_TRUE(ring->Logs().empty());
  ring->SetLevel(4);
  EXPECT_EQ(Messages(ring->Logs()), std::vector<std::string>{"odd"});
}

TEST(LogRing, WriteStoresOneJsonRecordAndDropsWhatDoesNotParse) {
  auto ring = NewBuffer();
  struct Case {
    std::string bytes;
    size_t want;
  };
  const Case cases[] = {
      {"not json", 0},
      {R"({"level":"error","msg":)", 0},
      {R"({"level":"error","msg":5})", 0},  // a record of the wrong shape
      {R"(["level","error"])", 0},
      {R"({"level":"error","msg":"kept"})", 30},
  };
  for (const Case& c : cases) {
    auto r = ring->Write(c.bytes);
    ASSERT_TRUE(r.ok()) << c.bytes;
    EXPECT_EQ(*r, c.want) << c.bytes;
  }
  EXPECT_EQ(Messages(ring->Logs()), std::vector<std::string>{"kept"});
}

// Records what the logger hands to the ring.
class RecordingBuffer : public Buffer {
 public:
  std::vector<LogData> Logs() override { return {}; }
  void SetLevel(uint32_t) override {}
  uint32_t ViewLevel() override { return 4; }
  Result<size_t> Write(std::string_view bytes) override {
    written.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> written;
};

TEST(LogRing, LoggerHandsOverJsonRecordsWithKeysInOrder) {
  auto ring = std::make_shared<RecordingBuffer>();
  ConsoleCapture console;
  auto log = New(ring, console.fd());
  const int line = __LINE__ + 1;
  log->Warnf("disk %s \"full\"", "sd");
  log->Debug("not stored");
  log->Trace("not stored");

  ASSERT_EQ(ring->written.size(), 1u);
  std::regex want(R"(^\{"file":"logger_ring_test\.cpp:)" + std::to_string(line) +
                  R"(","func":"TestBody","level":"warning","msg":"disk sd \\"full\\"",)"
                  R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^"]+"\}$)");
  EXPECT_TRUE(std::regex_match(ring->written[0], want)) << ring->written[0];
}

}  // namespace
}  // namespace hovar::logger
