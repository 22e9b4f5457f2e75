/*
 * Tests the board maker against what the readers of its output expect, from a single environment
 * block up to a whole board folder. Blocks and flash images are checked as byte strings, once
 * against the output of mkenvimage. Board tests run MakeBoard under a temporary folder that the
 * fixture creates and deletes around each test, then read the files back with ReadFile and
 * ParseEnv. The administrator's password is random, so these tests first read it from
 * run/admin-password and then look for it, or its scrambled form, elsewhere.
 */
#include "board/board.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "components/sysutils/scramble.h"
#include "interfaces/records.h"
#include "services/ftp/ftp.h"
#include "skip.h"

namespace hovar::board {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes, NULs included. A file that cannot be opened gives an empty string and no
// error, so existence has to be checked separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entries of an environment block as the daemon reads them: after the CRC, cut
// at NUL, skip empty and erased pieces, split at the first '='.
std::map<std::string, std::string> ParseEnv(std::string_view block) {
  std::map<std::string, std::string> env;
  std::string_view rest = block.substr(kEnvCrcSize);
  while (!rest.empty()) {
    // Without a NUL left, find returns npos and min turns it into the remaining length, so an
    // unterminated last piece is still read.
    size_t end = std::min(rest.find('\0'), rest.size());
    std::string_view piece = rest.substr(0, end);
    // Steps over the NUL as well, but stops at the end of the view: removing more than its size is
    // undefined.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    size_t eq = piece.find('=');
    if (piece.empty() || piece[0] == '\xFF' || eq == std::string_view::npos) continue;
    // Only the first '=' splits, so "bootargs=a=b" gives the value "a=b". A repeated key keeps its
    // last value. The map owns copies and can outlive the block.
    env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return env;
}

// Runs args[0], found through PATH, in a child process and waits for it. Returns its exit status,
// 127 if it could not be started, or -1 if a signal ended it.
int RunTool(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execvp finds the end of the list by this null pointer. The others point into the strings of
    // args, which must not change before the call.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own empty folder in dir_. The aliases below reuse it under other names, so
// that the tests are reported in separate suites.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ can take the
    // name only afterwards.
    char tmpl[] = "/tmp/hovar-board-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using EnvBlockTest = TempDir;

TEST_F(EnvBlockTest, MatchesTheBootLoadersOwnTool) {
  if (RunTool({"sh", "-c", "command -v mkenvimage >/dev/null"}) != 0) {
    HOVAR_SKIP("mkenvimage (u-boot-tools) is not installed");
  }
  BootEnv env = DefaultBootEnv();
  // Quotes must reach the block as ordinary characters, and the next value checks that a further
  // '=' is kept.
  SetEnv(env, "ZORVA_MODEL", "\"X1\"");
  SetEnv(env, "bootargs", "console=ttyS0,115200 a=b");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // mkenvimage reads it.
  std::ofstream(dir_ / "env.txt") << [&] {
    std::string text;
    for (const auto& [k, v] : env) text += k + "=" + v + "\n";
    return text;
  }();
  // "-p 0" asks for zero padding; the tool's own default is 0xFF, which would differ from
  // MakeEnvBlock after the last entry.
  ASSERT_EQ(RunTool({"mkenvimage", "-s", std::to_string(kEnvSize), "-p", "0", "-o",
                     (dir_ / "env.bin").string(), (dir_ / "env.txt").string()}),
            0);
  Result<std::string> block = MakeEnvBlock(env);
  ASSERT_TRUE(block.ok()) << block.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 16 KiB binary strings.
  EXPECT_TRUE(*block == ReadFile(dir_ / "env.bin")) << "differs from mkenvimage's image";
}

// Strings with a NUL inside are built with an explicit length, because a plain literal would end
// at the NUL. The "BIG" value alone is as long as the whole block, leaving nothing for the CRC and
// key.
TEST(EnvBlock, RefusesEntriesTheFormatCannotHold) {
  struct Case {
    std::string key, value;
  } cases[] = {
      {"", "x"},
      {"A=B", "x"},
      {std::string("A\0B", 3), "x"},
      {"A", std::string("x\0y", 3)},
      {"BIG", std::string(kEnvSize, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MakeEnvBlock({{c.key, c.value}}).ok()) << c.key;
  }
  // The largest that fits: one entry, its NUL and the closing NUL.
  const size_t room = kEnvSize - kEnvCrcSize - 2 - 2;
  // room is 16384 - 4 - 2 - 2 = 16376: the CRC, "K=" and two NULs take the other 8 bytes. One more
  // byte must fail.
  EXPECT_TRUE(MakeEnvBlock({{"K", std::string(room, 'v')}}).ok());
  EXPECT_FALSE(MakeEnvBlock({{"K", std::string(room + 1, 'v')}}).ok());
}

// Changes, removes and adds an entry, so the exact map comparison at the end covers all three
// edits as well as the defaults.
TEST(FlashImage, HoldsTheEnvironmentBlockInErasedFlash) {
  BootEnv env = DefaultBootEnv();
  SetEnv(env, "ZORVA_SN", "SN42");
  UnsetEnv(env, "ethaddr");
  SetEnv(env, "EXTRA", "1");
  Result<std::string> image = MakeFlashImage(env);
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image->size(), kFlashSize);
  auto erased = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\xFF'; });
  };
  // The block fills 0x1E0000 up to 0x1E4000; everything before and after it must stay 0xFF.
  EXPECT_TRUE(erased(std::string_view(*image).substr(0, kEnvOffset)));
  EXPECT_TRUE(erased(std::string_view(*image).substr(kEnvOffset + kEnvSize)));

  std::string_view block = std::string_view(*image).substr(kEnvOffset, kEnvSize);
  EXPECT_EQ(block, *MakeEnvBlock(env));
  EXPECT_EQ(block.back(), '\0') << "the rest of the block is zero";
  auto parsed = ParseEnv(block);
  EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"ZORVA_MODEL", "HV-IPC307"},
                                                        {"ZORVA_SUPPORTED_MODEL", "HV-IPC307"},
                                                        {"SENSOR_MODEL", "IMX307"},
                                                        {"ZORVA_SN", "SN42"},
                                                        {"EXTRA", "1"}}));
}

using MakeBoardTest = TempDir;

TEST_F(MakeBoardTest, LaysOutTheBoardAndKeepsThePasswordOutOfTheConfig) {
  const fs::path root = dir_ / "board";
  BoardOptions options;
  SetEnv(options.env, "ethaddr", "02:00:00:00:00:07");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the board was made.
  ASSERT_FALSE(MakeBoard(root, options));

  for (const char* d : {"user_data", "tmp/sd", "run", "zorva"}) {
    EXPECT_TRUE(fs::is_directory(root / d)) << d;
  }
  std::string password = ReadFile(root / "run/admin-password");
  // 16 characters and a newline. The newline is dropped below so that the later search matches the
  // bare password.
  ASSERT_EQ(password.size(), 17u);
  ASSERT_EQ(password.back(), '\n');
  password.pop_back();
  EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](unsigned char c) {
    return std::isalnum(c);
  })) << password;
  struct stat st {};
  ASSERT_EQ(stat((root / "run/admin-password").c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission and set-id bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((root / "zorva/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  EXPECT_EQ(fs::file_size(root / "dev/mtdblock0"), kFlashSize);
  EXPECT_EQ(ParseEnv(ReadFile(root / "dev/mtdblock0").substr(kEnvOffset, kEnvSize))["ethaddr"],
            "02:00:00:00:00:07");
  EXPECT_EQ(ReadFile(root / "dev/rtc0"), "");

  std::map<std::string, std::string> sysfs = {
      {"sys/class/gpio/gpio66/value", "1\n"},  // reset button released
      {"sys/class/gpio/gpio66/direction", "in\n"},
      {"sys/class/gpio/gpio61/value", "1\n"},
      {"sys/class/gpio/gpio78/direction", "out\n"},
      {"sys/class/gpio/gpio79/value", "0\n"},
      {"sys/class/gpio/export", ""},
      {"sys/class/gpio/unexport", ""},
      {"sys/class/pwm/pwmchip0/export", ""},
      {"sys/class/pwm/pwmchip0/pwm0/enable", ""},
      {"sys/class/pwm/pwmchip0/pwm0/period", ""},
      {"sys/class/pwm/pwmchip0/pwm0/duty_cycle", ""},
  };
  for (const auto& [path, want] : sysfs) {
    // Checked apart from the content, since a missing file would also read as the "" that several
    // entries expect.
    EXPECT_TRUE(fs::is_regular_file(root / path)) << path;
    EXPECT_EQ(ReadFile(root / path), want) << path;
  }
  EXPECT_EQ(ReadFile(root / "etc/fonts/UbuntuMono-Regular.ttf"), ReadFile(options.fontSource));
  EXPECT_EQ(ReadFile(root / "usr/share/zoneinfo/GMT"), ReadFile(options.zoneSource));
  EXPECT_EQ(ReadFile(root / "usr/share/zoneinfo/Europe/Berlin"),
            ReadFile(fs::path(options.zoneDirSource) / "Europe/Berlin"));
  EXPECT_TRUE(fs::is_regular_file(root / "config/iqfile/imx307_day.bin"));
  EXPECT_TRUE(fs::is_regular_file(root / "config/iqfile/imx307_night.bin"));
  EXPECT_TRUE(fs::is_regular_file(root / "etc/resolv.conf"));
  // Its presence would hand the process over to a board script.
  EXPECT_FALSE(fs::exists(root / "config/system_set.sh"));

  // The password is in the clear in its own file only.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path() == root / "run/admin-password") continue;
    EXPECT_EQ(ReadFile(entry.path()).find(password), std::string::npos) << entry.path();
  }

  // A second board elsewhere gets another password.
  ASSERT_FALSE(MakeBoard(dir_ / "other", BoardOptions{}));
  // The newline is put back because the file has it; without it the two strings would differ even
  // for equal passwords.
  EXPECT_NE(ReadFile(dir_ / "other/run/admin-password"), password + "\n");
}

TEST_F(MakeBoardTest, FactoryConfigPassesTheReadersAndTheSectionRules) {
  ASSERT_FALSE(MakeBoard(dir_ / "b", BoardOptions{}));
  std::string password = ReadFile(dir_ / "b/run/admin-password");
  password.pop_back();
  nlohmann::json config = nlohmann::json::parse(ReadFile(dir_ / "b/zorva/config.json"));

  std::set<std::string> sections;
  // Comparing whole sets catches a missing section as well as an unexpected one.
  for (const auto& [name, _] : config.items()) sections.insert(name);
  EXPECT_EQ(sections,
            (std::set<std::string>{"log", "users", "roles", "videod", "audiod", "streamd", "httpd",
                                   "onvif", "p2p", "pwm", "snmp", "ssh", "network", "pppoe", "ntp",
                                   "sdcard", "ddns", "upnp", "ftp"}));

  // Every key must be one the record knows (a mistyped key is silently ignored
  // by the reader), so reading and writing back gives the section unchanged.
  auto roundTrip = [&]<class T>(const char* section) {
    // After a failed read a default T stands in, so the remaining checks still run. T cannot be
    // deduced from the section name, hence the operator()<T> calls.
    Result<T> r = FromJson<T>(config[section]);
    EXPECT_TRUE(r.ok()) << section << ": " << r.error().Text();
    EXPECT_EQ(ToJson(r.value_or(T{})), config[section]) << section;
    return r.value_or(T{});
  };
  auto log = roundTrip.operator()<LogLevel>("log");
  auto video = roundTrip.operator()<RawVideoAttr>("videod");
  auto audio = roundTrip.operator()<AudioAttr>("audiod");
  auto httpd = roundTrip.operator()<HttpdConfigObj>("httpd");
  auto onvif = roundTrip.operator()<OnvifConfigObj>("onvif");
  roundTrip.operator()<ftp::FtpConfig>("ftp");

  EXPECT_LE(log.Level, 6u);
  // What the sections' checkers and the media pipeline accept.
  EXPECT_EQ(audio.Channels, 1);
  EXPECT_TRUE(audio.ClockRate == 8000 || audio.ClockRate == 16000 || audio.ClockRate == 32000);
  EXPECT_TRUE(audio.Volume >= 0 && audio.Volume <= 21);
  EXPECT_GE(audio.Bitrate, 0);
  EXPECT_TRUE(httpd.PortHttp >= 1 && httpd.PortHttp <= 65535 && httpd.PortHttps >= 1 &&
              httpd.PortHttps <= 65535 && httpd.PortHttp != httpd.PortHttps);
  EXPECT_TRUE(onvif.Port >= 1 && onvif.Port <= 65535);
  EXPECT_EQ(config["streamd"]["port_rtsp"], 554);
  EXPECT_EQ(config["ssh"], nlohmann::json::parse(R"({"enabled": true, "port": 22})"));
  const CommonObj& c = video.Common;
  EXPECT_TRUE(c.Mirror == "disabled" || c.Mirror == "horizontal" || c.Mirror == "vertical" ||
              c.Mirror == "all");
  EXPECT_TRUE(c.FlickControl == 50 || c.FlickControl == 60);
  EXPECT_LE(c.ShutterMin, c.ShutterMax);
  EXPECT_GE(c.MD.Threshold, 3u);
  struct Want {
    const StreamObj& s;
    bool enabled;
    int32_t width, height;
  } streams[] = {{video.Streams.Main, true, 1920, 1080},
                 {video.Streams.Sub, true, 640, 360},
                 {video.Streams.Mob, false, 320, 240}};
  for (const auto& w : streams) {
    EXPECT_EQ(w.s.Enabled, w.enabled);
    EXPECT_EQ(w.s.Width, w.width);
    EXPECT_EQ(w.s.Height, w.height);
    EXPECT_EQ(w.s.Codec, "h264");
    // The frame rate may be at most half the flicker frequency: 25 at 50 Hz, 30 at 60 Hz.
    EXPECT_TRUE(w.s.Fps >= 1 && w.s.Fps <= c.FlickControl / 2) << w.s.Fps;
    EXPECT_GT(w.s.Bitrate, 0);
    EXPECT_GT(w.s.IFrame, 0);
    EXPECT_LE(w.s.Roi.Rect.size(), 8u);
  }

  // One administrator, stored scrambled, whose role exists and allows everything.
  ASSERT_TRUE(config["users"].is_array());
  ASSERT_EQ(config["users"].size(), 1u);
  auto user = FromJson<UserConfigType>(config["users"][0]);
  ASSERT_TRUE(user.ok());
  // Both decrypt calls need the stored name and password together. A failed decryption becomes ""
  // and does not match "admin".
  EXPECT_EQ(sysutils::UserDecrypt(user->User, user->Password).value_or(""), "admin");
  EXPECT_EQ(sysutils::PasswordDecrypt(user->User, user->Password).value_or(""), password);
  EXPECT_EQ(user->Role, "admin");
  EXPECT_EQ(config["roles"]["admin"]["permissions"], nlohmann::json::array({"*"}));
  for (const auto& [role, def] : config["roles"].items()) {
    EXPECT_TRUE(def["permissions"].is_array()) << role;
  }
}

// First uses the fixture's folder itself, occupied by "keep", which must survive untouched. Then a
// missing font makes MakeBoard fail in a folder it created, which must be gone afterwards.
TEST_F(MakeBoardTest, RefusesAnOccupiedRootAndCleansUpAfterAFailure) {
  std::ofstream(dir_ / "keep") << "mine";
  EXPECT_TRUE(MakeBoard(dir_, BoardOptions{}));
  EXPECT_EQ(ReadFile(dir_ / "keep"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "zorva"));

  BoardOptions broken;
  broken.fontSource = (dir_ / "no-such-font.ttf").string();
  Error err = MakeBoard(dir_ / "b", broken);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no-such-font.ttf"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(dir_ / "b")) << "a half-made board, password included, is removed";
}

}  // namespace
}  // namespace hovar::board
