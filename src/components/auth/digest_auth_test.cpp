/*
 * Tests the Digest login from its header parser up to whole HTTP clients. ClientAnswer plays the
 * client: it hashes a user, a password and a nonce into an Authorization header, which CheckAuth
 * judges against the users of TestStore. Most tests take the same path: CheckAuth with an empty
 * header gives a challenge, NonceOf cuts the nonce out of it, Header answers it, and a second
 * CheckAuth accepts or refuses. Tests about age move a TestClock by hand instead of sleeping. The
 * last fixture runs Python and curl against a DigestTestServer, with and without a thread that
 * floods the checker.
 */
#include "components/auth/digest_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "components/auth/auth.h"
#include "components/auth/digest_test_server.h"
#include "components/sysutils/scramble.h"
#include "fakes.h"
#include "interfaces/fmt.h"
#include "recording_logger.h"
#include "run_program.h"

namespace hovar::auth {
namespace {

using hovar::testing::FakeConfig;
using hovar::testing::FakeSysUtils;
using hovar::testing::RunProgram;
using hovar::testing::StoredUser;
using nlohmann::json;

// DigestClientsTest starts both programs by these absolute paths, so they must be installed there
// for it to pass.
const std::string kPython = "/usr/bin/python3";
const std::string kClientScript = std::string(HOVAR_AUTH_TESTDATA) + "/digest_client.py";
const std::string kCurl = "/usr/bin/curl";

// A user whose stored password is not hex: its login still unscrambles (the
// stored password text is the key), its password does not.
json UserWithHexlessPassword(std::string_view login) {
  return {
      {"login", sysutils::XorCrypt(login, "not hex")}, {"password", "not hex"}, {"role", "admin"}};
}

// Builds a new store on every call, so checkers share no users. When the store cannot be made the
// failure is recorded here and the caller gets null.
std::shared_ptr<ConfigAuth> TestStore() {
  auto cfg = std::make_shared<FakeConfig>();
  // The viewer role lists set_users as well, but UrllibAndCurlLogIn expects only get_log in the
  // reply, so a reply that copied this list would fail there.
  cfg->Put("roles", {{"admin", {{"permissions", {"*"}}}},
                     {"viewer", {{"permissions", {"get_log", "set_users"}}}}});
  cfg->Put("users",
           json::array({StoredUser("admin", "s3cret", "admin"), StoredUser("view", "pw", "viewer"),
                        StoredUser("a b", "pw", "admin"), UserWithHexlessPassword("odd")}));
  Result<std::shared_ptr<ConfigAuth>> store = NewConfigAuth(cfg, std::make_shared<FakeSysUtils>());
  EXPECT_TRUE(store) << store.error().Text();
  return store.value_or(nullptr);
}

// Returns the first quoted nonce of a challenge, or "" when there is none, as after a successful
// login, whose challenge is empty.
std::string NonceOf(std::string_view challenge) {
  std::smatch m;
  // The match keeps iterators into this string, so it must outlive m; a string_view argument
  // cannot be searched with smatch directly.
  std::string text(challenge);
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one. Being static, it is compiled once, also when
  // threads race to the first call.
  static const std::regex kNonce(R"re(nonce="([^"]*)")re");
  return std::regex_search(text, m, kNonce) ? m[1].str() : "";
}

// What a client sends, and the header it makes from it (RFC 2617 section 3.2.2).
struct ClientAnswer {
  // The defaults form a correct first answer from admin for GET /api, so a test sets only the
  // field it is about.
  std::string scheme = "Digest";
  std::string user = "admin";
  std::string password = "s3cret";
  std::string realm = std::string(kRealm);  // hashed
  // Sent in the header but not hashed. It is separate from realm so that a test can change either
  // one alone.
  std::string realmParam = std::string(kRealm);
  std::string method = "GET";
  std::string uri = "/api";
  std::string qop = "auth";
  std::string nc = "00000001";
  // Ends in "=" on purpose for the parser: if the padding were lost, the checker would hash a
  // shorter cnonce and the default answer would fail.
  std::string cnonce = "c29tZSBjbGllbnQgbm9uY2U=";
  bool upperCaseResponse = false;

  // Computes the response for the given nonce and writes the header. An empty qop selects the
  // short hash of ha1, nonce and ha2; nc and cnonce then play no part in it but are still sent
  // unless they are empty too, which is why the tests for that form clear all three.
  std::string Header(std::string_view nonce) const {
    const std::string n(nonce);
    const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
    const std::string ha2 = Md5Hex(method + ":" + uri);
    std::string response =
        qop.empty() ? Md5Hex(ha1 + ":" + n + ":" + ha2)
                    : Md5Hex(ha1 + ":" + n + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    if (upperCaseResponse) {
      for (char& c : response) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string h = scheme + " username=\"" + user + "\", realm=\"" + realmParam + "\", nonce=\"" +
                    n + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5";
    // An empty nc or cnonce is left out of the header while the hash above takes it as empty text.
    // The response is thus consistent with what was sent, and a refusal must come from the absent
    // parameter, not from a differing hash.
    if (!qop.empty()) h += ", qop=" + qop;
    if (!nc.empty()) h += ", nc=" + nc;
    if (!cnonce.empty()) h += ", cnonce=\"" + cnonce + "\"";
    return h;
  }
};

TEST(ParseAuthorization, Table) {
  // Strings a row leaves out are empty and are still compared. The last row therefore shows that a
  // piece without a name, without "=" or without a value leaves username and nonce empty and does
  // not make the parse fail.
  struct Case {
    std::string header;
    bool parses;
    std::string username, nonce, uri, cnonce;
  } cases[] = {
      {"", false},
      {"Basic YWRtaW46eA==", false},
      {"DIGEST username=\"a\", nonce=\"n\"", false},
      {"Digest username=\"admin\", nonce=\"n1\", uri=\"/api\"", true, "admin", "n1", "/api"},
      {"digest username=admin,nonce=n1", true, "admin", "n1"},
      // The scheme word may stand anywhere; "digest " is looked for first.
      {"x Digest nonce=\"a\", digest nonce=\"b\"", true, "", "b"},
      {"Digest username=\"a b\", nonce=\"n\"", true, "ab", "n"},
      {"Digest UserName=\"admin\", NONCE=\"n\", Uri=\"/x\"", true, "admin", "n", "/x"},
      {"Digest nonce=\"first\", nonce=\"second\"", true, "", "second"},
      // Cut at the first "=" only: base64 padding survives.
      {"Digest cnonce=\"YWJjZA==\", nonce=\"n=1\"", true, "", "n=1", "", "YWJjZA=="},
      // A quoted "," belongs to the value; an unquoted one cuts it.
      {"Digest uri=\"/a,b\", nonce=\"n\"", true, "", "n", "/a,b"},
      {"Digest uri=/a,b, nonce=n", true, "", "n", "/a"},
      {"Digest =x, nonce, username=", true, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<AuthorizationHeader> h = ParseAuthorization(c.header);
    // Must be an ASSERT: if a header that should parse did not, the row has to stop before its
    // fields are read.
    ASSERT_EQ(h.has_value(), c.parses) << c.header;
    if (!h) continue;
    EXPECT_EQ(h->Username, c.username) << c.header;
    EXPECT_EQ(h->Nonce, c.nonce) << c.header;
    EXPECT_EQ(h->URI, c.uri) << c.header;
    EXPECT_EQ(h->Cnonce, c.cnonce) << c.header;
  }
}

TEST(ResourceOf, AbsoluteAndPathFormsMeet) {
  // The first three rows lose scheme and authority, the last three come back unchanged. Reducing
  // both sides this way is what lets an absolute uri and a path meet in CheckAuthTable.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"rtsp://10.0.0.1:554/main/track1", "/main/track1"},
      {"http://cam/api?x=1", "/api?x=1"},
      {"rtsp://10.0.0.1:554", "/"},
      {"/main", "/main"},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& [uri, resource] : cases) EXPECT_EQ(ResourceOf(uri), resource) << uri;
}

TEST(DigestAuth, ChallengeFormatAndFreshNonces) {
  struct Case {
    std::string qop;
    std::string pattern;
  } cases[] = {
      {"auth", R"re(Digest realm="kblwpFpdt", qop="auth", nonce="[0-9a-f]{32}")re"},
      {"", R"re(Digest realm="kblwpFpdt", nonce="[0-9a-f]{32}")re"},
  };
  // With an empty qop the challenge must leave the parameter out altogether, not send it empty;
  // regex_match compares the whole text, so extra parameters would fail too.
  for (const Case& c : cases) {
    std::shared_ptr<DigestAuth> digest = NewDigestAuth(std::string(kRealm), c.qop, TestStore());
    std::set<std::string> nonces;
    for (int i = 0; i < 100; ++i) {
      AuthResult r = digest->CheckAuth("", "GET", "/api", "");
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.user);
      EXPECT_TRUE(std::regex_match(r.challenge, std::regex(c.pattern))) << r.challenge;
      // A set drops duplicates, so 100 entries after 100 challenges mean that no nonce came twice.
      nonces.insert(NonceOf(r.challenge));
    }
    EXPECT_EQ(nonces.size(), 100u);
  }
}

TEST(DigestAuth, CheckAuthTable) {
  struct Case {
    std::string name;
    ClientAnswer answer;
    // What the request really used, as opposed to the method and uri the client hashed in answer.
    // Rows set the two apart to show that an answer holds for its own request only.
    std::string checkedMethod = "GET";
    bool ok;
    std::string checkedUri = "/api";
  };
  // Returns the default answer after one change, so that each row shows just its difference from a
  // login that works.
  auto with = [](auto change) {
    ClientAnswer a;
    change(a);
    return a;
  };
  const Case cases[] = {
      {"qop auth", {}, "GET", true},
      {"RFC 2069, no qop", with([](ClientAnswer& a) { a.qop = a.nc = a.cnonce = ""; }), "GET",
       true},
      {"qop in capitals", with([](ClientAnswer& a) { a.qop = "AUTH"; }), "GET", true},
      {"auth-int answered like auth", with([](ClientAnswer& a) { a.qop = "auth-int"; }), "GET",
       true},
      {"realm parameter plays no part", with([](ClientAnswer& a) { a.realmParam = "elsewhere"; }),
       "GET", true},
      {"lower-case scheme", with([](ClientAnswer& a) { a.scheme = "digest"; }), "GET", true},
      {"other method", {}, "POST", false},
      {"wrong password", with([](ClientAnswer& a) { a.password = "s3creT"; }), "GET", false},
      {"hashed with another realm", with([](ClientAnswer& a) { a.realm = "elsewhere"; }), "GET",
       false},
      {"qop auth without nc", with([](ClientAnswer& a) { a.nc = ""; }), "GET", false},
      {"qop auth without cnonce", with([](ClientAnswer& a) { a.cnonce = ""; }), "GET", false},
      {"scheme in capitals", with([](ClientAnswer& a) { a.scheme = "DIGEST"; }), "GET", false},
      {"unknown user", with([](ClientAnswer& a) { a.user = "nobody"; }), "GET", false},
      {"username with a blank", with([](ClientAnswer& a) {
         // The parser drops blanks inside quotes, so the checker sees the user "ab", who does not
         // exist; the right password cannot help.
         a.user = "a b";
         a.password = "pw";
       }),
       "GET", false},
      {"response in upper-case hex", with([](ClientAnswer& a) { a.upperCaseResponse = true; }),
       "GET", false},
      {"hexless stored password, empty answer", with([](ClientAnswer& a) {
         // A stored password that cannot be unscrambled must not end up as an empty one, because
         // this answer, hashed with an empty password, would then log in.
         a.user = "odd";
         a.password = "";
       }),
       "GET", false},
      {"absolute uri for a path-only request",
       with([](ClientAnswer& a) { a.uri = "rtsp://10.0.0.1:554/api"; }), "GET", true},
      {"path-only uri for an absolute request", {}, "GET", true, "rtsp://cam/api"},
      {"answer for another resource", {}, "GET", false, "/sub"},
      {"no uri", with([](ClientAnswer& a) { a.uri = ""; }), "GET", false, ""},
      {"answer for another query", with([](ClientAnswer& a) { a.uri = "/api?x=1"; }), "GET", false,
       "/api?x=2"},
      {"answer for another resource, RFC 2069",
       with([](ClientAnswer& a) { a.qop = a.nc = a.cnonce = ""; }), "GET", false, "/sub"},
      {"nc in upper-case hex", with([](ClientAnswer& a) { a.nc = "0000000A"; }), "GET", true},
      {"nc zero", with([](ClientAnswer& a) { a.nc = "00000000"; }), "GET", false},
      {"nc not hex", with([](ClientAnswer& a) { a.nc = "0000000g"; }), "GET", false},
      {"nc too long", with([](ClientAnswer& a) { a.nc = "000000001"; }), "GET", false},
  };
  // One checker serves all rows, which also shows that a refused answer does not spoil the logins
  // after it.
  std::shared_ptr<DigestAuth> digest =
      NewDigestAuth(std::string(kRealm), std::string(kQop), TestStore());
  for (const Case& c : cases) {
    // Each row answers a nonce of its own. With a shared one, the default count 00000001 would
    // pass once and later rows would fail as replays.
    const std::string nonce = NonceOf(digest->CheckAuth("", "GET", "/api", "").challenge);
    const std::string header = c.answer.Header(nonce);
    AuthResult r = digest->CheckAuth(header, c.checkedMethod, c.checkedUri, "");
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << header;
    // A success carries the user and no challenge, a failure a challenge and no user. The ASSERT
    // guards the use of the user on the next line.
    if (r.ok) {
      ASSERT_TRUE(r.user) << c.name;
      EXPECT_EQ(r.user->GetRole(), "admin") << c.name;
      EXPECT_EQ(r.challenge, "") << c.name;
      EXPECT_EQ(digest->GetNonce(header), nonce) << c.name;
    } else {
      EXPECT_FALSE(r.user) << c.name;
      EXPECT_NE(NonceOf(r.challenge), nonce) << c.name << ": a failure gets a fresh challenge";
    }
  }
}

// A clock the tests move by hand.
struct TestClock {
  // Shared by pointer, so the functions handed to a checker or a guard see every Advance, although
  // they hold copies.
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  DigestOptions Options(size_t maxInUse = kMaxNoncesInUse) const {
    // The lambda copies the pointer, not this object, so it stays valid even if the TestClock goes
    // first.
    return {maxInUse, kNonceAnswerWindow, [t = t] { return *t; }};
  }
  // Can be const because it changes the time pointed to, not the pointer.
  void Advance(std::chrono::seconds d) const { *t += d; }
};

// Wrong answers count against their peer in the shared guard; requests without credentials,
// stale nonces and other peers never do.
TEST(DigestGuard, WrongAnswersBackOffTheirPeerOnly) {
  TestClock clock;
  LoginGuardOptions guardOptions;
  // Guard and checker must run on the same clock; otherwise Advance would age nonces without
  // ending the failed login window.
  guardOptions.now = [t = clock.t] { return *t; };
  auto log = std::make_shared<testing::RecordingLogger>();
  DigestOptions options = clock.Options();
  options.guard = NewLoginGuard(log, guardOptions);
  Digest digest(std::string(kRealm), std::string(kQop), TestStore(), options);
  auto answer = [&](std::string_view peer, std::string password) {
    ClientAnswer a;
    a.password = std::move(password);
    // A new nonce for each try, so a refusal is never due to a used count or an old nonce.
    const std::string nonce = NonceOf(digest.CheckAuth("", "GET", "/api", peer).challenge);
    return digest.CheckAuth(a.Header(nonce), "GET", "/api", peer).ok;
  };
  const std::string attacker = "10.0.0.66:40000", other = "10.0.0.7:40000";
  for (int i = 0; i < 50; ++i) (void)digest.CheckAuth("", "GET", "/api", attacker);
  // Holds the right password; just the nonce "0123", which this checker never made, is wrong.
  ClientAnswer stale;
  for (int i = 0; i < 10; ++i)
    (void)digest.CheckAuth(stale.Header("0123"), "GET", "/api", attacker);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(answer(attacker, "guess" + std::to_string(i)));
  // From the sixth on: refused unchecked, also with the right password.
  EXPECT_FALSE(answer(attacker, "s3cret"));
  // Another peer logs in while the first is still backed off, so failures are not counted for all
  // peers together.
  EXPECT_TRUE(answer(other, "s3cret"));
  // One warning for the whole series, although the sixth try was refused as well.
  EXPECT_EQ(log->Count(Severity::Warning, "failed logins from 10.0.0.66"), 1u);
  clock.Advance(kFailedLoginWindow);
  EXPECT_TRUE(answer(attacker, "s3cret"));
  // The success reset it: four more wrong ones do not back off.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(answer(attacker, "guess"));
  EXPECT_TRUE(answer(attacker, "s3cret"));
}

// A checker, a client and the requests it makes.
class DigestCheckerTest : public ::testing::Test {
 protected:
  // Asks for a challenge by sending no credentials and returns its nonce.
  std::string Challenge() { return NonceOf(digest_->CheckAuth("", "GET", "/api", "").challenge); }
  // The client's answer with nonce count nc.
  bool Answer(const std::string& nonce, int nc) {
    ClientAnswer a;
    // The count is sent as eight hex digits, so 10 goes out as 0000000a.
    a.nc = Sprintf("%08x", nc);
    return digest_->CheckAuth(a.Header(nonce), "GET", "/api", "").ok;
  }

  // Must stay above digest_: members are initialised in the order they are declared, and the
  // initialiser of digest_ calls Reset, which reads this clock.
  TestClock clock_;
  std::unique_ptr<Digest> digest_ = Reset(kMaxNoncesInUse);
  // Makes a checker and leaves it to the caller to store it in digest_. Nonces of the checker it
  // replaces are refused by the new one, so a test calls this before taking its challenges.
  std::unique_ptr<Digest> Reset(size_t maxInUse) {
    return std::make_unique<Digest>(std::string(kRealm), std::string(kQop), TestStore(),
                                    clock_.Options(maxInUse));
  }
};

TEST_F(DigestCheckerTest, OnlyItsOwnNoncesInTheirOwnSpelling) {
  const std::string nonce = Challenge();
  // upper spells the same bytes in capitals. flipped changes the last digit, which lies in the MAC
  // half of the nonce, and leaves the issue second and serial intact.
  std::string upper = nonce, flipped = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // Has the same realm, users and clock as digest_, so what sets its nonce apart is the key behind
  // the MAC.
  Digest other(std::string(kRealm), std::string(kQop), TestStore(), clock_.Options());
  const std::string cases[] = {"",
                               "0123456789abcdef0123456789abcdef",
                               upper,
                               flipped,
                               nonce.substr(1),
                               NonceOf(other.CheckAuth("", "GET", "/api", "").challenge)};
  for (const std::string& n : cases) EXPECT_FALSE(Answer(n, 1)) << n;
  // The genuine nonce still passes with count 1, so none of the refused spellings used it up.
  EXPECT_TRUE(Answer(nonce, 1));
  EXPECT_EQ(digest_->GetNonce("Basic x"), "");
}

TEST_F(DigestCheckerTest, EachCountOnceAndRising) {
  // After these steps the last accepted count is 5, 5, 5, 6, 6, 6 and 9. It need not start at 1
  // and may skip values; a refused count leaves it as it was.
  const std::string nonce = Challenge();
  // The counts a replayer would try, in order, and whether each passes.
  const std::pair<int, bool> steps[] = {{5, true},  {2, false}, {5, false}, {6, true},
                                        {6, false}, {1, false}, {9, true}};
  for (const auto& [nc, ok] : steps) EXPECT_EQ(Answer(nonce, nc), ok) << "nc " << nc;

  ClientAnswer replay;
  // The count accepted last, sent again with an otherwise correct answer.
  replay.nc = "00000009";
  AuthResult r = digest_->CheckAuth(replay.Header(nonce), "GET", "/api", "");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(NonceOf(r.challenge), nonce) << "a replay gets a fresh challenge";
  // Counts belong to a nonce, so the client starts again at 1 with the fresh one.
  EXPECT_TRUE(Answer(NonceOf(r.challenge), 1));

  // Without qop there is no count: the same header passes every time.
  ClientAnswer bare;
  bare.qop = bare.nc = bare.cnonce = "";
  const std::string header = bare.Header(Challenge());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(digest_->CheckAuth(header, "GET", "/api", "").ok);
}

TEST_F(DigestCheckerTest, UnansweredNoncesWaitTheirWindowAndUsedOnesNeverExpire) {
  // All three nonces are issued in the same second of the test clock, so they differ later just in
  // when they are answered.
  const std::string late = Challenge();
  const std::string inTime = Challenge();
  const std::string used = Challenge();
  ASSERT_TRUE(Answer(used, 1));
  clock_.Advance(kNonceAnswerWindow);
  // Exactly 300 seconds after its issue, the last moment that still counts as inside the window;
  // one second more and late is refused.
  EXPECT_TRUE(Answer(inTime, 1));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Answer(late, 1)) << "answered after its window";
  for (int i = 2; i < 12; ++i) {
    // Each round leaves the nonce idle for 3000 seconds, ten times the answer window, which
    // applies to the first answer alone.
    clock_.Advance(10 * kNonceAnswerWindow);
    EXPECT_TRUE(Answer(used, i)) << "in use, never expires";
  }
}

TEST_F(DigestCheckerTest, ChallengeFloodPushesNothingOut) {
  // A small table and a flood of 300 times its size: 200,000 requests against the full table
  // took 90 s under a sanitizer on a loaded machine.
  constexpr size_t kTable = 64;
  // Replaced before the challenges below, since the new checker would not accept nonces of the old
  // one.
  digest_ = Reset(kTable);
  const std::string pending = Challenge();
  const std::string used = Challenge();
  ASSERT_TRUE(Answer(used, 1));
  // 300 * 64 gives 19,200 requests, half without a header and half with a nonce the checker did
  // not make.
  for (int i = 0; i < static_cast<int>(300 * kTable); ++i) {
    // Alternate between no header and one with a made-up nonce.
    (void)digest_->CheckAuth(
        i % 2 ? "" : "Digest username=\"admin\", nonce=\"" + std::to_string(i) + "\"", "GET",
        "/api", "");
  }
  // The one entry is used, which logged in before the flood; pending has none yet.
  EXPECT_EQ(digest_->ForTestNoncesInUse(), 1u) << "challenges take no memory";
  clock_.Advance(std::chrono::seconds(2));
  // The nonce itself carries its issue second and the MAC that proves it, so nothing had to be
  // kept for it during the flood.
  EXPECT_TRUE(Answer(pending, 1));
  EXPECT_TRUE(Answer(used, 2));
}

TEST_F(DigestCheckerTest, FullTableDropsTheLeastRecentlyUsedForGood) {
  digest_ = Reset(2);
  const std::string a = Challenge(), b = Challenge(), c = Challenge();
  // a, b and c share one issue second and later comes a second after them. Dropping b refuses
  // unknown nonces issued up to and including its second, so without this step later would be
  // refused as well.
  clock_.Advance(std::chrono::seconds(1));
  const std::string later = Challenge();
  ASSERT_TRUE(Answer(a, 1));
  ASSERT_TRUE(Answer(b, 1));
  // The order, oldest use first, goes from a, b to b, a. Taking c then drops b and leaves a, c.
  ASSERT_TRUE(Answer(a, 2)) << "using a makes b the least recently used";
  ASSERT_TRUE(Answer(c, 1));
  EXPECT_EQ(digest_->ForTestNoncesInUse(), 2u);
  // Both were issued in the same second as the dropped b but are still in the table, so the
  // refusal does not touch them.
  EXPECT_TRUE(Answer(a, 3));
  EXPECT_TRUE(Answer(c, 2));
  // b was dropped: its count is lost, so it must never count from zero again.
  EXPECT_FALSE(Answer(b, 1));
  EXPECT_FALSE(Answer(b, 2));
  EXPECT_TRUE(Answer(later, 1)) << "issued after the dropped nonce";
}

TEST(DigestAuth, ConcurrentLoginsNeverLetAReplayThrough) {
  // 8 threads with 200 rounds each use 1600 nonces, which is also the size of the first table.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // First with room for every nonce, then with a table so small that it
  // drops entries while threads race.
  for (size_t bound : {size_t{kThreads * kRounds}, size_t{16}}) {
    Digest digest(std::string(kRealm), std::string(kQop), TestStore(),
                  DigestOptions{bound, kNonceAnswerWindow});
    // Counted by all threads at once, hence atomic; they are read after every thread has been
    // joined.
    std::atomic<int> logins{0}, replays{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ClientAnswer answer;
        for (int i = 0; i < kRounds; ++i) {
          const std::string nonce = NonceOf(digest.CheckAuth("", "GET", "/api", "").challenge);
          (void)digest.CheckAuth("", "GET", "/api", "");
          // The same header goes out twice, so at most the first may pass. In the small table the
          // entry may be dropped in between, and the second must then fail as a dropped nonce, not
          // pass as a new one.
          const std::string header = answer.Header(nonce);
          if (digest.CheckAuth(header, "GET", "/api", "").ok) ++logins;
          if (digest.CheckAuth(header, "GET", "/api", "").ok) ++replays;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(replays, 0) << bound;
    // Each nonce that logged in takes one entry until the table is full: 1600 logins fill the
    // large table, while the small one stops at 16.
    EXPECT_EQ(digest.ForTestNoncesInUse(), std::min<size_t>(bound, size_t(logins))) << bound;
    // In the small table a first answer may rightly fail, when another nonce issued in the same or
    // a later second was dropped before it arrived. The number of logins is therefore known for
    // the large table alone.
    if (bound > 16) {
      EXPECT_EQ(logins, kThreads * kRounds);
    }
  }
}

// Real clients against a server built on the checker, quiet or while another
// thread floods the checker with challenges.
class DigestClientsTest : public ::testing::Test {
 protected:
  // Stops the thread even when a test ends early. Destroying a std::thread that is still joinable
  // would end the whole program, and the loop uses digest_.
  ~DigestClientsTest() override { StopFlood(); }
  void StartFlood() {
    // Set before the thread starts, or its loop could find false and end at once.
    flooding_ = true;
    flood_ = std::thread([this] {
      while (flooding_) (void)digest_->CheckAuth("", "GET", "/", "");
    });
  }
  void StopFlood() {
    flooding_ = false;
    // The check allows a second call, and a call without any flood: UrllibAndCurlLogIn stops the
    // flood itself and the destructor does so again.
    if (flood_.joinable()) flood_.join();
  }

  std::shared_ptr<DigestAuth> digest_ =
      NewDigestAuth(std::string(kRealm), std::string(kQop), TestStore());
  // Declared after digest_, which it is initialised from.
  DigestTestServer server_{digest_};
  std::atomic<bool> flooding_{false};
  std::thread flood_;
};

TEST_F(DigestClientsTest, UrllibAndCurlLogIn) {
  struct Case {
    // want is the whole output. The urllib client prints the status before the body; curl prints
    // the body first and then the status from its -w format, so a refusal with an empty body reads
    // "\n401".
    std::string client, user, password, want;
  } cases[] = {
      {"urllib", "admin", "s3cret", "200\n{\"role\":\"admin\",\"permissions\":[\"*\"]}\n"},
      {"urllib", "view", "pw", "200\n{\"role\":\"viewer\",\"permissions\":[\"get_log\"]}\n"},
      {"urllib", "admin", "wrong", "401\n"},
      {"urllib", "odd", "", "401\n"},
      {"curl", "admin", "s3cret", "{\"role\":\"admin\",\"permissions\":[\"*\"]}\n200"},
      {"curl", "admin", "wrong", "\n401"},
      {"curl", "odd", "", "\n401"},
  };
  // The first round runs quietly, the second repeats every case while challenges pour in.
  for (bool flood : {false, true}) {
    if (flood) StartFlood();
    for (const Case& c : cases) {
      const std::string url = server_.Url("/get_user_info");
      std::vector<std::string> argv =
          c.client == "urllib"
              ? std::vector<std::string>{kPython, kClientScript, "urllib", url, c.user, c.password}
              : std::vector<std::string>{kCurl,
                                         "-s",
                                         "--max-time",
                                         "10",
                                         "--digest",
                                         "-u",
                                         c.user + ":" + c.password,
                                         "-w",
                                         "\n%{http_code}",
                                         url};
      testing::ProgramResult r = RunProgram(argv);
      // A refused login also ends with exit code 0, since curl treats a 401 as a normal answer
      // unless told to fail on it; the refusal shows in the output.
      EXPECT_EQ(r.exitCode, 0) << c.client << " " << c.user;
      EXPECT_EQ(r.out, c.want) << c.client << " " << c.user << ":" << c.password
                               << (flood ? " during a flood" : "");
    }
  }
  StopFlood();
  // curl's cnonce is base64 with padding: the case a split at every "=" would lose.
  bool paddedCnonce = false;
  // The server recorded each Authorization header as it arrived, so this looks at what the clients
  // really sent.
  for (const std::string& h : server_.Headers()) {
    std::optional<AuthorizationHeader> parsed = ParseAuthorization(h);
    if (parsed && parsed->Cnonce.ends_with('=')) paddedCnonce = true;
  }
  EXPECT_TRUE(paddedCnonce);
}

TEST_F(DigestClientsTest, HandMadeHeaders) {
  struct Case {
    // Apart from name and want, these become arguments of the client script. With repeat "2" the
    // same header is sent twice and want holds one status line for each: without qop both pass,
    // with qop the second repeats a count already used.
    std::string name, scheme, qop, user, password, repeat, want;
    std::string delay = "0";
  } cases[] = {
      {"RFC 2069 form, same header twice", "Digest", "none", "admin", "s3cret", "2", "200\n200\n"},
      {"qop auth, same header twice", "Digest", "auth", "admin", "s3cret", "2", "200\n401\n"},
      {"scheme in capitals", "DIGEST", "auth", "admin", "s3cret", "1", "401\n"},
      {"qop auth without nc", "Digest", "auth-no-nc", "admin", "s3cret", "1", "401\n"},
      {"hexless stored password, empty answer", "Digest", "none", "odd", "", "1", "401\n"},
      {"answered 1.5 s after a challenge, during a flood", "Digest", "auth", "admin", "s3cret", "1",
       "200\n", "1.5"},
  };
  // Runs through all cases; the destructor of the fixture stops it.
  StartFlood();
  for (const Case& c : cases) {
    testing::ProgramResult r = RunProgram({kPython, kClientScript, "manual", server_.Url("/api"),
                                           c.user, c.password, "--scheme", c.scheme, "--qop", c.qop,
                                           "--repeat", c.repeat, "--delay", c.delay});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace hovar::auth
