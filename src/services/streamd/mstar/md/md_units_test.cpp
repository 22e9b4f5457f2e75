/*
 * Checks the three parts of motion detection that need no chip. Table cases turn percent
 * rectangles into cells and a mask, made-up clock times drive the sender's state machine, and bus
 * arguments go straight into the registry. The sender tests share one helper that fires due holds
 * before each new value, so nothing sleeps and the send times can be compared exactly. The last
 * test runs real threads against the registry and checks only the table they leave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/streamd/mstar/md/md_regions.h"
#include "services/streamd/mstar/md/md_registry.h"
#include "services/streamd/mstar/md/md_sender.h"

namespace hovar::streamd::md {
namespace {

// ---- Regions and mask ----

std::vector<int> Watched(const std::vector<bool>& mask) {
  std::vector<int> cells;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) cells.push_back(static_cast<int>(i));
  }
  return cells;
}

// The mask is laid out row by row, so the column count must match the grid: row 79 of a turned
// picture starts at 4740 with 60 columns, but at 6320, past the 4800 cells, with 80.
int Cell(int row, int col, int columns = 80) { return row * columns + col; }

TEST(MdRegionsTest, ScaledRegionsMakeTheMask) {
  struct Case {
    const char* name;
    std::vector<Rectangle> regions;
    Grid grid;
    std::vector<Rectangle> cells;
    // The exact count catches stray watched cells that the samples in the next field don't name.
    size_t watched;
    std::vector<int> in, out;  // cells that must and must not be watched
  };
  const Grid plain{}, turned = GridFor(90);
  // Ten percent is 64 by 48 pixels, so 8 by 6 cells, 48 in all. In the overlap case both
  // rectangles have 16 x 12 = 192 cells and share 48, which each of them loses. A full picture
  // gives right edge 80, clamped to 79, and since the edge is exclusive column 79 stays unwatched.
  // In the rounding case top and bottom both land in row 7, so the rectangle has no height and
  // watches nothing.
  const std::vector<Case> cases = {
      {"no regions", {}, plain, {}, 0, {}, {Cell(0, 0)}},
      {"ten percent square",
       {{0, 0, 10, 10}},
       plain,
       {{0, 0, 8, 6}},
       48,
       {Cell(0, 0), Cell(5, 7)},
       {Cell(6, 0), Cell(0, 8)}},
      {"reversed corners", {{10, 10, 0, 0}}, plain, {{0, 0, 8, 6}}, 48, {Cell(5, 7)}, {}},
      {"identical rectangles cancel",
       {{0, 0, 10, 10}, {0, 0, 10, 10}},
       plain,
       {{0, 0, 8, 6}, {0, 0, 8, 6}},
       0,
       {},
       {Cell(0, 0)}},
      {"overlap leaves its common part unwatched",
       {{0, 0, 20, 20}, {10, 10, 30, 30}},
       plain,
       {{0, 0, 16, 12}, {8, 6, 24, 18}},
       2 * (192 - 48),
       {Cell(0, 0), Cell(17, 23)},
       {Cell(6, 8), Cell(11, 15)}},
      {"whole picture stops short of the last column and row",
       {{0, 0, 100, 100}},
       plain,
       {{0, 0, 79, 59}},
       79 * 59,
       {Cell(58, 78)},
       {Cell(0, 79), Cell(59, 0)}},
      // 33 % of 640 is 211.2 pixels: cell 26; 12.5 % of 480 is 60 pixels: cell 7.
      {"rounding to pixels, then whole cells",
       {{33, 12, 34, 13}},
       plain,
       {{26, 7, 27, 7}},
       0,
       {},
       {}},
      {"rotated picture has rows of 60 cells",
       {{0, 0, 100, 100}},
       turned,
       {{0, 0, 59, 79}},
       59 * 79,
       {Cell(78, 58, 60)},
       {Cell(0, 59, 60), Cell(79, 0, 60)}},
  };
  for (const Case& c : cases) {
    const std::vector<Rectangle> cells = calcScaledRoiRects(c.regions, c.grid);
    EXPECT_EQ(cells, c.cells) << c.name;
    const std::vector<bool> mask = RoiMask(cells, c.grid);
    // Fatal, because the loops below index the mask by cell number and would read past the end of
    // a shorter one.
    ASSERT_EQ(mask.size(), static_cast<size_t>(kGridCells)) << c.name;
    EXPECT_EQ(Watched(mask).size(), c.watched) << c.name;
    for (int cell : c.in) EXPECT_TRUE(mask[cell]) << c.name << " cell " << cell;
    for (int cell : c.out) EXPECT_FALSE(mask[cell]) << c.name << " cell " << cell;
  }
}

TEST(MdRegionsTest, CountsOnlyMovingCellsThatAreWatched) {
  std::vector<uint8_t> map(kGridCells, 0);
  const std::vector<bool> mask = RoiMask(calcScaledRoiRects({{0, 0, 10, 10}}, {}), {});
  map[Cell(0, 0)] = 255;    // watched, moving
  map[Cell(1, 1)] = 254;    // watched, not quite moving
  map[Cell(30, 40)] = 255;  // moving, not watched
  EXPECT_EQ(CountMovingCells(map.data(), mask), 1);
  // With no rectangles no cell is watched, so the two cells at 255 count for nothing.
  EXPECT_EQ(CountMovingCells(map.data(), RoiMask({}, {})), 0);
}

// ---- Sender ----

using Clock = MotionSender::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives a sender with made-up times: values at given times, the hold timer
// firing whenever its deadline passes, and records what subscribers get.
struct Drive {
  explicit Drive(seconds hold) : s(hold) {}
  // Fires a hold due at or before t with its own deadline as the time, not t, so the recorded send
  // time is exact. OnTime clears the hold, which ends the loop.
  void RunTo(Clock::time_point t) {
    // The deadline is read before OnTime clears it: the arguments of one call have no order.
    while (s.Deadline() && *s.Deadline() <= t) {
      const Clock::time_point due = *s.Deadline();
      Record(s.OnTime(due), due);
    }
  }
  void Value(bool v, Clock::time_point t) {
    // A hold due exactly at t fires before the value at t, so motion that returns on the deadline
    // is too late to prevent the false.
    RunTo(t);
    Record(s.OnValue(v, t), t);
  }
  void Record(const MotionSender::Step& step, Clock::time_point t) {
    if (step.send) sent.push_back({*step.send, t});
  }
  MotionSender s;
  std::vector<std::pair<bool, Clock::time_point>> sent;
};

TEST(MdSenderTest, HoldCountsFromTheFirstEndOfMotion) {
  const Clock::time_point t0{};
  Drive d(seconds(5));
  // Motion for 2 s, again 3 s after it ended for 1 s: false 5 s after the first end.
  d.Value(true, t0);
  // Repeats the last value, which the sender must ignore.
  d.Value(true, t0 + seconds(1));
  d.Value(false, t0 + seconds(2));
  d.Value(true, t0 + seconds(5));
  // Falls inside the hold that runs from second 2 to second 7, and must not move its end to second
  // 11.
  d.Value(false, t0 + seconds(6));
  d.RunTo(t0 + seconds(30));
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_EQ(d.sent[0], std::make_pair(true, t0));
  EXPECT_EQ(d.sent[1], std::make_pair(false, t0 + seconds(7)));
}

TEST(MdSenderTest, MotionStillGoingWhenTheHoldEndsKeepsSubscribersNotified) {
  const Clock::time_point t0{};
  Drive d(seconds(3));
  d.Value(true, t0);
  d.Value(false, t0 + seconds(1));
  d.Value(true, t0 + seconds(2));
  // The hold from second 1 ends at second 4, when motion has been back since second 2, so it is
  // cleared without a send.
  d.RunTo(t0 + seconds(10));
  EXPECT_EQ(d.sent.size(), 1u);  // the one true; the hold found motion again
  EXPECT_TRUE(d.s.Notified());
  d.Value(false, t0 + seconds(11));  // a new end starts a new hold
  d.RunTo(t0 + seconds(20));
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_EQ(d.sent[1], std::make_pair(false, t0 + seconds(14)));
}

TEST(MdSenderTest, NoHoldSendsFalseAtOnce) {
  const Clock::time_point t0{};
  Drive d(seconds(0));
  d.Value(true, t0);
  // No RunTo is needed afterwards: with a zero hold the deadline is this very moment, and OnValue
  // completes the hold itself.
  d.Value(false, t0 + milliseconds(300));
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_EQ(d.sent[1], std::make_pair(false, t0 + milliseconds(300)));
  EXPECT_FALSE(d.s.Deadline());
}

TEST(MdSenderTest, StopSendsOneFinalFalseOnlyWhenNotified) {
  const Clock::time_point t0{};
  {
    Drive d(seconds(5));
    d.Value(true, t0);
    d.Value(false, t0 + seconds(1));  // a hold pending
    const MotionSender::Step step = d.s.OnStop();
    ASSERT_TRUE(step.send);
    EXPECT_FALSE(*step.send);
    EXPECT_FALSE(d.s.Deadline());  // the pending hold sends no second one
    EXPECT_FALSE(d.s.OnStop().send);
  }
  {
    Drive d(seconds(5));
    // Equals the sender's initial value, so subscribers were never told of motion and a stop owes
    // them nothing.
    d.Value(false, t0);
    EXPECT_FALSE(d.s.OnStop().send);
  }
}

// ---- Registry ----

TEST(MdRegistryTest, BusCommandsAddReplaceAndRemove) {
  MdRegistry reg;
  std::vector<std::string> calls;
  auto handler = [&](const std::string& tag) {
    // The tag is copied because the handler runs after this factory call has returned; calls is
    // shared by reference to collect the order.
    return EventHandler([&calls, tag](const Args& a) {
      ASSERT_EQ(a.size(), 2u);
      ASSERT_TRUE(a[0].Is<bool>());
      EXPECT_TRUE(a[1].Empty());
      calls.push_back(tag + (*a[0].As<bool>() ? ":true" : ":false"));
    });
  };
  Result<Value> added = reg.AddHandle({std::string("osd"), handler("first")});
  ASSERT_TRUE(added.ok());
  // A missing or non-bool answer is read as true, so it fails the comparison instead of being
  // dereferenced.
  EXPECT_EQ(added->As<bool>() ? *added->As<bool>() : true, false);  // no motion yet
  ASSERT_TRUE(reg.AddHandle({std::string("osd"), handler("second")}).ok());
  reg.Notify(true);
  EXPECT_EQ(calls, std::vector<std::string>{"second:true"});
  EXPECT_EQ(reg.Size(), 1u);
  // A newcomer during motion learns of it from its answer.
  added = reg.AddHandle({std::string("onvif"), handler("late")});
  ASSERT_TRUE(added.ok() && added->As<bool>());
  EXPECT_TRUE(*added->As<bool>());
  EXPECT_TRUE(reg.DelHandle({std::string("onvif")}).ok());

  struct Case {
    const char* name;
    Args args;
    bool add;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"add without handler", {std::string("x")}, true, &ErrNotAllArguments},
      {"add with one too many", {std::string("x"), handler("x"), 1}, true, &ErrNotAllArguments},
      {"add with a number for a name", {1, handler("x")}, true, &ErrIncorrectDataType},
      {"add with a text for a handler",
       {std::string("x"), std::string("y")},
       true,
       &ErrIncorrectDataType},
      {"delete without name", {}, false, &ErrNotAllArguments},
      {"delete with a number", {7}, false, &ErrIncorrectDataType},
      {"delete an unknown name", {std::string("ftp")}, false, &ErrNotFound},
  };
  for (const Case& c : cases) {
    Result<Value> r = c.add ? reg.AddHandle(c.args) : reg.DelHandle(c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
  }
  // Only "osd" should be left here, so an empty table after this also shows that none of the
  // refused adds stored "x".
  EXPECT_TRUE(reg.DelHandle({std::string("osd")}).ok());
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(MdRegistryTest, ConcurrentSubscribersWhileEventsFire) {
  MdRegistry reg;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    bool state = false;
    while (!stop) reg.Notify(state = !state);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Sixteen threads share eight names, so two threads compete for each entry.
      const std::string name = "sub" + std::to_string(t % 8);
      for (int i = 0; i < 200; ++i) {
        reg.Add(name, [&calls](const Args&) { ++calls; });
        (void)reg.Del(name);  // another thread may have removed it first
      }
    });
  }
  // The subscribers finish first, so that events keep firing during all their changes.
  for (std::thread& t : threads) t.join();
  stop = true;
  notifier.join();
  // Each thread follows its Add with a Del of the same name, so the last change to a name is a
  // removal in whatever order the threads run. The number of calls depends on scheduling and is
  // not checked.
  EXPECT_EQ(reg.Size(), 0u);
}

}  // namespace
}  // namespace hovar::streamd::md
