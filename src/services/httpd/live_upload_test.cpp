// The live-view handler and the firmware upload against a stand-in connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/httpd/firmware_upload.h"
#include "services/httpd/live_view.h"
#include "services/httpd/zweb.h"

namespace hovar::httpd {

using http::kWsUploadReadLimit;
using http::WsSession;

namespace {

using namespace std::chrono_literals;

// A connection that hands out queued messages and records what is sent.
class FakeWs : public WsSession {
 public:
  explicit FakeWs(std::deque<std::string> in = {}) : in_(std::move(in)) {}
  // Hands the next queued message on at once, on the caller's thread.
  void AsyncRead(ReadHandler then) override {
    if (in_.empty()) return then(Error::New("closed"), 0);
    std::string m = std::move(in_.front());
    in_.pop_front();
    then(std::move(m), 0);
  }
  bool Run(std::function<void()> job) override {
    if (!deferRuns) {
      job();
      return true;
    }
    std::lock_guard lock(mu);
    deferred.push_back(std::move(job));
    return true;
  }
  // Runs the jobs held back, as a busy pool would run them: late.
  void RunDeferred() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu);
      jobs.swap(deferred);
    }
    for (auto& job : jobs) job();
  }
  void SetAuthenticated() override { authenticated = true; }
  bool Send(std::string text) override { return Add(std::move(text), false); }
  bool SendBinary(std::string bytes, bool) override { return Add(std::move(bytes), true); }
  bool SendShared(SharedBytes bytes, bool) override {
    return Add(std::string(bytes->begin(), bytes->end()), true);
  }
  bool LastReadBinary() const override { return binary; }
  void Discard(std::function<void()> onEnd) override {
    std::lock_guard lock(mu);
    this->onEnd = std::move(onEnd);
  }
  void SetReadLimit(size_t) override {}
  void SetIdleLimit(std::chrono::steady_clock::duration limit) override {
    std::lock_guard lock(mu);
    idleLimit = limit;
  }
  void Close(int code, std::string reason) override {
    std::lock_guard lock(mu);
    if (!ended) closed = {code, reason};
    ended = true;
  }

  // The answers sent as "type state error".
  std::vector<std::string> Answers() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [m, bin] : sent) {
      if (bin) continue;
      auto j = nlohmann::json::parse(m);
      out.push_back(j["type"].get<std::string>() + " " + j["state"].get<std::string>() + " " +
                    j["error"].get<std::string>());
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, bool>> sent;     // guarded by mu
  std::optional<std::pair<int, std::string>> closed;  // guarded by mu
  std::function<void()> onEnd;                        // guarded by mu
  bool ended = false;                                 // guarded by mu
  std::chrono::steady_clock::duration idleLimit{};    // guarded by mu
  bool binary = true;
  std::atomic<bool> authenticated{false};
  std::function<void()> onSend;                 // runs as each message is sent
  bool deferRuns = false;                       // Run holds its jobs until RunDeferred
  std::vector<std::function<void()>> deferred;  // guarded by mu

 private:
  bool Add(std::string m, bool bin) {
    if (onSend) onSend();
    std::lock_guard lock(mu);
    if (ended) return false;
    sent.emplace_back(std::move(m), bin);
    return true;
  }
  std::deque<std::string> in_;
};

class Utils : public testing::FakeSysUtils {
 public:
  // A boot list with a trailing comma: its last entry is empty.
  std::vector<std::string> GetSupportedModels() override { return {"HV-IPC307", ""}; }
  void StopHovar() override { ++stops; }
  std::atomic<int> stops{0};
};

class LiveUploadTest : public ::testing::Test {
 protected:
  LiveUploadTest() {
    c.Log = log;
    c.Utils = utils;
    c.ZBus = zbus::New();
    std::filesystem::create_directories(root / "/tmp");
  }
  testing::SandboxRoot root;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<Utils> utils = std::make_shared<Utils>();
  Components c;
};

// --- live view -----------------------------------------------------------------------------

// Opens the live view at path on ws, through the route table's session check: a login is
// "nonce1" only.
void OpenLiveView(Components& c, const std::string& path, const std::shared_ptr<WsSession>& ws) {
  http::Router router;
  router.SetAuthenticator(http::Authenticator{
      nullptr,
      [](const std::string& s, const std::shared_ptr<WsSession>&) { return s == "nonce1"; },
      c.Log});
  AddLiveViewRoutes(router, &c, "");
  auto head = std::make_shared<HttpRequest>();
  head->method = "GET";
  head->target = path;
  http::RouteAction a = router.Dispatch(*head);
  ASSERT_EQ(a.kind, http::RouteAction::Kind::kWebSocket);
  a.ws(ws, head);
}

TEST_F(LiveUploadTest, LiveViewSessionAndMediaService) {
  // Unknown session: closed at once, the mixer is never asked.
  auto stranger = std::make_shared<FakeWs>(std::deque<std::string>{"abc"});
  OpenLiveView(c, "/sub", stranger);
  EXPECT_EQ(stranger->closed, (std::pair<int, std::string>{1011, "war streamd is over"}));
  EXPECT_TRUE(log->Has(Severity::Error, "user with session abc isn't log in"));
  // No media service: closed after the first message, the bus error logged.
  auto viewer = std::make_shared<FakeWs>(std::deque<std::string>{"nonce1"});
  OpenLiveView(c, "/sub", viewer);
  EXPECT_EQ(viewer->closed, (std::pair<int, std::string>{1011, "war streamd is over"}));
  EXPECT_TRUE(viewer->authenticated);
  EXPECT_FALSE(stranger->authenticated);
  EXPECT_TRUE(log->Has(Severity::Error, "call 'streamd', 'mp4': not found"));
  // No first message at all.
  OpenLiveView(c, "/sub", std::make_shared<FakeWs>());
  EXPECT_TRUE(log->Has(Severity::Error, "read sessionId: closed"));
}

TEST_F(LiveUploadTest, LiveViewWritesUntilThePeerLeaves) {
  std::mutex mu;
  std::shared_ptr<WebMp4> writer;
  Args got;
  ASSERT_FALSE(c.ZBus->Register("streamd", "mp4", [&](const Args& a) -> Result<Value> {
    std::lock_guard lock(mu);
    got = a;
    writer = *a.at(2).As<std::shared_ptr<WebMp4>>();
    return Value();
  }));
  auto ws = std::make_shared<FakeWs>(std::deque<std::string>{"nonce1"});
  OpenLiveView(c, "/main", ws);
  auto subscribed = [&] {
    std::lock_guard lock(mu);
    return writer != nullptr;
  };
  for (int i = 0; i < 500 && !subscribed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(*got.at(0).As<std::string>(), "nonce1");
  EXPECT_EQ(*got.at(1).As<StreamType>(), StreamType::MainH264);
  EXPECT_EQ(*writer->Write(std::string_view("moof")), 4u);
  {
    std::lock_guard lock(ws->mu);
    ASSERT_EQ(ws->sent.size(), 1u);
    EXPECT_EQ(ws->sent[0], (std::pair<std::string, bool>{"moof", true}));
    ASSERT_TRUE(ws->onEnd);
  }
  // The browser goes: the handler closes its side and the next write fails.
  std::function<void()> onEnd;
  {
    std::lock_guard lock(ws->mu);
    onEnd = ws->onEnd;
  }
  onEnd();
  EXPECT_FALSE(writer->Write(std::string_view("moof")).ok());
  // The mixer lets the failed writer go, which closes the connection.
  got.clear();
  writer.reset();
  EXPECT_EQ(ws->closed, (std::pair<int, std::string>{1011, "war streamd is over"}));
}

// --- firmware upload -----------------------------------------------------------------------

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += Sprintf("%02x", md[i]);
  return hex;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The first message of an image: header length, header, its CRC-32, then payload.
std::string FirstMessage(const std::string& header, std::string_view payload) {
  uint32_t sum =
      crc32(0L, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  return Be32(static_cast<uint32_t>(header.size())) + header + Be32(sum) + std::string(payload);
}

std::string Header(std::string type, std::string hash, std::string model = "HV-IPC307") {
  return nlohmann::json{{"type", type}, {"hash", hash}, {"model", model}}.dump();
}

std::string Payload(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 2654435761u) >> 13);
  return p;
}

const std::string kDone = R"({"type":"update","data":{"state":"done"}})";

TEST_F(LiveUploadTest, GoodImageInThreeMessagesStopsTheDaemon) {
  // A longer leftover goes; so does a link planted in its place.
  testing::WriteWholeFile(root / "/tmp/fw.bin", std::string(100000, 'x'));
  testing::WriteWholeFile(root / "/keep", "keep");
  std::filesystem::create_symlink(root / "/keep", root / "/tmp/link.bin");

  for (std::string type : {"fw", "link"}) {
    FirmwareUpload up(&c);
    auto ws = std::make_shared<FakeWs>();
    std::string payload = Payload(3000);
    std::unique_ptr<Upload> upload = up.setUpload(ws);
    ASSERT_TRUE(upload);
    // A silent uploader loses its connection, and the upload with it.
    EXPECT_EQ(ws->idleLimit, kFwIdleLimit);
    auto second = std::make_shared<FakeWs>();
    EXPECT_FALSE(up.setUpload(second));
    EXPECT_EQ(second->idleLimit, std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(
        upload->Take(*ws, FirstMessage(Header(type, Md5Hex(payload)), payload.substr(0, 1000))));
    EXPECT_TRUE(upload->Take(*ws, payload.substr(1000, 1000)));
    EXPECT_TRUE(upload->Take(*ws, payload.substr(2000)));
    ws->binary = false;
    EXPECT_FALSE(upload->Take(*ws, kDone));
    EXPECT_EQ(ws->Answers(),
              (std::vector<std::string>{"file ok ", "file ok ", "file ok ", "update ok "}));
    EXPECT_EQ(ws->idleLimit, std::chrono::steady_clock::duration::zero());
    std::filesystem::path staged = root / ("/tmp/" + type + ".bin");
    EXPECT_EQ(testing::ReadWholeFile(staged), payload);
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The good image outlives its connection, and no other upload replaces it meanwhile; the
    // connection is not kept by the upload (the connection holds the server, which holds the
    // upload: a cycle nothing would end).
    upload.reset();
    EXPECT_TRUE(std::filesystem::exists(staged));
    EXPECT_FALSE(up.setUpload(second));
    std::weak_ptr<FakeWs> gone = ws;
    ws.reset();
    EXPECT_TRUE(gone.expired());
  }
  EXPECT_EQ(testing::ReadWholeFile(root / "/keep"), "keep");
  EXPECT_EQ(utils->stops, 2);
  EXPECT_TRUE(log->Has(Severity::Info, "upload finished"));
}

TEST_F(LiveUploadTest, BadImagesAreRefusedAndLeaveNoFile) {
  std::string payload = Payload(5000);
  std::string good = FirstMessage(Header("fw", Md5Hex(payload)), payload);
  std::string flipped = good;
  flipped[10] ^= 0x01;
  std::string oversize = Be32(600) + std::string(700, ' ');
  std::string changed = payload;
  changed[4000] ^= 0x40;
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::string want;  // the last answer
  } cases[] = {
      {"header too big", {oversize}, "file error headerSize 600,  maxHeaderSize 512"},
      {"zero header", {Be32(0) + "xxxx"}, "file error headerSize 0,  maxHeaderSize 512"},
      {"six bytes", {"\0\0\0\x10xy"}, "file error firmware header too short"},
      {"three bytes", {"\0\0\0"}, "file error firmware header too short"},
      {"flipped header bit", {flipped}, "file error crc32 hash incorrect"},
      {"header not json", {FirstMessage("{bad", "")}, "file error "},
      {"foreign model",
       {FirstMessage(Header("fw", Md5Hex(payload), "OTHER-1"), payload)},
       "file error device model incorrect"},
      {"empty model",
       {FirstMessage(Header("fw", Md5Hex(payload), ""), payload)},
       "file error device model incorrect"},
      {"type with a path",
       {FirstMessage(Header("../user_data/x", Md5Hex(payload)), payload)},
       "file error incorrect data type"},
      {"type too long",
       {FirstMessage(Header(std::string(33, 'a'), Md5Hex(payload)), payload)},
       "file error incorrect data type"},
      {"changed payload byte",
       {FirstMessage(Header("fw", Md5Hex(payload)), changed.substr(0, 10)), changed.substr(10),
        kDone},
       "update error firmware hash does not match header "},
      {"request without state",
       {good, R"({"type":"get_log","data":{}})"},
       "file error incorrect data type"},
      {"data not an object",
       {good, R"({"type":"update","data":[]})"},
       "file error incorrect data type"},
  };
  for (const Case& tc : cases) {
    FirmwareUpload up(&c);
    auto ws = std::make_shared<FakeWs>();
    // Whether anything was staged when the answer left: a client that reads a
    // refusal must find the image gone.
    bool stagedAtAnswer = false;
    ws->onSend = [&] { stagedAtAnswer = !std::filesystem::is_empty(root / "/tmp"); };
    std::unique_ptr<Upload> upload = up.setUpload(ws);
    ASSERT_TRUE(upload);
    for (const std::string& m : tc.messages) {
      ASSERT_TRUE(upload) << tc.name;
      if (!upload->Take(*ws, m)) upload.reset();
    }
    EXPECT_FALSE(upload) << tc.name << ": the refused upload goes on";
    auto answers = ws->Answers();
    ASSERT_EQ(answers.size(), tc.messages.size()) << tc.name;
    EXPECT_EQ(answers.back().substr(0, tc.want.size()), tc.want) << tc.name;
    EXPECT_FALSE(stagedAtAnswer) << tc.name << ": the refusal left before the image went";
    // Back to idle, nothing staged anywhere.
    EXPECT_FALSE(up.isUpload()) << tc.name;
    EXPECT_EQ(ws->idleLimit, std::chrono::steady_clock::duration::zero()) << tc.name;
    EXPECT_TRUE(std::filesystem::is_empty(root / "/tmp")) << tc.name;
    EXPECT_FALSE(std::filesystem::exists(root / "/user_data")) << tc.name;
  }
  EXPECT_EQ(utils->stops, 0);
  EXPECT_TRUE(log->Has(Severity::Info, "SUPPORTED_MODEL: [HV-IPC307 ]"));
  EXPECT_TRUE(log->Has(Severity::Info, "FW MODEL: OTHER-1"));
  EXPECT_TRUE(log->Has(Severity::Error, "failed update, bad firmware: crc32 hash incorrect"));
  EXPECT_TRUE(log->Has(Severity::Warning, "missing 'state' in request"));
}

TEST_F(LiveUploadTest, PayloadOverTheCapIsRefused) {
  FirmwareUpload up(&c);
  auto ws = std::make_shared<FakeWs>();
  std::unique_ptr<Upload> upload = up.setUpload(ws);
  ASSERT_TRUE(upload);
  std::string chunk(kWsUploadReadLimit, 'z');
  ASSERT_TRUE(upload->Take(*ws, FirstMessage(Header("fw", Md5Hex("")), "")));
  for (uint64_t sent = 0; sent <= kFwMaxPayload && upload->Take(*ws, chunk);) sent += chunk.size();
  EXPECT_FALSE(up.isUpload());
  auto answers = ws->Answers();
  EXPECT_EQ(answers.back(), Sprintf("file error firmware larger than %d bytes", kFwMaxPayload));
  EXPECT_EQ(answers.size(), kFwMaxPayload / chunk.size() + 2);
  EXPECT_FALSE(std::filesystem::exists(root / "/tmp/fw.bin"));
}

TEST_F(LiveUploadTest, UploadBelongsToItsConnection) {
  auto up = std::make_unique<FirmwareUpload>(&c);
  auto owner = std::make_shared<FakeWs>();
  auto other = std::make_shared<FakeWs>();
  std::string payload = Payload(2000);
  std::unique_ptr<Upload> upload = up->setUpload(owner);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(
      upload->Take(*owner, FirstMessage(Header("fw", Md5Hex(payload)), payload.substr(0, 500))));
  // Another browser: its binary messages are refused, its requests are its own.
  EXPECT_TRUE(up->Refuse(*other));
  EXPECT_EQ(other->Answers(), (std::vector<std::string>{"file error data exist"}));
  other->binary = false;
  EXPECT_FALSE(up->Refuse(*other));
  EXPECT_TRUE(up->isUpload());
  EXPECT_TRUE(std::filesystem::exists(root / "/tmp/fw.bin"));
  // The owner's end ends the upload, with its file; then nothing is refused.
  upload.reset();
  EXPECT_FALSE(up->isUpload());
  EXPECT_FALSE(std::filesystem::exists(root / "/tmp/fw.bin"));
  other->binary = true;
  EXPECT_FALSE(up->Refuse(*other));
  // A new upload starts; it may outlive the front end that let it start.
  upload = up->setUpload(other);
  ASSERT_TRUE(upload);
  up.reset();
  EXPECT_TRUE(upload->Take(*other, FirstMessage(Header("fw", Md5Hex(payload)), payload)));
  other->binary = false;
  EXPECT_FALSE(upload->Take(*other, kDone));
  EXPECT_EQ(other->Answers().back(), "update ok ");
  EXPECT_EQ(utils->stops, 1);
}

// A user whose role permits everything.
class Admin : public SingleUser {
 public:
  Error CheckPermissions(std::string_view) override { return {}; }
  void DelSessionID(std::string_view) override {}
  std::string GetPassword() override { return ""; }
  std::string GetRole() override { return "admin"; }
  std::string GetUser() override { return "admin"; }
  Error SendPermissions(Writer&) override { return {}; }
  void SetSessionID(std::string_view) override {}
  std::string GetLogin() override { return "admin"; }
  bool AllowsEverything() override { return true; }
};

// A user list that holds only Admin.
class AdminStore : public ConfigAuth {
 public:
  Result<std::vector<std::string>> GetUsers() override { return std::vector<std::string>{"admin"}; }
  Result<std::shared_ptr<SingleUser>> LookupUser(std::string_view login) override {
    if (login != "admin") return ErrNotFound;
    return std::shared_ptr<SingleUser>(std::make_shared<Admin>());
  }
};

// The control channel's requests are answered on the pool, late when it is busy; an upload
// still starts before the connection's next message is read, and ends with its connection.
TEST_F(LiveUploadTest, UploadStartsBeforeTheNextMessageAndEndsWithItsConnection) {
  c.Ctx = Context::Background();
  c.Cfg = std::make_shared<testing::FakeConfig>();
  c.ConfigAuth = std::make_shared<AdminStore>();
  std::optional<int> onvifPort;
  std::shared_ptr<Zweb> web = Zweb::New(&c, 80, &onvifPort);
  web->ForTestLogin("nonce1", std::make_shared<Admin>());
  HttpRequest head;
  head.method = "GET";
  head.target = "/ws";
  auto open = [&](std::deque<std::string> in) {
    auto ws = std::make_shared<FakeWs>(std::move(in));
    ws->deferRuns = true;
    web->Dispatch(head).ws(ws, std::make_shared<const HttpRequest>(head));
    ws->RunDeferred();
    return ws;
  };
  const std::string update = R"({"id":1,"type":"update","data":{"size":1}})";
  // "update" and gone at once.
  auto gone = open({"nonce1", update});
  EXPECT_EQ(gone->closed, (std::pair<int, std::string>{1011, "I'm retired"}));
  // The next browser's upload starts; its image follows "update" before "ready" is read.
  auto next = open({"nonce1", update, Be32(600) + std::string(700, ' ')});
  EXPECT_EQ(
      next->Answers(),
      (std::vector<std::string>{"update ready ", "file error headerSize 600,  maxHeaderSize 512"}));
  EXPECT_FALSE(log->Has(Severity::Error, "failed to decode json"));
}

}  // namespace
}  // namespace hovar::httpd
