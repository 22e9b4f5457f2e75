// The event service's state: push subscriptions, their deletion timers, the
// motion link and the Notify senders. Owned by the ONVIF service object, so
// subscriptions outlive Stop and Start.
//
// Thread-safety: safe for concurrent use. One mutex guards the table and the
// queues and is never held during a POST or a bus call. Deletion timers run
// on one owned timer thread; each subscription has at most one sender
// thread, so a slow consumer delays only its own Notifies. The destructor
// joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/onvif/soapServer/client.h"

namespace hovar::onvif {

using EventClock = std::chrono::system_clock;

// Live subscriptions at most; one more is refused.
inline constexpr size_t kMaxSubscriptions = 64;
// Events waiting for a subscription's post in flight, at most; the oldest
// make way, so a slow consumer still learns the newest state.
inline constexpr size_t kMaxQueuedEvents = 16;
// A failed motion link is tried again this often while subscriptions live.
inline constexpr std::chrono::seconds kRelinkInterval{10};
// Deletion happens this long after a Subscribe's time to live.
inline constexpr std::chrono::seconds kDeleteMargin{3};

// The longest time to live: added to the clocks' nanosecond counts, a longer
// one could leave their range.
inline constexpr std::chrono::seconds kMaxTimeToLive = std::chrono::days(100 * 365);

// Time to live of an InitialTerminationTime or TerminationTime: an ISO 8601
// duration (every field, years as 365 days and months as 30, a fraction kept
// to the whole second; each field's whole part clamped to the 32-bit range) or
// an xsd:dateTime, which gives that instant minus now (at least 0); at most
// kMaxTimeToLive. A date the clock cannot hold is refused.
Result<std::chrono::seconds> str8601interval2timeDuration(std::string_view text,
                                                          EventClock::time_point now);

// "2006-01-02T15:04:05Z" of t + later, added in seconds.
std::string FormatUtc(EventClock::time_point t,
                      std::chrono::seconds later = std::chrono::seconds(0));

class Events : public std::enable_shared_from_this<Events> {
 public:
  struct Event {
    EventClock::time_point timestamp;
    bool state;
    uint64_t seq;
  };

  // Starts the timer thread. c must outlive the object.
  static std::shared_ptr<Events> New(Components* c);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The service runs: motion events are queued, and the link is made when
  // subscriptions live.
  void Start();
  // Removes the motion handler; subscriptions and timers stay.
  void Stop();

  // A new subscription (the address must pass soap::ParseHttpUrl): its id,
  // and the current state queued for it and sent at once.
  Result<int64_t> subscriptAdd(std::chrono::seconds ttl, const std::string& url);
  // ErrNotFound for an id not in the table.
  Error eventsSubscriptDel(int64_t id);
  Error eventsRenew(int64_t id, std::chrono::seconds ttl);
  // Replaces the queue by the current state and waits until it was posted
  // (or the post failed).
  Error eventsSync(int64_t id);
  // The motion handler: (state bool, ...).
  void eventsHandleMD(const Args& args);

  bool linked();
  size_t size();

 private:
  struct Subscription {
    soap::HttpUrl url;
    std::deque<Event> queue;
    uint64_t gen = 0;      // bumped by Renew: older timer entries are stale
    bool posting = false;  // a sender thread owns the queue's draining
    uint64_t doneSeq = 0;  // events up to this seq have been handed to a finished post
  };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    int64_t id;
    uint64_t gen;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  struct Sender {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  explicit Events(Components* c) : c_(c) {}
  void TimerLoop();
  void Link();
  // Starts the sender of sub unless one runs.
  void KickLocked(const std::shared_ptr<Subscription>& sub) REQUIRES(mu_);
  void Send(std::shared_ptr<Subscription> sub);
  Event NewEventLocked(bool state) REQUIRES(mu_);

  Components* c_;
  Mutex mu_;
  std::condition_variable timerCv_;
  std::condition_variable sentCv_;
  std::condition_variable linkCv_;  // an attempt to link ended
  std::map<int64_t, std::shared_ptr<Subscription>> subs_ GUARDED_BY(mu_);
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_ GUARDED_BY(mu_);
  std::vector<Sender> senders_ GUARDED_BY(mu_);
  int64_t nextId_ GUARDED_BY(mu_) = 0;  // never reused
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  bool stateMD_ GUARDED_BY(mu_) = false;
  uint64_t motionEvents_ GUARDED_BY(mu_) = 0;  // events handled so far
  bool running_ GUARDED_BY(mu_) = false;
  bool linked_ GUARDED_BY(mu_) = false;
  bool linking_ GUARDED_BY(mu_) = false;
  bool relink_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point nextLink_ GUARDED_BY(mu_){};
  Thread timer_;
};

}  // namespace hovar::onvif
