/*
 * Tests the FTP upload service at three levels: its configuration checker, its reply parser, and
 * the running service against a Python FTP server spawned as a child process. The fixture gives a
 * test its own temporary directory, answers picture requests on the bus, and runs the service on a
 * separate thread. Tests drive the captured motion handler or wait for the service's timers, then
 * judge the outcome by the stored files, the server's command log and the recorded log lines. A
 * test that needs the server starts it before calling Section, which reads the port learned at the
 * start. Uploads are asynchronous, so results are polled for with a time limit.
 */
#include "services/ftp/ftp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "components/imaging/imaging.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "host_clock.h"
#include "interfaces/bus_commands.h"
#include "interfaces/zone.h"
#include "recording_logger.h"
#include "services/ftp/client/ftp_client.h"

// POSIX leaves this declaration to the program; posix_spawn passes the list on so that the server
// inherits the test's environment.
extern char** environ;

namespace hovar::ftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "cam";
// The server is started with this password, and the fixture's destructor searches the recorded log
// for it, so it has to be a text that no ordinary log line contains.
constexpr char kPassword[] = "s3cr3t-pw";

// A refused change never reaches the file: the upload could not use it.
TEST(FtpCheckTest, RefusesPortsAndPeriodsTheUploadCannotUse) {
  Components c;
  auto cfg = std::make_shared<testing::FakeConfig>();
  c.Cfg = cfg;
  c.Log = std::make_shared<testing::RecordingLogger>();
  c.ZBus = zbus::New();
  // Building the service is enough to get a checker under "ftp"; it is not started here.
  std::shared_ptr<Service> service = NewFtp(&c);
  ConfigChecker check = cfg->Checker("ftp");
  ASSERT_TRUE(check);
  struct Case {
    nlohmann::json section;
    bool ok;
  };
  // Absent keys pass, so a case names just the values it is about. 65535 is the highest port
  // accepted, and 21.5 is refused rather than cut to 21.
  for (const Case& tc : {Case{{{"port", 21}, {"period", 5}}, true}, Case{{{"port", 65535}}, true},
                         Case{{{"enabled", false}}, true}, Case{{{"port", 0}}, false},
                         Case{{{"port", -21}}, false}, Case{{{"port", 70000}}, false},
                         Case{{{"port", 21.5}}, false}, Case{{{"period", -1}}, false}}) {
    Error err = check(tc.section);
    EXPECT_EQ(err.ok(), tc.ok) << tc.section << ": " << err.Text();
    if (!tc.ok) {
      EXPECT_TRUE(err.Is(ErrNotSupport)) << tc.section << ": " << err.Text();
    }
  }
}

TEST(FtpReplyTest, ParsesSingleAndMultiLineRepliesAndRefusesBadOnes) {
  struct Case {
    std::string bytes;
    int code;  // 0: no whole reply yet
    std::string text;
    bool error = false;
  };
  // A multi-line reply ends at its code followed by a space, not a dash. In the 211 case "211-not
  // the end" is therefore kept whole as text, while "211 End" closes the reply and adds "End". The
  // last two cases pass the line limit: one is a finished line whose "200 " takes it over, the
  // other has no line end yet and must be refused without waiting for one.
  const std::vector<Case> cases = {
      {"220 Ready\r\n", 220, "Ready"},
      {"200 OK\n", 200, "OK"},
      {"230\r\n", 230, ""},
      {"211-Features:\r\n EPSV\r\n211-not the end\r\n211 End\r\n", 211,
       "Features:\n EPSV\n211-not the end\nEnd"},
      {"150 Opening", 0, ""},
      {"227-partial\r\n more\r\n", 0, ""},
      {"abc hello\r\n", 0, "", true},
      {"600 nope\r\n", 0, "", true},
      {"200xOK\r\n", 0, "", true},
      {"200 " + std::string(kMaxReplyLine, 'a') + "\r\n", 0, "", true},
      {std::string(kMaxReplyLine + 1, 'a'), 0, "", true},
  };
  for (const Case& tc : cases) {
    // The trace is cut to 60 characters because two of the inputs are longer than a whole
    // permitted reply line.
    SCOPED_TRACE(tc.bytes.substr(0, 60));
    ReplyParser p;
    p.Feed(tc.bytes);
    Reply r;
    // Next has three outcomes: an error for a malformed reply, false while more bytes are needed,
    // and true once r is filled.
    Result<bool> got = p.Next(&r);
    if (tc.error) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, tc.code != 0);
    if (tc.code != 0) {
      EXPECT_EQ(r.code, tc.code);
      EXPECT_EQ(r.text, tc.text);
    }
  }
  // Verb keeps the command word and drops the argument, so a password does not come along with
  // PASS.
  EXPECT_EQ(Verb("PASS secret"), "PASS");
  EXPECT_EQ(Verb("NOOP"), "NOOP");
}

// Builds the same 64x48 picture on each call, so a test can encode it again and compare the bytes
// with an upload. Chroma has half the size in both directions, 32x24.
YCbCrPicture Picture() {
  YCbCrPicture p;
  p.Width = 64;
  p.Height = 48;
  p.YStride = 64;
  p.CStride = 32;
  p.Y.resize(64 * 48);
  p.Cb.assign(32 * 24, 90);
  p.Cr.assign(32 * 24, 170);
  // 251 is not a multiple of the 64-byte stride, so the rows differ: row 1 starts at 64 and row 4
  // at 256 % 251 = 5. A mix-up of rows would change the encoded picture.
  for (size_t i = 0; i < p.Y.size(); ++i) p.Y[i] = static_cast<uint8_t>(i % 251);
  return p;
}

// A file that does not exist reads as an empty string, so pollers can call this before the server
// has written anything. Binary mode keeps picture bytes unchanged.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Holds what one test needs: directory, server process, bus, configuration, service and the thread
// it runs on. The service gets a pointer to c_, and c_ is declared before it so that it is
// destroyed later.
class FtpServiceTest : public ::testing::Test {
 protected:
  FtpServiceTest() {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("ftp_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    log_ = std::make_shared<testing::RecordingLogger>();
    cfg_ = std::make_shared<testing::FakeConfig>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancelRoot_ = cancel;
    c_.Ctx = ctx;
    c_.Log = log_;
    c_.Cfg = cfg_;
    c_.ZBus = zbus::New();
    // Answers picture requests as the video stream service would, and refuses a call that does not
    // carry exactly one string.
    c_.ZBus->Register(kStreamdImg, [](const Args& args) -> Result<Value> {
      if (args.size() != 1 || !args[0].Is<std::string>()) return ErrIncorrectDataType;
      return Value(Picture());
    });
  }

  ~FtpServiceTest() override {
    // The service goes first, while the bus handlers and the server are still there for it to
    // unsubscribe and log out.
    StopService();
    cancelRoot_();
    // The check matters beyond tidiness: kill with -1 would signal every process this user may
    // signal.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    // Runs after each test of the fixture, whatever it was about: no path through the service may
    // write the password to the log.
    for (const auto& line : log_->Lines()) {
      EXPECT_EQ(line.text.find(kPassword), std::string::npos) << "logged: " << line.text;
    }
    fs::remove_all(dir_);
  }

  // Spawns the server and waits until it has written its port file. The modes are passed on as
  // extra arguments and select odd behaviour or, as "port=N", a fixed port. HOVAR_SOURCE_DIR has
  // to be set, since it locates the script.
  void StartServer(std::vector<std::string> modes = {}) {
    // A port file left by the previous server would end the wait below before the new server is
    // listening.
    fs::remove(dir_ / "port");
    const std::string script =
        std::string(std::getenv("HOVAR_SOURCE_DIR")) + "/tests/ftp/ftp_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     script,
                                     (dir_ / "root").string(),
                                     (dir_ / "port").string(),
                                     (dir_ / "server.log").string(),
                                     kUser,
                                     kPassword};
    argv.insert(argv.end(), modes.begin(), modes.end());
    std::vector<char*> args;
    // The pointers refer into the strings of argv, so argv must not change from here until the
    // spawn. The list ends with a null pointer, as posix_spawn requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&server_, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Python's start alone can take seconds on a loaded machine.
    for (int i = 0; i < 1200 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(dir_ / "port")) << "the FTP server did not start within 60 s";
    port_ = std::stoi(ReadAll(dir_ / "port"));
  }

  // The server ends and comes back on its port, as after a restart.
  void RestartServer() {
    kill(server_, SIGTERM);
    // Waiting for the process to end releases its listening socket before the new server asks for
    // the same port.
    waitpid(server_, nullptr, 0);
    server_ = -1;
    StartServer({"port=" + std::to_string(port_)});
  }
  void StopServer() {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    // The destructor then leaves the ended process alone. port_ is kept, so a later start can ask
    // for the same port.
    server_ = -1;
  }

  // A complete, valid section for the running server, with the top-level keys in changes replacing
  // the defaults. Behaviour 1 uploads on motion changes and 0 by the period in minutes.
  nlohmann::json Section(nlohmann::json changes = nlohmann::json::object()) {
    nlohmann::json s = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", port_},
                        {"path", "cam"},   {"username", kUser},     {"password", kPassword},
                        {"period", 1},     {"stream", "sub"},       {"format", "png"},
                        {"behaviour", 1}};
    s.update(changes);
    return s;
  }

  // The handler the service hands to kMdAddHandle, once it has subscribed.
  void FakeMotionDetector() {
    c_.ZBus->Register(kMdAddHandle, [this](const std::string&, const EventHandler& h) {
      // The service subscribes on its own thread while the test polls in Handler, hence the lock.
      std::lock_guard lock(mu_);
      handler_ = h;
      return Result<bool>(false);
    });
    c_.ZBus->Register(kMdDelHandle, [this](const std::string&) {
      // Counting the calls lets a test see that stopping the service gives its subscription back.
      ++delHandles_;
      return Error();
    });
  }

  // Polls for the handler, as the subscription is made some time after Run returns. On a timeout
  // the test is marked failed and gets a handler that does nothing, so the caller can still call
  // the result.
  EventHandler Handler(std::chrono::seconds within = 5s) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mu_);
      if (handler_) return handler_;
    }
    ADD_FAILURE() << "no subscription";
    return [](const Args&) {};
  }

  // Builds the service on this section and starts it as the registry does, on a thread.
  void Run(nlohmann::json section) {
    // The previous run has to be over first: assigning to a std::thread that is still joinable
    // ends the process.
    StopService();
    cfg_->Put("ftp", std::move(section));
    service_ = NewFtp(&c_);
    // The lambda holds its own reference, so the service lives until Start has returned.
    runner_ = std::thread([s = service_] { s->Start(); });
  }

  // May be called repeatedly, also with nothing running: Run, the destructor and some tests all
  // do. Stop comes before join because Start can otherwise keep running, and the bus name is freed
  // last so that the next service starts without the old one's handler.
  void StopService() {
    if (service_) service_->Stop();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    c_.ZBus->Unregister(kFtpCheckFtp.service);
  }

  // A missing folder counts as empty, so this can be polled before the service has created it.
  // Sorting is needed because directory order is unspecified.
  std::vector<fs::path> Files(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until the folder holds n complete files.
  bool WaitFiles(const fs::path& folder, size_t n, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      // A file shows up as soon as its transfer begins, so the server's 226 reply has to be in its
      // log as well.
      if (Files(folder).size() >= n && ServerLog().find("> 226") != std::string::npos) return true;
    }
    return false;
  }

  std::string ServerLog() { return ReadAll(dir_ / "server.log"); }
  // Counts occurrences anywhere in the text, moving on by one character after a hit, so "USER "
  // counts logins in the server's log.
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Lines recorded before the call count too. To wait for a second event, pass times as 2 instead
  // of calling again with 1.
  bool WaitLog(Severity level, const std::string& text, std::chrono::seconds within,
               size_t times = 1) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (log_->Count(level, text) >= times) return true;
    }
    return false;
  }

  fs::path dir_;
  pid_t server_ = -1;
  // Written by StartServer and kept over a stop.
  int port_ = 0;
  std::shared_ptr<testing::RecordingLogger> log_;
  std::shared_ptr<testing::FakeConfig> cfg_;
  Components c_;
  CancelFunc cancelRoot_;
  std::shared_ptr<Service> service_;
  std::thread runner_;
  std::mutex mu_;
  EventHandler handler_;  // guarded by mu_
  // Atomic because the bus calls that raise it can come from the service's thread.
  std::atomic<int> delHandles_{0};
};

TEST_F(FtpServiceTest, EachMotionChangeUploadsOnePictureIntoItsOwnFolder) {
  StartServer();
  // "camera" is listed but "cam" is not: a whole-name comparison creates "cam".
  fs::create_directories(dir_ / "root/camera");
  FakeMotionDetector();
  Run(Section());
  EventHandler handler = Handler();

  // The first report of motion counts as a change, so it uploads.
  handler({true});
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 1, 10s)) << ServerLog();
  handler({true});                      // no change: nothing more
  std::this_thread::sleep_for(1100ms);  // file names have whole seconds
  handler({false});
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 2, 10s)) << ServerLog();
  // Gives a wrongly triggered third upload time to appear before the exact count.
  std::this_thread::sleep_for(500ms);
  const std::vector<fs::path> files = Files(dir_ / "root/cam");
  ASSERT_EQ(files.size(), 2u);
  // Encoding the same picture again gives the expected bytes, so a transfer that altered line ends
  // or lost data would show.
  Result<std::vector<uint8_t>> png = imaging::EncodePng(Picture());
  ASSERT_TRUE(png);
  for (const fs::path& f : files) {
    EXPECT_EQ(f.extension(), ".png");
    EXPECT_EQ(ReadAll(f), std::string(png->begin(), png->end())) << "stored byte for byte";
  }
  const std::string log = ServerLog();
  EXPECT_NE(log.find("MKD cam"), std::string::npos);
  EXPECT_NE(log.find("TYPE I"), std::string::npos);

  // checkFTP on a live connection: one NOOP, no second login.
  Result<CheckFtpAnswer> check = c_.ZBus->Call(kFtpCheckFtp);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, (CheckFtpAnswer{"127.0.0.1", kUser, static_cast<double>(port_), "OK"}));
  // A single USER line covers both uploads and the check, so they shared one connection.
  EXPECT_EQ(Count(ServerLog(), "USER "), 1u);
  EXPECT_EQ(Count(ServerLog(), "NOOP"), 1u);

  // Stopped here instead of in the destructor, so that the unsubscription and the QUIT can be
  // checked.
  StopService();
  EXPECT_EQ(delHandles_.load(), 1);
  EXPECT_NE(ServerLog().find("QUIT"), std::string::npos);
}

TEST_F(FtpServiceTest, AServerThatComesBackGetsTheNextUploadWithoutANewStart) {
  StartServer();
  FakeMotionDetector();
  Run(Section());
  EventHandler handler = Handler();
  handler({true});
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 1, 10s)) << ServerLog();
  // A file is there from its transfer's start: each upload is awaited until it is answered,
  // or a server stopped meanwhile would fail it and the counts below would be off.
  ASSERT_TRUE(WaitLog(Severity::Info, "Save ", 10s, 1));

  RestartServer();
  // The old session ended with the old server process, so the check succeeds only if the service
  // connects again.
  Result<CheckFtpAnswer> check = c_.ZBus->Call(kFtpCheckFtp);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, "OK") << "the server is back";
  std::this_thread::sleep_for(1100ms);  // file names have whole seconds
  handler({false});
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 2, 10s)) << ServerLog();
  ASSERT_TRUE(WaitLog(Severity::Info, "Save ", 10s, 2));

  // An outage: the uploads it loses are reported once.
  StopServer();
  // The restart above may have logged errors of its own, so the outage is measured as a
  // difference.
  const size_t errorsBefore = log_->Count(Severity::Error, "");
  // Motion was last false, so each of these is a real change and would upload. Three uploads lost
  // must still give one error line.
  for (bool v : {true, false, true}) {
    handler({v});
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_TRUE(WaitLog(Severity::Error, "Connection refused", 10s));
  // A second error line would come late; the pause lets it arrive before the exact count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(log_->Count(Severity::Error, "") - errorsBefore, 1u);
  StartServer({"port=" + std::to_string(port_)});
  // The loop ended with true, so false is again a change.
  handler({false});
  EXPECT_TRUE(WaitFiles(dir_ / "root/cam", 3, 10s)) << ServerLog();
}

TEST_F(FtpServiceTest, AServerOutOfReachAtStartGetsUploadsOnceItIsReached) {
  // Started and stopped just to learn a port number that the later server can take over.
  StartServer();
  StopServer();  // nothing answers on the port yet, as before the network is up
  std::mutex netMu;
  EventHandler netChange;
  // Keeps the service's network handler so that the test can report the network coming up itself.
  c_.ZBus->Register(kNetAddNetChangeSub, [&](const Args& args) -> Result<Value> {
    auto r = UnpackArgs<std::string, EventHandler>(args);
    if (!r) return r.error();
    std::lock_guard lock(netMu);
    netChange = std::get<1>(*r);
    return Value();
  });
  c_.ZBus->Register(kNetDelNetChangeSub, [&](const Args&) -> Result<Value> {
    std::lock_guard lock(netMu);
    netChange = nullptr;
    return Value();
  });
  Run(Section({{"behaviour", 0}}));  // a picture a minute
  // The server must stay away until the first attempt has failed, otherwise there is no outage to
  // recover from.
  ASSERT_TRUE(WaitLog(Severity::Error, "check: ", 10s));
  StartServer({"port=" + std::to_string(port_)});
  {
    std::lock_guard lock(netMu);
    // The network comes up (unless a retry found the server first).
    if (netChange) netChange({});
  }
  // The picture that came due in the outage goes at once, not a period later.
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 1, 30s)) << ServerLog();
  EXPECT_EQ(log_->Count(Severity::Error, "check: "), 1u) << "one outage, one error line";
  StopService();
  std::lock_guard lock(netMu);
  EXPECT_FALSE(netChange) << "the subscription ends with the wait";
}

TEST_F(FtpServiceTest, AnOverlongListingIsRefused) {
  StartServer({"hugenlst"});
  Run(Section());
  ASSERT_TRUE(WaitLog(Severity::Error, "check: NLST: the listing holds more than", 20s));
  // The listing is read before the folder is created, so a refusal must leave the server without
  // an MKD.
  EXPECT_EQ(ServerLog().find("MKD"), std::string::npos);
}

TEST_F(FtpServiceTest, CheckFtpWithoutAConnectionLogsInAndOut) {
  StartServer();
  // A disabled service holds no connection, which makes the check log in and out by itself.
  Run(Section({{"enabled", false}}));
  ASSERT_TRUE(WaitLog(Severity::Info, "FTP client disabled", 5s));
  Result<CheckFtpAnswer> ok = c_.ZBus->Call(kFtpCheckFtp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "OK");
  const std::string log = ServerLog();
  // The server logs commands as received and its replies behind "> ", so this shows the order of
  // the login.
  EXPECT_NE(log.find("USER cam\n> 331\nPASS "), std::string::npos) << log;
  EXPECT_NE(log.find("QUIT"), std::string::npos);

  // A wrong password: "NOT OK" and no error.
  Run(Section({{"enabled", false}, {"password", "wrong"}}));
  // With uploads disabled Start returns by itself, so the join ends without a Stop and the new
  // settings are in place before the call.
  runner_.join();
  Result<CheckFtpAnswer> bad = c_.ZBus->Call(kFtpCheckFtp);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, "NOT OK");
}

TEST_F(FtpServiceTest, CheckerRefusesCommandInjectionAndNegativePeriods) {
  auto service = NewFtp(&c_);
  port_ = 21;  // no server here: the section names the standard port
  struct Case {
    nlohmann::json change;
    const char* error;  // "" passes
  };
  const std::vector<Case> cases = {
      {{{"path", "a\r\nDELE x"}}, "path: not support"},
      {{{"username", std::string("ca\0m", 4)}}, "username: not support"},
      {{{"password", "pw\nQUIT"}}, "password: not support"},
      {{{"period", -1}}, "period -1: not support"},
      {{{"period", -0.5}}, "period -0.5: not support"},
      {{{"period", 2.9}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.change.dump());
    Error err = cfg_->Checker("ftp")(Section(tc.change));
    if (*tc.error == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // The text must name the offending field, not merely report a refusal.
      EXPECT_NE(err.Text().find(tc.error), std::string::npos) << err.Text();  // NOLINT
    }
  }
  // A partial change without "period" reads as period 0 and passes.
  EXPECT_FALSE(cfg_->Checker("ftp")(nlohmann::json{{"enabled", true}}));
}

TEST_F(FtpServiceTest, BadBehaviourAndFormatAreLoggedAndUploadNothing) {
  StartServer();
  // No detector is registered yet: the behaviour value alone must lead to the error.
  Run(Section({{"behaviour", 2}}));
  EXPECT_TRUE(WaitLog(Severity::Error, "unknown parameter behavior: 2", 10s));
  FakeMotionDetector();
  Run(Section({{"format", "bmp"}}));
  // handler_ was empty until now, so this waits for the subscription of the second run. The format
  // error then comes with the upload, not at the start.
  Handler()({true});
  EXPECT_TRUE(WaitLog(Severity::Error, "not support", 10s));
  EXPECT_TRUE(Files(dir_ / "root/cam").empty());
  // Periodic mode below a minute: logged, no periodic uploads.
  Run(Section({{"behaviour", 0}, {"period", 0.5}}));
  EXPECT_TRUE(WaitLog(Severity::Error, "period 0.5: not support", 10s));
}

TEST_F(FtpServiceTest, OddServersStillGetTheFile) {
  // EPSV refused and a PASV reply naming another host; NLST of the empty root answers 550.
  StartServer({"masquerade", "nlst550"});
  FakeMotionDetector();
  Run(Section({{"format", "jpg"}}));
  Handler()({true});
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 1, 15s)) << ServerLog();
  const std::string log = ServerLog();
  // A 550 reply to NLST is taken as an empty listing, so the service goes on to create the folder.
  EXPECT_NE(log.find("NLST .\n> 550"), std::string::npos) << log;
  EXPECT_NE(log.find("MKD cam"), std::string::npos);
  EXPECT_NE(log.find("PASV"), std::string::npos);
  EXPECT_EQ(Files(dir_ / "root/cam")[0].extension(), ".jpg");
}

TEST_F(FtpServiceTest, ASilentServerHoldsUpNeitherTheDetectorNorARestart) {
  StartServer({"stall-stor"});
  FakeMotionDetector();
  Run(Section());
  EventHandler handler = Handler();
  handler({true});
  // Waits up to 100 x 50 ms = 5 s for the upload to reach STOR, the command this server mode
  // leaves hanging.
  for (int i = 0; i < 100 && ServerLog().find("STOR") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(ServerLog().find("STOR"), std::string::npos);
  // The upload hangs; the detector's sender must not.
  const auto before = std::chrono::steady_clock::now();
  handler({false});
  handler({true});
  // A sender held by the upload would wait out the 30 s command limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  const auto restartAt = std::chrono::steady_clock::now();
  // A changed path makes the service restart while its upload still hangs. SetConfig returns an
  // error value, so false means success.
  ASSERT_FALSE(cfg_->SetConfig({{"ftp", Section({{"path", "cam2"}})}}));
  EXPECT_LT(std::chrono::steady_clock::now() - restartAt, 5s) << "the handler answers at once";
  // The new run logs in again well before the 30 s command limit.
  for (int i = 0; i < 200 && Count(ServerLog(), "USER ") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // Exactly two: the first run's login and the new run's, with no extra attempt between them.
  EXPECT_EQ(Count(ServerLog(), "USER "), 2u) << ServerLog();
}

// Slow: these wait for a whole minute of the service's own timers.
TEST_F(FtpServiceTest, SlowPeriodicUploadsArriveEveryMinuteNamedInLocalTime) {
  // The zone belongs to the whole process, so it is saved here and put back for the tests that
  // follow.
  const Zone saved = ProcessZone();
  SetProcessZone({"GMT+3", 3 * 3600});
  StartServer();
  const auto start = hovar::testing::HostNow();
  // The fraction of the period is dropped: 1.7 means one minute, not 102 s. The first file must
  // therefore come between 59 s and 75 s after the start.
  Run(Section({{"behaviour", 0}, {"period", 1.7}, {"format", "jpg"}}));
  ASSERT_TRUE(WaitFiles(dir_ / "root/cam", 1, 75s)) << ServerLog();
  const auto arrived = hovar::testing::HostNow();
  SetProcessZone(saved);
  EXPECT_GE(arrived - start, 59s);
  // Lets the transfer finish before the file is read and compared.
  std::this_thread::sleep_for(300ms);
  const fs::path f = Files(dir_ / "root/cam").at(0);
  // The name is the local time of the +3 h zone within a second or two of the arrival.
  bool named = false;
  // The name is formed when the upload starts, a little before the file is seen, so the arrival
  // time and the three seconds before it are tried.
  for (int back = 0; back <= 3 && !named; ++back) {
    named = f.filename() == FormatTime(arrived - std::chrono::seconds(back), kLayoutFileName,
                                       Zone{"GMT+3", 3 * 3600}) +
                                ".jpg";
  }
  EXPECT_TRUE(named) << f.filename();
  // The bytes match only if the service also encodes with quality 50.
  Result<std::vector<uint8_t>> jpg = imaging::EncodeJpeg(Picture(), 50);
  ASSERT_TRUE(jpg);
  EXPECT_EQ(ReadAll(f), std::string(jpg->begin(), jpg->end()));
}

TEST_F(FtpServiceTest, SlowWithoutDetectionItSubscribesOnceASecondAndLogsEverySixtieth) {
  StartServer();
  std::atomic<int> attempts{0};
  // Stands for a system without motion detection: each subscription fails and is counted.
  c_.ZBus->Register(kMdAddHandle, [&](const Args&) -> Result<Value> {
    ++attempts;
    return ErrNotFound;
  });
  Run(Section());
  std::this_thread::sleep_for(63s);
  // One attempt a second gives about 63 in 63 s; the range allows for timer drift. The sixtieth
  // failure is logged and the next line would be due at 120, so exactly one is expected.
  EXPECT_GE(attempts.load(), 61);
  EXPECT_LE(attempts.load(), 64);
  EXPECT_EQ(log_->Count(Severity::Error, "zbus.Call(MD) fail: not found"), 1u);
}

}  // namespace
}  // namespace hovar::ftp
