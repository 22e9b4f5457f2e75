/*
 * Implements the board utilities object. Its constructor reads the boot environment once and fixes
 * the model values, so later getters need no lock. Child programs live in a table keyed by base
 * name: a start spawns first and then records, a stop takes the record out first and then signals,
 * and the mutex covers just the table access in between. FileExists and WriteToSysfs send their
 * paths through platform::MapPath, while error texts name the path the caller gave.
 */
#include "components/sysutils/sysutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "components/sysutils/boot_env.h"
#include "components/sysutils/scramble.h"
#include "components/sysutils/spawn.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::sysutils {

const Error ErrSubprocessNotExist = Error::New("subprocess isn't exist");

namespace {

constexpr char kMemInfo[] = "/proc/meminfo";
constexpr char kUnknown[] = "unknown";

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  // A refused value keeps an identity: the PWM service retries a refused period.
  if (err == EINVAL) {
    return Error::Wrap(std::string(op) + " " + std::string(path), ErrInvalidArgument);
  }
  // Other codes carry text alone, for example "open /dev/x: No such file or directory" for ENOENT.
  return Error::New(std::string(op) + " " + std::string(path) + ": " +
                    std::system_category().message(err));
}

// Strips characters of the set from both ends. The result is a view into s and must not outlive
// it; text made up wholly of such characters gives an empty view.
std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces, so n separators give n + 1 entries: "A,B," becomes "A", "B" and "", and an
// empty input gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Null means either that the key is absent or that the value is no object, so the typed readers
// answer ErrNotFound for both. The pointer reaches into object and is valid only as long as that
// is.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Truncation toward zero; out-of-range values saturate.
int32_t SaturatingInt32(const nlohmann::json& v) {
  using Lim = std::numeric_limits<int32_t>;
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values. Read as int64_t, 18446744073709551615 would turn into -1 instead of saturating.
  if (v.is_number_unsigned()) {
    return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), Lim::max()));
  }
  if (v.is_number_integer()) {
    return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), Lim::min(), Lim::max()));
  }
  double d = v.get<double>();
  // NaN fails both comparisons below and would reach the cast, where its conversion is undefined.
  if (std::isnan(d)) return 0;
  // Both int32_t limits are exact as doubles. Values at or past them return here, since casting
  // something like 1e10 to int32_t is undefined.
  if (d >= static_cast<double>(Lim::max())) return Lim::max();
  if (d <= static_cast<double>(Lim::min())) return Lim::min();
  return static_cast<int32_t>(d);
}

Result<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error::New("strconv.ParseUint: parsing \"" + std::string(s) + "\": value out of range");
  }
  // from_chars stops at the first character it can't use, so the end check is what rejects "12x".
  // It doesn't skip leading blanks either, which is why the caller trims first.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Error::New("strconv.ParseUint: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

// The "MemFree" line of a meminfo text.
Result<uint32_t> ParseMemFree(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemFree")) continue;
    std::vector<std::string> parts = Split(line, ':');
    // The line must hold exactly one colon, giving a name and a value.
    if (parts.size() != 2) return ErrNotAllArguments;
    std::string value;
    // Copies the value while dropping each " kB". For "MemFree:   1234 kB" the part after the
    // colon becomes "   1234", which trims to "1234"; the result therefore stays in kB.
    for (std::string_view rest = parts[1]; !rest.empty();) {
      size_t at = rest.find(" kB");
      value.append(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 3);
    }
    return ParseUint32(Trim(value, " \t\r\n\v\f"));
  }
  return Error::Wrap(kMemInfo, ErrDataExist);
}

// One child program started through StartProcess.
struct ProcessRecord {
  std::string path;
  std::string name;  // base name, the table key
  // Start sets this before the record enters the table, so a tracked record holds the pid of a
  // spawned child.
  pid_t pid = -1;
  bool showOutput = false;
  bool showErrors = false;
  bool background = false;
  std::vector<std::string> args;
};

class Utils final : public SysUtils {
 public:
  Utils(std::shared_ptr<Logger> log, CancelFunc cancelRoot)
      : log_(std::move(log)), cancelRoot_(std::move(cancelRoot)) {
    auto block = ReadBootEnvBlock(platform::MapPath(kBootEnvDevice));
    if (block) {
      env_ = ParseBootEnv(*block);
    } else {
      // A failed read doesn't stop construction: env_ stays empty and the fixed values below
      // become "unknown".
      log_->Errorf("sysutils.New(): getDeviceReadOnlyInfo() error '%s'", block.error());
    }
    // FixedValue looks in env_, so these lines must follow the parse above.
    model_ = FixedValue("ZORVA_MODEL");
    supported_ = FixedValue("ZORVA_SUPPORTED_MODEL");
    log_->Infof("sysutils.New(): model=%s supported=%s sensor=%s", model_, supported_,
                FixedValue("SENSOR_MODEL"));
  }

  bool FileExists(std::string_view path) override {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as a directory. A path that
    // can't be examined for whatever reason counts as missing.
    if (stat(platform::MapPath(path).c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
  }

  Result<bool> GetBool(const nlohmann::json& object, std::string_view key) override {
    const nlohmann::json* v = Member(object, key);
    if (v == nullptr) return ErrNotFound;
    if (!v->is_boolean()) return ErrIncorrectDataType;
    return v->get<bool>();
  }

  Result<std::string> GetString(const nlohmann::json& object, std::string_view key) override {
    const nlohmann::json* v = Member(object, key);
    if (v == nullptr) return ErrNotFound;
    if (!v->is_string()) return ErrIncorrectDataType;
    return v->get<std::string>();
  }

  Result<int32_t> GetInt(const nlohmann::json& object, std::string_view key) override {
    const nlohmann::json* v = Member(object, key);
    if (v == nullptr) return ErrNotFound;
    // Accepts integers and floating-point numbers; booleans and numeric strings such as "3" are
    // refused.
    if (!v->is_number()) return ErrIncorrectDataType;
    return SaturatingInt32(*v);
  }

  std::string GetDeviceModel() override { return model_; }

  // Gives the raw value with its quotes. An absent key and an empty value both come back as an
  // empty string.
  std::string GetDeviceParam(std::string_view key) override {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }

  std::vector<std::string> GetSupportedModels() override { return Split(supported_, ','); }

  Result<uint32_t> GetMemFree() override {
    // Opened without MapPath, so this reads the system's own /proc even when other paths are
    // mapped elsewhere.
    std::ifstream in(kMemInfo);
    if (!in) return ErrnoError("open", kMemInfo, errno);
    return ParseMemFree(in);
  }

  Result<std::string> PasswordDecrypt(std::string_view storedLogin,
                                      std::string_view storedPassword) override {
    // The qualification matters: an unqualified name would find this member first and call itself
    // without end. The three wrappers below rely on the same thing.
    return sysutils::PasswordDecrypt(storedLogin, storedPassword);
  }
  Result<std::string> PasswordEncrypt(std::string_view login, std::string_view password) override {
    return sysutils::PasswordEncrypt(login, password);
  }
  Result<std::string> UserDecrypt(std::string_view storedLogin,
                                  std::string_view storedPassword) override {
    return sysutils::UserDecrypt(storedLogin, storedPassword);
  }
  Result<std::string> UserEncrypt(std::string_view login, std::string_view password) override {
    return sysutils::UserEncrypt(login, password);
  }

  E_PLATFORM PlatformIs() override { return kPlatformCode; }

  Error SetClock(std::chrono::system_clock::time_point t, const Zone& zone) override {
    // The hardware clock follows only a system clock that was really set.
    if (Error err = platform::SetSystemClock(t)) return err;
    // The hardware clock gets the calendar time of the zone, not UTC: 1640993415 is 23:30:15 UTC
    // on 31 December 2021, and with GMT+3 the fields read 02:30:15 on 1 January 2022.
    struct tm fields = CalendarIn(t, zone);
    fields.tm_wday = 0;
    fields.tm_yday = 0;
    fields.tm_isdst = 0;
    // If this fails, the system clock has already moved and is not put back.
    return platform::SetRtc(fields);
  }

  Error StartProcess(bool showOutput, bool showErrors, bool background, std::string path,
                     std::vector<std::string> args) override {
    ProcessRecord rec;
    // Must be taken before path is moved from on the next line. Start uses it both as argument
    // zero and as the table key.
    rec.name = BaseName(path);
    rec.path = std::move(path);
    rec.showOutput = showOutput;
    rec.showErrors = showErrors;
    rec.background = background;
    rec.args = std::move(args);
    return Start(std::move(rec));
  }

  Error StopProcess(std::string_view name) override {
    std::optional<ProcessRecord> rec = Take(name);
    if (!rec) return ErrSubprocessNotExist;
    // Runs after Take has released the lock, so a child that is slow to end doesn't hold up starts
    // and stops of others. A child that ended by itself keeps its pid until reaped, so it is
    // simply collected here.
    TerminateAndReap(rec->pid);
    return Error();
  }

  void StopHovar() override {
    log_->Warn("requested reboot, exiting...");
    cancelRoot_();
  }

  Error WriteToSysfs(std::string_view path, std::string_view bytes) override {
    // No O_CREAT and no O_TRUNC: these are device and sysfs files that must
    // already exist, and a mistyped path must not leave a new file behind.
    int fd = open(platform::MapPath(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", path, errno);
    Error err;
    // Goes on after a partial write with the bytes that are left. Empty input writes nothing and
    // succeeds if open and close do.
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure too; otherwise the loop could repeat without progress.
      if (n <= 0) {
        err = n < 0 ? ErrnoError("write", path, errno)
                    : Error::New("write " + std::string(path) + ": short write");
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // An earlier write error takes precedence over one from close.
    if (close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
    return err;
  }

 private:
  // A fixed boot value with its quotes removed, "unknown" when absent.
  std::string FixedValue(std::string_view key) const {
    auto it = env_.find(key);
    // A value that is present but empty, or only quotes, gives an empty string rather than
    // "unknown".
    return it == env_.end() ? kUnknown : std::string(Trim(it->second, "\""));
  }

  Error Start(ProcessRecord rec) {
    // Spawning comes first, so a failed start leaves the table, including an older record of the
    // same name, as it was.
    auto pid = Spawn(rec.path, rec.name, rec.args);
    if (!pid) return pid.error();
    rec.pid = *pid;
    log_->Debugf("start %s detached %d", rec.name, rec.pid);
    // Declared outside the locked block so that the reaping happens after the mutex is released.
    std::optional<pid_t> replaced;
    {
      MutexLock lock(mu_);
      auto [it, inserted] = processes_.try_emplace(rec.name);
      // The old pid has to be read before the next line overwrites the record.
      if (!inserted) replaced = it->second.pid;
      // try_emplace made its own copy of the name as key, so rec can be moved from whole.
      it->second = std::move(rec);
    }
    // The replaced child is no longer tracked; if it has already ended,
    // reap it now, or it would stay a zombie for the daemon's lifetime.
    if (replaced) ReapIfEnded(*replaced);
    return Error();
  }

  // Removes and returns the record, so that only one caller signals and
  // waits for a given child.
  std::optional<ProcessRecord> Take(std::string_view name) {
    MutexLock lock(mu_);
    auto it = processes_.find(name);
    if (it == processes_.end()) return std::nullopt;
    // Moved out before erase destroys the table's copy.
    ProcessRecord rec = std::move(it->second);
    processes_.erase(it);
    return rec;
  }

  // Constant after construction.
  const std::shared_ptr<Logger> log_;
  const CancelFunc cancelRoot_;
  BootEnv env_;
  std::string model_;
  std::string supported_;

  Mutex mu_;  // never held while a child is spawned, signalled or waited for
  // std::less<> lets Take search with a string_view without building a std::string.
  std::map<std::string, ProcessRecord, std::less<>> processes_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<SysUtils> New(std::shared_ptr<Logger> log, CancelFunc cancelRoot) {
  return std::make_shared<Utils>(std::move(log), std::move(cancelRoot));
}

}  // namespace hovar::sysutils
