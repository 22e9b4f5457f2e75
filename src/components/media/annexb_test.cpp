/*
 * Checks NextNal against a table of small buffers, walking each one from its starting offset until
 * no start code is left and comparing the offsets found.
 */
#include "components/media/annexb.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace hovar::media {
namespace {

using Spans = std::vector<std::tuple<size_t, size_t, size_t>>;  // leadEnd, begin, end

Spans Scan(const std::vector<uint8_t>& data, size_t from) {
  Spans out;
  // Resuming at end lands on the next start code's first byte, or on the data's size, where the
  // search finds nothing and the loop stops.
  for (auto n = NextNal(data, from); n; n = NextNal(data, n->end))
    out.emplace_back(n->leadEnd, n->begin, n->end);
  return out;
}

TEST(AnnexB, UnitsBetweenStartCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t from;
    Spans want;
  };
  // In the first case the unit 67 AA ends at 6, which is also the next leadEnd.
  const Case cases[] = {
      {"4-byte then 3-byte", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68}, 0, {{0, 4, 6}, {6, 9, 10}}},
      {"bytes before the first start code", {7, 7, 0, 0, 1, 0x65}, 0, {{2, 5, 6}}},
      // A zero before from belongs to the caller's earlier data.
      {"zero before from", {0, 0, 0, 1, 0x65}, 1, {{1, 4, 5}}},
      {"a start code that ends the data", {0, 0, 1, 0x65, 0, 0, 0, 1}, 0, {{0, 3, 4}, {4, 8, 8}}},
      {"start codes back to back", {0, 0, 1, 0, 0, 1, 0x41}, 0, {{0, 3, 3}, {3, 6, 7}}},
      {"no start code", {0, 1, 0, 0, 2, 0, 0}, 0, {}},
      {"nothing", {}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.data, c.from), c.want) << c.name;
}

}  // namespace
}  // namespace hovar::media
