#include "services/ssh/ssh_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "components/logger/logger.h"
#include "fakes.h"
#include "sandbox_root.h"
#include "services/ssh/ssh.h"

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

// The daemon's stop sequence can reach the service before its start thread
// has run: that Start must not open a listener that nothing ends, and a later
// change of "ssh" must not start one either.
TEST(SshServiceStop, StopBeforeStartWins) {
  testing::SandboxRoot root;
  std::filesystem::create_directories(root / "/user_data");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Components c;
  c.Ctx = ctx;
  c.Log = logger::New(logger::NewBuffer());
  auto cfg = std::make_shared<testing::FakeConfig>();
  cfg->Put("ssh", {{"enabled", true}, {"port", 0}});
  c.Cfg = cfg;
  c.Utils = std::make_shared<testing::FakeSysUtils>();

  std::shared_ptr<Service> service = NewSSH(&c);
  service->Stop();
  auto started = std::async(std::launch::async, [service] { service->Start(); });
  const bool returned = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Start after Stop kept serving";
  EXPECT_FALSE(cfg->SetConfig({{"ssh", {{"enabled", true}, {"port", 2222}}}}));
  cancel();  // ends a run that the failure above left behind
  started.wait();
}

}  // namespace
}  // namespace hovar::ssh
