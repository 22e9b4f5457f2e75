// The event service: push subscriptions and the motion alarm's Notify.
#include "services/onvif/srv_events.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

#include "interfaces/bus_commands.h"
#include "interfaces/clock_range.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/soapServer/access.h"
#include "services/onvif/soapServer/xml.h"

namespace hovar::onvif {
namespace {

using soap::Reply;
using soap::Request;
using soap::XmlWriter;
using namespace std::string_view_literals;

constexpr std::string_view kNsBaseNotification = "http://docs.oasis-open.org/wsn/b-2";
constexpr std::string_view kNsTopic = "http://docs.oasis-open.org/wsn/t-1";
constexpr std::string_view kNsTopics = "http://www.onvif.org/ver10/topics";
constexpr std::string_view kNsXmlSchema = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kConcreteSet =
    "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
constexpr std::string_view kNotifyAction =
    "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify";
// The tns1 prefix only has meaning where it is declared, so any document carrying this text must
// bind it to kNsTopics, as NotifyBody does.
constexpr std::string_view kMotionTopic = "tns1:VideoSource/MotionAlarm";
// fSubscribe appends the id to this path to form the subscription's address, and SubscriptionId
// reads it back from behind the last slash.
constexpr std::string_view kEventPath = "/onvif/event_service/";

// The zero of every block of ten Unicode decimal digits outside ASCII (BMP).
constexpr char32_t kDigitZeros[] = {
    0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,  0xA66,  0xAE6,  0xB66,  0xBE6,  0xC66,  0xCE6,  0xD66,
    0xDE6,  0xE50,  0xED0,  0xF20,  0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90,
    0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// Lets the duration parser tell a number in another script from a separator: such a digit spoils
// its run, so that field is left out instead of being read in part.
bool IsOtherDigit(char32_t cp) {
  return std::any_of(std::begin(kDigitZeros), std::end(kDigitZeros),
                     [cp](char32_t z) { return cp >= z && cp < z + 10; });
}

// Next code point of UTF-8 text; a broken sequence reads as one U+FFFD byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // The index must lie inside the text. Every path moves it forward by at least one byte, which is
  // what lets the caller's loop end.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the payload bits of the lead byte. For C3 A9 the length is 2 and the
  // mask 0x1F, so 3 is kept; shifted by six and joined with 0x29 it gives U+00E9.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a valid character right after a broken sequence is still
      // read.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// The text goes both into the fault the client sees and into the error the caller of the handler
// gets, so the two agree.
Reply InvalidArg(std::string_view text) {
  const Error e = Error::New(std::string(text));
  return Reply::Failed(soap::MkFaultRespond("Sender", "ter:InvalidArgVal", "", e.Text()), e);
}

// The id at the end of a subscription address.
Result<int64_t> SubscriptionId(std::string_view urlPath) {
  // Without a slash the whole path is taken as the id.
  const size_t slash = urlPath.rfind('/');
  const std::string_view last = urlPath.substr(slash == std::string_view::npos ? 0 : slash + 1);
  Result<int64_t> id = soap::ParseInt(last, 64);
  // An empty last segment, as in a path ending in a slash, and any whitespace are refused here,
  // separately from what ParseInt accepts.
  if (last.empty() || !id || last.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Error::New(Sprintf("invalid subscription reference: %s", urlPath));
  }
  return *id;
}

Error HeaderTo(const Request& req) {
  if (req.header().To.empty()) return Error::New("field Header.To is empty");
  return {};
}

// Puts a whole batch into one Notify, in queue order. Each message carries the time its event was
// made, not the time of sending, so a late post still tells when the motion changed.
std::string NotifyBody(const std::deque<Events::Event>& events) {
  XmlWriter w;
  w.Open("wsnt:Notify")
      .Attr("xmlns:wsnt", kNsBaseNotification)
      .Attr("xmlns:wsa", soap::kNsAddressing)
      .Attr("xmlns:tns1", kNsTopics);
  for (const Events::Event& ev : events) {
    w.Open("wsnt:NotificationMessage");
    w.Open("wsnt:Topic").Attr("Dialect", kConcreteSet).Text(kMotionTopic).Close();
    w.Open("wsnt:Message").Attr("xmlns", soap::kNsSchema);
    // The sv suffix matters because Attr takes bools as well, and a bare string literal converts
    // to bool more readily than to a string_view.
    w.Open("Message")
        .Attr("UtcTime", FormatUtc(ev.timestamp))
        .Attr("PropertyOperation", "Changed"sv);
    w.Open("Source")
        .Open("SimpleItem")
        .Attr("Name", "VideoSourceConfigurationToken1"sv)
        .Attr("Value", "VideoSource1"sv)
        .Close()
        .Close();
    w.Open("Data")
        .Open("SimpleItem")
        .Attr("Name", "state"sv)
        .Attr("Value", ev.state ? "1"sv : "0"sv)
        .Close()
        .Close();
    // Ends the inner Message, wsnt:Message and NotificationMessage, so that the next event becomes
    // a sibling and not a child.
    w.Close().Close().Close();
  }
  return w.Take();
}

void OpenNotificationResponse(XmlWriter& w, std::string_view name) {
  w.Open(name).Attr("xmlns:wsnt", kNsBaseNotification).Attr("xmlns:wsa", soap::kNsAddressing);
}

}  // namespace

std::string FormatUtc(EventClock::time_point t, std::chrono::seconds later) {
  // Rounds down, so a time before 1970 with a fraction falls in the second it belongs to. The
  // extra lifetime is added to a count of seconds, which has far more room than the clock's finer
  // ticks.
  const time_t secs =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() + later.count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Turns a termination time into a remaining lifetime between zero and kMaxTimeToLive. A date is
// measured against now; other text is read as a duration, so "PT1M30S" gives 90 seconds. Only a
// date outside the clock's range is an error: a duration with no readable field gives zero.
Result<std::chrono::seconds> str8601interval2timeDuration(std::string_view text,
                                                          EventClock::time_point now) {
  using std::chrono::seconds;
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  if (std::optional<int64_t> at = soap::ParseDateTimeSeconds(trimmed)) {
    if (!ClockTimeFromSeconds(*at)) return Error::New("termination time out of range");
    // In seconds: a date near either end of the clock's range minus now leaves it in nanoseconds.
    const auto nowMs = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
    // Rounds up so that a lifetime is not cut short: at 10:00:00.400, an end at 10:00:10 leaves
    // 9.6 seconds and counts as 10. A date already past becomes zero in the clamp below.
    const seconds left = std::chrono::ceil<seconds>(seconds(*at) - nowMs);
    return std::clamp(left, seconds(0), kMaxTimeToLive);
  }
  // Each field is its number (and fraction) times its unit; a year counts 365 days and a
  // month 30, near enough for a lifetime. "M" is months before "T" and minutes after it.
  int64_t total = 0;
  std::string run;       // the whole part
  std::string fraction;  // after "." or ","
  bool inFraction = false;
  bool runReadable = true;
  bool inTime = false;
  auto endRun = [&] {
    run.clear();
    fraction.clear();
    inFraction = false;
    runReadable = true;
  };
  // Digits are gathered until another character arrives, which either names the unit for them or
  // throws them away. The untrimmed text will do here, as whitespace merely ends a run.
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (cp >= '0' && cp <= '9') {
      // Digits past a nanosecond's worth of fraction change no whole second.
      if (!inFraction) {
        run += static_cast<char>(cp);
      } else if (fraction.size() < 9) {
        fraction += static_cast<char>(cp);
      }
      continue;
    }
    if (IsOtherDigit(cp)) {
      runReadable = false;
      continue;
    }
    // A second separator in the same number isn't taken here; it falls through and ends the run,
    // so "1.2.3S" counts only the last 3 seconds.
    if ((cp == '.' || cp == ',') && !inFraction) {
      inFraction = true;
      continue;
    }
    int64_t unit = 0;
    switch (cp) {
      case 'Y':
      case 'y':
        unit = 365 * 86400;
        break;
      case 'W':
      case 'w':
        unit = 7 * 86400;
        break;
      case 'D':
      case 'd':
        unit = 86400;
        break;
      case 'H':
      case 'h':
        unit = 3600;
        break;
      case 'M':
      case 'm':
        // "P1M" is therefore 2592000 seconds and "PT1M" is 60.
        unit = inTime ? 60 : 30 * 86400;
        break;
      case 'S':
      case 's':
        unit = 1;
        break;
      case 'T':
      case 't':
        // No unit is set, so digits directly before the "T" are dropped with the run.
        inTime = true;
        break;
      default:
        break;
    }
    // One digit on either side of the separator is enough: ".5H" counts as 1800 seconds, while a
    // bare "H" adds nothing.
    if (unit && runReadable && !(run.empty() && fraction.empty())) {
      // A value beyond the 32-bit range counts as its largest value.
      int64_t v = 0;
      // Capping after every digit keeps the next multiplication by ten within 64 bits, however
      // long the run is.
      for (char ch : run) v = std::min<int64_t>(v * 10 + (ch - '0'), INT32_MAX);
      int64_t part = 0, scale = 1;
      // For "1.5H" the fraction gives 5 over a scale of 10, so 3600 + 5 * 3600 / 10 makes 5400.
      // With at most nine digits, even the year's unit can't overflow the product.
      for (char ch : fraction) {
        part = part * 10 + (ch - '0');
        scale *= 10;
      }
      // The cap leaves room for the largest single field, so adding one more can't overflow
      // however many fields the text has.
      total = std::min<int64_t>(total + v * unit + part * unit / scale, INT64_MAX / 4);
    }
    endRun();
  }
  return std::min(seconds(total), kMaxTimeToLive);
}

// --- the subscription table ------------------------------------------------------------------

std::shared_ptr<Events> Events::New(Components* c) {
  // The object has to be owned by a shared_ptr before the timer thread starts, because that thread
  // can reach Link, which calls weak_from_this.
  std::shared_ptr<Events> e(new Events(c));
  e->timer_ = StartThread("onvif-ev-timer", [raw = e.get()] { raw->TimerLoop(); });
  return e;
}

Events::~Events() {
  std::vector<Sender> senders;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // The threads are taken out under the lock but joined without it: a sender needs mu_ to
    // finish, so joining while holding it would deadlock.
    senders.swap(senders_);
  }
  timerCv_.notify_all();
  sentCv_.notify_all();
  // The timer thread works on a raw pointer to this object, so it must have ended before the
  // members go.
  if (timer_.joinable()) timer_.join();
  // A sender finishes its post (at most the post deadline) and then finds
  // stopping_ set.
  for (Sender& s : senders) s.thread.join();
  MutexLock lock(mu_);
  for (Sender& s : senders_) s.thread.join();
}

void Events::Start() {
  {
    MutexLock lock(mu_);
    running_ = true;
    // With no subscribers there is nobody to notify; the first subscriptAdd links instead.
    if (subs_.empty()) return;
  }
  Link();
}

// The subscriptions stay in the table and keep expiring, and a later Start links again if any are
// left. The flag is read and cleared under the lock, but the bus is called outside it.
void Events::Stop() {
  bool wasLinked;
  {
    MutexLock lock(mu_);
    running_ = false;
    wasLinked = linked_;
    linked_ = false;
  }
  if (wasLinked) {
    if (Result<NoAnswer> r = c_->ZBus->Call(kMdDelHandle, "onvif"); !r) {
      c_->Log->Debug(r.error().Text());
    }
  }
}

// Joins the motion detector's event feed, with one attempt under way at a time. It reports no
// outcome: callers go on unlinked after a failure, and TimerLoop tries again later. It takes mu_
// itself, so it must be called without the lock.
void Events::Link() {
  {
    UniqueLock lock(mu_);
    if (!running_ || linked_ || stopping_) return;
    // The attempt under way tries once more should it fail: what made it
    // fail may have changed since it began. Its caller's outcome is that
    // attempt's, so the caller waits for it.
    if (linking_) {
      relink_ = true;
      linkCv_.wait(lock, [this]() REQUIRES(mu_) { return !linking_; });
      return;
    }
    linking_ = true;
  }
  while (true) {
    Error err;
    std::optional<bool> detected;
    uint64_t eventsBefore;
    {
      MutexLock lock(mu_);
      // Noted before the handler is added. If the count is 4 here and 5 after the call, an event
      // came in between, and its state is kept over the one the call returned.
      eventsBefore = motionEvents_;
    }
    if (c_->Utils->PlatformIs() == 0) {
      err = Error::New("no motion detection on this platform");
    } else {
      // A weak reference, so the handler held by the bus doesn't keep this object alive and an
      // event arriving after its end does nothing.
      std::weak_ptr<Events> weak = weak_from_this();
      EventHandler handler = [weak](const Args& args) {
        if (auto self = weak.lock()) self->eventsHandleMD(args);
      };
      // Called without mu_, because the handler takes that lock and an event may arrive while the
      // call is still running.
      Result<bool> r = c_->ZBus->Call(kMdAddHandle, "onvif", std::move(handler));
      if (!r) {
        err = r.error();
      } else {
        detected = *r;
      }
    }
    MutexLock lock(mu_);
    // The detector's state when the handler joined; an event that reached the handler since
    // is newer.
    if (detected && motionEvents_ == eventsBefore) stateMD_ = *detected;
    // Runs again only if another caller arrived during the attempt. Clearing the flag first means
    // each such request buys one more try and not an endless loop; linking_ stays set, so later
    // callers still wait.
    if (err && relink_ && running_ && !stopping_) {
      relink_ = false;
      continue;
    }
    linking_ = false;
    relink_ = false;
    linkCv_.notify_all();
    if (err) {
      c_->Log->Debug(err.Text());
      return;
    }
    // A Stop meanwhile leaves the handler in place; it drops events while the
    // service does not run.
    if (running_) linked_ = true;
    return;
  }
}

bool Events::linked() {
  MutexLock lock(mu_);
  return linked_;
}

size_t Events::size() {
  MutexLock lock(mu_);
  return subs_.size();
}

// One counter serves all subscriptions and rises under mu_, so within a queue a larger number
// means a later event. eventsSync depends on this when it compares against doneSeq.
Events::Event Events::NewEventLocked(bool state) {
  return Event{platform::Now(), state, ++nextSeq_};
}

Result<int64_t> Events::subscriptAdd(std::chrono::seconds ttl, const std::string& url) {
  std::optional<soap::HttpUrl> parsed = soap::ParseHttpUrl(url);
  if (!parsed) return Error::New("consumer address is not an http URL");
  int64_t id;
  std::shared_ptr<Subscription> sub;
  {
    MutexLock lock(mu_);
    // Checked under the same lock as the insertion, so requests arriving together can't exceed the
    // limit.
    if (subs_.size() >= kMaxSubscriptions) return Error::New("too many subscriptions");
    id = nextId_++;
    sub = std::make_shared<Subscription>();
    sub->url = std::move(*parsed);
    subs_.emplace(id, sub);
    // The generation 0 has to match that of a fresh Subscription, or TimerLoop would take the
    // entry for a stale one. The margin keeps the subscription a little longer than the
    // termination time the client was told.
    timers_.push(Timer{std::chrono::steady_clock::now() + ttl + kDeleteMargin, id, 0});
  }
  timerCv_.notify_all();
  // Linked before the first Notify, so that it tells the detector's state, not a default.
  Link();
  MutexLock lock(mu_);
  // A motion event that reached it meanwhile already told the state.
  if (subs_.contains(id) && sub->queue.empty() && !sub->posting && sub->doneSeq == 0) {
    sub->queue.push_back(NewEventLocked(stateMD_));
    KickLocked(sub);
  }
  return id;
}

Error Events::eventsSubscriptDel(int64_t id) {
  MutexLock lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return ErrNotFound;
  // A sender at work holds its own reference to the subscription, so erasing it here leaves that
  // thread with a valid object. The wake-up is for an eventsSync waiting on this id.
  subs_.erase(it);  // its timer entry goes stale
  sentCv_.notify_all();
  return {};
}

Error Events::eventsRenew(int64_t id, std::chrono::seconds ttl) {
  {
    MutexLock lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return ErrNotFound;
    Subscription& sub = *it->second;
    // The old timer entry isn't searched for. Raising gen makes it stale: an entry with generation
    // 0 still comes due at its time, but no longer matches a subscription at 1 and is ignored.
    timers_.push(Timer{std::chrono::steady_clock::now() + ttl, id, ++sub.gen});
  }
  timerCv_.notify_all();
  // A renewal also gives an unlinked service another chance to reach the detector.
  Link();
  return {};
}

Error Events::eventsSync(int64_t id) {
  // Comes first so that stateMD_ is as fresh as possible when the event is made from it.
  Link();
  UniqueLock lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return ErrNotFound;
  // A copy of the pointer and not the iterator, because the wait releases the lock and the entry
  // may be erased meanwhile.
  std::shared_ptr<Subscription> sub = it->second;
  // Changes still waiting are dropped, as the current state replaces them.
  sub->queue.clear();
  const Event ev = NewEventLocked(stateMD_);
  sub->queue.push_back(ev);
  KickLocked(sub);
  // Answer once the post holding it is over; a removed subscription or a
  // stopping service ends the wait too.
  const soap::PostLimits limits;
  // Allows for two full posts, one already in flight and then the one with this event, plus a
  // second to spare. Running out of time still ends in success.
  sentCv_.wait_for(lock, 2 * limits.total + std::chrono::seconds(1), [&]() REQUIRES(mu_) {
    return stopping_ || sub->doneSeq >= ev.seq || !subs_.contains(id);
  });
  return {};
}

void Events::eventsHandleMD(const Args& args) {
  const bool* state = args.empty() ? nullptr : args[0].As<bool>();
  if (state == nullptr) {
    c_->Log->Debug("can't cast bool to eventsHandle");
    return;
  }
  c_->Log->Debugf("handle event MD=%s", *state ? "1" : "0");
  MutexLock lock(mu_);
  // State and count are updated even while the service is stopped: the next first Notify needs the
  // latest state, and Link needs to know that an event came.
  stateMD_ = *state;
  ++motionEvents_;
  if (!running_ || stopping_) return;
  for (auto& [id, sub] : subs_) {
    // A consumer slower than the detector loses the oldest changes, never the newest state.
    if (sub->queue.size() >= kMaxQueuedEvents) sub->queue.pop_front();
    sub->queue.push_back(NewEventLocked(*state));
    KickLocked(sub);
  }
}

// Ensures one sender thread per subscription at most, so a consumer gets its posts in order. If
// one is already at work, the event stays in the queue and that thread picks it up. Call with mu_
// held.
void Events::KickLocked(const std::shared_ptr<Subscription>& sub) {
  if (sub->posting || stopping_) return;
  sub->posting = true;
  // Finished senders are joined here, so their number stays at the number
  // of subscriptions with a post in flight.
  std::erase_if(senders_, [](Sender& s) {
    if (!s.done->load()) return false;
    // Joining under mu_ is fine here: done is set after Send has returned and released the lock,
    // so the thread has nothing left to wait for.
    s.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The bare this stays valid because the destructor joins the senders before the members go.
  senders_.push_back(Sender{StartThread("onvif-notify",
                                        [this, sub, done] {
                                          Send(sub);
                                          done->store(true);
                                        }),
                            done});
}

// Empties the queue in batches until nothing is left. The post runs without the lock, so a slow
// consumer holds up neither the table nor the detector, and events arriving meanwhile form the
// next batch.
void Events::Send(std::shared_ptr<Subscription> sub) {
  UniqueLock lock(mu_);
  while (!sub->queue.empty() && !stopping_) {
    std::deque<Event> batch;
    batch.swap(sub->queue);
    lock.unlock();
    // A lost post is not retried: each event goes out once or not at all.
    (void)soap::Call(sub->url, kNotifyAction, NotifyBody(batch));
    lock.lock();
    // Set whether or not the post succeeded, so that a waiting eventsSync is released either way.
    // The batch can't be empty, as the loop condition was checked under the same lock as the swap.
    sub->doneSeq = batch.back().seq;
    sentCv_.notify_all();
  }
  // Cleared under the lock that found the queue empty. An event queued before that would have kept
  // the loop going, and one queued after it finds posting false and starts a new thread, so none
  // is stranded.
  sub->posting = false;
  sentCv_.notify_all();
}

// Removes expired subscriptions, retries a missing link, then sleeps until the next thing is due.
// It counts on timers_ keeping its earliest entry on top.
void Events::TimerLoop() {
  using std::chrono::steady_clock;
  UniqueLock lock(mu_);
  while (!stopping_) {
    const auto now = steady_clock::now();
    while (!timers_.empty() && timers_.top().at <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      auto it = subs_.find(t.id);
      // Skips entries whose subscription was deleted or has since been renewed.
      if (it != subs_.end() && it->second->gen == t.gen) {
        subs_.erase(it);
        sentCv_.notify_all();
      }
    }
    const bool wantLink = running_ && !linked_ && !subs_.empty();
    if (wantLink && now >= nextLink_) {
      // Moved on before the attempt, so a failing link is retried once per interval and not in a
      // tight loop.
      nextLink_ = now + kRelinkInterval;
      lock.unlock();
      Link();
      lock.lock();
      // Link may have taken long, so the time, the expiries and stopping_ are all looked at afresh
      // before sleeping.
      continue;
    }
    auto wake = now + kRelinkInterval;
    if (!timers_.empty()) wake = std::min(wake, timers_.top().at);
    if (wantLink) wake = std::min(wake, nextLink_);
    // A new or renewed subscription notifies timerCv_, since its entry may be due sooner than the
    // wake time chosen here.
    timerCv_.wait_until(lock, wake);
  }
}

// --- the operations ----------------------------------------------------------------------

Reply fGetServiceEventsCapabilities(OnvifService&, const Request&) {
  XmlWriter w;
  w.Open("GetServiceCapabilitiesResponse").Attr("xmlns", soap::kNsEvents).Open("Capabilities");
  w.Attr("WSSubscriptionPolicySupport", false)
      .Attr("WSPullPointSupport", false)
      .Attr("WSPausableSubscriptionManagerInterfaceSupport", false)
      .Attr("MaxNotificationProducers", int64_t{8})
      .Attr("MaxPullPoints", int64_t{0})
      .Attr("PersistentNotificationStorage", false)
      .Attr("EventBrokerProtocols", std::string_view())
      .Attr("MaxEventBrokers", int64_t{8})
      .Attr("MetadataOverMQTT", false);
  return Reply::Ok(w.Take());
}

Reply fGetEventProperties(OnvifService&, const Request&) {
  XmlWriter w;
  w.Open("tev:GetEventPropertiesResponse")
      .Attr("xmlns", soap::kNsSchema)
      .Attr("xmlns:tns1", kNsTopics)
      .Attr("xmlns:wstop", kNsTopic)
      .Attr("xmlns:xs", kNsXmlSchema)
      .Attr("xmlns:wsnt", kNsBaseNotification);
  w.Element("tev:TopicNamespaceLocation", "http://www.onvif.org/onvif/ver10/topics/topicns.xml");
  w.Element("wsnt:FixedTopicSet", true);
  // The one topic: the motion alarm of the video source.
  w.Open("wstop:TopicSet")
      .Open("tns1:VideoSource")
      .Attr("wstop:topic", true)
      .Open("MotionAlarm")
      .Attr("wstop:topic", true)
      .Open("tt:MessageDescription")
      .Attr("IsProperty", true);
  w.Open("tt:Source")
      .Open("tt:SimpleItemDescription")
      .Attr("Name", "Source"sv)
      .Attr("Type", "tt:ReferenceToken"sv)
      .Close()
      .Close();
  w.Open("tt:Data")
      .Open("tt:SimpleItemDescription")
      .Attr("Name", "State"sv)
      .Attr("Type", "xs:boolean"sv)
      .Close()
      .Close();
  // Ends MessageDescription, MotionAlarm, VideoSource and TopicSet, so the dialect elements that
  // follow sit directly under the response.
  w.Close().Close().Close().Close();
  w.Element("wsnt:TopicExpressionDialect", kConcreteSet);
  w.Element("tev:MessageContentFilterDialect",
            "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter");
  w.Element("tev:MessageContentSchemaLocation", "http://www.onvif.org/ver10/schema/onvif.xsd");
  Reply r = Reply::Ok(w.Take());
  r.action = "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesResponse";
  return r;
}

Reply fSubscribe(OnvifService& s, const Request& req) {
  const std::optional<std::string> address = req.Text("ConsumerReference>Address");
  if (!address || address->empty()) return InvalidArg("missing ConsumerReference>Address");
  const std::optional<std::string> initial = req.Text("InitialTerminationTime");
  if (!initial) return InvalidArg("missing InitialTerminationTime");
  // subscriptAdd parses the address again, but a failure there is answered as a Receiver fault;
  // checking here blames the sender and names the address.
  if (!soap::ParseHttpUrl(*address)) {
    return InvalidArg(Sprintf("consumer address is not an http URL: %s", *address));
  }
  // One reading of the clock serves the parser and both times in the reply, so they differ by
  // exactly the granted lifetime: 60 seconds from 10:00:00 is reported as 10:01:00.
  const auto now = platform::Now();
  const Result<std::chrono::seconds> ttl = str8601interval2timeDuration(*initial, now);
  if (!ttl) return InvalidArg(ttl.error().Text());
  Result<int64_t> id = s.events().subscriptAdd(*ttl, *address);
  // What fails at this point isn't the request's form but the table, for instance when it is full,
  // hence the Receiver fault.
  if (!id) {
    return Reply::Failed(soap::MkFaultRespond("Receiver", "ter:Action", "", id.error().Text()),
                         id.error());
  }
  XmlWriter w;
  OpenNotificationResponse(w, "wsnt:SubscribeResponse");
  w.Open("wsnt:SubscriptionReference")
      .Element("wsa:Address", s.getXAddr(Sprintf("%s%d", kEventPath, *id)))
      .Close();
  w.Element("wsnt:CurrentTime", FormatUtc(now));
  w.Element("wsnt:TerminationTime", FormatUtc(now, *ttl));
  return Reply::Ok(w.Take());
}

Reply fUnsubscribe(OnvifService& s, const Request&, std::string_view urlPath) {
  Result<int64_t> id = SubscriptionId(urlPath);
  if (!id) return Reply::Failed(id.error());
  XmlWriter w;
  // The call returns an error, so this branch is the unknown id. It is answered through Reply::Ok
  // with a fault-type body, unlike fRenew, which returns Reply::Failed.
  if (s.events().eventsSubscriptDel(*id)) {
    w.Open("ResourceUnknownFaultType")
        .Element("Timestamp", FormatUtc(platform::Now()))
        .Element("ErrorCode", Sprintf("uncnown subscription ID: %d", *id));
  } else {
    OpenNotificationResponse(w, "wsnt:UnsubscribeResponse");
  }
  Reply r = Reply::Ok(w.Take());
  r.action = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeResponse";
  return r;
}

Reply fRenew(OnvifService& s, const Request& req, std::string_view urlPath) {
  if (Error e = HeaderTo(req)) return Reply::Failed(e);
  Result<int64_t> id = SubscriptionId(urlPath);
  if (!id) return Reply::Failed(id.error());
  const std::optional<std::string> termination = req.Text("TerminationTime");
  if (!termination) return InvalidArg("missing TerminationTime");
  const auto now = platform::Now();
  const Result<std::chrono::seconds> ttl = str8601interval2timeDuration(*termination, now);
  if (!ttl) return InvalidArg(ttl.error().Text());
  // The lifetime counts from now and replaces what was left, so a renewal can shorten a
  // subscription as well as extend it.
  if (Error e = s.events().eventsRenew(*id, *ttl)) return Reply::Failed(e);
  XmlWriter w;
  w.Open("RenewResponse").Attr("xmlns", kNsBaseNotification);
  w.Element("TerminationTime", FormatUtc(now, *ttl)).Element("CurrentTime", FormatUtc(now));
  Reply r = Reply::Ok(w.Take());
  r.action = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewResponse";
  return r;
}

Reply fSetSynchronizationPoint(OnvifService& s, const Request& req, std::string_view urlPath) {
  if (Error e = HeaderTo(req)) return Reply::Failed(e);
  Result<int64_t> id = SubscriptionId(urlPath);
  if (!id) return Reply::Failed(id.error());
  // Blocks until the post with the current state is over or the wait in eventsSync ends, so the
  // reply normally follows that Notify.
  if (Error e = s.events().eventsSync(*id)) return Reply::Failed(e);
  XmlWriter w;
  w.Open("tev:SetSynchronizationPointResponse");
  Reply r = Reply::Ok(w.Take());
  r.action =
      "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/"
      "SetSynchronizationPointResponse";
  return r;
}

}  // namespace hovar::onvif
