#include "core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "components/zbus/zbus.h"
#include "recording_logger.h"

namespace hovar::core {
namespace {

using namespace std::chrono_literals;

// A service that records its calls; Stop may run twice and concurrently.
class CountingService : public Service {
 public:
  void Start() override { starts++; }
  void Stop() override {
    stops++;
    std::this_thread::sleep_for(5ms);
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

struct Fixture {
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  Components c;
  std::vector<std::shared_ptr<CountingService>> services;
  Fixture() {
    c.Log = log;
    c.ZBus = zbus::New();
  }
  std::vector<ServiceEntry> Table(const std::vector<std::string>& names) {
    std::vector<ServiceEntry> table;
    for (const auto& n : names) {
      auto s = std::make_shared<CountingService>();
      services.push_back(s);
      table.push_back({n, [s](Components*) { return std::static_pointer_cast<Service>(s); }});
    }
    return table;
  }
  std::vector<std::string> Lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : log->Lines()) {
      if (l.text.starts_with(prefix)) out.push_back(l.text.substr(prefix.size()));
    }
    return out;
  }
};

TEST(CoreTest, TableOrder) {
  auto table = RegistryTable();
  std::vector<std::string> names;
  for (const auto& e : table) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"rtsp", "network", "ddns", "http", "ftp", "ntp",
                                             "onvif", "pppoe", "pwm", "reset", "sdcard", "ssh",
                                             "streamd", "snmp", "p2p", "watchdog", "upnp"}));
}

TEST(CoreTest, StartsInOrderStopsAllButHttp) {
  Fixture f;
  Core core(&f.c, f.Table({"rtsp", "http", "ftp"}));
  ASSERT_FALSE(core.StartServices());
  EXPECT_EQ(f.Lines("adding service "), (std::vector<std::string>{"rtsp", "http", "ftp"}));
  EXPECT_EQ(f.Lines("starting service "), (std::vector<std::string>{"rtsp", "http", "ftp"}));
  for (int i = 0; i < 200 && f.services[2]->starts == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(core.StopServices());
  EXPECT_EQ(f.Lines("stopping service "), (std::vector<std::string>{"rtsp", "ftp"}));
  EXPECT_EQ(f.services[1]->stops, 0);
}

TEST(CoreTest, FailedConstructorsAreSkipped) {
  Fixture f;
  auto table = f.Table({"a", "b", "c"});
  table[1].Constructor = [](Components*) { return std::shared_ptr<Service>(); };
  table[2].Constructor = nullptr;
  Core core(&f.c, table);
  ASSERT_FALSE(core.StartServices());
  EXPECT_TRUE(f.log->Has(Severity::Error, "service b constructor returned error"));
  EXPECT_TRUE(f.log->Has(Severity::Error, "service c has invalid constructor"));
  ASSERT_FALSE(core.StopServices());
  EXPECT_EQ(f.Lines("stopping service "), (std::vector<std::string>{"a"}));
}

TEST(CoreTest, StopCommandTwiceWhileStopping) {
  Fixture f;
  Core core(&f.c, f.Table({"rtsp", "network", "http", "streamd"}));
  ASSERT_FALSE(core.StartServices());
  // The pair is taken: a second registry logs and goes on.
  Core second(&f.c, {});
  ASSERT_FALSE(second.StartServices());
  EXPECT_TRUE(f.log->Has(Severity::Error, "failed to register stopStreamd ZBUS handler"));

  std::thread a([&] { EXPECT_TRUE(f.c.ZBus->Call("core", "stopStreamd").ok()); });
  std::thread b([&] { EXPECT_TRUE(f.c.ZBus->Call("core", "stopStreamd", 1, "ignored").ok()); });
  ASSERT_FALSE(core.StopServices());
  a.join();
  b.join();
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(f.services[i]->stops, 3);
  EXPECT_EQ(f.services[2]->stops, 0);
}

}  // namespace
}  // namespace hovar::core
