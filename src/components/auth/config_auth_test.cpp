/*
 * Exercises the config-backed user store against an in-memory config: login lookup, permission
 * checks, the permission list sent to the web interface, and the check run on a new user list. The
 * fixture fills sections "roles" and "users", then builds the store through NewConfigAuth; tests
 * reach a user through Lookup and question that object. Roles are copied into the store at
 * creation while users are read again on each call, so a test may replace "users" at will but must
 * build a new store for new roles to count. Many tests are tables of cases whose exact error texts
 * are part of what is checked.
 */
#include <gtest/gtest.h>

#include "components/auth/auth.h"
#include "components/sysutils/scramble.h"
#include "fakes.h"

namespace hovar::auth {
namespace {

using hovar::testing::FakeConfig;
using hovar::testing::FakeSysUtils;
using hovar::testing::StoredUser;
using hovar::testing::StringWriter;
using nlohmann::json;

// Only "admin" counts as an administrator: "*" has to be the sole entry, so "mixed" is an ordinary
// role that happens to list it. "viewer" and "setter" hold set_users to show it being filtered out
// of what is sent, the latter leaving an empty list.
json TestRoles() {
  return {
      {"admin", {{"permissions", {"*"}}}},
      {"mixed", {{"permissions", {"*", "get_log"}}}},
      {"viewer", {{"permissions", {"get_log", "set_users"}}}},
      {"setter", {{"permissions", {"set_users"}}}},
      {"nobody", {{"permissions", json::array()}}},
  };
}

class ConfigAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Roles have to be in place before NewConfigAuth, which fails without a readable "roles"
    // section. The users could come later, since the store reads them per call.
    cfg_->Put("roles", TestRoles());
    cfg_->Put("users",
              json::array({StoredUser("root", "secret", "admin"), StoredUser("mix", "pw", "mixed"),
                           StoredUser("view", "pw", "viewer"), StoredUser("set", "pw", "setter"),
                           StoredUser("none", "pw", "nobody")}));
    Result<std::shared_ptr<ConfigAuth>> store = NewConfigAuth(cfg_, utils_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }

  // Records a failure but cannot stop the test, as ASSERT macros need a void function. It returns
  // null instead, so callers assert the pointer before using it.
  std::shared_ptr<SingleUser> Lookup(std::string_view login) {
    Result<std::shared_ptr<SingleUser>> user = store_->LookupUser(login);
    EXPECT_TRUE(user) << login << ": " << user.error().Text();
    return user ? *user : nullptr;
  }

  // The store holds the same config object, so a Put made after SetUp is seen by the next lookup.
  std::shared_ptr<FakeConfig> cfg_ = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeSysUtils> utils_ = std::make_shared<FakeSysUtils>();
  std::shared_ptr<ConfigAuth> store_;
};

// Commands are compared whole and case-sensitively, so "Get_Log" and "" are refused. Role "mixed"
// is allowed the command "*" merely because that text is in its list, while "reboot" is not and
// gets refused.
TEST_F(ConfigAuthTest, CheckPermissionsFollowsTheRole) {
  struct Case {
    std::string login, command;
    bool allowed;
  } cases[] = {
      {"root", "reboot", true},
      {"root", "set_users", true},
      // "*" allows everything only as the single entry.
      {"mix", "get_log", true},
      {"mix", "reboot", false},
      {"mix", "*", true},
      {"view", "get_log", true},
      {"view", "set_users", true},
      {"view", "Get_Log", false},
      {"view", "", false},
      {"none", "get_log", false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<SingleUser> user = Lookup(c.login);
    ASSERT_TRUE(user);
    Error err = user->CheckPermissions(c.command);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.login << " " << c.command << ": " << err.Text();
    } else {
      // The refusal names the plain login, which CheckPermissions unscrambles from the stored
      // entry at that moment.
      EXPECT_EQ(err.Text(), "permission denied for user " + c.login + " with role " +
                                user->GetRole() + " to command " + c.command);
    }
  }
}

// The filter drops the literal entry set_users and nothing else: "*" is sent as it stands,
// although it covers set_users too. A role left with no entries still sends an empty array, not a
// missing key.
TEST_F(ConfigAuthTest, SendPermissionsLeavesOutSetUsers) {
  struct Case {
    std::string login, body;
  } cases[] = {
      {"root", R"({"role":"admin","permissions":["*"]})"},
      {"mix", R"({"role":"mixed","permissions":["*","get_log"]})"},
      {"view", R"({"role":"viewer","permissions":["get_log"]})"},
      {"set", R"({"role":"setter","permissions":[]})"},
      {"none", R"({"role":"nobody","permissions":[]})"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<SingleUser> user = Lookup(c.login);
    ASSERT_TRUE(user);
    StringWriter w;
    EXPECT_FALSE(user->SendPermissions(w));
    EXPECT_EQ(w.text, c.body) << c.login;
  }
}

TEST_F(ConfigAuthTest, SendPermissionsReportsAFailedOrShortWrite) {
  // Fails outright at first, then accepts too few bytes, to reach both error paths of
  // SendPermissions with one writer.
  struct Failing : Writer {
    using Writer::Write;
    // Overriding one Write hides the base class's other overloads, hence the using declaration
    // above.
    Result<size_t> Write(std::span<const uint8_t> bytes) override {
      if (fail) return Error::New("connection reset");
      // For root the body is 36 bytes, so 18 are reported as written and the count no longer
      // equals the body size.
      return bytes.size() / 2;
    }
    bool fail = true;
  } w;
  std::shared_ptr<SingleUser> user = Lookup("root");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->SendPermissions(w).Text(), "connection reset");
  w.fail = false;
  EXPECT_EQ(user->SendPermissions(w).Text(), "short write");
}

TEST_F(ConfigAuthTest, LookedUpUserKnowsItsStoredLoginRoleAndPassword) {
  std::shared_ptr<SingleUser> user = Lookup("root");
  ASSERT_TRUE(user);
  // GetUser returns the login as stored, in scrambled form; the plain one comes from GetLogin.
  EXPECT_EQ(user->GetUser(), StoredUser("root", "secret", "admin")["login"].get<std::string>());
  EXPECT_EQ(user->GetRole(), "admin");
  EXPECT_EQ(user->GetPassword(), "secret");
}

// An unknown login and a known login with an unknown role both wrap ErrNotFound, so only the text
// tells them apart. Errors from unscrambling or from reading the section are passed on unchanged
// and must not look like "not found".
TEST_F(ConfigAuthTest, LookupFailures) {
  const json bad = {{"login", "zz"}, {"password", "00"}, {"role", "admin"}};
  // The expected text comes from unscrambling the same login and password as in the broken entry,
  // so the case does not depend on the wording of that message.
  const std::string hexError = sysutils::UserDecrypt("zz", "00").error().Text();
  ASSERT_FALSE(hexError.empty());
  struct Case {
    std::string name;
    json users;
    std::string login;
    std::string want;
    bool notFound;
  } cases[] = {
      {"unknown login", json::array({StoredUser("root", "secret", "admin")}), "Root",
       "user from config: not found", true},
      {"unknown role", json::array({StoredUser("ghost", "pw", "janitor")}), "ghost",
       "role in config: not found", true},
      // The broken entry stops the walk before the wanted user is reached.
      {"malformed entry first", json::array({bad, StoredUser("root", "secret", "admin")}), "root",
       hexError, false},
      {"section not an array", json::object(), "root", "users is not array", false},
      {"login not a text", json::array({{{"login", 5}, {"password", "00"}, {"role", "admin"}}}),
       "root", "json: cannot unmarshal number 5 into field UserConfigType.login of type string",
       false},
  };
  for (const Case& c : cases) {
    cfg_->Put("users", c.users);
    Result<std::shared_ptr<SingleUser>> user = store_->LookupUser(c.login);
    ASSERT_FALSE(user) << c.name;
    EXPECT_EQ(user.error().Text(), c.want) << c.name;
    EXPECT_EQ(user.error().Is(ErrNotFound), c.notFound) << c.name;
  }
}

// LookupUser returns at the first match, so a broken entry blocks only the users listed after it.
TEST_F(ConfigAuthTest, MalformedEntryAfterTheWantedUserIsNotReached) {
  cfg_->Put("users", json::array({StoredUser("root", "secret", "admin"),
                                  {{"login", "zz"}, {"role", "admin"}}}));
  EXPECT_TRUE(Lookup("root"));
}

TEST_F(ConfigAuthTest, FirstOfDuplicateLoginsWins) {
  cfg_->Put("users", json::array({StoredUser("dup", "first", "viewer"),
                                  StoredUser("dup", "second", "admin")}));
  std::shared_ptr<SingleUser> user = Lookup("dup");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetPassword(), "first");
  EXPECT_EQ(user->GetRole(), "viewer");
}

// The login still unscrambles, so the lookup succeeds and only GetPassword fails, giving "".
// Digest::CheckAuth relies on this: it refuses a user whose password reads as empty.
TEST_F(ConfigAuthTest, PasswordThatCannotBeUnscrambledReadsEmpty) {
  json entry = StoredUser("odd", "pw", "admin");
  entry["password"] = "not hex";
  // The stored login is unscrambled with the stored password text, so changing the password means
  // scrambling the login again to match.
  entry["login"] = sysutils::XorCrypt("odd", "not hex");
  cfg_->Put("users", json::array({entry}));
  std::shared_ptr<SingleUser> user = Lookup("odd");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetPassword(), "");
}

// Unlike LookupUser, listing passes over a broken entry and goes on. It does not consult roles or
// remove duplicates, so "a" with an unknown role and both "b" entries appear, in stored order.
TEST_F(ConfigAuthTest, GetUsersSkipsEntriesThatCannotBeUnscrambled) {
  cfg_->Put("users", json::array({StoredUser("b", "1", "admin"),
                                  {{"login", "zz"}, {"password", "00"}},
                                  StoredUser("a", "2", "nosuchrole"),
                                  StoredUser("b", "3", "admin")}));
  Result<std::vector<std::string>> users = store_->GetUsers();
  ASSERT_TRUE(users) << users.error().Text();
  EXPECT_EQ(*users, (std::vector<std::string>{"b", "a", "b"}));

  // A section of the wrong type fails the whole call rather than giving an empty list.
  cfg_->Put("users", "admin");
  EXPECT_EQ(store_->GetUsers().error().Text(), "users is not array");
}

TEST_F(ConfigAuthTest, UsersAreReadAfreshRolesOnlyOnce) {
  // The new "admin" lacks "reboot", so allowing that command below proves the role table is still
  // the one from SetUp, while finding "late" proves the users were read anew.
  cfg_->Put("roles", {{"admin", {{"permissions", {"get_log"}}}}});
  cfg_->Put("users", json::array({StoredUser("late", "pw", "admin")}));
  std::shared_ptr<SingleUser> user = Lookup("late");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->CheckPermissions("reboot")) << "roles as read at creation";
}

TEST(ConfigAuthCreation, RolesMustBeReadable) {
  struct Case {
    std::string name;
    std::optional<json> roles;
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, "section roles: not found"},
      {"not an object", json::array(), "section roles: roles is not object"},
      {"a text", "admin", "section roles: roles is not object"},
      {"permissions not a list", json{{"admin", {{"permissions", "*"}}}},
       "section roles: json: cannot unmarshal string into field Roles.permissions of type "
       "[]string"},
  };
  for (const Case& c : cases) {
    // A fresh config per case, so that no section or checker is carried over from the one before.
    auto cfg = std::make_shared<FakeConfig>();
    if (c.roles) cfg->Put("roles", *c.roles);
    Result<std::shared_ptr<ConfigAuth>> store =
        NewConfigAuth(cfg, std::make_shared<FakeSysUtils>());
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Text(), c.want) << c.name;
    // NewConfigAuth registers the checker only after the roles have been parsed, so a failed
    // creation leaves none behind.
    EXPECT_FALSE(cfg->Checker("users")) << c.name << ": no checker without a store";
  }
}

// One entry whose role holds "*" alone is enough for acceptance; the other entries need only the
// right JSON types. A "viewer" may set users yet does not count as an administrator, and a role
// missing from the table never does.
TEST_F(ConfigAuthTest, UsersCheckerChecksShapeAndKeepsAnAdministrator) {
  struct Case {
    std::string name;
    json users;
    bool ok;
  } cases[] = {
      {"valid", json::array({StoredUser("a", "b", "admin")}), true},
      {"duplicates, empty names, unknown role",
       json::array({StoredUser("a", "b", "x"),
                    StoredUser("a", "b", "x"),
                    {{"login", ""}, {"password", ""}},
                    StoredUser("r", "s", "admin")}),
       true},
      {"extra keys",
       json::array({{{"login", "00"}, {"password", "00"}, {"role", "admin"}, {"note", 1}}}), true},
      {"not an array", json{{"login", "00"}}, false},
      {"entry not an object", json::array({"00"}), false},
      {"password not a text", json::array({{{"login", "00"}, {"password", 1}}}), false},
      {"role not a text", json::array({{{"login", "00"}, {"role", json::array()}}}), false},
      // Nobody could log in to put an administrator back.
      {"empty list", json::array(), false},
      {"no administrator",
       json::array({StoredUser("v", "pw", "viewer"), StoredUser("s", "pw", "setter")}), false},
      {"\"*\" among others is no administrator", json::array({StoredUser("m", "pw", "mixed")}),
       false},
      {"unknown role only", json::array({StoredUser("g", "pw", "janitor")}), false},
  };
  for (const Case& c : cases) {
    Error err = cfg_->SetConfig({{"users", c.users}});
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Text();
  }
}

// Who may change which sections through a "set" of the web interface or ONVIF.
TEST_F(ConfigAuthTest, ChangePermissionsFollowTheSections) {
  // These roles add "set", which the fixture's roles lack and without which only an administrator
  // could change anything.
  cfg_->Put("roles", {{"admin", {{"permissions", {"*"}}}},
                      {"mixed", {{"permissions", {"*", "set", "set_users"}}}},
                      {"setter", {{"permissions", {"set"}}}},
                      {"viewer", {{"permissions", {"set_users"}}}},
                      {"both", {{"permissions", {"set", "set_users"}}}}});
  cfg_->Put("users",
            json::array({StoredUser("root", "pw", "admin"), StoredUser("mix", "pw", "mixed"),
                         StoredUser("set", "pw", "setter"), StoredUser("view", "pw", "viewer"),
                         StoredUser("both", "pw", "both")}));
  // The store from SetUp still holds the old roles, so it has to be replaced before any lookup.
  store_ = *NewConfigAuth(cfg_, utils_);
  const json log = {{"log", json::object()}};
  const json users = {{"users", json::array()}};
  const json roles = {{"roles", json::object()}};
  // One forbidden section refuses the whole change, even where the rest would be allowed.
  const json usersAndLog = {{"log", json::object()}, {"users", json::array()}};
  struct Case {
    std::string login;
    json change;
    std::string refusal;  // "" when allowed
  } cases[] = {
      {"root", log, ""},
      {"root", users, ""},
      {"root", roles, ""},
      {"set", log, ""},
      {"set", users, "permission denied for user set with role setter to command set_users"},
      {"set", usersAndLog, "permission denied for user set with role setter to command set_users"},
      {"set", roles, "permission denied for user set with role setter to change section roles"},
      {"view", log, "permission denied for user view with role viewer to command set"},
      {"view", users, "permission denied for user view with role viewer to command set"},
      {"both", users, ""},
      {"both", roles, "permission denied for user both with role both to change section roles"},
      {"mix", roles, "permission denied for user mix with role mixed to change section roles"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<SingleUser> user = Lookup(c.login);
    ASSERT_TRUE(user);
    // The order of checks shows in the text: "set" is tested first, so "view" is refused for that
    // even when changing users, which its role permits. Section "roles" needs the sole "*", so
    // neither "both" nor "mix" may change it despite holding set and set_users.
    EXPECT_EQ(CheckChangePermissions(*user, c.change).Text(), c.refusal)
        << c.login << " " << c.change.dump();
  }
}

TEST_F(ConfigAuthTest, LoggedNameIsThePlainLogin) {
  std::shared_ptr<SingleUser> user = Lookup("root");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetLogin(), "root");
  EXPECT_TRUE(user->AllowsEverything());
  EXPECT_FALSE(Lookup("mix")->AllowsEverything());
}

}  // namespace
}  // namespace hovar::auth
