/*
 * Checks the shared basic types one by one: stream names, errors and results, JSON records,
 * formatting, unpacked arguments, contexts, Base64, the notice queue and zones. Much of it is
 * tables that pair an input with the exact text or value wanted, so a change of one letter in an
 * output fails here. The context and queue tests let a second thread act after 20 ms and give
 * their waits far larger limits, so they prove the wakeup without relying on exact timing. The
 * process zone is global state, which the zone test changes and leaves at UTC.
 */
#include "interfaces/interfaces.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <set>
#include <thread>

#include "interfaces/base64.h"
#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/escape.h"
#include "interfaces/fmt.h"
#include "interfaces/notice_queue.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"
#include "interfaces/value.h"
#include "interfaces/zone.h"

namespace hovar {
namespace {

using namespace std::chrono_literals;

// Values 0 to 3 have names; any other prints its number inside the type's name. 4 is the first
// value past the names and 255 the largest a byte holds.
TEST(StreamTypeTest, Names) {
  struct Case {
    uint8_t value;
    const char* text;
  } cases[] = {{0, "main"}, {1, "sub"},           {2, "mob"},
               {3, "snd"},  {4, "StreamType(4)"}, {255, "StreamType(255)"}};
  for (const auto& c : cases) {
    auto t = static_cast<StreamType>(c.value);
    EXPECT_EQ(String(t), c.text);
    // %v and %s print the name while %d prints the number, so value 1 gives "sub|sub|1".
    EXPECT_EQ(Sprintf("%v|%s|%d", t, t, t),
              std::string(c.text) + "|" + c.text + "|" + std::to_string(c.value));
  }
}

TEST(ErrorTest, WrappingAndIdentity) {
  // A default Error stands for success: it tests false and has an empty text.
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");

  // Wrap puts its words and ": " before the inner text and keeps the inner error itself, which is
  // what Is looks for.
  Error wrapped = Error::Wrap("role in config", ErrNotFound);
  EXPECT_EQ(wrapped.Text(), "role in config: not found");
  EXPECT_TRUE(wrapped.Is(ErrNotFound));
  EXPECT_FALSE(wrapped.Is(ErrDataExist));

  // Is searches the whole chain, so it finds both the middle and the innermost error, while Unwrap
  // takes off one layer only.
  Error twice = Error::Wrap("outer", wrapped);
  EXPECT_EQ(twice.Text(), "outer: role in config: not found");
  EXPECT_TRUE(twice.Is(ErrNotFound));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_EQ(twice.Unwrap(), wrapped);

  // Identity, not text: an error with the same words is another error.
  Error lookalike = Error::New("not found");
  EXPECT_FALSE(lookalike.Is(ErrNotFound));

  struct Shared {
    const Error& err;
    const char* text;
  } shared[] = {{ErrNotSupport, "not support"},
                {ErrNotAllArguments, "not all arguments"},
                {ErrIncorrectDataType, "incorrect data type"},
                {ErrNotFound, "not found"},
                {ErrDataExist, "data exist"}};
  for (const auto& s : shared) EXPECT_EQ(s.err.Text(), s.text);
  // Only a non-empty text is required here, so this wording may change without failing the test.
  EXPECT_FALSE(ErrSdkCall.Text().empty());

  // A Result converts from either an error or a value; value_or gives its fallback, here 7, when
  // there is an error.
  Result<int> bad = ErrNotFound;
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.value_or(7), 7);
  Result<int> good = 5;
  EXPECT_EQ(*good, 5);
}

// Keys match in any letter case and 3.0 counts as a whole number, but a fraction, a negative, a
// string or a number too large for 32 bits fails: 4294967296 is one past the largest uint32_t. A
// null or an unknown key is no failure and leaves the field at 0.
TEST(StrictReaderTest, Cases) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only when the read succeeds, so the 0 in failing rows has no effect.
    uint32_t level;
  } cases[] = {
      {R"({"level":3})", true, 3},
      {R"({"LEVEL":3})", true, 3},
      {R"({"level":3.0})", true, 3},
      {R"({"level":-1})", false, 0},
      {R"({"level":3.5})", false, 0},
      {R"({"level":"3"})", false, 0},
      {R"({"level":null})", true, 0},
      {R"({"level":1e21})", false, 0},
      {R"({"level":4294967296})", false, 0},
      {R"({"other":9})", true, 0},
      // Case variants: keys are taken in byte order and the later one wins.
      {R"({"LEVEL":1,"level":2})", true, 2},
      {R"({"Level":5,"LEVEL":1})", true, 5},
  };
  for (const auto& c : cases) {
    // For {"Level":5,"LEVEL":1} the result is 5 although 1 comes last in the text: 'E' sorts
    // before 'e', so "LEVEL" is taken first and "Level" overwrites it.
    auto r = FromJsonText<LogLevel>(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << " " << r.error().Text();
    if (r.ok()) {
      EXPECT_EQ(r->Level, c.level) << c.json;
    }
  }
}

TEST(StrictReaderTest, WidthsAndWholeReadFailure) {
  // 70000 does not fit 16 bits; a wrong kind anywhere gives the zero record.
  auto rect = FromJsonText<Rectangle>(R"({"Xleft":70000,"Ytop":2})");
  EXPECT_FALSE(rect.ok());

  // The wrong value sits one record down, and the message gives its path: the outer record's type,
  // then the JSON keys "vqe" and "enabled".
  auto audio =
      FromJsonText<AudioAttr>(R"({"enabled":true,"codec":"g711a","vqe":{"enabled":"yes"}})");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().Text(),
            "json: cannot unmarshal string into field AudioAttr.vqe.enabled of type bool");

  auto nested = FromJsonText<RoiObj>(R"({"rect":[[1,2,3,4],[5,6,7,8]],"roiQP":-3})");
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(nested.ok()) << nested.error().Text();
  EXPECT_EQ(nested->Rect.size(), 2u);
  // Second list, fourth number: [5,6,7,8] ends in 8.
  EXPECT_EQ(nested->Rect[1][3], 8);
  EXPECT_EQ(nested->RoiQP, -3);

  // A fraction deep inside nested lists fails the whole read, and so does a top level that is an
  // array where a record needs an object.
  EXPECT_FALSE(FromJsonText<RoiObj>(R"({"rect":[[1,2.5]]})").ok());
  EXPECT_FALSE(FromJsonText<LogLevel>("[1]").ok());
}

// Collects the JSON keys of a record without making one: Fields() is static, std::apply spreads
// its tuple into a pack, and the comma fold appends each key from left to right, so the order of
// the tuple is kept.
template <class T>
std::vector<std::string> KeysOf() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.emplace_back(f.key), ...); }, T::Fields());
  return keys;
}

// Keys are compared as whole ordered lists, so renaming, adding, removing or moving a field fails.
// The spellings mix styles ("wdr_level", "colorMode", "Xleft") and are pinned exactly as they
// stand.
TEST(RecordTest, JsonKeys) {
  using V = std::vector<std::string>;
  // The expected list needs its outer parentheses: the preprocessor does not treat braces as
  // grouping and would split the list at its commas into extra macro arguments.
  EXPECT_EQ(KeysOf<AudioAttr>(),
            (V{"enabled", "codec", "bitrate", "clock_rate", "channels", "in_volume", "vqe"}));
  EXPECT_EQ(KeysOf<VqeAttr>(), (V{"enabled"}));
  EXPECT_EQ(KeysOf<RawVideoAttr>(), (V{"common", "streams"}));
  EXPECT_EQ(KeysOf<Streams>(), (V{"main_stream", "sub_stream", "mob_stream"}));
  EXPECT_EQ(KeysOf<CommonObj>(), (V{"shutter_min",   "shutter_max",
                                    "brightness",    "hue",
                                    "sharpness",     "saturation",
                                    "contrast",      "rgain",
                                    "bgain",         "ggain",
                                    "rotation",      "mirror",
                                    "colorMode",     "dayNightDelaySec",
                                    "blc",           "hlc",
                                    "wdr",           "wdr_level",
                                    "hlc_level",     "blc_level",
                                    "blc_area",      "white_balance",
                                    "wb_red",        "wb_green",
                                    "wb_blue",       "defog",
                                    "defog_level",   "noise2d",
                                    "noise3d",       "noise2d_level",
                                    "noise3d_level", "flick_control",
                                    "antiflicker",   "supportROI",
                                    "agc",           "md",
                                    "osd",           "ir_led"}));
  EXPECT_EQ(KeysOf<MdObj>(), (V{"enabled", "anti_dither", "rect", "sensitivity", "threshold"}));
  EXPECT_EQ(KeysOf<Rectangle>(), (V{"Xleft", "Ytop", "Xright", "Ybot"}));
  EXPECT_EQ(KeysOf<OsdObj>(), (V{"enabled", "enableImg", "devName", "userText", "transText",
                                 "transImg", "imgX", "imgY", "textX", "textY", "loc"}));
  EXPECT_EQ(KeysOf<StreamObj>(),
            (V{"enabled", "audio", "port", "codec", "bitrate", "rcmode", "profile", "iFrame", "fps",
               "width", "height", "cropX", "cropY", "cropWidth", "cropHeight", "rotation", "roi"}));
  EXPECT_EQ(KeysOf<RoiObj>(), (V{"enabled", "roiQP", "bgFps", "rect"}));
  EXPECT_EQ(KeysOf<OnvifConfigObj>(),
            (V{"enabled", "discovery_enabled", "port", "path", "netIntf", "xmlDump"}));
  EXPECT_EQ(KeysOf<HttpdConfigObj>(), (V{"port_http", "port_https"}));
  EXPECT_EQ(KeysOf<LogLevel>(), (V{"level"}));
  EXPECT_EQ(KeysOf<UserConfigType>(), (V{"login", "password", "role"}));
  EXPECT_EQ(KeysOf<NetInfo>(), (V{"ip", "mask", "gateway"}));
  EXPECT_EQ(KeysOf<StatusInfo>(), (V{"devname", "sn", "mac", "uptime", "memory", "time", "webhash",
                                     "webdate", "fwhash", "fwdate"}));
  EXPECT_EQ(KeysOf<StSensorInfo>(), (V{"model", "resList", "resIdx"}));
  EXPECT_EQ(KeysOf<StSensorResolution>(),
            (V{"cropX", "cropY", "cropW", "cropH", "outW", "outH", "fpsMin", "fpsMax"}));
  EXPECT_EQ(KeysOf<StStreamResolutions>(), (V{"stream", "array"}));
  EXPECT_EQ(KeysOf<StVencResolution>(), (V{"id", "h", "w", "minFps", "maxFps"}));
}

TEST(RecordTest, WritesInDeclarationOrder) {
  // Sorted keys would put "gateway" first; the wanted text has it last, as declared.
  NetInfo n{"10.0.0.2", "255.255.255.0", "10.0.0.1"};
  EXPECT_EQ(ToJsonText(n), R"({"ip":"10.0.0.2","mask":"255.255.255.0","gateway":"10.0.0.1"})");
  // Height comes before width, in the initializer as in the text: 1080 is "h" and 1920 is "w".
  StVencResolution r{"Res1080P", 1080, 1920, 1, 25};
  EXPECT_EQ(ToJsonText(r), R"({"id":"Res1080P","h":1080,"w":1920,"minFps":1,"maxFps":25})");
  // Reading back what was written gives the same record.
  auto back = FromJsonText<StVencResolution>(ToJsonText(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

// Codec names are matched exactly; any name is taken, and written back and
// printed as stored.
TEST(RecordTest, CodecNamesReadOnceAndKeptAsStored) {
  // Unlike record keys, codec names are case-sensitive: "h264" and "h264e" share one kind, but
  // "H264" is unknown.
  const std::pair<const char*, VideoCodec> video[] = {
      {"h264", VideoCodec::kH264},  {"h264e", VideoCodec::kH264},  {"h265", VideoCodec::kH265},
      {"h265e", VideoCodec::kH265}, {"mjpeg", VideoCodec::kMjpeg}, {"H264", VideoCodec::kUnknown},
      {"", VideoCodec::kUnknown},   {"h263", VideoCodec::kUnknown}};
  for (auto [name, codec] : video) {
    // %q adds the quotes, so the name h264e yields {"codec":"h264e"}.
    const std::string text = Sprintf(R"({"codec":%q})", name);
    auto s = FromJsonText<StreamObj>(text);
    // An unknown or empty name still reads without error; only Kind() tells it apart.
    ASSERT_TRUE(s.ok()) << name;
    EXPECT_EQ(s->Codec.Kind(), codec) << name;
    // The stored spelling must survive: "h264e" has the kind of "h264" but may not come back as
    // "h264".
    EXPECT_EQ(Sprintf("%v", s->Codec), name);
    EXPECT_EQ(ToJson(*s)["codec"], name);
  }
  // The same rules for audio: "g711a" is known, "G711A" is not, and both are written back
  // unchanged.
  const std::pair<const char*, AudioCodec> audio[] = {
      {"aac", AudioCodec::kAac},     {"g726", AudioCodec::kG726},
      {"g711a", AudioCodec::kG711a}, {"g711u", AudioCodec::kG711u},
      {"pcm", AudioCodec::kUnknown}, {"G711A", AudioCodec::kUnknown}};
  for (auto [name, codec] : audio) {
    auto a = FromJsonText<AudioAttr>(Sprintf(R"({"codec":%q})", name));
    ASSERT_TRUE(a.ok()) << name;
    EXPECT_EQ(a->Codec.Kind(), codec) << name;
    EXPECT_EQ(ToJson(*a)["codec"], name);
  }
  // An unknown name is accepted, but a value that is no string fails the read, and the message
  // quotes the number.
  auto wrong = FromJsonText<StreamObj>(R"({"codec":264})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(),
            "json: cannot unmarshal number 264 into field StreamObj.codec of type string");
}

TEST(RecordTest, VideoAttrEmptiness) {
  VideoAttr v;
  EXPECT_TRUE(v.IsEmpty());
  // One field set in a nested part is enough to make the whole no longer empty.
  v.Transform.Rotation = 90;
  EXPECT_FALSE(v.IsEmpty());
}

TEST(SprintfTest, Verbs) {
  struct Nested {
    NetInfo net;
    std::vector<int32_t> list;
  };
  // The empty last field shows that separators stay: %v gives "{a b }" with a blank before the
  // brace.
  NetInfo n{"a", "b", ""};
  std::vector<NetInfo> nets{n, NetInfo{"x", "", ""}};
  struct Case {
    // Each row is formatted while the table is built; the loop below only compares.
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%q", std::string("a\"b\\c\n\t\x01")), R"("a\"b\\c\n\t\x01")"},
      {Sprintf("%q", "é"), "\"é\""},
      {Sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {Sprintf("%x", std::string("AB")), "4142"},
      {Sprintf("%06d|%-6d|%6d", -42, 7, 7), "-00042|7     |     7"},
      {Sprintf("%-6s|%6s|", "ab", "ab"), "ab    |    ab|"},
      {Sprintf("%v %v %v %v", 1e6, 0.0001, 3.0, 123456.0), "1e+06 0.0001 3 123456"},
      {Sprintf("%v %v", 1.5e-5, 1234567.0), "1.5e-05 1.234567e+06"},
      {Sprintf("%.2f|%f|%8.3f", 3.14159, 2.5, -1.0), "3.14|2.500000|  -1.000"},
      {Sprintf("%v", n), "{a b }"},
      {Sprintf("%+v", n), "{IP:a Mask:b GW:}"},
      {Sprintf("%v", nets), "[{a b } {x  }]"},
      {Sprintf("%+v", nets), "[{IP:a Mask:b GW:} {IP:x Mask: GW:}]"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v|%v", Error(), Error::Wrap("ctx", ErrNotFound)), "<nil>|ctx: not found"},
      {Sprintf("%v|%v|%v", Value(), Value(StreamType::Sub), Value(3)), "<nil>|sub|3"},
      {Sprintf("%T %T %T %T", 1, std::string("s"), 2.0, true), "int string float64 bool"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%5s|", "éé"), "   éé|"},
      {Sprintf("%.2s", "héllo"), "hé"},
      {Sprintf("%*d", 4, 1), "   1"},
  };
  // Some rules the rows pin: the sign counts towards the width, so -42 under %06d is "-00042".
  // Width and precision count characters, not bytes: "éé" is four bytes but gets three blanks to
  // fill five places. %* takes its width from the arguments, so 4 and 1 give "   1". A missing or
  // surplus argument is reported inside the text and does not fail the call.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The same awkward text through each writer: each escapes only what its form needs.
TEST(EscapeTest, JsonAndQuotedForms) {
  // Mixes quotes, control characters, valid two-byte characters, a lone \xff and the overlong pair
  // \xc0\x80.
  const std::string text =
      std::string("q\"b\\ \a\b\f\n\r\t\v\x01\x7f é \xc2\x85 \xff \xc0\x80 end");
  std::string json;
  WriteJsonString(json, text);
  EXPECT_EQ(json,
            "\"q\\\"b\\\\ \\u0007\\b\\f\\n\\r\\t\\u000b\\u0001\\u007f é \xc2\x85 "
            "\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD end\"");
  // An overlong form is no UTF-8: escaped byte by byte.
  EXPECT_EQ(Sprintf("%q", text),
            "\"q\\\"b\\\\ \\a\\b\\f\\n\\r\\t\\v\\x01\\x7f é \xc2\x85 \\xff \\xc0\\x80 end\"");
}

// A Value remembers the exact type it was given: the number 3 does not pass for a StreamType, and
// a literal is held as std::string.
TEST(ValueTest, ExactTypes) {
  Value plain(3);
  Value typed(StreamType::Mob);
  Value text("main");
  EXPECT_TRUE(plain.Is<int>());
  EXPECT_FALSE(plain.Is<StreamType>());
  EXPECT_TRUE(typed.Is<StreamType>());
  EXPECT_TRUE(text.Is<std::string>());
  EXPECT_EQ(*text.As<std::string>(), "main");
  // Asking for another type gives a null pointer, not a conversion.
  EXPECT_EQ(plain.As<std::string>(), nullptr);

  auto ok = UnpackArgs<std::string, StreamType>(Args{text, typed});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::get<1>(*ok), StreamType::Mob);

  // One argument for two types fails before any type could be blamed, so the text carries no name.
  auto few = UnpackArgs<std::string, StreamType>(Args{text});
  EXPECT_TRUE(few.error().Is(ErrNotAllArguments));
  EXPECT_EQ(few.error().Text(), "not all arguments");

  // The names run parallel to the types: the second argument holds an int, so the second name,
  // "streamType", leads the message.
  auto wrong = UnpackArgs<std::string, StreamType>(Args{text, plain}, {"session", "streamType"});
  EXPECT_TRUE(wrong.error().Is(ErrIncorrectDataType));
  EXPECT_EQ(wrong.error().Text(), "streamType: incorrect data type");
}

TEST(ContextTest, CancelReachesGrandchild) {
  // WithCancel returns the new context together with the function that ends it.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_FALSE(grandchild.Err());
  cancel();
  // Checked right after cancel() with no wait between, so the end must have reached every
  // descendant by the time the call returns.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  // A child of a done context is born done.
  auto [late, cancelLate] = Context::WithCancel(grandchild);
  EXPECT_TRUE(late.Done());
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = Context::WithCancel(Context::Background());
  auto [ch2, cc2] = Context::WithCancel(p2);
  cc2();
  EXPECT_TRUE(ch2.Done());
  EXPECT_FALSE(p2.Done());
  c2();
}

TEST(ContextTest, DeadlineFiresAndWaitWakes) {
  // Taken before the context exists, so the time measured from here is never shorter than the
  // context's own.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // Done only once its deadline passed: a loaded machine may well have let 50 ms go by.
  bool early = ctx.Wait(5ms);
  EXPECT_TRUE(!early || std::chrono::steady_clock::now() - start >= 50ms) << "done too soon";
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  // Well below the 5 s limit of the wait, so the deadline must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto [c2, cancel2] = Context::WithCancel(Context::Background());
  // The thread gets its own copy of the cancel function.
  std::thread t([cancel2 = cancel2] {
    std::this_thread::sleep_for(20ms);
    cancel2();
  });
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(c2.Wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // A std::thread destroyed while still joinable terminates the process, so it is joined before
  // the test ends.
  t.join();
}

TEST(ContextTest, DescriptorWakesPoll) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout only looks: nothing is readable before the cancel.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Returns 1 once the thread cancels; a timeout after 5 s would return 0.
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
  // Stays readable: every waiter sees it.
  EXPECT_EQ(::poll(&p, 1, 0), 1);

  // A descriptor asked for after the end is readable at once.
  auto [done, cancelDone] = Context::WithCancel(Context::Background());
  cancelDone();
  pollfd q{done.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

TEST(Base64Test, StrictDecoderAndEncoderAgree) {
  // std::nullopt marks text the decoder must refuse. The fourth row uses both '/' and '+', the two
  // characters in which the standard alphabet differs from the URL one.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"aGk=", "hi"},
      {"aGk/Pz8+", "hi\x3f\x3f\x3f>"},
      {"aGk", std::nullopt},       // not a multiple of 4
      {"aG=k", std::nullopt},      // padding inside
      {"QQ=A", std::nullopt},      // data after padding
      {"Q===", std::nullopt},      // three padding characters
      {"a Gk=", std::nullopt},     // white space
      {"aGk=aGk=", std::nullopt},  // padding before the end
      {"aGk-", std::nullopt},      // the URL alphabet
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DecodeBase64(text), want) << text;
  // Every tail length, a zero byte among them, comes back through the encoder.
  const std::string bytes("\xFB\xFF\x00\x3E\x80", 5);
  // Lengths 0 to 5 cover each remainder by three, hence no, one and two padding characters. The
  // first three bytes, FB FF 00, encode to "+/8A".
  for (size_t n = 0; n <= bytes.size(); ++n) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes.substr(0, n))), bytes.substr(0, n)) << n;
  }
}

TEST(NoticeQueueTest, SignalsCoalesceAndWaitsEnd) {
  NoticeQueue q;
  EXPECT_FALSE(q.TryTake());
  q.Signal();
  q.Signal();
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake()) << "two signals before a take count once";

  const Context bg = Context::Background();
  // The earlier take used up both signals, so nothing is pending and the 20 ms run out.
  EXPECT_FALSE(q.WaitFor(bg, 20ms));
  // Capturing q by reference is fine because the thread is joined while q still exists.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    q.Signal();
  });
  EXPECT_TRUE(q.WaitFor(bg, 10s));
  signaller.join();

  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Wait has no time limit of its own, so without the cancel this would block for good.
  EXPECT_FALSE(q.Wait(ctx)) << "the owner's context ends the wait";
  canceller.join();
}

TEST(ZoneTest, Layouts) {
  // 2022-01-01 12:00:00 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1641038400));
  // A zone is a name and an offset in seconds east of UTC: 3 * 3600 moves 12:00 to 15:00, and -5 *
  // 3600 moves it to 07:00. "MST" in a layout is replaced by the zone's name.
  EXPECT_EQ(FormatTime(t, kLayoutDateTime, Zone{"GMT", 0}), "2022-01-01 12:00:00");
  EXPECT_EQ(FormatTime(t, kLayoutFileName, Zone{"GMT+3", 3 * 3600}), "2022_01_01-15_00_00");
  EXPECT_EQ(FormatTime(t, "2006-01-02 15:04:05 MST", Zone{"GMT-5", -5 * 3600}),
            "2022-01-01 07:00:00 GMT-5");
  SetProcessZone(Zone{"GMT+3", 3 * 3600});
  // With no zone passed, FormatTime uses the process zone set just above.
  EXPECT_EQ(FormatTime(t, "15:04 MST"), "15:00 GMT+3");
  // Later tests in the same process would otherwise format in GMT+3.
  SetProcessZone(Zone{"UTC", 0});
}

}  // namespace
}  // namespace hovar
