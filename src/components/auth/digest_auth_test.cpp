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
#include "run_program.h"

namespace hovar::auth {
namespace {

using hovar::testing::FakeConfig;
using hovar::testing::FakeSysUtils;
using hovar::testing::RunProgram;
using hovar::testing::StoredUser;
using nlohmann::json;

const std::string kPython = "/usr/bin/python3";
const std::string kClientScript = std::string(HOVAR_AUTH_TESTDATA) + "/digest_client.py";
const std::string kCurl = "/usr/bin/curl";

// A user whose stored password is not hex: its login still unscrambles (the
// stored password text is the key), its password does not.
json UserWithHexlessPassword(std::string_view login) {
  return {
      {"login", sysutils::XorCrypt(login, "not hex")}, {"password", "not hex"}, {"role", "admin"}};
}

std::shared_ptr<ConfigAuth> TestStore() {
  auto cfg = std::make_shared<FakeConfig>();
  cfg->Put("roles", {{"admin", {{"permissions", {"*"}}}},
                     {"viewer", {{"permissions", {"get_log", "set_users"}}}}});
  cfg->Put("users",
           json::array({StoredUser("admin", "s3cret", "admin"), StoredUser("view", "pw", "viewer"),
                        StoredUser("a b", "pw", "admin"), UserWithHexlessPassword("odd")}));
  Result<std::shared_ptr<ConfigAuth>> store = NewConfigAuth(cfg, std::make_shared<FakeSysUtils>());
  EXPECT_TRUE(store) << store.error().Text();
  return store.value_or(nullptr);
}

std::string NonceOf(std::string_view challenge) {
  std::smatch m;
  std::string text(challenge);
  static const std::regex kNonce(R"re(nonce="([^"]*)")re");
  return std::regex_search(text, m, kNonce) ? m[1].str() : "";
}

// What a client sends, and the header it makes from it (RFC 2617 section 3.2.2).
struct ClientAnswer {
  std::string scheme = "Digest";
  std::string user = "admin";
  std::string password = "s3cret";
  std::string realm = std::string(kRealm);  // hashed
  std::string realmParam = std::string(kRealm);
  std::string method = "GET";
  std::string uri = "/api";
  std::string qop = "auth";
  std::string nc = "00000001";
  std::string cnonce = "c29tZSBjbGllbnQgbm9uY2U=";
  bool upperCaseResponse = false;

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
    if (!qop.empty()) h += ", qop=" + qop;
    if (!nc.empty()) h += ", nc=" + nc;
    if (!cnonce.empty()) h += ", cnonce=\"" + cnonce + "\"";
    return h;
  }
};

TEST(ParseAuthorization, Table) {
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
      // A "," inside a value still cuts it.
      {"Digest uri=\"/a,b\", nonce=\"n\"", true, "", "n", "/a"},
      {"Digest =x, nonce, username=", true, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<AuthorizationHeader> h = ParseAuthorization(c.header);
    ASSERT_EQ(h.has_value(), c.parses) << c.header;
    if (!h) continue;
    EXPECT_EQ(h->Username, c.username) << c.header;
    EXPECT_EQ(h->Nonce, c.nonce) << c.header;
    EXPECT_EQ(h->URI, c.uri) << c.header;
    EXPECT_EQ(h->Cnonce, c.cnonce) << c.header;
  }
}

TEST(DigestAuth, ChallengeFormatAndFreshNonces) {
  struct Case {
    std::string qop;
    std::string pattern;
  } cases[] = {
      {"auth", R"re(Digest realm="kblwpFpdt", qop="auth", nonce="[0-9a-f]{32}")re"},
      {"", R"re(Digest realm="kblwpFpdt", nonce="[0-9a-f]{32}")re"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<DigestAuth> digest = NewDigestAuth(std::string(kRealm), c.qop, TestStore());
    std::set<std::string> nonces;
    for (int i = 0; i < 100; ++i) {
      AuthResult r = digest->CheckAuth("", "GET");
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.user);
      EXPECT_TRUE(std::regex_match(r.challenge, std::regex(c.pattern))) << r.challenge;
      nonces.insert(NonceOf(r.challenge));
    }
    EXPECT_EQ(nonces.size(), 100u);
  }
}

TEST(DigestAuth, CheckAuthTable) {
  struct Case {
    std::string name;
    ClientAnswer answer;
    std::string checkedMethod = "GET";
    bool ok;
  };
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
         a.user = "a b";
         a.password = "pw";
       }),
       "GET", false},
      {"response in upper-case hex", with([](ClientAnswer& a) { a.upperCaseResponse = true; }),
       "GET", false},
      {"hexless stored password, empty answer", with([](ClientAnswer& a) {
         a.user = "odd";
         a.password = "";
       }),
       "GET", false},
  };
  std::shared_ptr<DigestAuth> digest =
      NewDigestAuth(std::string(kRealm), std::string(kQop), TestStore());
  for (const Case& c : cases) {
    const std::string nonce = NonceOf(digest->CheckAuth("", "GET").challenge);
    const std::string header = c.answer.Header(nonce);
    AuthResult r = digest->CheckAuth(header, c.checkedMethod);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << header;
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

TEST(DigestAuth, UnknownNonceIsRefusedAndReplayAccepted) {
  std::shared_ptr<DigestAuth> digest =
      NewDigestAuth(std::string(kRealm), std::string(kQop), TestStore());
  ClientAnswer answer;
  EXPECT_FALSE(digest->CheckAuth(answer.Header("0123456789abcdef0123456789abcdef"), "GET").ok);
  EXPECT_FALSE(digest->CheckAuth(answer.Header(""), "GET").ok);

  const std::string header = answer.Header(NonceOf(digest->CheckAuth("", "GET").challenge));
  EXPECT_TRUE(digest->CheckAuth(header, "GET").ok);
  EXPECT_TRUE(digest->CheckAuth(header, "GET").ok) << "the nonce count is not checked";
  EXPECT_EQ(digest->GetNonce("Basic x"), "");
}

TEST(DigestAuth, NonceTableStaysBoundedUnderUnauthenticatedRequests) {
  Digest digest(std::string(kRealm), std::string(kQop), TestStore());
  ClientAnswer answer;
  const std::string first = NonceOf(digest.CheckAuth("", "GET").challenge);
  const std::string loggedIn = NonceOf(digest.CheckAuth("", "GET").challenge);
  ASSERT_TRUE(digest.CheckAuth(answer.Header(loggedIn), "GET").ok);

  constexpr int kRequests = 200000;
  for (int i = 0; i < kRequests; ++i) {
    // Alternate between no header and one with a made-up nonce.
    (void)digest.CheckAuth(
        i % 2 ? "" : "Digest username=\"admin\", nonce=\"" + std::to_string(i) + "\"", "GET");
  }
  Digest::NonceCounts counts = digest.ForTestNonceCounts();
  EXPECT_EQ(counts.unused, kMaxUnusedNonces);
  EXPECT_EQ(counts.authenticated, 1u);
  EXPECT_FALSE(digest.CheckAuth(answer.Header(first), "GET").ok) << "oldest unused nonce evicted";
  EXPECT_TRUE(digest.CheckAuth(answer.Header(loggedIn), "GET").ok)
      << "a logged-in nonce survives the flood";
}

TEST(DigestAuth, EvictsOldestUnusedAndLeastRecentlyUsedLoggedIn) {
  Digest digest(std::string(kRealm), std::string(kQop), TestStore(), NonceLimits{3, 2});
  ClientAnswer answer;
  auto challenge = [&] { return NonceOf(digest.CheckAuth("", "GET").challenge); };
  auto logIn = [&](const std::string& nonce) {
    return digest.CheckAuth(answer.Header(nonce), "GET").ok;
  };

  std::string n[4];
  for (std::string& x : n) x = challenge();
  EXPECT_FALSE(logIn(n[0])) << "pushed out by the fourth challenge";
  // That failure issued a fifth nonce, pushing out n[1].
  EXPECT_FALSE(logIn(n[1]));
  const std::string a = challenge(), b = challenge(), c = challenge();
  ASSERT_TRUE(logIn(a));
  ASSERT_TRUE(logIn(b));
  ASSERT_TRUE(logIn(a)) << "using a makes b the least recently used";
  ASSERT_TRUE(logIn(c));
  EXPECT_EQ(digest.ForTestNonceCounts().authenticated, 2u);
  EXPECT_TRUE(logIn(a));
  EXPECT_TRUE(logIn(c));
  EXPECT_FALSE(logIn(b));
}

TEST(DigestAuth, ConcurrentLoginsAndChallenges) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Room for every nonce issued, so none is evicted before its login; the
  // logged-in queue is small, so it evicts while threads race.
  Digest digest(std::string(kRealm), std::string(kQop), TestStore(),
                NonceLimits{2 * kThreads * kRounds, 16});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ClientAnswer answer;
      for (int i = 0; i < kRounds; ++i) {
        const std::string nonce = NonceOf(digest.CheckAuth("", "GET").challenge);
        (void)digest.CheckAuth("", "GET");
        if (!digest.CheckAuth(answer.Header(nonce), "GET").ok) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Digest::NonceCounts counts = digest.ForTestNonceCounts();
  EXPECT_EQ(counts.unused, size_t{kThreads * kRounds});
  EXPECT_EQ(counts.authenticated, 16u);
}

// Real clients against a server built on the checker.
class DigestClientsTest : public ::testing::Test {
 protected:
  std::shared_ptr<DigestAuth> digest_ =
      NewDigestAuth(std::string(kRealm), std::string(kQop), TestStore());
  DigestTestServer server_{digest_};
};

TEST_F(DigestClientsTest, UrllibAndCurlLogIn) {
  struct Case {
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
    EXPECT_EQ(r.exitCode, 0) << c.client << " " << c.user;
    EXPECT_EQ(r.out, c.want) << c.client << " " << c.user << ":" << c.password;
  }
  // curl's cnonce is base64 with padding: the case a split at every "=" would lose.
  bool paddedCnonce = false;
  for (const std::string& h : server_.Headers()) {
    std::optional<AuthorizationHeader> parsed = ParseAuthorization(h);
    if (parsed && parsed->Cnonce.ends_with('=')) paddedCnonce = true;
  }
  EXPECT_TRUE(paddedCnonce);
}

TEST_F(DigestClientsTest, HandMadeHeaders) {
  struct Case {
    std::string name, scheme, qop, user, password, repeat, want;
  } cases[] = {
      {"RFC 2069 form", "Digest", "none", "admin", "s3cret", "1", "200\n"},
      {"same header twice", "Digest", "auth", "admin", "s3cret", "2", "200\n200\n"},
      {"scheme in capitals", "DIGEST", "auth", "admin", "s3cret", "1", "401\n"},
      {"qop auth without nc", "Digest", "auth-no-nc", "admin", "s3cret", "1", "401\n"},
      {"hexless stored password, empty answer", "Digest", "none", "odd", "", "1", "401\n"},
  };
  for (const Case& c : cases) {
    testing::ProgramResult r =
        RunProgram({kPython, kClientScript, "manual", server_.Url("/api"), c.user, c.password,
                    "--scheme", c.scheme, "--qop", c.qop, "--repeat", c.repeat});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace hovar::auth
