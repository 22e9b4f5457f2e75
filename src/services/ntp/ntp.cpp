/*
 * Keeps the system clock close to an SNTP server and sets the process time zone from section
 * "ntp". A run reads the section, sets the zone, registers the sync command and then queries the
 * server: a few attempts at start-up, then periodically until its context ends. One query sends a
 * request, matches the reply to it, works out the server's time and sets the clock if it is too
 * far off. The zone must be set before the first query, because it is handed over with the new
 * time. A configuration change restarts the run.
 */
#include "services/ntp/ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "components/run/service_run.h"
#include "interfaces/bus_commands.h"
#include "interfaces/byte_io.h"
#include "interfaces/fmt.h"
#include "interfaces/readers.h"
#include "platform/platform.h"

namespace hovar::ntp {
namespace {

using std::chrono::system_clock;

constexpr int kStartupAttempts = 10;
constexpr auto kStartupInterval = std::chrono::seconds(1);
constexpr double kMaxDrift = 2.0;  // seconds the clock may be off before it is set
// 1900-01-01 to 1970-01-01.
constexpr uint64_t kNtpEpochOffset = 2208988800ull;
constexpr uint8_t kVersion = 4;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
// Byte positions of the 64-bit timestamps in the packet, eight bytes apart.
constexpr size_t kOriginateAt = 24;
constexpr size_t kReceiveAt = 32;
constexpr size_t kTransmitAt = 40;

// Packs a time as seconds since 1900 in the upper 32 bits and the fraction, in units of 1/2^32
// second, in the lower. Half a second gives (500000000 << 32) / 1000000000 = 2147483648. The shift
// cannot overflow, as the nanoseconds stay below 2^30. t must not lie before 1970, since a
// negative remainder would not survive the unsigned cast.
uint64_t ToNtp(system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kNtpEpochOffset;
  const uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return secs << 32 | frac;
}

// Seconds since 1970, with fraction.
double FromNtp(uint64_t v) {
  // A double resolves present-day seconds to less than a microsecond, ample against a drift limit
  // of two seconds.
  return static_cast<double>(v >> 32) - static_cast<double>(kNtpEpochOffset) +
         static_cast<double>(v & 0xFFFFFFFFu) / 4294967296.0;
}

double Seconds(system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

system_clock::time_point FromSeconds(double s) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(s)));
}

// The time for the log, such as "05 Mar 24 07:09 GMT+3". tm_year counts from 1900, so 2024 is 124
// and prints as 24.
std::string SyncText(system_clock::time_point t, const Zone& z) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm f = CalendarIn(t, z);
  return Sprintf("%02d %s %02d %02d:%02d %s", f.tm_mday, kMonths[f.tm_mon % 12], f.tm_year % 100,
                 f.tm_hour, f.tm_min, z.name);
}

}  // namespace

// Turns a zone name into seconds east of UTC: "GMT+3" gives 10800, "GMT-5" gives -18000. Text that
// does not read gives 0, the same as plain "GMT", so a caller that must tell them apart has to
// check the name first.
int ZoneOffset(const std::string& tz) {
  size_t start = 0;
  while (start < tz.size() && (tz[start] == 'G' || tz[start] == 'M' || tz[start] == 'T')) ++start;
  std::string_view rest(tz);
  rest.remove_prefix(start);
  // from_chars reads a minus sign but refuses a plus.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int hours = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), hours);
  // The number must reach the end of the text: "GMT+5:30" stops at the colon and counts as
  // unreadable, not as 5.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0;
  // Real zones lie within a day of UTC; anything further does not read.
  if (hours < -24 || hours > 24) return 0;
  return hours * 3600;
}

namespace {

// Stricter than ZoneOffset, which would also read "GMT3" or "3": the prefix must be exactly GMT,
// and a number needs its sign.
bool ValidZone(std::string_view tz) {
  constexpr std::string_view kGmt = "GMT";
  if (!tz.starts_with(kGmt)) return false;
  std::string_view hours = tz.substr(kGmt.size());
  if (hours.empty()) return true;
  if (hours.front() != '+' && hours.front() != '-') return false;
  hours.remove_prefix(1);
  // At most two digits, which also keeps the stoi below from overflowing.
  if (hours.empty() || hours.size() > 2) return false;
  if (!std::all_of(hours.begin(), hours.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // As far as ZoneOffset reads, so that the zone named is the one the clock runs in.
  return std::stoi(std::string(hours)) <= 24;
}

}  // namespace

// Refuses a section before it is stored. A period of 0 passes, because it asks for the start-up
// attempts alone.
Error CheckConfig(const nlohmann::json& requested) {
  Result<NtpConfig> cfg = FromJson<NtpConfig>(requested);
  if (!cfg) return cfg.error();
  if (cfg->Period < 0) return ErrNotSupport;
  // Any other text would be taken as GMT+0 under the name given: the camera would show one
  // zone and run in another.
  if (!ValidZone(cfg->TimeZone)) {
    return Errorf(
        "invalid 'tz': '%s', must be GMT or GMT followed by a signed number of hours, such as "
        "GMT+3 or GMT-5",
        cfg->TimeZone);
  }
  return Error();
}

std::array<uint8_t, kPacketSize> Request(system_clock::time_point t1) {
  std::array<uint8_t, kPacketSize> p{};
  SpanWriter w{std::span<uint8_t>(p)};
  // 4 << 3 | 3 = 35: version 4, client mode, and leap bits of zero.
  w.U8(kVersion << 3 | kModeClient);
  // One byte is written, so 39 zeros bring the writer to byte 40, where the transmit time belongs.
  // A server copies that field into the originate field of its reply, which ReplyTime checks.
  w.Zeros(kTransmitAt - 1);
  w.U64(ToNtp(t1));
  return p;
}

// Checks a reply and returns the time it was at the server when the reply arrived. t1 and t4 are
// the local times of sending and receiving.
Result<system_clock::time_point> ReplyTime(std::span<const uint8_t> reply,
                                           system_clock::time_point t1,
                                           system_clock::time_point t4) {
  if (reply.size() < kPacketSize) return Errorf("short SNTP reply of %d bytes", reply.size());
  ByteReader r(reply);
  const uint8_t first = r.U8();
  const uint8_t stratum = r.U8();
  r.Skip(kOriginateAt - 2);
  const uint64_t originate = r.U64();
  const uint64_t receive = r.U64();
  const uint64_t transmit = r.U64();
  if ((first & 7) != kModeServer) return Errorf("SNTP reply in mode %d", first & 7);
  // The top two bits of the first byte are the leap indicator.
  if (first >> 6 == kLeapUnsynchronised) return Error::New("SNTP server is not synchronised");
  if (stratum < 1 || stratum > 15) return Errorf("SNTP reply of stratum %d", stratum);
  // Both sides come from the same t1 through ToNtp, so an exact comparison works. It drops a late
  // reply to an earlier request.
  if (originate != ToNtp(t1)) return Error::New("SNTP reply does not answer our request");
  if (transmit == 0) return Error::New("SNTP reply without a transmit time");
  // The mean of both differences cancels the travel time if both ways take equally long. With t1 =
  // 100, receive = 105.1, transmit = 105.2 and t4 = 100.3, it is (5.1 + 4.9) / 2 = 5, and the
  // result is 105.3.
  const double offset = ((FromNtp(receive) - Seconds(t1)) + (FromNtp(transmit) - Seconds(t4))) / 2;
  return FromSeconds(Seconds(t4) + offset);
}

namespace {

// Thread-safety: Start, Stop, the change handler and kNtpSync may run
// concurrently; each query is independent.
class Ntp final : public Service, public std::enable_shared_from_this<Ntp> {
 public:
  explicit Ntp(Components* c)
      : c_(c), run_(c->Ctx, "ntp-restart", [this](const ServiceRun::Run& r) { Run(r.ctx); }) {}

  // Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the object. The handler holds a weak pointer, so the configuration does not keep the
  // service alive.
  void Init() {
    c_->Cfg->SetChecker("ntp", CheckConfig);
    std::weak_ptr<Ntp> weak = weak_from_this();
    c_->Cfg->SetHandler("ntp", [weak]() -> Error {
      if (auto s = weak.lock()) s->run_.Restart();
      return {};
    });
  }

  void Start() override { run_.Start(); }
  void Stop() override { run_.Stop(); }

 private:
  void Run(const Context& ctx);
  // The run's bus command, from its start to its end.
  void RunSynced(const Context& ctx, const NtpConfig& cfg);
  void unregister() {
    if (Error e = c_->ZBus->Unregister(kNtpSync)) {
      c_->Log->Errorf("ZBus unregister error: %s", e);
    }
  }
  Error syncTime(const std::string& host);

  Components* c_;
  ServiceRun run_;  // last: its runs end before the rest goes
};

// Reads the section anew, so that a restart takes up changed settings.
void Ntp::Run(const Context& ctx) {
  c_->Log->Info("starting NTP service");
  Result<NtpConfig> cfg = ReadSection<NtpConfig>(*c_->Cfg, "ntp");
  if (!cfg) {
    c_->Log->Errorf("config NTP error: %s", cfg.error());
    return;
  }
  // Comes before the Enabled test: the zone applies even when the client is disabled.
  SetProcessZone(Zone{cfg->TimeZone, ZoneOffset(cfg->TimeZone)});
  if (!cfg->Enabled) {
    c_->Log->Info("client NTP disabled");
    return;
  }
  const std::string host = cfg->Host;
  std::weak_ptr<Ntp> weak = shared_from_this();
  // The handler owns a copy of the host, so it does not depend on this call's locals. The caller
  // gets an empty value whether or not the sync worked.
  if (Error e = c_->ZBus->Register(kNtpSync, [weak, host](const Args&) -> Result<Value> {
        if (auto s = weak.lock()) (void)s->syncTime(host);
        return Value();
      })) {
    c_->Log->Errorf("ZBus register error: %s", e);
  }
  // Returns once the context has ended, which keeps the command registered for the whole run.
  RunSynced(ctx, *cfg);
  unregister();
}

void Ntp::RunSynced(const Context& ctx, const NtpConfig& cfg) {
  const std::string& host = cfg.Host;

  // On a ticker: a failed attempt's reply wait does not push the next one back.
  auto tick = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < kStartupAttempts; ++attempt) {
    tick += kStartupInterval;
    if (ctx.Wait(tick - std::chrono::steady_clock::now())) return;
    Error e = syncTime(host);
    // The first success ends the start-up attempts; after ten failures the periodic queries begin
    // all the same.
    if (!e) break;
    c_->Log->Error(e.Text());
  }
  // A whole part of 0 asks for the start-up attempts only.
  const double whole = std::floor(std::min(cfg.Period, static_cast<double>(kMaxPeriodSeconds)));
  if (whole < 1) {
    ctx.WaitDone();
    return;
  }
  const auto period = std::chrono::seconds(static_cast<int64_t>(whole));
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx.Wait(next - std::chrono::steady_clock::now())) {
    if (Error e = syncTime(host)) c_->Log->Error(e.Text());
    next += period;
    // Skips the ticks a slow query has missed instead of running them in a burst. With a period of
    // 5, a query due at 10 that ends at 17 is followed by one at 22, not at 15.
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;
  }
}

// Makes one query over a socket of its own. No error means that the clock was set or was close
// enough already.
Error Ntp::syncTime(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  if (!found) return Error();
  // Copies the first address found, as freeaddrinfo releases the list. The port is filled in
  // afterwards because the lookup named no service.
  sockaddr_in server = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  server.sin_port = htons(kPort);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  // Closes the socket on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return Errorf("dial udp: %s", std::strerror(errno));
  }
  const auto t1 = platform::Now();
  const auto request = Request(t1);
  if (::send(fd, request.data(), request.size(), 0) < 0) {
    return Errorf("write udp: %s", std::strerror(errno));
  }
  // Fixed once, so interrupted waits and foreign datagrams do not lengthen it. The steady clock is
  // not moved when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  for (;;) {
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give up before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("read udp %s: i/o timeout", host);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    std::array<uint8_t, 512> buf;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Taken right after the receive, because any delay before it would count as travel time.
    const auto t4 = platform::Now();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errorf("read udp: %s", std::strerror(errno));
    }
    // Only the server's address and port may answer.
    if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) {
      continue;
    }
    Result<system_clock::time_point> t =
        ReplyTime(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)), t1, t4);
    // A reply from the server that fails the checks ends the attempt at once, without waiting for
    // a better one.
    if (!t) return t.error();
    const double diff = Seconds(*t) - Seconds(platform::Now());
    // A clock 1.5 seconds off is left alone; one 2.5 seconds off, ahead or behind, is set.
    if (std::fabs(diff) <= kMaxDrift) return Error();
    const Zone zone = ProcessZone();
    if (Error e = c_->Utils->SetClock(*t, zone)) return e;
    c_->Log->Infof("Sync time: %v", SyncText(*t, zone));
    return Error();
  }
}

}  // namespace

// Init must follow make_shared, as it needs the owning pointer. The service keeps the bare pointer
// c, so the components must outlive it.
std::shared_ptr<Service> NewNtp(Components* c) {
  auto s = std::make_shared<Ntp>(c);
  s->Init();
  return s;
}

}  // namespace hovar::ntp
