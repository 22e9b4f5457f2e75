/*
 * Judges the JSON helpers by their results: the layout against the real jq program and a fixed
 * text, the refusals by their error texts, and number conversion by the kind of each value. The
 * depth tests use text and values nested far beyond the limit, which would exhaust the stack if a
 * walk recursed without a bound.
 */
#include "components/config/config_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "interfaces/json_text.h"
#include "run_program.h"

namespace hovar::config {
namespace {

using json = nlohmann::json;

constexpr const char* kJq = "/usr/bin/jq";

// What `jq -S --indent 1 -j .` prints for text, the layout the user file must have.
std::string Jq(const std::string& text) {
  // The process id keeps test binaries running side by side from overwriting each other's input.
  std::string path =
      (std::filesystem::temp_directory_path() / ("config-json-test-" + std::to_string(getpid())))
          .string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before jq
  // reads the file.
  std::ofstream(path, std::ios::binary) << text;
  auto jq = hovar::testing::RunProgram({kJq, "-S", "--indent", "1", "-j", ".", path});
  std::filesystem::remove(path);
  // No serialised JSON equals this text, so a failing jq fails the comparison.
  return jq.exitCode == 0 ? jq.out : "jq failed";
}

TEST(SerializeTest, WritesTheLayoutOfJq) {
  ASSERT_TRUE(std::filesystem::exists(kJq)) << "jq is needed to judge the layout";
  json numbers = json::array();
  // The values lie on both sides of the notation limits: 2.5e16 has two digits and 15 zeros and
  // stays fixed, while 1e17 would need 17 zeros and takes an exponent.
  for (double d : {3.0, -3.0, 0.0, -0.0, 0.1, 1.5e-7, 0.0001, 0.00001, 2.5e16, 1e17, 1e21, 1e300,
                   123456789012345678.0, 12345678901234567890123.0, 3.14159, -2.5e-300, 4.9e-324,
                   std::numeric_limits<double>::max()}) {
    numbers.push_back(d);
  }
  const json cases[] = {
      json::object(),
      json::parse(R"({"b":[1,{"a":"x"}],"a":{},"c":[],"d":null,"e":true,"f":false})"),
      {{"numbers", numbers}},
      {{"escapes",
        "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f ctl \x01\x1f del \x7f"}},
      {{"utf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7 \xE2\x80\xA8"}},
      {{"invalid",
        "a\xFF"
        "b\xC3(\xED\xA0\x80\xF4\x90\x80\x80\xC0\xAF"}},
      {{"Z", 1}, {"a", 2}, {"_", 3}, {"\xC3\xA9", 4}, {"10", 5}, {"9", 6}, {"", 7}},
      {{"\xFF", 1}, {"\xFE", 2}, {"b", 3}},
      {{"deep",
        {{"a",
          {{"b", {{"c", json::array({json::array(), json::object(), json::array({1, 2})})}}}}}}}},
  };
  for (const auto& c : cases) {
    auto text = Serialize(c);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    // jq is given the serialised text itself, so equality means that jq would reprint the file
    // unchanged. It does not show that the values are right; GoldenLayout compares those with a
    // fixed text.
    EXPECT_EQ(*text, Jq(*text));
    EXPECT_NE(text->back(), '\n');
  }
}

TEST(SerializeTest, GoldenLayout) {
  json j = json::parse(R"({"b":[1,{"a":"x"}],"a":{"n":3.0,"f":0.5},"c":[]})");
  // Parsing leaves 1 an integer and 3.0 a double. Once both are doubles they must still print
  // without a fraction.
  NormalizeNumbers(j);
  auto text = Serialize(j);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n \"a\": {\n  \"f\": 0.5,\n  \"n\": 3\n },\n \"b\": [\n  1,\n  {\n   \"a\": \"x\"\n "
            " }\n ],\n \"c\": []\n}");
  auto compact = SerializeCompact(j);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"a":{"f":0.5,"n":3},"b":[1,{"a":"x"}],"c":[]})");
}

TEST(SerializeTest, RefusesValuesJsonCannotHold) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number sits two objects deep, so its error has to travel up through both levels.
    auto text = Serialize(json{{"x", {{"y", d}}}});
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().Text().find("json: unsupported value"), std::string::npos);
  }
  EXPECT_FALSE(Serialize(json::binary({1, 2})).ok());
}

TEST(NormalizeNumbersTest, EveryNumberBecomesADouble) {
  // The input holds signed, unsigned and floating numbers. 18446744073709551615 fits only the
  // unsigned kind, and "4" is a text that must stay one.
  json j = json::parse(R"({"a":1,"b":[2,{"c":-3}],"d":18446744073709551615,"e":"4","f":1.5})");
  NormalizeNumbers(j);
  EXPECT_TRUE(j["a"].is_number_float());
  EXPECT_TRUE(j["b"][0].is_number_float());
  EXPECT_TRUE(j["b"][1]["c"].is_number_float());
  EXPECT_EQ(j["b"][1]["c"].get<double>(), -3.0);
  EXPECT_TRUE(j["d"].is_number_float());
  EXPECT_TRUE(j["e"].is_string());
  EXPECT_EQ(j["f"].get<double>(), 1.5);
}

// Arrays nested n deep around a 1, as text and as a value built without recursion.
std::string NestedText(int n) { return std::string(n, '[') + "1" + std::string(n, ']'); }
// Each array but the innermost holds just the next one, so inner stays valid while the chain
// grows. Nested(1) is [1].
json Nested(int n) {
  json root = json::array();
  json* inner = &root;
  for (int i = 1; i < n; ++i) inner = &inner->emplace_back(json::array());
  inner->push_back(1);
  return root;
}

TEST(DepthTest, NestingBeyondTheLimitIsRefusedEverywhere) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {NestedText(kMaxJsonDepth), true},
      {NestedText(kMaxJsonDepth + 1), false},
      {NestedText(50000), false},
      {std::string(50000, '['), false},  // truncated as well: the depth is what is reported
      {R"({"a":")" + std::string(1000, '[') + R"("})", true},  // brackets inside a text
      {R"({"a":"\\","b":)" + std::string(1000, '['), false},   // an escaped backslash ends one
  };
  for (const Case& c : cases) {
    // Some texts are 100,000 bytes long; a failure message shows only the start.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error().Text());
    // In a text that starts with brackets alone, the first one too many is byte kMaxJsonDepth + 1.
    // In the object cases it comes later, so only the refusal is checked there.
    if (!c.ok && c.text.starts_with('[')) {
      EXPECT_EQ(parsed.error().Text(), "JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                           " levels at byte " + std::to_string(kMaxJsonDepth + 1));
    }
  }

  // Values built by a caller: the same bound, walked without recursion.
  EXPECT_FALSE(CheckDepth(Nested(kMaxJsonDepth)));
  json deep = Nested(100000);
  EXPECT_TRUE(CheckDepth(deep));
  NormalizeNumbers(deep);
  // The deepest value still allowed: its innermost array has depth kMaxJsonDepth - 1.
  EXPECT_FALSE(Serialize(Nested(kMaxJsonDepth)).error());
  auto text = Serialize(deep);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(),
            "json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

TEST(KindTypeNameTest, OneNamePerKind) {
  json number = 1.0;
  EXPECT_EQ(KindTypeName(json::object()), "map[string]interface {}");
  EXPECT_EQ(KindTypeName(json::array()), "[]interface {}");
  EXPECT_EQ(KindTypeName("x"), "string");
  EXPECT_EQ(KindTypeName(number), "float64");
  EXPECT_EQ(KindTypeName(true), "bool");
  EXPECT_EQ(KindTypeName(nullptr), "<nil>");
}

}  // namespace
}  // namespace hovar::config
