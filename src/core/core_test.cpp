#include "core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "components/zbus/zbus.h"
#include "interfaces/bus_commands.h"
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

// One journal for several services: "stop NAME" when Stop is called, "end
// NAME" when Start returns.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A service whose Start runs until Stop and takes a moment to wind down
// afterwards, as a real run does.
// Its Start runs until it has been stopped stopsToEnd times (or 10 s have passed, so that a
// missing stop fails a count, not the whole program), then lingers 20 ms before it ends.
class RunningService : public Service {
 public:
  RunningService(std::string name, Journal* journal, int stopsToEnd = 1)
      : name_(std::move(name)), journal_(journal), stopsToEnd_(stopsToEnd) {}
  void Start() override {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return stops_ >= stopsToEnd_; });
    }
    std::this_thread::sleep_for(20ms);
    journal_->Add("end " + name_);
  }
  void Stop() override {
    journal_->Add("stop " + name_);
    std::lock_guard lock(mu_);
    ++stops_;
    cv_.notify_all();
  }

 private:
  const std::string name_;
  Journal* const journal_;
  const int stopsToEnd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int stops_ = 0;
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

  std::thread a([&] { EXPECT_TRUE(f.c.ZBus->Call(kCoreStopStreamd).ok()); });
  std::thread b([&] {
    EXPECT_TRUE(
        f.c.ZBus->CallArgs(kCoreStopStreamd.service, kCoreStopStreamd.name, {1, "ignored"}).ok());
  });
  ASSERT_FALSE(core.StopServices());
  a.join();
  b.join();
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(f.services[i]->stops, 3);
  EXPECT_EQ(f.services[2]->stops, 0);
}

// Each stop sequence stops a service only once the previous one's Start has
// returned, also when two sequences run at once; the web server is neither
// stopped nor waited for.
TEST(CoreTest, StopSequenceWaitsForEachRunToEnd) {
  Fixture f;
  Journal journal;
  std::vector<ServiceEntry> table;
  // rtsp's run ends only once both sequences have stopped it, however late a loaded machine
  // starts the second: both then wait for that end before they stop streamd.
  for (std::string name : {"rtsp", "http", "streamd"}) {
    auto s = std::make_shared<RunningService>(name, &journal, name == "rtsp" ? 2 : 1);
    table.push_back({name, [s](Components*) { return std::static_pointer_cast<Service>(s); }});
  }
  Core core(&f.c, table);
  ASSERT_FALSE(core.StartServices());

  std::thread bus([&] { EXPECT_TRUE(f.c.ZBus->Call(kCoreStopStreamd).ok()); });
  ASSERT_FALSE(core.StopServices());
  bus.join();
  std::vector<std::string> lines = journal.Lines();
  auto first = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  auto last = [&](const std::string& l) {
    return std::find(lines.rbegin(), lines.rend(), l).base() - 1;
  };
  ASSERT_NE(first("end rtsp"), lines.end());
  ASSERT_NE(first("end streamd"), lines.end());
  EXPECT_LT(last("stop rtsp"), first("end rtsp"));
  EXPECT_LT(first("end rtsp"), first("stop streamd"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop rtsp"), 2);
  EXPECT_EQ(first("stop http"), lines.end());

  // Still running: released here, and waited for, so that it ends before
  // the journal goes.
  table[1].Constructor(&f.c)->Stop();
  for (int i = 0; i < 200 && journal.Lines().back() != "end http"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(journal.Lines().back(), "end http");
}

}  // namespace
}  // namespace hovar::core
