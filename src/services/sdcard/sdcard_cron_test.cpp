/*
 * Checks the cron parser and its next-time search from two sides. One test feeds the same
 * expressions and start times to the Python croniter package and to Cron, and compares five
 * successive times for each pair. The other works without Python and fixes the zone arithmetic, an
 * expression that never comes due, and a list of texts Parse must refuse.
 */
#include "services/sdcard/sdcard_cron.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "skip.h"

namespace hovar::sdcard {
namespace {

using std::chrono::system_clock;

// For each line "start expression" of the input, the next five times after
// start as croniter gives them (seconds since 1970), one line each.
std::vector<std::vector<int64_t>> Croniter(const std::string& input) {
  // All cases travel in one argument, so Python starts once for the whole table. split(' ', 1)
  // cuts only at the first space, which keeps the spaces inside the expression.
  std::string script =
      "import sys, datetime\n"
      "from croniter import croniter\n"
      "for line in sys.argv[1].splitlines():\n"
      "  start, expr = line.split(' ', 1)\n"
      "  it = croniter(expr, datetime.datetime.fromtimestamp(int(start), datetime.timezone.utc))\n"
      "  print(' '.join(str(int(it.get_next(float))) for _ in range(5)))\n";
  auto r = testing::RunProgram({"/usr/bin/python3", "-c", script, input});
  std::vector<std::vector<int64_t>> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    out.emplace_back();
    for (int64_t v; words >> v;) out.back().push_back(v);
  }
  return out;
}

TEST(Cron, AgreesWithCroniter) {
  // An import that fails skips the test, so a machine without the package doesn't report a failure
  // of Cron.
  if (testing::RunProgram({"/usr/bin/python3", "-c", "import croniter"}).exitCode != 0) {
    HOVAR_SKIP("python3-croniter is missing");
  }
  const char* exprs[] = {
      "* * * * *",      "*/15 * * * *", "0 10 * * *",   "30 2 * * 1-5",    "0 0 1 1 *",
      "5,35 */3 * * *", "0 12 * * sun", "0 12 * * 7",   "0 0 29 2 *",      "0 9 13 * 5",
      "0 8 1-7 * mon",  "15 14 1 * *",  "0 22 * * 1-5", "23 0-20/2 * * *", "0 0 * jan,jul *",
      "*/7 * * * *",    "0 4 8-14 * *", "0 0 31 * *",   "10-20/5 8 * * *", "0 0 */2 * *",
      "@hourly",        "@weekly",      "@monthly",     "0 12 */2 * 3",
  };
  // 2026-01-31 23:59:30, 2024-02-28 12:00:00, 2027-12-31 23:00:00 UTC.
  const int64_t starts[] = {1769903970, 1709121600, 1830294000};
  // The lines are built with expressions outside and starts inside. The comparison below walks the
  // same nesting, because row is the only link between an answer and its question.
  std::string input;
  for (const char* e : exprs) {
    for (int64_t start : starts) input += std::to_string(start) + " " + e + "\n";
  }
  std::vector<std::vector<int64_t>> answers = Croniter(input);
  // A script that died half-way would give fewer rows; stopping here keeps answers[row++] within
  // bounds.
  ASSERT_EQ(answers.size(), std::size(exprs) * std::size(starts));
  size_t row = 0;
  for (const char* e : exprs) {
    Result<Cron> cron = Cron::Parse(e);
    ASSERT_TRUE(cron.ok()) << e << ": " << cron.error().Text();
    for (int64_t start : starts) {
      const std::vector<int64_t>& want = answers[row++];
      ASSERT_EQ(want.size(), 5u) << e;
      system_clock::time_point t{std::chrono::seconds(start)};
      for (int64_t w : want) {
        std::optional<system_clock::time_point> next = cron->Next(t, Zone{"GMT", 0});
        ASSERT_TRUE(next.has_value()) << e;
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count(), w)
            << e << " from " << start;
        // Each answer is the next start, so Next must go strictly forward: for "* * * * *" from
        // 1769903970 the first two answers are 1769904000 and 1769904060.
        t = *next;
      }
    }
  }
}

TEST(Cron, EvaluatesInTheZoneAndRefusesNonsense) {
  // 10:00 at GMT+3 is 07:00 UTC.
  Result<Cron> cron = Cron::Parse("0 10 * * *");
  ASSERT_TRUE(cron.ok());
  system_clock::time_point start{std::chrono::seconds(1767225600)};  // 2026-01-01 00:00 UTC
  auto next = cron->Next(start, Zone{"GMT+3", 3 * 3600});
  ASSERT_TRUE(next);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count(),
            1767225600 + 7 * 3600);
  // 30 February passes the range checks of Parse, so it is Next that has to give up and return
  // nothing.
  EXPECT_FALSE(Cron::Parse("0 0 30 2 *")->Next(start, Zone{}).has_value()) << "never comes";
  for (const char* bad :
       {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
        "* * * * 8", "*/0 * * * *", "5-1 * * * *", "a * * * *", "1,,2 * * * *", "@often"}) {
    EXPECT_FALSE(Cron::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace hovar::sdcard
