/*
 * Drives the user, reboot and factory-default handlers through RunOperation against a fake
 * configuration store and checks both the reply text and what was left stored. A fixture builds
 * real authorization and a real ONVIF service over that store, and plain name/password/role
 * triples stand for the scrambled entries in it. Tests put a list, run a request body as a chosen
 * caller, then read the list back in plain form. The store counts writes of the user list, so a
 * refused or unchanged request can be shown to have written nothing.
 */
#include "services/onvif/srv_users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "components/auth/auth.h"
#include "components/sysutils/scramble.h"
#include "components/zbus/zbus.h"
#include "fakes.h"
#include "recording_logger.h"
#include "sandbox_root.h"
#include "services/onvif/onvif.h"
#include "services/onvif/op_test_support.h"

namespace hovar::onvif {
namespace {

using testing::StoredUser;

// Counts the stores of "users" and records resets.
struct CountingConfig : testing::FakeConfig {
  using FakeConfig::FakeConfig;
  // The count goes up before the base class decides, so a store that a checker refuses is counted
  // as well.
  Error SetConfig(const nlohmann::json& sections) override {
    if (sections.contains("users")) {
      ++userStores;
      // Widens the window between another request's read and store.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return FakeConfig::SetConfig(sections);
  }
  // Nothing is really reset: the flag is kept for the test to compare, and a default resetError
  // reports success.
  Error Reset(bool full) override {
    resets.push_back(full);
    return resetError;
  }
  // Atomic because the concurrent test stores from several threads.
  std::atomic<int> userStores = 0;
  std::vector<bool> resets;
  Error resetError;
};

// A stored entry in plain form.
struct Plain {
  // In a stored entry role holds the role name, such as "operator"; in a list given to Users it
  // holds the ONVIF level, such as "Operator".
  std::string login, password, role;
  bool operator==(const Plain&) const = default;
};

// Lets a failed comparison of lists print readable entries such as op/op-pw/operator.
std::ostream& operator<<(std::ostream& o, const Plain& p) {
  return o << p.login << "/" << p.password << "/" << p.role;
}

// The tests rely on this order: index 0 is the administrator, 1 the operator, 2 the plain user.
const std::vector<Plain> kFactory = {
    {"admin", "admin-pw", "admin"}, {"op", "op-pw", "operator"}, {"guest", "guest-pw", "user"}};

// Builds a request body with one User element per entry. The texts go in without escaping, so a
// case that needs markup characters passes entities itself, as in "a&amp;b".
std::string Users(std::string_view op, std::initializer_list<Plain> users) {
  std::string body = "<" + std::string(op) + ">";
  for (const Plain& u : users) {
    body += "<User><Username>" + u.login + "</Username><Password>" + u.password +
            "</Password><UserLevel>" + u.role + "</UserLevel></User>";
  }
  return body + "</" + std::string(op) + ">";
}

class UserOpsTest : public ::testing::Test {
 protected:
  // The users and the store have to be in place before NewConfigAuth, which is built on cfg and
  // Utils; the service comes last because it works through c.
  void SetUp() override {
    Put(kFactory);
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<testing::FakeSysUtils>();
    c.ConfigAuth = *auth::NewConfigAuth(cfg, c.Utils);
    service = std::dynamic_pointer_cast<OnvifService>(NewOnvif(&c));
  }

  // Replaces the stored list directly, past the handlers, and sets the counter back to zero so
  // that it shows only the stores of the request run next.
  void Put(const std::vector<Plain>& users) {
    nlohmann::json list = nlohmann::json::array();
    for (const Plain& u : users) list.push_back(StoredUser(u.login, u.password, u.role));
    cfg->Put("users", list);
    cfg->userStores = 0;
  }

  // Unscrambles every entry, passing both stored fields to each call because each is the key of
  // the other. Order is kept, so a comparison with a wanted list also checks positions.
  std::vector<Plain> Stored() {
    std::vector<Plain> out;
    const nlohmann::json list = *cfg->GetConfigArray("users");
    for (const nlohmann::json& u : list) {
      const std::string login = u["login"], password = u["password"];
      out.push_back({*sysutils::UserDecrypt(login, password),
                     *sysutils::PasswordDecrypt(login, password), u["role"]});
    }
    return out;
  }

  // Runs op as the caller (the administrator unless told).
  soap::Reply Run(soap::Reply (*op)(OnvifService&, const soap::Request&), std::string body,
                  std::shared_ptr<SingleUser> caller = nullptr) {
    // If "admin" cannot be looked up, as with an empty list, the caller stays null. fGetUsers
    // ignores its request and still answers, while the operations that change users refuse.
    if (!caller) {
      if (Result<std::shared_ptr<SingleUser>> admin = c.ConfigAuth->LookupUser("admin")) {
        caller = *admin;
      }
    }
    return RunOperation(*service, op, body, std::move(caller));
  }

  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  // The operator and user roles get only "get_status", so they lack what a change of "users"
  // takes. A role name absent here makes the lookup of its user fail.
  std::shared_ptr<CountingConfig> cfg = std::make_shared<CountingConfig>(
      nlohmann::json{{"onvif", {{"enabled", false}, {"port", 8000}}},
                     {"roles",
                      {{"admin", {{"permissions", {"*"}}}},
                       {"operator", {{"permissions", {"get_status"}}}},
                       {"user", {{"permissions", {"get_status"}}}}}}});
  // Declared before service, which holds a pointer to it: members are destroyed in reverse order,
  // so the fixture drops its service first.
  Components c;
  std::shared_ptr<OnvifService> service;
};

TEST_F(UserOpsTest, GetUsersListsLevelsInStoredOrderAndLeavesOutUnknownRoles) {
  // "ghost" sits between two good entries, so the test shows that a failed lookup skips that one
  // user and does not end the listing.
  Put({kFactory[0], {"ghost", "g", "no-such-role"}, kFactory[1], kFactory[2]});
  soap::Reply r = Run(fGetUsers, "<GetUsers/>");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body,
            "<tds:GetUsersResponse xmlns=\"http://www.onvif.org/ver10/schema\">"
            "<tds:User><Username>admin</Username><UserLevel>Administrator</UserLevel></tds:User>"
            "<tds:User><Username>op</Username><UserLevel>Operator</UserLevel></tds:User>"
            "<tds:User><Username>guest</Username><UserLevel>User</UserLevel></tds:User>"
            "</tds:GetUsersResponse>");
  Put({});
  EXPECT_EQ(Run(fGetUsers, "<GetUsers/>").body,
            "<tds:GetUsersResponse xmlns=\"http://www.onvif.org/ver10/schema\">"
            "</tds:GetUsersResponse>");
}

// Pads the three factory users with entries named after their index: Filled(9) adds u3 to u8, and
// Filled(3) is just kFactory.
std::vector<Plain> Filled(size_t n) {
  std::vector<Plain> users = kFactory;
  while (users.size() < n) users.push_back({"u" + std::to_string(users.size()), "pw", "user"});
  return users;
}

TEST_F(UserOpsTest, CreateUsers) {
  const std::string name32(32, 'n'), name33(33, 'n'), pw33(33, 'p');
  struct Case {
    std::string what;
    size_t stored;
    std::string body;
    std::string subSubcode;  // "" when accepted; "-" for a fault without one
    // Entries expected at the end of the list, after the stored ones; empty for refused cases.
    std::vector<Plain> added;
  };
  // With a limit of 10, "9 + 2" fits its first user and is refused at the second, so neither may
  // stay. "clash within" works because the handler looks for the name in the list it is changing,
  // where the first "a" already is. Names and passwords of 32 bytes pass and 33 are too long.
  // Levels other than Administrator and Operator become "user".
  const Case cases[] = {
      {"9 + 2", 9, Users("CreateUsers", {{"a", "p", "User"}, {"b", "p", "User"}}),
       "ter:TooManyUsers"},
      {"9 + 1", 9, Users("CreateUsers", {{"a", "p", "Operator"}}), "", {{"a", "p", "operator"}}},
      {"clash second", 3, Users("CreateUsers", {{"a", "p", "User"}, {"op", "p", "User"}}),
       "ter:UsernameClash"},
      {"clash within", 3, Users("CreateUsers", {{"a", "p", "User"}, {"a", "q", "User"}}),
       "ter:UsernameClash"},
      {"32 bytes",
       3,
       Users("CreateUsers", {{name32, "p", "Administrator"}}),
       "",
       {{name32, "p", "admin"}}},
      {"33 bytes", 3, Users("CreateUsers", {{name33, "p", "User"}}), "ter:UsernameTooLong"},
      {"password 33 bytes", 3, Users("CreateUsers", {{"a", pw33, "User"}}), "ter:PasswordTooLong"},
      {"levels",
       3,
       Users("CreateUsers", {{"a", "p", "Anonymous"}, {"b", "p", "Extended"}, {"c", "p", ""}}),
       "",
       {{"a", "p", "user"}, {"b", "p", "user"}, {"c", "p", "user"}}},
      {"empty name", 3, Users("CreateUsers", {{"", "p", "User"}}), "-"},
      {"empty password", 3, Users("CreateUsers", {{"a", "", "User"}}), "-"},
      {"no password", 3, "<CreateUsers><User><Username>a</Username></User></CreateUsers>", "-"},
      {"escaped name",
       3,
       Users("CreateUsers", {{"a&amp;b", "p&lt;", "User"}}),
       "",
       {{"a&b", "p<", "user"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Put(Filled(k.stored));
    soap::Reply r = Run(fCreateUsers, k.body);
    std::vector<Plain> want = Filled(k.stored);
    if (k.subSubcode.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.body,
                "<tds:CreateUsersResponse xmlns=\"http://www.onvif.org/ver10/schema\">"
                "</tds:CreateUsersResponse>");
      want.insert(want.end(), k.added.begin(), k.added.end());
    } else {
      EXPECT_TRUE(r.err);
      // InvalidArg without a sub-subcode still carries ter:InvalidArgVal, so that is what the "-"
      // cases look for.
      const std::string sub = k.subSubcode == "-" ? "ter:InvalidArgVal" : k.subSubcode;
      EXPECT_NE(r.body.find(sub), std::string::npos) << r.body;
      // The refusal comes out of the change step, before anything is handed to SetConfig.
      EXPECT_EQ(cfg->userStores, 0);
    }
    EXPECT_EQ(Stored(), want);
  }
}

TEST_F(UserOpsTest, DeleteUsers) {
  // "op" exists and is marked first, yet the unknown second name refuses the whole request, so
  // "op" must survive.
  soap::Reply r = Run(fDeleteUsers,
                      "<DeleteUsers><Username>op</Username><Username>nobody</Username>"
                      "</DeleteUsers>");
  EXPECT_EQ(r.err.Text(), "username not recognized");
  EXPECT_NE(r.body.find("ter:UsernameMissing"), std::string::npos) << r.body;
  EXPECT_EQ(cfg->userStores, 0);

  r = Run(fDeleteUsers, "<DeleteUsers><Username>op</Username></DeleteUsers>");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Stored(), (std::vector<Plain>{kFactory[0], kFactory[2]}));

  // The last administrator stays: without one nobody could put one back. The refusal is a
  // fault that says why, not an empty answer.
  struct Refused {
    soap::Reply (*op)(OnvifService&, const soap::Request&);
    std::string request;
  };
  // The first request also names "guest", who could be deleted alone; the check below that he is
  // still stored shows that the refusal drops the whole change. The second demotes by level with
  // an unchanged password.
  const Refused refused[] = {
      {fDeleteUsers,
       "<DeleteUsers><Username>guest</Username><Username>admin</Username></DeleteUsers>"},
      {fSetUser, Users("SetUser", {{"admin", "admin-pw", "User"}})},
  };
  for (const auto& [op, request] : refused) {
    r = Run(op, request);
    EXPECT_TRUE(r.err) << request;
    EXPECT_NE(r.body.find("ter:FixedUser"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(">the last administrator cannot be deleted or demoted<"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(Stored(), (std::vector<Plain>{kFactory[0], kFactory[2]}));
  }
}

// Changing the users takes "set" and "set_users", whatever the role's name.
TEST_F(UserOpsTest, OnlyACallerPermittedToSetUsersChangesThem) {
  // A separate store whose role is called "admin" but holds only "set", so its user has the right
  // role name without the right to change users.
  auto limitedCfg = std::make_shared<testing::FakeConfig>(
      nlohmann::json{{"roles", {{"admin", {{"permissions", {"set"}}}}}},
                     {"users", {StoredUser("chief", "pw", "admin")}}});
  std::shared_ptr<SingleUser> limited =
      *(*auth::NewConfigAuth(limitedCfg, c.Utils))->LookupUser("chief");
  struct Case {
    std::string what;
    std::shared_ptr<SingleUser> caller;
    bool allowed;
  } cases[] = {
      {"admin", *c.ConfigAuth->LookupUser("admin"), true},
      {"operator", *c.ConfigAuth->LookupUser("op"), false},
      {"user", *c.ConfigAuth->LookupUser("guest"), false},
      {"role named admin without set_users", limited, false},
  };
  for (const Case& k : cases) {
    using Op = soap::Reply (*)(OnvifService&, const soap::Request&);
    // Each body is valid for the factory list, so the caller's permissions alone decide the
    // outcome. The list is put back before every run because the allowed runs alter it.
    for (auto [op, body] : std::vector<std::pair<Op, std::string>>{
             {fCreateUsers, Users("CreateUsers", {{"new", "new-pw", "Administrator"}})},
             {fSetUser, Users("SetUser", {{"guest", "guest-pw", "Administrator"}})},
             {fDeleteUsers, "<DeleteUsers><Username>op</Username></DeleteUsers>"}}) {
      SCOPED_TRACE(k.what + " " + body);
      Put(kFactory);
      soap::Reply r = RunOperation(*service, op, body, k.caller);
      EXPECT_EQ(!r.err, k.allowed) << r.err.Text();
      if (!k.allowed) {
        EXPECT_NE(r.body.find("ter:OperationProhibited"), std::string::npos) << r.body;
        EXPECT_EQ(Stored(), kFactory);
      }
    }
  }
  // No known caller (authorization did not run): refused.
  Put(kFactory);
  // RunOperation is called directly, since Run would fill in the administrator for a missing
  // caller.
  EXPECT_TRUE(
      RunOperation(*service, fDeleteUsers, "<DeleteUsers><Username>op</Username></DeleteUsers>")
          .err);
  EXPECT_EQ(Stored(), kFactory);
}

TEST_F(UserOpsTest, SetUser) {
  const std::string pw33(33, 'p');
  struct Case {
    std::string what;
    std::string body;
    std::string fault;  // subcode or sub-subcode; "" when accepted
    std::vector<Plain> want;
  };
  // "unchanged" repeats the stored password and role, so the handler reports no change and nothing
  // is written. In "unknown second" the entry of "op" is already altered in the working copy when
  // "nobody" is refused, and that copy is thrown away.
  const Case cases[] = {
      {"unchanged", Users("SetUser", {{"op", "op-pw", "Operator"}}), "", kFactory},
      {"new password",
       Users("SetUser", {{"op", "new-pw", "Operator"}}),
       "",
       {kFactory[0], {"op", "new-pw", "operator"}, kFactory[2]}},
      {"empty password", Users("SetUser", {{"op", "", "Operator"}}), "ter:InvalidArgVal", kFactory},
      {"password 33 bytes", Users("SetUser", {{"op", pw33, "Operator"}}), "ter:PasswordTooLong",
       kFactory},
      {"unknown second", Users("SetUser", {{"op", "x", "User"}, {"nobody", "x", "User"}}),
       "ter:UsernameMissing", kFactory},
      {"no name", "<SetUser><User><Password>x</Password></User></SetUser>", "ter:InvalidArgVal",
       kFactory},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Put(kFactory);
    soap::Reply r = Run(fSetUser, k.body);
    if (k.fault.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
    } else {
      EXPECT_NE(r.body.find(k.fault), std::string::npos) << r.body;
    }
    EXPECT_EQ(Stored(), k.want);
    // Any case that should leave the factory list must do so without a store, not by writing the
    // same list again.
    if (k.want == kFactory) {
      EXPECT_EQ(cfg->userStores, 0);
    }
  }

  // Only the level: the scrambled fields stay as they were.
  Put(kFactory);
  // Index 1 is "op". The raw JSON is compared, because Stored() would hide a needless new
  // scrambling of the same login and password.
  const nlohmann::json before = (*cfg->GetConfigArray("users"))[1];
  ASSERT_FALSE(Run(fSetUser,
                   "<SetUser><User><Username>op</Username>"
                   "<UserLevel>User</UserLevel></User></SetUser>")
                   .err);
  const nlohmann::json after = (*cfg->GetConfigArray("users"))[1];
  EXPECT_EQ(after["login"], before["login"]);
  EXPECT_EQ(after["password"], before["password"]);
  EXPECT_EQ(after["role"], "user");
}

// Six creates on top of three users make nine, below the limit of 10, so a refusal or a smaller
// final count can only come from requests disturbing each other. The pause in CountingConfig makes
// a lost update likely to show.
TEST_F(UserOpsTest, ConcurrentCreatesLoseNoUser) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] {
      soap::Reply r =
          Run(fCreateUsers, Users("CreateUsers", {{"t" + std::to_string(i), "p", "User"}}));
      EXPECT_FALSE(r.err) << r.err.Text();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Stored().size(), kFactory.size() + 6);
}

TEST_F(UserOpsTest, RefusedStoreIsTheError) {
  // The checker's error is not the one for a missing administrator, so the handler must pass it on
  // with its text unchanged.
  cfg->SetChecker("users", [](const nlohmann::json&) { return Error::New("refused"); });
  EXPECT_EQ(Run(fCreateUsers, Users("CreateUsers", {{"a", "p", "User"}})).err.Text(), "refused");
  EXPECT_EQ(Run(fDeleteUsers, "<DeleteUsers><Username>op</Username></DeleteUsers>").err.Text(),
            "refused");
  EXPECT_EQ(Stored(), kFactory);
}

TEST_F(UserOpsTest, FactoryDefaultKeepsTheNetworkUnlessExactlyHard) {
  struct Case {
    std::string body;
    bool full;
  };
  // "hard" in lower case and a missing element both count as not "Hard", which makes the
  // comparison exact and case-sensitive.
  const Case cases[] = {
      {"<SetSystemFactoryDefault><FactoryDefault>Hard</FactoryDefault></SetSystemFactoryDefault>",
       true},
      {"<SetSystemFactoryDefault><FactoryDefault>Soft</FactoryDefault></SetSystemFactoryDefault>",
       false},
      {"<SetSystemFactoryDefault><FactoryDefault>hard</FactoryDefault></SetSystemFactoryDefault>",
       false},
      {"<SetSystemFactoryDefault/>", false},
  };
  for (const Case& k : cases) {
    cfg->resets.clear();
    soap::Reply r = Run(fSetSystemFactoryDefault, k.body);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.body,
              "<tds:SetSystemFactoryDefaultResponse></tds:SetSystemFactoryDefaultResponse>");
    // Comparing with a one-element list also proves that Reset ran exactly once.
    EXPECT_EQ(cfg->resets, std::vector<bool>{k.full}) << k.body;
  }
  cfg->resetError = Error::New("read-only");
  EXPECT_EQ(Run(fSetSystemFactoryDefault, "<SetSystemFactoryDefault/>").err.Text(), "read-only");
}

TEST_F(UserOpsTest, SystemRebootAnswersFirstAndReachesTheRebootStandIn) {
  // Must exist before the operation runs, because the delayed reboot is recorded under this root.
  testing::SandboxRoot root;
  // Taken before the request, so the time measured below covers the whole delay.
  const auto start = std::chrono::steady_clock::now();
  soap::Reply r = Run(fSystemReboot, "<SystemReboot/>");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body,
            "<SystemRebootResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
            "<Message>Rebooting</Message></SystemRebootResponse>");
  // Waits for a line end so that a half-written record is not read, and gives up after 10 seconds.
  while (testing::ReadWholeFile(root / "/run/reboot").find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A record written too early would end the loop before 333 ms and fail here. A record that never
  // comes passes this check after the timeout and fails the next one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRebootDelay);
  EXPECT_NE(testing::ReadWholeFile(root / "/run/reboot").find("reboot "), std::string::npos);
}

}  // namespace
}  // namespace hovar::onvif
