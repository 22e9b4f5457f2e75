/*
 * Exercises the store against real files below a sandbox root. Before each test the fixture
 * empties /user_data, writes the factory defaults and opens a store with a recording logger; the
 * tests then judge the returned errors, the logged lines, the tree in memory and the files on
 * disk. Table tests call SetUp again for a fresh store per case, and reopening the store plays a
 * restart. Later tests run changes from several threads at once and kill a child process in the
 * middle of its saves.
 */
#include "components/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/config/config_json.h"
#include "platform/platform.h"
#include "recording_logger.h"
#include "run_program.h"
#include "sandbox_root.h"

namespace hovar::config {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One sandbox root for the whole binary: the platform layer takes its root once.
class SandboxEnvironment : public ::testing::Environment {
 public:
  // The umask is fixed because the tests compare file modes: the 0644 expected of the extra file
  // would come out as 0600 under a umask of 077. The two folders must exist before any test writes
  // the defaults or lists user files.
  void SetUp() override {
    umask(022);
    root_ = std::make_unique<hovar::testing::SandboxRoot>();
    fs::create_directories(*root_ / "/zorva");
    fs::create_directories(*root_ / "/user_data");
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<hovar::testing::SandboxRoot> root_;
};
// Registered during static initialisation so that it is in place before the tests run. googletest
// owns and deletes the environment; the variable exists only to make the call.
[[maybe_unused]] const auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

using hovar::testing::ReadWholeFile;
using hovar::testing::RecordingLogger;
using hovar::testing::WriteWholeFile;
using LogLine = RecordingLogger::Line;

// Judges the layout of the user file.
constexpr const char* kJq = "/usr/bin/jq";

// Tests name files by their board path and must map them before touching the disk, or they would
// reach outside the sandbox.
fs::path Mapped(std::string_view boardPath) { return platform::MapPath(boardPath); }

// The texts are fixed: a line must match whole.
bool Logged(RecordingLogger& log, Severity level, std::string_view text) {
  for (const LogLine& l : log.Lines()) {
    if (l.level == level && l.text == text) return true;
  }
  return false;
}

// Parsed by the tests, these numbers are integers, while the store holds doubles. nlohmann
// compares the two by value, so whole trees can be compared directly; a test that cares about the
// kind has to ask is_number_float.
const char* const kDefaults = R"({
  "audiod": {"enabled": true, "codec": "g711a", "bitrate": 64},
  "httpd": {"port_http": 80, "port_https": 443},
  "log": {"level": 4},
  "network": {"dhcp": true, "ip": "192.168.1.10"},
  "users": [{"login": "admin", "password": "x", "role": "admin"},
            {"login": "viewer", "password": "y", "role": "viewer"}],
  "videod": {"common": {"rotation": 0, "mirror": "disabled"},
             "streams": {"main_stream": {"width": 1920, "height": 1080}}}
})";

class ConfigTest : public ::testing::Test {
 protected:
  // Also called in the middle of table tests, so it must not depend on what an earlier case left.
  // The folder is emptied before Open because loading reads the user file.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(Mapped("/user_data"))) fs::remove_all(e.path());
    WriteWholeFile(Mapped(kDefaultsPath), kDefaults);
    Open();
  }

  // Opens a store on the files as they are now, as a restart would. The logger is new as well, so
  // lines from before do not count.
  void Open() {
    log_ = std::make_shared<RecordingLogger>();
    auto store = New(log_);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    cfg_ = *store;
  }

  static json Defaults() { return json::parse(kDefaults); }
  static bool UserFileExists() { return fs::exists(Mapped(kUserPath)); }
  static json UserFile() { return json::parse(ReadWholeFile(Mapped(kUserPath))); }
  // The names in the user file's folder, sorted.
  static std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Mapped("/user_data")))
      names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<Config> cfg_;
};

// Counts runs of checkers and handlers per section, and lets a test wait for
// handlers that may still run after SetConfig has returned.
class Calls {
 public:
  // Handlers may run on other threads, hence the lock around the map.
  void Count(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what];
    cv_.notify_all();
  }
  int Get(const std::string& what) {
    std::lock_guard lock(mu_);
    // A name that was never counted reads as 0, which is what cases with no expected run rely on.
    return counts_[what];
  }
  int WaitFor(const std::string& what, int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return counts_[what] >= n; });
    return counts_[what];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

TEST_F(ConfigTest, SetConfigCases) {
  // One request against fresh defaults and everything it should leave behind. A section listed in
  // handlerRuns with 0 must not have run its handlers; a section missing there is not checked.
  // Sections in changes replace the default ones whole, so they also list the keys that stay as
  // they are.
  struct Case {
    std::string name;
    json request;
    std::string refuse;  // the section whose checker refuses, if any
    std::string error;   // what SetConfig returns, "" for no error
    std::vector<LogLine> logs;
    json changes;  // sections expected to differ from the defaults afterwards
    std::map<std::string, int> handlerRuns;
    bool saved;
  };
  const Case cases[] = {
      {"unchanged section, numbers given as integers",
       {{"httpd", {{"port_http", 80}, {"port_https", 443}}}},
       "",
       "",
       {{Severity::Debug, "httpd not changed"}},
       json::object(),
       {},
       false},
      {"a partial change to the stored values changes nothing",
       {{"httpd", {{"port_http", 80}}}},
       "",
       "",
       {{Severity::Debug, "httpd not changed"}},
       json::object(),
       {},
       false},
      {"unknown section is refused, not created",
       {{"nosuch", {{"a", 1}}}},
       "",
       "section 'nosuch': not found",
       {{Severity::Warning, "'nosuch' not found in config"}},
       json::object(),
       {},
       false},
      {"refusal of the second section changes neither",
       {{"audiod", {{"bitrate", 32}}}, {"httpd", {{"port_http", 8080}}}},
       "httpd",
       "refused httpd",
       {{Severity::Error, "failed to check httpd config: refused httpd"}},
       json::object(),
       {{"audiod", 0}, {"httpd", 0}},
       false},
      {"unknown key is refused",
       {{"httpd", {{"nokey", 1}}}},
       "",
       "nokey: not found",
       {{Severity::Warning, "failed to set config: nokey: not found"}},
       json::object(),
       {{"httpd", 0}},
       false},
      {"a refused merge leaves the whole section as it was",
       {{"httpd", {{"port_http", 81}, {"zzz", 1}}}},
       "",
       "zzz: not found",
       {{Severity::Warning, "failed to set config: zzz: not found"}},
       json::object(),
       {{"httpd", 0}},
       false},
      {"number replaced by a text",
       {{"httpd", {{"port_http", "80"}}}},
       "",
       "trying to set field 'port_http' of different type: float64, string",
       {{Severity::Warning,
         "failed to set config: trying to set field 'port_http' of different type: float64, "
         "string"}},
       json::object(),
       {{"httpd", 0}},
       false},
      {"null and object kinds differ",
       {{"videod", {{"common", nullptr}}}},
       "",
       "trying to set field 'common' of different type: map[string]interface {}, <nil>",
       {{Severity::Warning,
         "failed to set config: trying to set field 'common' of different type: "
         "map[string]interface {}, <nil>"}},
       json::object(),
       {{"videod", 0}},
       false},
      {"object section given a plain value",
       {{"videod", 5}},
       "",
       "incorrect data type",
       {{Severity::Warning, "failed to set config: incorrect data type"}},
       json::object(),
       {{"videod", 0}},
       false},
      {"nested merge keeps sibling keys",
       {{"videod", {{"common", {{"rotation", 90}}}}}},
       "",
       "",
       {{Severity::Info, "videod changed"}, {Severity::Debug, "new config saved to flash"}},
       {{"videod",
         {{"common", {{"rotation", 90}, {"mirror", "disabled"}}},
          {"streams", {{"main_stream", {{"width", 1920}, {"height", 1080}}}}}}}},
       {{"videod", 2}},
       true},
      {"shrinking array is replaced whole",
       {{"users", {{{"login", "admin"}, {"password", "z"}, {"role", "admin"}}}}},
       "",
       "",
       {{Severity::Info, "users changed"}},
       {{"users", {{{"login", "admin"}, {"password", "z"}, {"role", "admin"}}}}},
       {{"users", 2}},
       true},
      {"two sections with two handlers each, all awaited",
       {{"audiod", {{"bitrate", 32}}}, {"log", {{"level", 5}}}},
       "",
       "",
       {{Severity::Info, "audiod changed"}, {Severity::Info, "log changed"}},
       {{"audiod", {{"enabled", true}, {"codec", "g711a"}, {"bitrate", 32}}},
        {"log", {{"level", 5}}}},
       {{"audiod", 2}, {"log", 2}},
       true},
      {"a failed merge beside a change refuses both",
       {{"httpd", {{"nokey", 1}}}, {"log", {{"level", 5}}}},
       "",
       "nokey: not found",
       {{Severity::Warning, "failed to set config: nokey: not found"}},
       json::object(),
       {{"httpd", 0}, {"log", 0}},
       false},
      {"an overlong text is refused with its key",
       {{"audiod", {{"codec", std::string(5000, 'A')}}}},
       "",
       "invalid 'audiod.codec': a text of 5000 bytes, at most 4096",
       {},
       json::object(),
       {{"audiod", 0}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and an empty folder, so that a user file found afterwards proves that this
    // case saved.
    SetUp();
    // Shared because the callbacks stay registered in the store after this iteration ends, until
    // the next SetUp replaces it.
    auto calls = std::make_shared<Calls>();
    json defaults = Defaults();
    for (const auto& [section, _] : defaults.items()) {
      std::string refusal = section == c.refuse ? "refused " + section : "";
      // Refuses what the change brings; the stored section itself passes.
      cfg_->SetChecker(section,
                       [calls, section, refusal, stored = defaults[section]](const json& v) {
                         calls->Count("check " + section);
                         // The stored section has to pass, because a refusal it already had would
                         // not block the change;
                         // AStoredValueTheCheckerRefusesBlocksOnlyNewRefusals shows that rule.
                         return refusal.empty() || v == stored ? Error() : Error::New(refusal);
                       });
      // Two handlers per section, which is why the table expects 2 runs for a changed one.
      for (int i = 0; i < 2; ++i) {
        cfg_->SetHandler(section, [calls, section] {
          std::this_thread::sleep_for(20ms);  // so that a call that does not wait returns first
          calls->Count(section);
          return Error();
        });
      }
    }

    Error err = cfg_->SetConfig(c.request);
    EXPECT_EQ(err.Text(), c.error);

    for (const auto& [section, runs] : c.handlerRuns) {
      // Every handler started has ended before SetConfig returns, also when a
      // later section is refused.
      EXPECT_EQ(calls->Get(section), runs) << section;
    }
    for (const auto& line : c.logs) {
      // Only the listed lines are required; other lines may be logged beside them.
      EXPECT_TRUE(Logged(*log_, line.level, line.text)) << line.text;
    }
    json want = Defaults();
    // Starting from all defaults means that the comparison also catches a change to a section the
    // request did not name.
    for (const auto& [section, value] : c.changes.items()) want[section] = value;
    EXPECT_EQ(cfg_->GetRawConfig(), want);
    EXPECT_EQ(UserFileExists(), c.saved);
    if (c.saved) {
      // The file must hold the whole tree, not just the changed sections.
      EXPECT_EQ(UserFile(), want);
    }
  }
}

TEST_F(ConfigTest, UnchangedSectionIsNotChecked) {
  bool checked = false;
  cfg_->SetChecker("log", [&](const json&) {
    checked = true;
    return Error();
  });
  // An Error is true when it holds one, so EXPECT_FALSE asks for success. The integer 4 must count
  // as equal to the stored 4.0.
  EXPECT_FALSE(cfg_->SetConfig({{"log", {{"level", 4}}}}));
  EXPECT_FALSE(checked);
}

// A partial change is judged with the keys it leaves as they are, so a checker that needs
// two keys together sees both.
TEST_F(ConfigTest, CheckerJudgesTheSectionAsItWouldBeStored) {
  json seen;
  cfg_->SetChecker("videod", [&](const json& requested) {
    seen = requested;
    return Error();
  });
  EXPECT_FALSE(cfg_->SetConfig({{"videod", {{"common", {{"rotation", 180}}}}}}));
  json want = Defaults()["videod"];
  // Only rotation was requested; mirror and streams must reach the checker from the stored
  // section.
  want["common"]["rotation"] = 180.0;
  EXPECT_EQ(seen, want);
  // The comparison above cannot tell 180 from 180.0, so the kind is asked for separately.
  EXPECT_TRUE(seen["common"]["rotation"].is_number_float());
}

// A value stored before its checker refused it does not block a change of the other keys,
// but a change that brings a refusal of its own is still refused.
TEST_F(ConfigTest, AStoredValueTheCheckerRefusesBlocksOnlyNewRefusals) {
  // Stored before any checker is set, so the zero gets in unjudged.
  ASSERT_FALSE(cfg_->SetConfig({{"httpd", {{"port_http", 0}}}}));
  cfg_->SetChecker("httpd", [](const json& s) {
    // Port_http is judged first, so while the stored one is 0 the checker gives the same refusal
    // for any change that leaves it alone.
    if (s.value("port_http", 0.0) < 1) return Error::New("invalid 'port_http'");
    if (s.value("port_https", 0.0) < 1) return Error::New("invalid 'port_https'");
    return Error();
  });
  // Both the stored section and the changed one are refused for port_http. The change adds no
  // refusal of its own and goes through.
  EXPECT_FALSE(cfg_->SetConfig({{"httpd", {{"port_https", 8443}}}}));
  EXPECT_EQ((*cfg_->GetConfig("httpd"))["port_https"], 8443.0);
  // This makes the stored section pass again, so the refusal of port_https below is a new one and
  // counts.
  EXPECT_FALSE(cfg_->SetConfig({{"httpd", {{"port_http", 8080}}}}));
  EXPECT_EQ(cfg_->SetConfig({{"httpd", {{"port_https", 0}}}}).Text(), "invalid 'port_https'");
  EXPECT_EQ((*cfg_->GetConfig("httpd"))["port_https"], 8443.0);
}

TEST_F(ConfigTest, FirstHandlerErrorIsReturnedOnceEveryHandlerHasEnded) {
  // Atomic because the handler that sets it may run on another thread.
  std::atomic<bool> slowEnded{false};
  cfg_->SetHandler("log", [] { return Error::New("cannot apply"); });
  // It fails 100 ms after the other handler, so its error must be the one that is dropped, yet
  // SetConfig still has to wait for it.
  cfg_->SetHandler("log", [&] {
    std::this_thread::sleep_for(100ms);
    slowEnded = true;
    return Error::New("too late to be the answer");
  });

  Error err = cfg_->SetConfig({{"log", {{"level", 6}}}});
  EXPECT_EQ(err.Text(), "cannot apply");
  // Read right after SetConfig returns: a call that did not wait would find it false, and the
  // handler would later write to a variable that is gone.
  EXPECT_TRUE(slowEnded);
  EXPECT_TRUE(Logged(*log_, Severity::Error, "failed to apply log: cannot apply"));
  // A handler's error does not undo the change; it is saved all the same.
  EXPECT_TRUE(UserFileExists());
}

TEST_F(ConfigTest, HandlerExceptionBecomesItsError) {
  // The return type is spelled out because the body only throws, from which the compiler would
  // deduce void.
  cfg_->SetHandler("log", []() -> Error { throw std::runtime_error("boom"); });
  Error err = cfg_->SetConfig({{"log", {{"level", 6}}}});
  EXPECT_EQ(err.Text(), "uncaught exception: boom");
}

TEST_F(ConfigTest, UserFileHasTheLayoutOfJqAndMode600) {
  ASSERT_TRUE(fs::exists(kJq)) << "jq is needed to judge the layout";
  // An integer, a text with invalid UTF-8 and control characters.
  ASSERT_FALSE(cfg_->SetConfig(
      {{"log", {{"level", 3}}}, {"network", {{"ip", "10.0.0.\xFF\x01\x7F\xC3\xA9"}}}}));

  std::string text = ReadWholeFile(Mapped(kUserPath));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // Level is the only key of its section, so a newline follows the number and no comma. The
  // integer of the request went through a double and must come back without a fraction.
  EXPECT_NE(text.find("\"level\": 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("3.0"), std::string::npos) << text;

  // jq reads the saved file and must print the very same bytes.
  auto jq = hovar::testing::RunProgram(
      {kJq, "-S", "--indent", "1", "-j", ".", Mapped(kUserPath).string()});
  EXPECT_EQ(jq.exitCode, 0);
  EXPECT_EQ(text, jq.out);

  struct stat st {};
  ASSERT_EQ(stat(Mapped(kUserPath).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file of the save has been renamed, so nothing else is left in the folder.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveTightensAnOpenUserFileAndLoadRemovesLeftTemporaries) {
  WriteWholeFile(Mapped(kUserPath), "{}");
  // A save renames a new file over this one instead of writing into it, so the wide permissions
  // must not survive.
  fs::permissions(Mapped(kUserPath), fs::perms(0666));
  // What a crash in the middle of saves leaves behind, beside files that only look alike.
  const std::string user = Mapped(kUserPath).string();
  const std::string extra = Mapped(kExtraPath).string();
  // Both names end in exactly 16 lowercase hex digits, the form a save gives its temporaries.
  // Loading has to clear them for the user file and for the extra file.
  for (const std::string& left : {user + ".tmp-0123456789abcdef", extra + ".tmp-fedcba9876543210"})
    WriteWholeFile(left, "leftover of a crash");
  for (const std::string& other :
       {user + ".tmp-0123", user + ".tmp-0123456789abcdeX", user + ".tmp"})
    WriteWholeFile(other, "not ours");
  Open();
  // Three lookalikes stay: one has no dash and suffix, one has only 4 digits, and one ends in an
  // X, which is no hex digit.
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"config.json", "config.json.tmp", "config.json.tmp-0123",
                                      "config.json.tmp-0123456789abcdeX"}));

  ASSERT_FALSE(SaveConfig(Defaults()));
  struct stat st {};
  ASSERT_EQ(stat(Mapped(kUserPath).c_str(), &st), 0);
  // The file was 0666 before this save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(UserFile(), Defaults());
}

TEST_F(ConfigTest, SaveFailureIsLoggedAndTheChangeKept) {
  // A folder in place of the user file makes the save fail at its last step.
  fs::create_directories(Mapped(kUserPath) / "in-the-way");
  // The change counts as a success although it did not reach the disk; the failure is only logged.
  EXPECT_FALSE(cfg_->SetConfig({{"log", {{"level", 2}}}}));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"config.json"});  // no temporary left
  fs::remove_all(Mapped(kUserPath));
  EXPECT_EQ(cfg_->GetRawConfig()["log"]["level"], 2.0);
  bool logged = false;
  for (const auto& l : log_->Lines()) {
    // Only the start is compared, because the temporary file's random name follows.
    logged |= l.level == Severity::Error && l.text.starts_with("failed to save config: rename ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(ConfigTest, LoadTakesUserSectionsWhole) {
  WriteWholeFile(Mapped(kUserPath), R"({"httpd": {"port_http": 8080}, "mine": {"x": 1}})");
  Open();
  json tree = cfg_->GetRawConfig();
  // Port_https is in the defaults but not in the user's section, so it must be missing here.
  EXPECT_EQ(tree["httpd"], json({{"port_http", 8080}}));  // no merge with the default keys
  EXPECT_EQ(tree["log"], Defaults()["log"]);
  EXPECT_TRUE(tree["httpd"]["port_http"].is_number_float());

  // A section only the user file has is changed like any other.
  EXPECT_FALSE(cfg_->SetConfig({{"mine", {{"x", 2}}}}));
  // The first save after loading writes the user's own section too, not just those the defaults
  // know.
  EXPECT_EQ(UserFile()["mine"]["x"], 2);
}

TEST_F(ConfigTest, UnusableUserFileIsLoggedAndKeptBeforeAnythingIsSaved) {
  // Balanced brackets, so depth is the only thing wrong with this text.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // A valid section placed beside the bad part. Whether it survives tells a file refused whole
  // from one that lost a single section.
  const std::string good = R"("network": {"dhcp": false, "ip": "10.0.0.9"})";
  struct Case {
    std::string name;
    std::string text;
    std::string why;  // what the error line gives as the reason
    // True where the file parses and only its users section is refused. The network section then
    // still comes from the user, and the file is written again at once.
    bool keepsOtherSections;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of input", false},
      {"truncated", "{" + good + ", \"log\": {\"lev", "parse error at line 1", false},
      {"invalid UTF-8", "{" + good + ", \"x\": \"\xFF\"}", "ill-formed UTF-8 byte", false},
      {"not an object", "[1,2]", "not a JSON object", false},
      {"nested 50 000 deep", "{\"x\": " + deep + "}", "JSON nested deeper than 256 levels", false},
      {"users not a list", "{" + good + ", \"users\": \"admin\"}", "section users: json:", true},
      {"users an object", "{" + good + ", \"users\": {}}", "section users: json:", true},
      {"a user without a text login",
       "{" + good + R"(, "users": [{"login": 7, "password": "p", "role": "admin"}]})",
       "section users: json:", true},
  };
  // Its messages start with "json:" because the table looks for "section users: json:" in the
  // error line.
  auto usersCheck = [](const json& users) -> Error {
    if (!users.is_array()) return Error::New("json: not a list");
    for (const auto& u : users) {
      // A missing login reads as null here, so it is refused like one that is no text.
      if (!u.is_object() || !u.value("login", json()).is_string()) return Error::New("json: bad");
    }
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is opened by hand rather than through SetUp, because New needs the section check
    // here. The defaults written before the test stay in place.
    for (const auto& e : fs::directory_iterator(Mapped("/user_data"))) fs::remove_all(e.path());
    WriteWholeFile(Mapped(kUserPath), c.text);
    log_ = std::make_shared<RecordingLogger>();
    auto store = New(log_, {{"users", usersCheck}});
    ASSERT_TRUE(store.ok());
    cfg_ = *store;

    // One clear error line: what is wrong, and where the file went.
    std::vector<std::string> errors;
    for (const auto& l : log_->Lines()) {
      if (l.level == Severity::Error) errors.push_back(l.text);
    }
    // Two lines for one bad file would fail here as well.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("failed to load user config: ")) << errors[0];
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];

    // The file is kept, byte for byte, under a name the line gives.
    std::vector<std::string> kept;
    for (const std::string& name : FolderEntries()) {
      if (name.starts_with("config.json.unreadable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    // The line names the path as the board sees it, not the mapped one in the sandbox.
    EXPECT_NE(errors[0].find("kept it as /user_data/" + kept[0]), std::string::npos) << errors[0];
    EXPECT_EQ(ReadWholeFile(Mapped("/user_data") / kept[0]), c.text);

    json want = Defaults();
    // Users comes from the defaults in every case; network is the user's where only the users
    // section was refused.
    if (c.keepsOtherSections) want["network"] = {{"dhcp", false}, {"ip", "10.0.0.9"}};
    EXPECT_EQ(cfg_->GetRawConfig(), want);
    // The owner's other sections survive the next start, the refused one does not come back.
    EXPECT_EQ(UserFileExists(), c.keepsOtherSections);
    // Written during loading, before any change: the user's network section together with the
    // factory users.
    if (c.keepsOtherSections) {
      EXPECT_EQ(UserFile(), want);
    }

    // Saves go on as usual and never touch the kept file.
    ASSERT_FALSE(cfg_->SetConfig({{"log", {{"level", 5}}}}));
    // Where the whole file was refused, this is the save that creates a new user file.
    EXPECT_EQ(UserFile()["log"]["level"], 5);
    EXPECT_EQ(ReadWholeFile(Mapped("/user_data") / kept[0]), c.text);

    // A second bad file of the same second is kept beside the first.
    WriteWholeFile(Mapped(kUserPath), c.text);
    // This store is dropped at once; only what loading does to the folder matters. The bad text
    // has replaced the file saved above.
    log_ = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(New(log_, {{"users", usersCheck}}).ok());
    size_t keptNow = 0;
    for (const std::string& name : FolderEntries())
      keptNow += name.starts_with("config.json.unreadable-");
    // If both loads fall into the same second the names would be equal, and the second file then
    // takes a numbered one. The first must still be there with its bytes unchanged.
    EXPECT_EQ(keptNow, 2u);
    EXPECT_EQ(ReadWholeFile(Mapped("/user_data") / kept[0]), c.text);
  }
}

TEST_F(ConfigTest, UnusableUserFileThatCannotBeKeptIsNeverOverwritten) {
  // A user file that is a folder can be neither read nor linked to a new name.
  fs::create_directories(Mapped(kUserPath) / "owner's data");
  Open();
  bool logged = false;
  for (const auto& l : log_->Lines()) {
    // The line has to say that the file stays protected, besides why it could not be loaded.
    logged |= l.level == Severity::Error && l.text.starts_with("failed to load user config: ") &&
              l.text.find("is not overwritten") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The change is accepted in memory although it cannot be saved.
  EXPECT_FALSE(cfg_->SetConfig({{"log", {{"level", 5}}}}));
  // Reset reports an error, since its whole effect would be on the files it must not touch.
  EXPECT_TRUE(cfg_->Reset(false));
  // Neither the change nor the reset may have removed the folder's content.
  EXPECT_TRUE(fs::exists(Mapped(kUserPath) / "owner's data"));
  EXPECT_EQ(cfg_->GetRawConfig()["log"]["level"], 5.0);
  fs::remove_all(Mapped(kUserPath));
}

TEST_F(ConfigTest, TooDeepRequestsAreRefused) {
  // Built and handed over without a copy, which would recurse.
  auto deep = [] {
    json root = json::array();
    json* inner = &root;
    // With the root this makes 100,001 nested arrays, built in a loop so that building does not
    // recurse.
    for (int i = 0; i < 100000; ++i) inner = &inner->emplace_back(json::array());
    return root;
  };
  json request = json::object();
  // The temporary is moved into the request; a copy would recurse through all levels.
  request["log"]["level"] = deep();
  EXPECT_TRUE(cfg_->SetConfig(request));
  json extra = json::object();
  extra["OsdImg"] = deep();
  EXPECT_TRUE(cfg_->SetExtraData(extra));
  // Neither the tree nor the disk may show a trace of the refused request.
  EXPECT_EQ(cfg_->GetRawConfig(), Defaults());
  EXPECT_FALSE(UserFileExists());
}

TEST_F(ConfigTest, NewFailsWithoutUsableDefaults) {
  // An empty file, valid JSON that is not an object, and broken JSON. The test may spoil the
  // defaults because SetUp writes them again for the next one.
  for (const char* text : {"", "[]", "{broken"}) {
    SCOPED_TRACE(text);
    WriteWholeFile(Mapped(kDefaultsPath), text);
    auto log = std::make_shared<RecordingLogger>();
    auto store = New(log);
    ASSERT_FALSE(store.ok());
    // The failure is logged once, with the same text that New returns.
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_TRUE(Logged(*log, Severity::Error, "failed to load config: " + store.error().Text()));
  }
  // A missing defaults file is an error, unlike a missing user file.
  fs::remove(Mapped(kDefaultsPath));
  EXPECT_FALSE(New(std::make_shared<RecordingLogger>()).ok());
}

TEST_F(ConfigTest, GetConfigAndGetConfigArray) {
  auto httpd = cfg_->GetConfig("httpd");
  ASSERT_TRUE(httpd.ok());
  EXPECT_EQ(*httpd, Defaults()["httpd"]);
  (*httpd)["port_http"] = 1.0;
  // The line above changed the returned value; the store must still answer 80.
  EXPECT_EQ(cfg_->GetConfig("httpd").value()["port_http"], 80);  // a copy

  auto missing = cfg_->GetConfig("nosuch");
  // Compared with the error value itself, so callers can tell a missing section from one of the
  // wrong kind, which the next check covers.
  EXPECT_TRUE(missing.error() == ErrNotFound);
  EXPECT_TRUE(Logged(*log_, Severity::Error, "object nosuch not found in config"));
  EXPECT_EQ(cfg_->GetConfig("users").error().Text(), "users is not object");

  auto users = cfg_->GetConfigArray("users");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->size(), 2u);
  EXPECT_EQ(cfg_->GetConfigArray("httpd").error().Text(), "httpd is not array");
  EXPECT_TRUE(cfg_->GetConfigArray("none").error() == ErrNotFound);
  EXPECT_TRUE(Logged(*log_, Severity::Error, "object none not found in config"));
}

TEST_F(ConfigTest, ExtraData) {
  // SetUp left no extra file; that reads as an empty object and not as an error.
  auto empty = cfg_->GetExtraData();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, json::object());

  json data = {{"OsdImg", "iVBORw0KGgo="}, {"n", 3}};
  ASSERT_FALSE(cfg_->SetExtraData(data));
  // Compact layout with keys in byte order: the capital O sorts before the small n.
  EXPECT_EQ(ReadWholeFile(Mapped(kExtraPath)), R"({"OsdImg":"iVBORw0KGgo=","n":3})");
  struct stat st {};
  ASSERT_EQ(stat(Mapped(kExtraPath).c_str(), &st), 0);
  // Wider than the 0600 of the user file; it also depends on the umask set in SandboxEnvironment.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(cfg_->GetExtraData().value(), data);

  EXPECT_TRUE(cfg_->SetExtraData(json::array()) == ErrIncorrectDataType);
  // Unlike a missing file, one with the wrong content is an error, and so is an empty one.
  for (const char* text : {"[1]", "{", ""}) {
    WriteWholeFile(Mapped(kExtraPath), text);
    EXPECT_FALSE(cfg_->GetExtraData().ok()) << text;
  }
}

TEST_F(ConfigTest, ResetKeepsNetworkOrRemovesEverything) {
  ASSERT_FALSE(cfg_->SetConfig({{"network", {{"ip", "10.1.2.3"}}}, {"log", {{"level", 6}}}}));
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", "x"}}));
  // Reset must leave the running tree alone, so it is remembered here for both resets below.
  json running = cfg_->GetRawConfig();

  ASSERT_FALSE(cfg_->Reset(false));
  // The network section keeps its changed address, while the log level goes back from 6 to the
  // factory 4.
  json want = Defaults();
  want["network"]["ip"] = "10.1.2.3";
  EXPECT_EQ(UserFile(), want);
  EXPECT_FALSE(fs::exists(Mapped(kExtraPath)));
  EXPECT_EQ(cfg_->GetRawConfig(), running);  // takes effect at the next start

  // The first reset removed the extra file. It is written again so that the full reset has both
  // files to remove.
  ASSERT_FALSE(cfg_->SetExtraData({{"OsdImg", "x"}}));
  ASSERT_FALSE(cfg_->Reset(true));
  EXPECT_FALSE(UserFileExists());
  EXPECT_FALSE(fs::exists(Mapped(kExtraPath)));
  EXPECT_EQ(cfg_->GetRawConfig(), running);
  EXPECT_FALSE(cfg_->Reset(true));  // nothing left to remove is no error
  EXPECT_TRUE(log_->Lines().size() > 0);
  // Covers all the resets above, including the last one, which found nothing to remove.
  for (const auto& l : log_->Lines()) EXPECT_FALSE(l.text.starts_with("failed to reset")) << l.text;
}

TEST_F(ConfigTest, ResetWithoutNetworkSectionFails) {
  // Without a network section there is nothing for Reset(false) to keep.
  WriteWholeFile(Mapped(kDefaultsPath), R"({"log": {"level": 4}})");
  Open();
  Error err = cfg_->Reset(false);
  EXPECT_TRUE(err == ErrNotFound);
  EXPECT_TRUE(Logged(*log_, Severity::Error, "failed to get network config: not found"));
  // The reset ends before it writes anything.
  EXPECT_FALSE(UserFileExists());
}

TEST_F(ConfigTest, ConcurrentChangesOfTwoSectionsBothReachTheFile) {
  // The slow handlers make the two calls overlap. Both save the whole tree, so a save made from a
  // tree taken before the other change would wipe that change from the file.
  for (const char* section : {"audiod", "log"}) {
    cfg_->SetHandler(section, [] {
      std::this_thread::sleep_for(200ms);
      return Error();
    });
  }
  auto a = std::async(std::launch::async, [&] {
    return cfg_->SetConfig({{"audiod", {{"bitrate", 16}}}});
  });
  auto b = std::async(std::launch::async, [&] {
    return cfg_->SetConfig({{"log", {{"level", 1}}}});
  });
  // Both calls have returned before the file is read.
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  json file = UserFile();
  EXPECT_EQ(file["audiod"]["bitrate"], 16);
  EXPECT_EQ(file["log"]["level"], 1);
}

TEST_F(ConfigTest, CheckersAndHandlersMayCallTheStore) {
  // A plain pointer, because the store owns its callbacks: a shared_ptr inside one would keep the
  // store alive for good.
  Config* cfg = cfg_.get();
  cfg_->SetChecker("videod", [cfg](const json&) { return cfg->GetConfig("videod").error(); });
  json seen;
  // Runs inside SetConfig and reads a section, adds a handler and changes another section. Any of
  // these would hang if the store held its lock while a handler runs.
  cfg_->SetHandler("videod", [cfg, &seen] {
    auto section = cfg->GetConfig("videod");
    if (!section) return section.error();
    seen = *section;
    cfg->SetHandler("log", [] { return Error(); });
    return cfg->SetConfig({{"log", {{"level", 2}}}});
  });
  ASSERT_FALSE(cfg_->SetConfig({{"videod", {{"common", {{"mirror", "all"}}}}}}));
  // The handler's read already shows the new value, so merging comes before the handlers.
  EXPECT_EQ(seen["common"]["mirror"], "all");  // the section as just merged
  // The change made from inside the handler has to reach the file as well.
  EXPECT_EQ(UserFile()["log"]["level"], 2);
}

TEST_F(ConfigTest, EightThreadsChangeAndReadAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  json defaults = Defaults();
  // Each thread gets a section of its own and one key in the shared section. The start value -1 is
  // outside the rounds 0 to 39, so an untouched key cannot pass for a written one.
  defaults["shared"] = json::object();
  for (int t = 0; t < kThreads; ++t) {
    defaults["s" + std::to_string(t)] = {{"n", -1}};
    defaults["shared"]["k" + std::to_string(t)] = -1;
  }
  WriteWholeFile(Mapped(kDefaultsPath), defaults.dump());
  Open();
  Config* cfg = cfg_.get();
  for (int t = 0; t < kThreads; ++t) {
    std::string section = "s" + std::to_string(t);
    // Adds reads from inside handlers to the load.
    cfg_->SetHandler(section, [cfg, section] { return cfg->GetConfig(section).error(); });
  }

  std::vector<std::thread> threads;
  // The threads only count failures; the test judges the total after they have joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string section = "s" + std::to_string(t);
      std::string key = "k" + std::to_string(t);
      for (int n = 0; n < kRounds; ++n) {
        // One request with two sections: the thread's own and the shared one that all eight
        // change.
        if (cfg->SetConfig({{section, {{"n", n}}}, {"shared", {{key, n}}}})) ++failures;
        // Nobody else writes these keys: a merge that lost them shows here.
        if (cfg->GetConfig("shared").value_or(json::object())[key] != n) ++failures;
        // No other thread writes this section, so a read after the change must give exactly n.
        if (cfg->GetRawConfig()[section]["n"] != n) ++failures;
        // Registers handlers while other threads are changing sections. Log itself is not changed
        // in this test, so these handlers do not run.
        if (t == 0) cfg->SetHandler("log", [] { return Error(); });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Merges of one section from many threads lose no key, and the file holds the last tree.
  json tree = cfg_->GetRawConfig();
  for (int t = 0; t < kThreads; ++t) {
    // The last round writes 39.
    EXPECT_EQ(tree["s" + std::to_string(t)]["n"], kRounds - 1);
    EXPECT_EQ(tree["shared"]["k" + std::to_string(t)], kRounds - 1);
  }
  // Fails if a slower save with an older tree was written over a newer one.
  EXPECT_EQ(UserFile(), tree);
}

TEST_F(ConfigTest, UpdateCases) {
  // One Update of one section. A null want marks the missing section, for which only the error is
  // compared; a null checked means that the checker must not have been called.
  struct Case {
    std::string name;
    std::string section;
    Result<json> change;  // what the change returns
    std::string error;    // what Update returns, "" for no error
    json want;            // the section afterwards
    json checked;         // what the checker saw, null: not called
    bool saved;
  };
  const json audio = Defaults()["audiod"];
  const Case cases[] = {
      {"only the changed key is merged, the checker sees the whole section",
       "audiod",
       json{{"bitrate", 32}},
       "",
       {{"enabled", true}, {"codec", "g711a"}, {"bitrate", 32}},
       {{"enabled", true}, {"codec", "g711a"}, {"bitrate", 32}},
       true},
      {"nothing to change", "audiod", json::object(), "", audio, nullptr, false},
      {"a change to the stored value", "audiod", json{{"bitrate", 64}}, "", audio, nullptr, false},
      {"the change's error ends it", "audiod", Error::New("no"), "no", audio, nullptr, false},
      {"the checker's refusal ends it",
       "audiod",
       json{{"bitrate", -1}},
       "refused",
       audio,
       {{"enabled", true}, {"codec", "g711a"}, {"bitrate", -1}},
       false},
      {"an unknown key is an error", "audiod", json{{"nokey", 1}}, "nokey: not found", audio,
       nullptr, false},
      {"an array section is replaced", "users",
       json::array({{{"login", "admin"}, {"password", "z"}, {"role", "admin"}}}), "",
       json::array({{{"login", "admin"}, {"password", "z"}, {"role", "admin"}}}),
       json::array({{{"login", "admin"}, {"password", "z"}, {"role", "admin"}}}), true},
      {"a missing section", "nosuch", json{{"a", 1}}, "nosuch: not found", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Stays null until the checker runs, which is how the table tells that it was skipped.
    json checked;
    int handled = 0;
    cfg_->SetChecker(c.section, [&](const json& v) {
      // contains is false for an array, so the users case passes through without a key lookup.
      bool refused = v.contains("bitrate") && v["bitrate"] == -1;
      // On a refusal the store may also ask about the stored section. With -1 requested, the
      // refused section is recorded whichever of the two comes first, and the stored one with 64
      // cannot replace it.
      if (refused || checked.is_null()) checked = v;  // the section judged, not the stored one
      return refused ? Error::New("refused") : Error();
    });
    cfg_->SetHandler(c.section, [&] {
      ++handled;
      return Error();
    });
    json seen;
    Error err = cfg_->Update(c.section, [&](const json& current) {
      seen = current;
      return c.change;
    });
    EXPECT_EQ(err.Text(), c.error);
    // The missing section has no content to compare, so only its error counts.
    if (c.want.is_null()) continue;
    // The change function must be given the stored section as it was before the update.
    EXPECT_EQ(seen, Defaults()[c.section]);
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(cfg_->GetRawConfig()[c.section], c.want);
    // A handler runs exactly when the section really changed, the same condition as for the save
    // below.
    EXPECT_EQ(handled, c.saved ? 1 : 0);
    EXPECT_EQ(UserFileExists(), c.saved);
  }
}

// No change slips in between an update's read and its write, whether it
// comes through SetConfig or another update.
TEST_F(ConfigTest, UpdatesAndSetsOfOneSectionLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  json defaults = Defaults();
  // Updates raise n while plain SetConfig calls write other, so the two kinds of change meet in
  // one section without writing the same key.
  defaults["counter"] = {{"n", 0}, {"other", 0}};
  WriteWholeFile(Mapped(kDefaultsPath), defaults.dump());
  Open();
  Config* cfg = cfg_.get();
  std::atomic<int> slipped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The function compares the section it was given with a fresh read from the store. A
        // difference means that another change got in after the update's read.
        Error err = cfg->Update("counter", [&](const json& current) -> Result<json> {
          // Gives the other threads a chance to run at the point where a change could slip in.
          std::this_thread::yield();
          if (cfg->GetConfig("counter").value_or(json()) != current) ++slipped;
          // Returns n alone; naming other here would write back an old value of it.
          return json{{"n", current["n"].get<int>() + 1}};
        });
        EXPECT_FALSE(err);
      }
    });
    // t is copied because the loop changes it while the thread runs; the rest is shared and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // t * 1000 + i keeps the threads' values apart: thread 2 writes 2005 in round 5.
      for (int i = 0; i < kRounds; ++i)
        EXPECT_FALSE(cfg->SetConfig({{"counter", {{"other", t * 1000 + i}}}}));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(slipped.load(), 0);
  // 4 threads with 20 rounds each must give 80; a lost update would leave less.
  EXPECT_EQ(cfg_->GetRawConfig()["counter"]["n"], kThreads * kRounds);
  EXPECT_EQ(UserFile()["counter"]["n"], kThreads * kRounds);
}

TEST_F(ConfigTest, KilledWhileSavingLeavesAWholeFile) {
  // A whole file is in place before the first kill, so a child killed before its first save still
  // leaves something to read.
  ASSERT_FALSE(SaveConfig(Defaults()));
  // A fixed seed gives the same series of delays in every run.
  std::mt19937 rng(12345);
  // A fixed number of kills, not a time budget: a forked sanitizer process can take a while.
  for (int kills = 1; kills <= 20; ++kills) {
    // The child saves in a loop until it is killed and must not return into the test framework,
    // which would run the remaining tests twice.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Trees of changing size, so that the kill lands in every step of a save.
      json tree = Defaults();
      for (int gen = 0;; ++gen) {
        tree["gen"] = gen;
        // The size goes through 0, 40000 and so on up to 240000 bytes, then starts again.
        tree["padding"] = std::string(static_cast<size_t>(gen % 7) * 40000, 'p');
        // _exit leaves without running the parent's exit handlers or flushing its copied buffers.
        // The parent sees the failed save as a normal exit, which WIFSIGNALED below reports.
        if (SaveConfig(tree)) _exit(1);
      }
    }
    // Waits between 0 and 19999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    // The file is read only once the child is gone, so no save can still be under way.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own";

    // With exceptions off, broken text gives a discarded value. That is no object, so the check
    // below reports it with the number of the kill.
    json file = json::parse(ReadWholeFile(Mapped(kUserPath)), nullptr, false);
    ASSERT_TRUE(file.is_object()) << "after kill " << kills;
    // The users are the same in every tree the child saves, so they must be complete whichever
    // save came last.
    EXPECT_EQ(file["users"], Defaults()["users"]);
  }
}

}  // namespace
}  // namespace hovar::config
