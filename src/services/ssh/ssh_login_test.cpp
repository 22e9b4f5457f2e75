#include "services/ssh/ssh_login.h"

#include <gtest/gtest.h>

#include "components/auth/auth.h"
#include "fakes.h"

namespace hovar::ssh {
namespace {

using hovar::testing::FakeConfig;
using hovar::testing::FakeSysUtils;
using hovar::testing::StoredUser;
using nlohmann::json;

TEST(SshLogin, OnlyFullRightsUsersWithTheirPassword) {
  auto cfg = std::make_shared<FakeConfig>();
  cfg->Put("roles", {{"admin", {{"permissions", {"*"}}}},
                     {"mixed", {{"permissions", {"*", "get_log"}}}},
                     {"operator", {{"permissions", {"get_log", "reboot"}}}}});
  cfg->Put("users",
           json::array({StoredUser("admin", "secret", "admin"), StoredUser("mix", "pw", "mixed"),
                        StoredUser("op", "pw", "operator"), StoredUser("lost", "pw", "gone"),
                        StoredUser("blank", "", "admin")}));
  Result<std::shared_ptr<ConfigAuth>> users =
      auth::NewConfigAuth(cfg, std::make_shared<FakeSysUtils>());
  ASSERT_TRUE(users) << users.error().Text();

  struct Case {
    const char* user;
    const char* password;
    bool allowed;
  } cases[] = {
      {"admin", "secret", true},   {"admin", "Secret", false}, {"admin", "secret ", false},
      {"admin", "", false},        {"Admin", "secret", false},  // names are case-sensitive
      {"mix", "pw", false},   // "*" beside another permission is not full rights
      {"op", "pw", false},    // a role without "*"
      {"lost", "pw", false},  // a role missing from "roles"
      {"blank", "", false},   // an empty password never logs in
      {"nobody", "secret", false},
  };
  for (const Case& c : cases) {
    Error err = CheckLogin(**users, *cfg, c.user, c.password);
    EXPECT_EQ(!err, c.allowed) << c.user << "/" << c.password;
    if (err) {
      EXPECT_EQ(err.Text(), "auth failed") << c.user;
    }
  }
}

TEST(SshLogin, LogTextCannotForgeLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"admin", "admin"},
      {"a\nb", "a\\nb"},
      {"x\r\n2026-01-01 forged", "x\\r\\n2026-01-01 forged"},
      {std::string("\x1b[31mred\x7f\t\0", 11), "\\x1b[31mred\\x7f\\t\\x00"},
      {"back\\slash", "back\\slash"},
      {"ünï", "ünï"},
      {"\xff\xc2\x85", "\\xff\\u0085"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out);
}

}  // namespace
}  // namespace hovar::ssh
