/*
 * Checks the section readers, the mirror parser, the log level checker and the network reader
 * against two in-memory fakes. FakeConfig hands out sections of a JSON tree, and FakeBus gives a
 * fixed answer to one command. The table tests that read sections build a new fake for each row,
 * so rows share no state, and SCOPED_TRACE puts the row's name into a failure. Error texts are
 * compared in full, so new wording in the record reader or a renamed record type shows up here.
 */
#include "interfaces/readers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "interfaces/bus_commands.h"

namespace hovar {
namespace {

using json = nlohmann::json;

// Serves sections from a fixed tree, answering like the store does.
class FakeConfig final : public Config {
 public:
  explicit FakeConfig(json tree) : tree_(std::move(tree)) {}
  // There are three outcomes for a reader to pass on: "not found" for an absent section, an error
  // naming a section that is no object, or a copy of the object.
  Result<json> GetConfig(std::string_view section) override {
    auto it = tree_.find(std::string(section));
    if (it == tree_.end()) return ErrNotFound;
    if (!it->is_object()) return Errorf("%s is not object", section);
    return *it;
  }
  // The rest of the interface gets neutral stubs, since the readers under test call GetConfig
  // alone.
  Result<json> GetConfigArray(std::string_view) override { return ErrNotFound; }
  Result<json> GetExtraData() override { return json::object(); }
  json GetRawConfig() override { return tree_; }
  Error Reset(bool) override { return {}; }
  void SetChecker(std::string_view, ConfigChecker) override {}
  Error SetConfig(const json&) override { return {}; }
  Error SetExtraData(const json&) override { return {}; }
  void SetHandler(std::string_view, ConfigHandler) override {}
  Error Update(std::string_view, const SectionChange&) override { return {}; }

 private:
  json tree_;
};

// Answers kNetGetInfo with a fixed result.
class FakeBus final : public ZBus {
 public:
  explicit FakeBus(Result<Value> answer) : answer_(std::move(answer)) {}
  // Service, command and the empty argument list must all match, so a reader that called something
  // else would get ErrNotFound instead of the fixed answer.
  Result<Value> CallArgs(std::string_view service, std::string_view command,
                         const Args& args) override {
    if (service != kNetGetInfo.service || command != kNetGetInfo.name || !args.empty()) {
      return ErrNotFound;
    }
    return answer_;
  }
  Error Register(std::string_view, std::string_view, ZBusHandler) override { return {}; }
  Error Unregister(std::string_view, const std::vector<std::string>&) override { return {}; }

 private:
  Result<Value> answer_;
};

json Stream(double width, double height) {
  return {{"width", width}, {"height", height}, {"codec", "h264"}};
}

// A null streams argument leaves the key out altogether, which is how the case without streams is
// built.
json Videod(json common, json streams) {
  json section = {{"common", std::move(common)}};
  if (!streams.is_null()) section["streams"] = std::move(streams);
  return section;
}

// The heights 1080 and 360 are not multiples of 32, so a swap makes the rounding visible; 0x0
// shows that a zero size stays zero.
json ThreeStreams() {
  return {{"main_stream", Stream(1920, 1080)},
          {"sub_stream", Stream(640, 360)},
          {"mob_stream", Stream(0, 0)}};
}

struct Size {
  int32_t width;
  int32_t height;
};

TEST(VideoConfigTest, ConvertsRotationMirrorAndStreams) {
  struct Case {
    std::string name;
    json tree;
    std::string error;  // "" for success
    // Rows that expect an error leave out the transform and sizes, which the loop does not look at
    // for them.
    TransformObj transform;
    Size main, sub, mob;
  };
  // In the swapped rows 1920x1080 becomes 1056x1920: 1080 rounds down to 33 * 32 = 1056, while
  // 1920 is already 60 * 32. In the same way 640x360 becomes 352x640. Rotations of 180 and -90
  // keep 1080 as it is, because rounding is part of the swap.
  const Case cases[] = {
      {"rotation 90 swaps and rounds down to 32",
       {{"videod", Videod({{"rotation", 90}, {"mirror", "disabled"}}, ThreeStreams())}},
       "",
       {false, false, 90},
       {1056, 1920},
       {352, 640},
       {0, 0}},
      {"rotation 270 swaps and rounds down to 32",
       {{"videod", Videod({{"rotation", 270}, {"mirror", "all"}}, ThreeStreams())}},
       "",
       {true, true, 270},
       {1056, 1920},
       {352, 640},
       {0, 0}},
      {"rotation 180 keeps sizes",
       {{"videod", Videod({{"rotation", 180}, {"mirror", "vertical"}}, ThreeStreams())}},
       "",
       {false, true, 180},
       {1920, 1080},
       {640, 360},
       {0, 0}},
      {"negative rotation keeps sizes",
       {{"videod", Videod({{"rotation", -90}, {"mirror", "horizontal"}}, ThreeStreams())}},
       "",
       {true, false, -90},
       {1920, 1080},
       {640, 360},
       {0, 0}},
      {"per-stream rotation plays no part",
       {{"videod",
         Videod({{"rotation", 0}, {"mirror", "disabled"}},
                {{"main_stream", {{"width", 1920}, {"height", 1080}, {"rotation", 90}}}})}},
       "",
       {false, false, 0},
       {1920, 1080},
       {0, 0},
       {0, 0}},
      {"no streams gives three zero streams",
       {{"videod", Videod({{"mirror", "disabled"}}, nullptr)}},
       "",
       {false, false, 0},
       {0, 0},
       {0, 0},
       {0, 0}},
      {"keys match in any letter case",
       {{"videod",
         {{"COMMON", {{"Rotation", 90}, {"MIRROR", "disabled"}}},
          {"Streams", {{"Main_Stream", {{"WIDTH", 640}, {"Height", 360}}}}}}}},
       "",
       {false, false, 90},
       {352, 640},
       {0, 0},
       {0, 0}},
      {"mirror with a capital letter",
       {{"videod", Videod({{"mirror", "Horizontal"}}, ThreeStreams())}},
       "Horizontal: not support"},
      {"empty mirror", {{"videod", Videod({{"rotation", 0}}, ThreeStreams())}}, ": not support"},
      {"fraction for an integer",
       {{"videod", Videod({{"mirror", "disabled"}}, {{"main_stream", Stream(1920.5, 1080)}})}},
       "json: cannot unmarshal number 1920.5 into field RawVideoAttr.streams.main_stream.width of "
       "type int"},
      {"missing section", json::object(), "not found"},
      {"section not an object", {{"videod", json::array()}}, "videod is not object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig cfg(c.tree);
    auto got = VideoConfig(cfg);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test, not just this row, before error() is read from a result that
      // holds a value.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Transform, c.transform);
    // The rotation is kept twice: in Common as it was read, and in Transform.
    EXPECT_EQ(got->Common.Rotation, c.transform.Rotation);
    // This must stop the test on a mismatch, because the loop below indexes three streams.
    ASSERT_EQ(got->Streams.size(), 3u);
    const Size want[] = {c.main, c.sub, c.mob};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got->Streams[i].StreamAttr.Width, want[i].width) << "stream " << i;
      EXPECT_EQ(got->Streams[i].StreamAttr.Height, want[i].height) << "stream " << i;
    }
  }
}

// Settings that VideoConfig does not convert, nested ones included, must arrive as stored.
TEST(VideoConfigTest, CopiesCommonAndStreamSettings) {
  FakeConfig cfg(
      json{{"videod",
            Videod({{"mirror", "horizontal"}, {"brightness", 55}, {"md", {{"sensitivity", 7}}}},
                   ThreeStreams())}});
  auto got = VideoConfig(cfg);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The mirror text stays in Common even though Transform holds its parsed form.
  EXPECT_EQ(got->Common.Mirror, "horizontal");
  EXPECT_EQ(got->Common.Brightness, 55);
  EXPECT_EQ(got->Common.MD.Sensitivity, 7u);
  EXPECT_EQ(got->Streams[0].StreamAttr.Codec, "h264");
  // A default VideoAttr has no streams, so a result with three of them counts as filled whatever
  // their values.
  EXPECT_FALSE(got->IsEmpty());
}

// The refused texts are a capital letter, no text and a trailing blank: nothing is folded or
// trimmed before the comparison.
TEST(ParseMirrorModeTest, AcceptsExactlyTheFourNames) {
  struct Case {
    std::string text;
    bool ok;
    MirrorMode mode;
  };
  const Case cases[] = {
      {"disabled", true, {false, false}},
      {"horizontal", true, {true, false}},
      {"vertical", true, {false, true}},
      {"all", true, {true, true}},
      {"Horizontal", false, {}},
      {"", false, {}},
      {"all ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMirrorMode(c.text);
    // Stops on a wrong outcome, so that below the value is read from a success and the error from
    // a failure.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.mode);
    } else {
      EXPECT_TRUE(got.error().Is(ErrNotSupport));
      EXPECT_EQ(got.error().Text(), c.text + ": not support");
    }
  }
}

TEST(SectionReadersTest, ReadStrictly) {
  struct Case {
    std::string name;
    json tree;
    std::function<std::string(Config&)> read;  // the record as %+v, or the error text
    std::string want;
  };
  // Generic, because the readers return Results of different record types. With %+v, names, order
  // and values of all fields end up in one string comparison.
  auto show = [](const auto& r) {
    return r.ok() ? Sprintf("%+v", *r) : "error: " + r.error().Text();
  };
  // These lambdas refer to show, so they must not outlive this test's scope.
  auto log = [&](Config& c) { return show(LogConfig(c)); };
  auto audio = [&](Config& c) { return show(AudioConfig(c)); };
  auto onvif = [&](Config& c) { return show(OnvifConfig(c)); };
  auto httpd = [&](Config& c) { return show(HttpdConfig(c)); };
  // Whole doubles such as 3.0 and 8000.0 pass as integers and print without a fraction, while 3e9
  // fails because int32_t ends at 2147483647. Printed names come from the field table and not from
  // the JSON, so "xmlDump" shows as SoapXmlDump. The unknown key "extra" is skipped without an
  // error.
  const Case cases[] = {
      {"log level", {{"log", {{"level", 3.0}}}}, log, "{Level:3}"},
      {"log key in capitals", {{"log", {{"LEVEL", 3}}}}, log, "{Level:3}"},
      {"negative log level",
       {{"log", {{"level", -1}}}},
       log,
       "error: json: cannot unmarshal number -1 into field LogLevel.level of type uint32"},
      {"log level as text",
       {{"log", {{"level", "3"}}}},
       log,
       "error: json: cannot unmarshal string into field LogLevel.level of type uint32"},
      {"missing log", json::object(), log, "error: not found"},
      {"audio with an unknown key",
       {{"audiod",
         {{"enabled", true},
          {"codec", "g711a"},
          {"clock_rate", 8000.0},
          {"vqe", {{"enabled", true}}},
          {"extra", 1}}}},
       audio,
       "{Enabled:true Codec:g711a Bitrate:0 ClockRate:8000 Channels:0 Volume:0 "
       "VQE:{Enabled:true}}"},
      {"audio bit rate out of range",
       {{"audiod", {{"bitrate", 3e9}}}},
       audio,
       "error: json: cannot unmarshal number 3000000000.0 into field AudioAttr.bitrate of type "
       "int"},
      {"onvif",
       {{"onvif",
         {{"enabled", true},
          {"discovery_enabled", false},
          {"port", 8899.0},
          {"path", "/onvif"},
          {"netIntf", "eth0"},
          {"xmlDump", false}}}},
       onvif,
       "{Enabled:true DiscoveryEnabled:false Port:8899 Path:/onvif NetIntf:eth0 "
       "SoapXmlDump:false}"},
      {"onvif not an object", {{"onvif", "on"}}, onvif, "error: onvif is not object"},
      {"httpd",
       {{"httpd", {{"port_http", 80.0}, {"Port_Https", 443}}}},
       httpd,
       "{PortHttp:80 PortHttps:443}"},
      {"httpd port as text",
       {{"httpd", {{"port_http", "80"}}}},
       httpd,
       "error: json: cannot unmarshal string into field HttpdConfigObj.port_http of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig cfg(c.tree);
    EXPECT_EQ(c.read(cfg), c.want);
  }
}

// The log ring's view level is one of the named levels, panic 0 to trace 6.
TEST(SectionCheckersTest, LogLevelIsANamedLevel) {
  // 0 and 6.0 are the two ends of the range; 4.5 lies inside it but is not whole. -2147483649 is
  // one below the int32_t range and shows that the check compares doubles without narrowing them.
  // The error repeats the key as the request spelled it, hence "Level" in one row.
  struct Case {
    nlohmann::json section;
    std::string error;  // empty: taken
  } cases[] = {
      {{{"level", 4}}, ""},
      {{{"level", 0}}, ""},
      {{{"level", 6.0}}, ""},
      {nlohmann::json::object(), ""},
      {{{"level", 4.5}}, "level 4.5: not support"},
      {{{"level", -2147483649.0}}, "level -2.147483649e+09: not support"},
      {{{"level", 7}}, "level 7: not support"},
      {{{"Level", -1}}, "Level -1: not support"},
      {{{"level", "4"}}, "level: incorrect data type"},
  };
  for (const Case& c : cases) {
    Error err = CheckLogConfig(c.section);
    // One comparison covers both outcomes, since an Error that reports success has an empty text.
    EXPECT_EQ(err.Text(), c.error) << c.section;
  }
}

TEST(GetNetworkInfoTest, PassesAnswersAndErrorsThrough) {
  NetInfo info{"192.168.1.10", "255.255.255.0", "192.168.1.1"};
  // The answer travels as an untyped Value, and the typed call must give back an equal NetInfo.
  FakeBus ok{Value(info)};
  auto got = GetNetworkInfo(ok);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, info);

  FakeBus missing{ErrNotFound};
  // Tested for equality and not with Is, as the bus error must come back unwrapped.
  EXPECT_TRUE(GetNetworkInfo(missing).error() == ErrNotFound);

  // Here the bus call itself succeeds; it is the conversion of a text to NetInfo that is refused.
  FakeBus wrongKind{Value(std::string("192.168.1.10"))};
  EXPECT_TRUE(GetNetworkInfo(wrongKind).error() == ErrIncorrectDataType);
}

}  // namespace
}  // namespace hovar
