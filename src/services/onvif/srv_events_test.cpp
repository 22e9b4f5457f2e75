#include "services/onvif/srv_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/bus_commands.h"
#include "recording_logger.h"
#include "services/onvif/onvif_service.h"

namespace hovar::onvif {
namespace {

using namespace std::chrono_literals;

TEST(EventDuration, TimeToLive) {
  const auto now = EventClock::now();
  struct Case {
    std::string text;
    int64_t seconds;
  };
  const Case cases[] = {
      {"PT1H30M", 5400},
      {"PT60S", 60},
      // Every field counts: a year is 365 days, a month (before T) 30, a week 7.
      {"P1Y", 365 * 86400},
      {"P1W", 7 * 86400},
      {"P1M", 30 * 86400},
      {"PT1M", 60},
      {"P1D", 86400},
      {"P1Y2M3W4DT5H6M7S", (365 + 60 + 21 + 4) * 86400 + 5 * 3600 + 6 * 60 + 7},
      {"p1dt1m", 86400 + 60},
      // A fraction counts as a fraction, whole seconds kept.
      {"PT1.5S", 1},
      {"PT0,5H", 1800},
      {"P0.5D", 43200},
      {" PT10S ", 10},
      {"PT99999999999S", INT32_MAX},
      {"PT\xd9\xa1\xd9\xa2S", 0},  // Arabic-Indic digits: not a readable number
      {"PT\xd9\xa1"
       "5S",
       0},
      {"", 0},
      {"PT5", 0},
      {FormatUtc(now - 1h), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str8601interval2timeDuration(c.text, now)->count(), c.seconds) << c.text;
  }
  const int64_t ahead = str8601interval2timeDuration(FormatUtc(now + 1h), now)->count();
  EXPECT_GE(ahead, 3599);
  EXPECT_LE(ahead, 3600);
}

// A peer's time is checked before any arithmetic: a date the clock cannot hold is refused, a
// long duration is cut to what the clocks can add.
TEST(EventDuration, OutOfRangeTimes) {
  const auto now = EventClock::now();
  for (std::string_view refused :
       {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z",
        "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    Result<std::chrono::seconds> ttl = str8601interval2timeDuration(refused, now);
    EXPECT_FALSE(ttl) << refused;
  }
  struct Case {
    std::string text;
    std::chrono::seconds ttl;
  };
  const Case cases[] = {
      {"1678-01-01T00:00:00Z", 0s},
      {"2262-04-01T00:00:00Z", kMaxTimeToLive},
      {"P99999999999D", kMaxTimeToLive},
      {"P9999Y", kMaxTimeToLive},
      {"P101Y", kMaxTimeToLive},
      {"PT99999999999H", kMaxTimeToLive},
      {"P99999999999DT99999999999H99999999999M99999999999S", kMaxTimeToLive},
  };
  for (const Case& c : cases) {
    Result<std::chrono::seconds> ttl = str8601interval2timeDuration(c.text, now);
    ASSERT_TRUE(ttl) << c.text;
    EXPECT_EQ(*ttl, c.ttl) << c.text;
  }
  // The end of the longest life still reads as a date.
  EXPECT_EQ(FormatUtc(EventClock::time_point(std::chrono::seconds(8835955200)), kMaxTimeToLive)
                .substr(0, 4),
            "2349");
}

// A notification consumer on loopback: answers 200 and keeps every body.
class Consumer {
 public:
  explicit Consumer(bool answer = true) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Consumer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/notify"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The state values of every message received, in order.
  std::string states() {
    std::string out;
    for (const std::string& b : bodies()) {
      for (size_t at = 0; (at = b.find("Name=\"state\" Value=\"", at)) != std::string::npos;) {
        at += 20;
        out += b[at];
      }
    }
    return out;
  }
  // Posts are taken but left unanswered until Release.
  void Hold() { holding_ = true; }
  void Release() { holding_ = false; }
  bool WaitHeld(int n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (heldCount_ < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return heldCount_ >= n;
  }
  bool WaitStates(size_t n, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (states().size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return states().size() >= n;
  }

 private:
  void Loop() {
    std::vector<int> held;
    while (!stop_) {
      if (answer_ && !holding_ && !held.empty()) {
        for (int c : held) Serve(c);
        held.clear();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!answer_ || holding_) {
        held.push_back(c);
        ++heldCount_;
        continue;
      }
      Serve(c);
    }
    for (int c : held) ::close(c);
  }

  void Serve(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      req.append(buf, size_t(n));
      const size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        const size_t cl = req.find("Content-Length: ");
        need = head + 4 + std::stoul(req.substr(cl + 16));
      }
      if (req.size() >= need) break;
    }
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.substr(req.find("\r\n\r\n") + 4));
    }
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  bool answer_;
  std::atomic<bool> holding_{false};
  std::atomic<int> heldCount_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// A bus with a stand-in "MD" service that keeps the handler it is given.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.Log = log;
    c.ZBus = zbus::New();
    c.Utils = std::make_shared<testing::FakeSysUtils>();
    ASSERT_FALSE(c.ZBus->Register(kMdAddHandle, [this](const Args& a) -> Result<Value> {
      std::lock_guard lock(mu);
      handler = *a.at(1).As<EventHandler>();
      ++adds;
      // The detector answers with its state, as the motion registry does.
      return Value(inMotion);
    }));
    ASSERT_FALSE(c.ZBus->Register(kMdDelHandle, [this](const Args&) -> Result<Value> {
      std::lock_guard lock(mu);
      handler = nullptr;
      return Value();
    }));
    events = Events::New(&c);
    events->Start();
  }
  void Motion(bool state) {
    EventHandler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (h) h({Value(state), Value()});
  }

  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  Components c;
  std::mutex mu;
  EventHandler handler;
  int adds = 0;
  bool inMotion = false;  // guarded by mu
  std::shared_ptr<Events> events;
};

TEST_F(EventsTest, EachChangeArrivesOnceAndADeadConsumerDelaysNoOther) {
  Consumer live;
  Consumer dead(false);
  ASSERT_TRUE(events->subscriptAdd(60s, dead.url()).ok());
  Result<int64_t> id = events->subscriptAdd(60s, live.url());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(live.WaitStates(1));  // the current state at once
  EXPECT_TRUE(events->linked());

  Motion(true);
  std::this_thread::sleep_for(50ms);
  const auto sent = std::chrono::steady_clock::now();
  Motion(false);
  ASSERT_TRUE(live.WaitStates(3, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live.states(), "010");
  const std::string body = live.bodies().back();
  EXPECT_NE(body.find("<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
                      "ConcreteSet\">tns1:VideoSource/MotionAlarm</wsnt:Topic>"),
            std::string::npos);
  EXPECT_NE(body.find("http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"),
            std::string::npos);

  // A sync answers once its Notify is out; the motion state is the last one.
  Motion(true);
  ASSERT_TRUE(live.WaitStates(4));
  ASSERT_FALSE(events->eventsSync(*id));
  EXPECT_EQ(live.states(), "01011");
  EXPECT_TRUE(events->eventsSync(99).Is(ErrNotFound));

  // Not an event: ignored.
  (void)c.ZBus->Call(kMdDelHandle, std::string("onvif"));
  events->eventsHandleMD({Value(1)});
  EXPECT_TRUE(log->Has(Severity::Debug, "can't cast bool to eventsHandle"));
}

// A consumer that is slow to answer gets a bounded backlog whose last message is the newest
// state, however many changes came while its post was in flight.
TEST_F(EventsTest, BacklogWhilePostingIsBoundedAndEndsWithTheNewestState) {
  Consumer slow;
  ASSERT_TRUE(events->subscriptAdd(60s, slow.url()).ok());
  ASSERT_TRUE(slow.WaitStates(1));
  slow.Hold();
  Motion(true);
  ASSERT_TRUE(slow.WaitHeld(1));
  for (int i = 0; i < 5000; ++i) Motion(i % 2 == 0);
  Motion(true);
  slow.Release();
  ASSERT_TRUE(slow.WaitStates(3, 15000ms));
  // The held post may have timed out and been lost; what follows it is the bounded backlog.
  const std::vector<std::string> bodies = slow.bodies();
  const std::string& last = bodies.back();
  size_t messages = 0;
  for (size_t at = 0; (at = last.find("<wsnt:NotificationMessage", at)) != std::string::npos;
       ++at) {
    ++messages;
  }
  EXPECT_GE(messages, 1u);
  EXPECT_LE(messages, kMaxQueuedEvents);
  EXPECT_EQ(slow.states().back(), '1');
}

TEST_F(EventsTest, TimersRenewStopAndTheTableBound) {
  Result<int64_t> a = events->subscriptAdd(0s, "http://127.0.0.1:1/x");
  Result<int64_t> b = events->subscriptAdd(0s, "http://127.0.0.1:1/x");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(events->eventsSubscriptDel(*a));
  EXPECT_TRUE(events->eventsSubscriptDel(*a).Is(ErrNotFound));
  Result<int64_t> d = events->subscriptAdd(0s, "http://127.0.0.1:1/x");
  EXPECT_EQ(*d, 2);  // ids are never handed out twice
  ASSERT_FALSE(events->eventsRenew(*b, 10s));
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(events->eventsRenew(*d, 10s).Is(ErrNotFound));  // expired 3 s after Subscribe
  EXPECT_EQ(events->size(), 1u);

  // Stop unlinks; the subscription stays, and Start links again.
  events->Stop();
  EXPECT_FALSE(events->linked());
  events->Start();
  EXPECT_TRUE(events->linked());
  EXPECT_EQ(adds, 2);

  while (events->size() < kMaxSubscriptions) {
    ASSERT_TRUE(events->subscriptAdd(60s, "http://127.0.0.1:1/x").ok());
  }
  EXPECT_EQ(events->subscriptAdd(60s, "http://127.0.0.1:1/x").error().Text(),
            "too many subscriptions");
}

// The first Notify tells the detector's state: a consumer that subscribes during motion
// learns of it at once, not only at the next motion after this one has ended.
TEST_F(EventsTest, FirstNotifyDuringMotionSaysMotion) {
  {
    std::lock_guard lock(mu);
    inMotion = true;
  }
  Consumer live;
  ASSERT_TRUE(events->subscriptAdd(60s, live.url()).ok());
  ASSERT_TRUE(live.WaitStates(1));
  EXPECT_EQ(live.states(), "1");
  Motion(false);
  ASSERT_TRUE(live.WaitStates(2));
  EXPECT_EQ(live.states(), "10");
}

// The longest life a peer can ask for neither wraps the deadline into the past nor ends the
// subscription at once, and can be renewed.
TEST_F(EventsTest, HugeLifetimeLives) {
  Result<std::chrono::seconds> ttl =
      str8601interval2timeDuration("PT99999999999H", EventClock::now());
  ASSERT_TRUE(ttl);
  EXPECT_EQ(*ttl, kMaxTimeToLive);
  Result<int64_t> id = events->subscriptAdd(*ttl, "http://127.0.0.1:1/x");
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(events->eventsRenew(*id, *ttl));
  std::this_thread::sleep_for(kDeleteMargin + 500ms);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_FALSE(events->eventsRenew(*id, *ttl));
  const auto now = EventClock::now();
  EXPECT_GT(FormatUtc(now, *ttl), FormatUtc(now));
}

TEST_F(EventsTest, FailedLinkIsTriedAgain) {
  ASSERT_FALSE(c.ZBus->Unregister(kMdAddHandle.service));
  ASSERT_TRUE(events->subscriptAdd(60s, "http://127.0.0.1:1/x").ok());
  EXPECT_FALSE(events->linked());
  ASSERT_FALSE(c.ZBus->Register(kMdAddHandle, [this](const std::string&, const EventHandler& h) {
    std::lock_guard lock(mu);
    handler = h;
    return Result<bool>(false);
  }));
  ASSERT_TRUE(events->eventsRenew(0, 60s).ok());
  EXPECT_TRUE(events->linked());
}

// A caller that finds an attempt under way learns its outcome: the attempt that fails while
// the detector comes up tries once more, and the caller returns only after it.
TEST_F(EventsTest, CallerWaitsForTheAttemptUnderWay) {
  ASSERT_FALSE(c.ZBus->Unregister(kMdAddHandle.service));
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  ASSERT_FALSE(c.ZBus->Register(kMdAddHandle,
                                [&](const std::string&, const EventHandler& h) -> Result<bool> {
                                  if (calls++ == 0) {
                                    while (!release) std::this_thread::sleep_for(1ms);
                                    return Error::New("detector not ready");
                                  }
                                  std::lock_guard lock(mu);
                                  handler = h;
                                  return false;
                                }));
  std::thread first([&] { ASSERT_TRUE(events->subscriptAdd(60s, "http://127.0.0.1:1/x").ok()); });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release = true;
  });
  ASSERT_TRUE(events->eventsRenew(0, 60s).ok());
  EXPECT_TRUE(events->linked());
  EXPECT_EQ(calls, 2);
  releaser.join();
  first.join();
}

TEST_F(EventsTest, OperationsRacingWithMotionStayClean) {
  Consumer live;
  std::atomic<bool> done{false};
  std::thread motion([&] {
    for (bool s = false; !done; s = !s) {
      Motion(s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result<int64_t> id = events->subscriptAdd(t == 0 ? 0s : 1s, live.url());
        if (!id) continue;
        (void)events->eventsRenew(*id, 0s);
        if (i % 2) (void)events->eventsSubscriptDel(*id);
        if (t == 1) events->Stop(), events->Start();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  done = true;
  motion.join();
  EXPECT_FALSE(live.bodies().empty());
  events.reset();  // joins the timer and the senders
}

}  // namespace
}  // namespace hovar::onvif
