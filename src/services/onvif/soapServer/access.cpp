/*
 * Decides whether a SOAP request may run an operation and, when it may not, writes the refusal
 * itself. CheckAuthorization takes a WS-Security token if the header carries one and HTTP Digest
 * otherwise, then compares the level of the user's role with the operation's class. CheckWssAuth
 * tests a token's form, age and digest, and last its nonce. TokenCache holds what these checks
 * share, the used nonces and the recent clock steps, under one mutex.
 */
#include "services/onvif/soapServer/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "interfaces/base64.h"
#include "interfaces/clock_range.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"
#include "services/onvif/soapServer/server.h"

namespace hovar::onvif::soap {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Reads exactly n digits starting at pos, so "07" gives 7 and a sign or blank fails. On false, out
// may hold a partial value. Callers ask for at most four digits, which an int holds easily.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// CRYPTO_memcmp needs equal lengths, hence the size test first. Its running time does not reveal
// where the bytes differ.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A token lacking its name or password counts as none, and the request is then judged by HTTP
// Digest.
bool HasToken(const Header& header) {
  return header.Security && !header.Security->Username.empty() &&
         !header.Security->Password.empty();
}

void SendChallenge(ResponseWriter& w, const AuthResult& http) {
  w.SetHeader("WWW-Authenticate", http.challenge);
  Server::SendFault(w, 401, "");
}

void SendNotAuthorized(ResponseWriter& w) {
  Server::SendFault(
      w, 400, RenderFault(MkFaultRespond("Sender", "Fault", "ter:NotAuthorized", "unauthorized")));
}

}  // namespace

bool TokenCache::Admit(const std::string& nonce, Clock::time_point expiry, Clock::time_point now) {
  // Lookup and insertion share one lock, so of two simultaneous requests with the same nonce only
  // one is admitted.
  MutexLock lock(mu_);
  if (auto it = nonces_.find(nonce); it != nonces_.end()) {
    if (it->second > now) return false;
    // The expired entry has to go, because emplace leaves an existing key as it is and the new
    // expiry would be lost.
    nonces_.erase(it);
  }
  if (nonces_.size() >= capacity_) {
    // Expired nonces stay until the cache is full; only then is the whole map swept.
    std::erase_if(nonces_, [&](const auto& e) { return e.second <= now; });
    if (nonces_.size() >= capacity_) return false;
  }
  nonces_.emplace(nonce, expiry);
  return true;
}

void TokenCache::NoteClockStep(Clock::duration by, SteadyClock::time_point at) {
  MutexLock lock(mu_);
  // Measured on the steady clock, which setting the system clock does not move. Each step renews
  // the grace. With steps of +60 and then -10 minutes, 5 minutes apart, lastStep_ is -10 and
  // stepsInGrace_ is +50, so ClockShifts returns 0, -10 and +50.
  const bool inGrace = stepAt_ && at - *stepAt_ < kClockStepGrace;
  stepsInGrace_ = inGrace ? stepsInGrace_ + by : by;
  lastStep_ = by;
  stepAt_ = at;
}

std::vector<Clock::duration> TokenCache::ClockShifts(SteadyClock::time_point now) {
  std::vector<Clock::duration> shifts{Clock::duration::zero()};
  MutexLock lock(mu_);
  if (!stepAt_ || now - *stepAt_ >= kClockStepGrace) return shifts;
  shifts.push_back(lastStep_);
  // After a single step both values are equal, and the shift is listed once.
  if (stepsInGrace_ != lastStep_) shifts.push_back(stepsInGrace_);
  return shifts;
}

int RoleLevel(std::string_view role) {
  if (role == "user") return kAccessUser;
  if (role == "operator") return kAccessOperator;
  if (role == "admin") return kAccessAdmin;
  return 0;
}

std::optional<int64_t> ParseDateTimeSeconds(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index, and short-circuiting keeps s[4] to s[16]
  // within the text.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // A zone is required: the instant must not depend on the camera's own zone.
  int offsetMin = 0;
  if (s.substr(pos) == "Z") {
    pos += 1;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly the last six characters, such as "+02:00".
    if (s.size() != pos + 6 || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 14 || om > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -330. The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offsetMin = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as 30 February. Hour 24 and second 60 are refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // In seconds, which hold every year of four digits; the clock's nanoseconds do not.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           seconds(second) - std::chrono::minutes(offsetMin);
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

std::optional<Clock::time_point> ParseDateTime(std::string_view s) {
  std::optional<int64_t> secs = ParseDateTimeSeconds(s);
  if (!secs) return std::nullopt;
  return ClockTimeFromSeconds(*secs);
}

// The nonce is remembered for as long as the token could pass the window. With Created 100 seconds
// ahead of now and no clock step, that is 100 + 300 = 400 seconds.
bool CheckWssAuth(const Header& header, std::string_view password, TokenCache& cache,
                  Clock::time_point now, SteadyClock::time_point steadyNow) {
  if (!header.Security) return false;
  const UsernameToken& t = *header.Security;
  if (t.Created.empty() || t.Nonce.empty() || t.PasswordType.empty()) return false;
  // A plain-text password would have crossed the network in the clear.
  if (t.PasswordType.find("#PasswordDigest") == std::string::npos) return false;
  // The digest covers the decoded bytes, and the cache is keyed by them as well.
  std::optional<std::string> nonce = DecodeBase64(t.Nonce);
  if (!nonce) return false;
  std::optional<Clock::time_point> created = ParseDateTime(t.Created);
  if (!created) return false;
  // The clock the token is fresh by, as its distance behind the camera's own.
  std::optional<Clock::duration> behind;
  for (Clock::duration shift : cache.ClockShifts(steadyNow)) {
    // If the clock was set forward by an hour, the shift is one hour and this is the time the old
    // clock would show now.
    const Clock::time_point clock = now - shift;
    if (*created >= clock - kTokenWindow && *created <= clock + kTokenWindow) {
      behind = shift;
      break;
    }
  }
  if (!behind) return false;

  // Created goes in as the text that was sent, not as the parsed time, because the client hashed
  // that text.
  std::string input = *nonce + t.Created + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool hashed = EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) == 1;
  // Wiped before the result is looked at, so the copy of the password is cleared on failure too.
  OPENSSL_cleanse(input.data(), input.size());
  if (!hashed) return false;
  std::string expected = EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (!SameBytes(expected, t.Password)) return false;
  // The token stays replayable until its Created leaves the window of the clock it was fresh by.
  return cache.Admit(*nonce, std::max(now, *created + *behind) + kTokenWindow, now);
}

// True means the challenge has been sent and the request is finished. Credentials of either kind
// give false, whether or not they are valid.
bool ChallengeAnonymous(ResponseWriter& w, const HttpRequest& r, const Header& header,
                        DigestAuth& digest) {
  if (!r.Header("Authorization").empty() || HasToken(header)) return false;
  SendChallenge(w, digest.CheckAuth("", r.method, r.target, r.peer));
  return true;
}

bool CheckAuthorization(ResponseWriter& w, const HttpRequest& r, const Header& header,
                        ConfigAuth& users, DigestAuth& digest, TokenCache& cache, LoginGuard* guard,
                        AccessClassType accessClass, std::shared_ptr<SingleUser>* caller) {
  // Leaves caller untouched and does not mark the answer as authenticated, even if the request
  // carries credentials.
  if (accessClass == kAccessAnyone) return true;
  std::shared_ptr<SingleUser> who;
  AuthResult http = digest.CheckAuth(r.Header("Authorization"), r.method, r.target, r.peer);
  // The token takes precedence: if it fails, the request is refused even when HTTP Digest
  // succeeded.
  if (HasToken(header)) {
    // Without a guard, attempts are not limited. A blocked peer is turned away before the user is
    // looked up.
    if (guard && !guard->Allowed(r.peer)) {
      SendNotAuthorized(w);
      return false;
    }
    Result<std::shared_ptr<SingleUser>> user = users.LookupUser(header.Security->Username);
    if (!user || !*user) {
      if (guard) guard->Failed(r.peer);
      SendNotAuthorized(w);
      return false;
    }
    std::string password = (*user)->GetPassword();
    // An account without a password cannot sign a token.
    bool ok = !password.empty() && CheckWssAuth(header, password, cache, platform::Now());
    OPENSSL_cleanse(password.data(), password.size());
    if (!ok) {
      if (guard) guard->Failed(r.peer);
      SendNotAuthorized(w);
      return false;
    }
    // Comes before the role check, so a valid login with too low a role does not count as a failed
    // one.
    if (guard) guard->Succeeded(r.peer);
    who = std::move(*user);
  } else if (http.ok && http.user) {
    who = std::move(http.user);
  } else {
    SendChallenge(w, http);
    return false;
  }
  const int level = RoleLevel(who->GetRole());
  // An operator, level 20, may run an operation of class kAccessOperator, while a user, level 10,
  // may not. An unknown role has level 0.
  if (accessClass > level) {
    Server::SendFault(w, 400,
                      RenderFault(MkFaultRespond("Sender", "ter:OperationProhibited", "",
                                                 "Operation not Permitted")));
    return false;
  }
  // Set only after every check has passed, so on false the caller's pointer is unchanged.
  if (caller) *caller = std::move(who);
  w.SetAuthenticated();
  return true;
}

}  // namespace hovar::onvif::soap
