/*
 * Tests how a SOAP request is let in or refused: by Digest login, by signed username token, by
 * role against access class, and by login guard. The fixture holds in-memory fakes for users,
 * Digest and guard. Its Check helper passes one request through CheckAuthorization and returns
 * what was written, so a status of 0 means nothing was answered and the operation may run. Later
 * tests call CheckWssAuth with made-up clock times, or send whole requests through Server. One
 * token cache lives as long as a test, so two tokens that should both be accepted need different
 * nonces.
 */
#include "services/onvif/soapServer/access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "interfaces/base64.h"
#include "interfaces/zone.h"
#include "platform/platform.h"
#include "run_program.h"
#include "services/onvif/soapServer/server.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif::soap {
namespace {

// The role comparison is exact: "admin" may do everything, while "Admin", the role of "Boss", may
// not.
struct FakeUser : SingleUser {
  FakeUser(std::string n, std::string p, std::string r) : name(n), password(p), role(r) {}
  Error CheckPermissions(std::string_view) override { return {}; }
  void DelSessionID(std::string_view) override {}
  std::string GetPassword() override { return password; }
  std::string GetRole() override { return role; }
  std::string GetUser() override { return name; }
  Error SendPermissions(Writer&) override { return {}; }
  void SetSessionID(std::string_view) override {}
  std::string GetLogin() override { return name; }
  bool AllowsEverything() override { return role == "admin"; }
  std::string name, password, role;
};

// Logins are matched with exact case. Each lookup builds a new FakeUser from the table, so a
// change made to a returned user does not reach the table or a later lookup.
struct FakeUsers : ConfigAuth {
  Result<std::vector<std::string>> GetUsers() override { return std::vector<std::string>{}; }
  Result<std::shared_ptr<SingleUser>> LookupUser(std::string_view login) override {
    auto it = users.find(std::string(login));
    if (it == users.end()) return ErrNotFound;
    return std::shared_ptr<SingleUser>(
        std::make_shared<FakeUser>(it->first, it->second.first, it->second.second));
  }
  // Two entries are there for edge cases: "Boss" has a role that differs from "admin" in case
  // alone, and "nopass" has full rights but an empty password.
  std::map<std::string, std::pair<std::string, std::string>> users{
      {"admin", {"Secret-1", "admin"}},  {"op", {"op-pass", "operator"}},
      {"viewer", {"view-pass", "user"}}, {"Boss", {"boss-pass", "Admin"}},
      {"nopass", {"", "admin"}},
  };
};

// Takes "Digest good <login>" as valid credentials of that login.
struct FakeDigest : DigestAuth {
  explicit FakeDigest(FakeUsers& u) : users(u) {}
  AuthResult CheckAuth(std::string_view header, std::string_view, std::string_view,
                       std::string_view) override {
    // Counted before the header is looked at, so a count of 0 proves that the Digest check was not
    // called at all.
    ++checks;
    constexpr std::string_view kGood = "Digest good ";
    // substr cuts at the end of a shorter header instead of throwing, so an empty header simply
    // does not match. A good prefix with an unknown login falls through to the challenge as well.
    if (header.substr(0, kGood.size()) == kGood) {
      if (auto u = users.LookupUser(header.substr(kGood.size())); u) return {"", *u, true};
    }
    return {"Digest realm=\"kblwpFpdt\", qop=\"auth\", nonce=\"n1\"", nullptr, false};
  }
  std::string GetNonce(std::string_view) override { return "n1"; }
  FakeUsers& users;
  int checks = 0;
};

// Counts what the check reports per peer; blocked peers back off.
struct FakeGuard : LoginGuard {
  // The test fills the blocked set by hand; failures are counted but never block a peer by
  // themselves.
  bool Allowed(std::string_view peer) override { return !blocked.count(std::string(peer)); }
  void Failed(std::string_view peer) override { ++failed[std::string(peer)]; }
  void Succeeded(std::string_view peer) override { ++succeeded[std::string(peer)]; }
  std::set<std::string> blocked;
  std::map<std::string, int> failed, succeeded;
};

// Keeps the answer in memory. The status stays 0 until WriteHeader is called, which the tests rely
// on to tell "no answer yet" from a refusal. A header set twice keeps its last value, while body
// pieces are appended.
struct RecordingWriter : HttpResponseWriter {
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view data) override { body += data; }
  void SetAuthenticated() override { authenticated = true; }
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool authenticated = false;  // the connection keeps its slot
};

class AccessTest : public ::testing::Test {
 protected:
  // Runs the check; the status is 0 when it let the operation run.
  RecordingWriter Check(AccessClassType cls, std::string authorization,
                        std::optional<UsernameToken> token = std::nullopt) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/onvif/device_service";
    r.peer = kPeer;
    // An empty string means that the request has no Authorization header, not a header with an
    // empty value.
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    Header h;
    h.Security = std::move(token);
    RecordingWriter hw;
    ResponseWriter w(hw);
    bool ok = CheckAuthorization(w, r, h, users, digest, cache, guard.get(), cls);
    // Ties the return value to the answer: a refusal must have written a status, and a pass must
    // have left the response untouched for the operation.
    EXPECT_EQ(ok, hw.status == 0);
    return hw;
  }

  // A token signed by the standard library of Python, not by the code under test.
  static UsernameToken Token(std::string user, std::string password, std::string created,
                             std::string nonce = "LKqI6G/AikKCQrN0zqZFlg==") {
    // The user name is not passed to the script, because it is not part of the digest; a token for
    // an unknown user is therefore signed like any other. HOVAR_SOURCE_DIR must be set, since a
    // string cannot be built from the null that getenv returns otherwise.
    testing::ProgramResult p = testing::RunProgram(
        {"/usr/bin/python3", std::string(getenv("HOVAR_SOURCE_DIR")) + "/tests/onvif/wss_token.py",
         nonce, created, password});
    EXPECT_EQ(p.exitCode, 0);
    while (!p.out.empty() && p.out.back() == '\n') p.out.pop_back();
    // The script's output becomes the Password field, which is why its trailing newlines were cut:
    // they would make the digest differ.
    return UsernameToken{user, p.out,
                         "http://docs.oasis-open.org/wss/2004/01/"
                         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
                         nonce, created};
  }

  // The layouts used here end in a plain Z, so the time has to be written with offset 0 to mean
  // what it says.
  static std::string CreatedAt(std::chrono::seconds shift, std::string_view layout) {
    return FormatTime(platform::Now() + shift, layout, Zone{"UTC", 0});
  }

  static constexpr std::string_view kPeer = "10.0.0.9:5000";
  // The Digest fake keeps a reference to users, so users is declared first: it is built earlier
  // and destroyed later.
  FakeUsers users;
  FakeDigest digest{users};
  TokenCache cache;
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
};

TEST_F(AccessTest, RoleLevelAgainstAccessClass) {
  // Levels and classes share one scale. "Boss" gets 0 because its role "Admin" is not recognised,
  // so it passes class 0 and nothing above.
  const std::map<std::string, int> level{{"viewer", 10}, {"op", 20}, {"admin", 30}, {"Boss", 0}};
  for (const auto& [login, lv] : level) {
    for (AccessClassType cls : {0, 10, 20, 30}) {
      // Sixteen combinations run. For example "op" at level 20 passes class 20, but class 30
      // answers 400 with OperationProhibited: the login was right, so there is no new challenge.
      RecordingWriter w = Check(cls, "Digest good " + login);
      // Only a login that let the operation run counts; class 0 asks for none.
      EXPECT_EQ(w.authenticated, cls > 0 && cls <= lv) << login << " " << cls;
      if (cls <= lv) {
        EXPECT_EQ(w.status, 0) << login << " " << cls;
      } else {
        EXPECT_EQ(w.status, 400) << login << " " << cls;
        EXPECT_NE(w.body.find("<Value>ter:OperationProhibited</Value>"), std::string::npos);
      }
    }
  }
}

TEST_F(AccessTest, ClassZeroLooksAtNothing) {
  // Both credentials are bad here, the header and the token, and still neither leads to a refusal.
  EXPECT_EQ(Check(0, "junk", Token("admin", "wrong", "x")).status, 0);
  EXPECT_EQ(digest.checks, 0);
}

TEST_F(AccessTest, NoCredentialsGetTheDigestChallenge) {
  RecordingWriter w = Check(30, "");
  EXPECT_EQ(w.status, 401);
  // Indexing a missing header yields an empty string, so this comparison also fails when no
  // challenge was sent.
  EXPECT_EQ(w.headers["WWW-Authenticate"],
            "Digest realm=\"kblwpFpdt\", qop=\"auth\", nonce=\"n1\"");
  EXPECT_NE(w.body.find("<Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\"></Body>"),
            std::string::npos);
}

TEST_F(AccessTest, UsernameTokens) {
  const std::string now = CreatedAt(std::chrono::seconds(0), "2006-01-02T15:04:05Z");
  struct Case {
    std::string name;
    UsernameToken token;
    std::string authorization;
    int status;  // 0: allowed
  };
  // The password is correct but sent in clear under the PasswordText type; the case below expects
  // a refusal, so a right password is not enough without the digest form.
  UsernameToken plain = Token("admin", "Secret-1", now);
  plain.Password = "Secret-1";
  plain.PasswordType =
      "http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordText";
  UsernameToken badNonce = Token("admin", "Secret-1", now);
  badNonce.Nonce = "not base64!";
  // An empty user name makes the token count as absent, so the Digest header gets its turn.
  UsernameToken noUser = Token("", "Secret-1", now, "AAAAAAAAAAAAAAAAAAAAAA==");
  // The cases share one cache. Those expected to pass carry nonces of their own, while the default
  // nonce is reused by cases that are refused for other reasons. The offset case formats the time
  // one hour ahead (3600 s) and appends +01:00, so it names the same instant as now. In "token
  // decides over digest" a bad token is refused although the Digest header alone would pass.
  const Case cases[] = {
      {"right digest", Token("admin", "Secret-1", now, "AQIDBAUGBwgJCgsMDQ4PEA=="), "", 0},
      {"wrong password", Token("admin", "secret-1", now), "", 400},
      {"unknown user", Token("nobody", "Secret-1", now), "", 400},
      {"password text", plain, "", 400},
      {"created -600 s",
       Token("admin", "Secret-1", CreatedAt(std::chrono::seconds(-600), "2006-01-02T15:04:05Z")),
       "", 400},
      {"created +600 s",
       Token("admin", "Secret-1", CreatedAt(std::chrono::seconds(600), "2006-01-02T15:04:05Z")), "",
       400},
      {"milliseconds and offset",
       Token("admin", "Secret-1",
             FormatTime(platform::Now(), "2006-01-02T15:04:05.000000", Zone{"X", 3600}) + "+01:00",
             "EBESExQVFhcYGRobHB0eHw=="),
       "", 0},
      {"nonce not base64", badNonce, "", 400},
      {"empty password", Token("nopass", "", now, "ICMyDsOtLgrpDAybRB3yUc=="), "", 400},
      {"token decides over digest", Token("admin", "wrong", now), "Digest good admin", 400},
      {"no username: digest decides", noUser, "Digest good admin", 0},
  };
  for (const Case& c : cases) {
    // Class 30 is the highest level used and "admin" reaches it, so a refusal of that user comes
    // from the token and not from the role. The fault name below confirms this.
    RecordingWriter w = Check(30, c.authorization, c.token);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_NE(w.body.find("<Value>ter:NotAuthorized</Value>"), std::string::npos) << c.name;
    }
  }
}

// Outside what the clock counts (about 1677-09-22 to 2262-04-11) a date is refused before any
// arithmetic; the edges of that range still read.
TEST_F(AccessTest, CreatedOutsideTheClockIsRefusedBeforeThePassword) {
  // The last two dates leave the four-digit years once their offset is applied:
  // 9999-12-31T23:59:59-14:00 is 13:59:59 on the first day of year 10000 in UTC, and
  // 0000-01-01T00:00:00+14:00 falls in the year before 0.
  for (std::string created :
       {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z",
        "1677-09-21T00:00:00Z", "2262-04-12T00:00:00Z", "2263-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z", "9999-12-31T23:59:59-14:00", "0000-01-01T00:00:00+14:00"}) {
    EXPECT_FALSE(ParseDateTime(created)) << created;
    // User, password and digest are right and "admin" exceeds class 10, so the date is the one
    // thing left to refuse.
    RecordingWriter w = Check(10, "", Token("admin", "Secret-1", created));
    EXPECT_EQ(w.status, 400) << created;
    EXPECT_NE(w.body.find("<Value>ter:NotAuthorized</Value>"), std::string::npos) << created;
  }
  // These dates fit a signed 64-bit count of nanoseconds around 1970, which runs from 1677-09-21
  // 00:12:43 to 2262-04-11 23:47:16 UTC. Midnight of 1677-09-21 is thus just outside, and midnight
  // of the next day inside.
  for (std::string_view edge : {"1677-09-22T00:00:00Z", "2262-04-11T00:00:00Z"}) {
    EXPECT_TRUE(ParseDateTime(edge)) << edge;
  }
}

// Token logins count in the shared guard; a peer that backs off is refused before any check.
TEST_F(AccessTest, TokenLoginsCountAgainstTheirPeer) {
  const std::string peer(kPeer);
  // A function and not a value, so that each token is dated at the moment it is made.
  const auto created = [] { return CreatedAt(std::chrono::seconds(0), "2006-01-02T15:04:05Z"); };
  // The nonces in this test differ in their first byte, so none of the refusals can be put down to
  // a repeated nonce.
  EXPECT_EQ(Check(10, "", Token("admin", "wrong", created(), "AAECAwQFBgcICQoLDA0ODw==")).status,
            400);
  // An unknown user counts as a failure just like a wrong password, which brings the peer to 2.
  EXPECT_EQ(Check(10, "", Token("nobody", "x", created(), "AQECAwQFBgcICQoLDA0ODw==")).status, 400);
  EXPECT_EQ(guard->failed[peer], 2);
  EXPECT_EQ(Check(10, "", Token("admin", "Secret-1", created(), "AgBXOgOEMovEMSnXJW1ARv==")).status,
            0);
  EXPECT_EQ(guard->succeeded[peer], 1);
  guard->blocked.insert(peer);
  RecordingWriter w =
      Check(10, "", Token("admin", "Secret-1", created(), "AwARXvJQWggFZBtISY1IYi=="));
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("<Value>ter:NotAuthorized</Value>"), std::string::npos);
  // Both counters stand still: the refusal of a blocked peer is neither a failure nor a success,
  // so waiting clients do not lengthen their own block.
  EXPECT_EQ(guard->failed[peer], 2);
  EXPECT_EQ(guard->succeeded[peer], 1);
  // The same token is still fresh: it was never checked.
  guard->blocked.clear();
  EXPECT_EQ(Check(10, "", Token("admin", "Secret-1", created(), "AwARXvJQWggFZBtISY1IYi==")).status,
            0);
}

TEST_F(AccessTest, TokenAcceptedOnceOnly) {
  // Signed five seconds ago, which is well within the accepted age, so the second refusal is due
  // to the nonce and not to the date.
  UsernameToken t =
      Token("admin", "Secret-1", CreatedAt(std::chrono::seconds(-5), "2006-01-02T15:04:05Z"),
            "MDEyMzQ1Njc4OWFiY2RlZg==");
  EXPECT_EQ(Check(10, "", t).status, 0);
  EXPECT_EQ(Check(10, "", t).status, 400);
}

// A client that read the camera's clock before it was set by hand signs by the clock as it
// would have run without the step; for ten minutes that clock counts beside the new one.
TEST_F(AccessTest, AClockSetByHandKeepsTheOldClockForTenMinutes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Both clocks are read once and every later moment is computed from these two values, so
  // thirteen minutes pass without any waiting.
  const Clock::time_point wall = platform::Now();
  const auto steady = std::chrono::steady_clock::now();
  // Fourteen days is far beyond the accepted age of a token, so a pass can come only from the
  // remembered clock.
  const auto ahead = std::chrono::hours(24 * 14);
  const auto at = [](Clock::time_point t) {
    return FormatTime(t, "2006-01-02T15:04:05Z", Zone{"UTC", 0});
  };
  // Calls CheckWssAuth directly because it takes the wall time and the steady time as arguments.
  // Each call uses its own nonce, numbered 1 to 9, so that the replay check cannot decide a
  // result.
  auto fresh = [&](Clock::time_point created, const char* nonce, Clock::time_point now,
                   std::chrono::steady_clock::time_point steadyNow) {
    Header h;
    h.Security = Token("admin", "Secret-1", at(created), nonce);
    return CheckWssAuth(h, "Secret-1", cache, now, steadyNow);
  };
  // Without a step only the camera's own clock counts.
  EXPECT_FALSE(fresh(wall - ahead, "AAAAAAAAAAAAAAAAAAAAAQ==", wall, steady));

  // From here the camera's time is wall plus 14 days, while the steady clock goes on unchanged.
  cache.NoteClockStep(ahead, steady);
  const Clock::time_point now = wall + ahead;
  // Signed by the clock before the step, 14 days behind the new one, and accepted one second after
  // the step.
  EXPECT_TRUE(fresh(wall, "AAAAAAAAAAAAAAAAAAAAAg==", now, steady + seconds(1)));
  EXPECT_TRUE(fresh(now, "AAAAAAAAAAAAAAAAAAAAAw==", now, steady + seconds(1)));
  // The old clock gets no wider tolerance than the current one: ten minutes behind it is too old,
  // just as 600 s is without a step.
  EXPECT_FALSE(fresh(wall - minutes(10), "AAAAAAAAAAAAAAAAAAAABA==", now, steady + seconds(1)));
  EXPECT_FALSE(fresh(wall - minutes(60), "AAAAAAAAAAAAAAAAAAAABQ==", now, steady + seconds(1)));
  // Set back within the ten minutes: a client that read the clock in between is let in too.
  cache.NoteClockStep(-ahead, steady + minutes(2));
  // After the second step the camera shows wall plus 2 minutes again. The next check signs with
  // wall plus 14 days and 2 minutes, the clock that ran between the steps.
  EXPECT_TRUE(
      fresh(wall + minutes(2), "AAAAAAAAAAAAAAAAAAAABg==", wall + minutes(2), steady + minutes(2)));
  EXPECT_TRUE(
      fresh(now + minutes(2), "AAAAAAAAAAAAAAAAAAAABw==", wall + minutes(2), steady + minutes(2)));
  // Ten minutes after the last step the old clocks no longer count.
  EXPECT_FALSE(fresh(now + minutes(13), "AAAAAAAAAAAAAAAAAAAACA==", wall + minutes(13),
                     steady + minutes(13)));
  EXPECT_TRUE(fresh(wall + minutes(13), "AAAAAAAAAAAAAAAAAAAACQ==", wall + minutes(13),
                    steady + minutes(13)));
}

// A Digest client such as curl opens its login with a request that names no operation: without
// credentials that gets the challenge, not a fault it would take for "no login needed". With
// credentials, or for an operation open to anyone, nothing changes.
TEST_F(AccessTest, RequestNamingNoOperationWithoutCredentialsGetsTheChallenge) {
  // This server has a token cache of its own, apart from the one in the fixture.
  Server server{std::make_shared<TokenCache>()};
  auto served = [](const Request&, ResponseWriter&, const HttpRequest&) {
    return Reply::Ok("<tds:Response></tds:Response>");
  };
  // One operation needs an administrator and one is open to anyone, so the same empty credentials
  // can be seen to give 401 for one and a normal reply for the other.
  server.RegisterHandler("/onvif/device_service", "GetUsers", {}, served, kAccessAdmin);
  server.RegisterHandler("/onvif/device_service", "GetSystemDateAndTime", {}, served,
                         kAccessAnyone);
  const std::string ns = "http://www.w3.org/2003/05/soap-envelope";
  auto envelope = [&](std::string_view body) {
    return "<s:Envelope xmlns:s=\"" + ns + "\"><s:Body>" + std::string(body) +
           "</s:Body></s:Envelope>";
  };
  struct Case {
    std::string body, authorization;
    int status;
    std::string_view part;  // of the answer
  };
  // An empty part matches any body, because searching for an empty string succeeds at position 0;
  // those rows check the status and the challenge header alone.
  const Case cases[] = {
      {"", "", 401, "<Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\"></Body>"},
      {envelope(""), "", 401, ""},
      {envelope("<Nothing/>"), "", 401, ""},
      {envelope("<GetUsers/>"), "", 401, ""},
      {envelope("<GetSystemDateAndTime/>"), "", 200, "<tds:Response>"},
      {"", "Digest good admin", 200, "could not probe soap body content:: "},
      {envelope("<Nothing/>"), "Digest good admin", 200, "no action handler for content type"},
      {envelope("<GetUsers/>"), "Digest good admin", 200, "<tds:Response>"},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/onvif/device_service";
    r.peer = kPeer;
    r.body = c.body;
    if (!c.authorization.empty()) r.headers.emplace_back("Authorization", c.authorization);
    RecordingWriter w;
    server.ServeHTTP(w, r, &users, &digest, guard.get());
    // A status of 0 means that WriteHeader was not called, which is read as 200.
    EXPECT_EQ(w.status == 0 ? 200 : w.status, c.status) << c.body << " " << c.authorization;
    EXPECT_NE(w.body.find(c.part), std::string::npos) << c.body << ": " << w.body;
    EXPECT_EQ(w.headers.count("WWW-Authenticate"), c.status == 401 ? 1u : 0u) << c.body;
  }
}

// A body too deep to read hides the header with it: whoever sends it, with a token, a Digest
// login or nothing, gets the same fault about the body, never a challenge to log in again.
TEST_F(AccessTest, UnreadableBodyGetsTheSameFaultWhateverTheLogin) {
  Server server{std::make_shared<TokenCache>()};
  server.RegisterHandler(
      "/onvif/device_service", "GetUsers", {},
      [](const Request&, ResponseWriter&, const HttpRequest&) { return Reply::Ok("<r></r>"); },
      kAccessAdmin);
  // A valid token, so that the fault can only come from the body and not from a failed login.
  const UsernameToken t =
      Token("admin", "Secret-1", CreatedAt(std::chrono::seconds(0), "2006-01-02T15:04:05Z"));
  // The values go into the XML without escaping. That works because the user name, the type, the
  // base64 texts and the date contain no markup characters.
  const std::string security = "<Security><UsernameToken><Username>" + t.Username +
                               "</Username><Password Type=\"" + t.PasswordType + "\">" +
                               t.Password + "</Password><Nonce>" + t.Nonce + "</Nonce><Created>" +
                               t.Created + "</Created></UsernameToken></Security>";
  std::string deep = "<GetUsers>";
  // With Envelope, Body and GetUsers around them, these elements reach kMaxXmlDepth + 3 levels,
  // just past the limit. The tags are closed properly, so depth is the sole reason to refuse the
  // text.
  for (int i = 0; i < kMaxXmlDepth; ++i) deep += "<e>";
  for (int i = 0; i < kMaxXmlDepth; ++i) deep += "</e>";
  deep += "</GetUsers>";
  auto envelope = [&](std::string_view header) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" +
           std::string(header) + "</s:Header><s:Body>" + deep + "</s:Body></s:Envelope>";
  };
  struct Case {
    std::string header, authorization;
  };
  const Case cases[] = {{security, ""}, {"", "Digest good admin"}, {"", ""}};
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/onvif/device_service";
    r.peer = kPeer;
    r.body = envelope(c.header);
    if (!c.authorization.empty()) r.headers.emplace_back("Authorization", c.authorization);
    RecordingWriter w;
    server.ServeHTTP(w, r, &users, &digest, guard.get());
    EXPECT_EQ(w.status == 0 ? 200 : w.status, 200) << c.header << c.authorization;
    EXPECT_NE(w.body.find("could not probe soap body content:: XML nesting deeper than"),
              std::string::npos)
        << c.header << c.authorization << ": " << w.body;
    EXPECT_EQ(w.headers.count("WWW-Authenticate"), 0u) << c.header << c.authorization;
  }
}

TEST(TokenCache, BoundedAndExpiredEntriesGoFirst) {
  // Room for two nonces. Admit takes the nonce, its expiry and the current time, so the test moves
  // time by hand.
  TokenCache cache(2);
  const Clock::time_point t0{};
  const auto s = [](int n) { return std::chrono::seconds(n); };
  EXPECT_TRUE(cache.Admit("a", t0 + s(10), t0));
  // At 5 s "a" is still live until 10 s, so the repeat is refused.
  EXPECT_FALSE(cache.Admit("a", t0 + s(10), t0 + s(5)));
  EXPECT_TRUE(cache.Admit("b", t0 + s(100), t0));
  EXPECT_FALSE(cache.Admit("c", t0 + s(100), t0 + s(5)));  // full of live nonces
  // The current time equals the expiry of "a", so an entry already counts as expired at that very
  // moment and makes room.
  EXPECT_TRUE(cache.Admit("c", t0 + s(100), t0 + s(10)));  // "a" expired and goes
}

TEST(DateTimeAndBase64, Forms) {
  EXPECT_TRUE(ParseDateTime("2024-07-01T10:00:00Z"));
  // 12:00:00.5 at +02:00 is 10:00:00 UTC; the half second is accepted in the text but dropped from
  // the result.
  EXPECT_EQ(ParseDateTime("2024-07-01T12:00:00.5+02:00"),
            *ParseDateTime("2024-07-01T10:00:00Z") + std::chrono::milliseconds(0));
  // In order: no zone, a day that February lacks even in the leap year 2024, a space instead of T,
  // a dot without digits, and no date at all.
  for (std::string_view bad : {"2024-07-01T10:00:00", "2024-02-30T10:00:00Z",
                               "2024-07-01 10:00:00Z", "2024-07-01T10:00:00.Z", "yesterday"}) {
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
  }
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  // Decoding is strict: missing padding, padding in the middle, a space and surplus padding are
  // each refused.
  for (std::string_view bad : {"aGk", "aG=k", "a Gk=", "aGk==="})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace hovar::onvif::soap
