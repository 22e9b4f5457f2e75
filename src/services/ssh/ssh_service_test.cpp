#include "services/ssh/ssh_service.h"

#include <gtest/gtest.h>

namespace hovar::ssh {
namespace {

TEST(SshConfigCheck, PortMustLieInRangeEvenWhenOnlyEnabledChanges) {
  struct Case {
    const char* json;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"enabled": true, "port": 22})", ""},
      {R"({"enabled": false, "port": 1})", ""},
      {R"({"port": 65535})", ""},
      {R"({"enabled": true, "port": 2222.5})", ""},
      {R"({"enabled": false})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 0})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 65536})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": -22})", "SSH port must be in range 1..65535"},
      {R"({"enabled": true, "port": 0.5})", "SSH port must be in range 1..65535"},
  };
  for (const Case& c : cases) {
    Error err = CheckConfig(nlohmann::json::parse(c.json));
    EXPECT_EQ(err.Text(), c.error) << c.json;
  }
  // A value of the wrong shape fails with the reader's error.
  for (const char* bad : {R"({"enabled": "yes", "port": 22})", R"({"port": "22"})", "[]", "7"}) {
    Error err = CheckConfig(nlohmann::json::parse(bad));
    EXPECT_TRUE(err) << bad;
    EXPECT_NE(err.Text(), "SSH port must be in range 1..65535") << bad;
  }
}

}  // namespace
}  // namespace hovar::ssh
