#include "components/config/config.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "components/config/config_file.h"
#include "components/config/config_json.h"
#include "interfaces/context.h"
#include "interfaces/fmt.h"
#include "interfaces/json_text.h"
#include "interfaces/thread_annotations.h"
#include "interfaces/zone.h"
#include "platform/platform.h"

namespace hovar::config {
namespace {

using json = nlohmann::json;

// The user file holds every credential of the device.
constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kExtraFileMode = 0644;

// Each file has one writer at a time, whoever writes it (a store, SaveConfig).
Mutex& UserFileLock() {
  static Mutex mu;
  return mu;
}
Mutex& ExtraFileLock() {
  static Mutex mu;
  return mu;
}

Result<json> ParseObject(const std::string& text, std::string_view name) {
  Result<json> j = ParseJson(text);
  if (!j) return Error::Wrap(name, j.error());
  if (!j->is_object()) return Errorf("%s: not a JSON object", name);
  NormalizeNumbers(*j);
  return j;
}

Result<json> ReadObject(std::string_view boardPath) {
  auto text = ReadFile(platform::MapPath(boardPath));
  if (!text) return text.error();
  return ParseObject(*text, boardPath);
}

bool UserFileExists() {
  struct stat st {};
  return ::lstat(platform::MapPath(kUserPath).c_str(), &st) == 0 || errno != ENOENT;
}

// Logs why the user file cannot be used and moves it aside under a new name
// before anything is saved, so that its owner can still recover it. When it
// cannot be moved, it is never overwritten instead: held says why.
bool KeepUserFile(Logger& log, std::string_view why, std::string_view instead, std::string* held) {
  const std::string path = platform::MapPath(kUserPath);
  auto kept = KeepAside(path, "unreadable-" + FormatTime(platform::Now(), kLayoutFileName));
  if (!kept) {
    *held = Sprintf("%s is not overwritten: it cannot be used and not be kept aside (%s)",
                    kUserPath, kept.error());
    log.Errorf("failed to load user config: %s; %s; %s", why, *held, instead);
    return false;
  }
  std::string keptName = std::string(kUserPath) + kept->substr(path.size());
  log.Errorf("failed to load user config: %s; kept it as %s; %s", why, keptName, instead);
  return true;
}

// Serialises under the file's lock, so that of two saves the one that writes
// last also wrote the later tree.
template <class Serializer>
Error SaveUserFile(Serializer&& serialize) {
  MutexLock save(UserFileLock());
  Result<std::string> text = serialize();
  if (!text) return text.error();
  return WriteFileAtomic(platform::MapPath(kUserPath), *text, kUserFileMode);
}

// The longest text a setting may hold: names, addresses, paths and on-screen texts are far
// shorter, and every text is copied into each reader of its section.
constexpr size_t kMaxSettingText = 4096;

// Refuses a text longer than kMaxSettingText anywhere in value, naming its key.
Error CheckTexts(const std::string& key, const json& value) {
  if (value.is_string()) {
    size_t n = value.get_ref<const std::string&>().size();
    if (n > kMaxSettingText) {
      return Errorf("invalid '%s': a text of %d bytes, at most %d", key, n, kMaxSettingText);
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (Error e = CheckTexts(key + "." + it.key(), *it)) return e;
    }
  } else if (value.is_array()) {
    for (const json& v : value) {
      if (Error e = CheckTexts(key, v)) return e;
    }
  }
  return {};
}

// Merges requested into stored: only keys stored already has, each with a
// value of the same kind; objects recursively, everything else (arrays too)
// replaced whole. Stops at the first failure, leaving earlier keys merged.
Error RecursiveSet(json& stored, const json& requested) {
  if (!stored.is_object() || !requested.is_object()) return ErrIncorrectDataType;
  for (auto it = requested.begin(); it != requested.end(); ++it) {
    auto found = stored.find(it.key());
    if (found == stored.end()) return Error::Wrap(it.key(), ErrNotFound);
    if (found->type() != it->type()) {
      return Errorf("trying to set field '%s' of different type: %s, %s", it.key(),
                    KindTypeName(*found), KindTypeName(*it));
    }
    if (found->is_object()) {
      if (Error e = RecursiveSet(*found, *it)) return e;
    } else {
      *found = *it;
    }
  }
  return {};
}

// Runs a checker, handler or change given to the store; an exception it
// throws ends there as an error.
template <class Fn>
auto CallGuarded(const Fn& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("uncaught exception: %s", e.what());
  } catch (...) {
    return Error::New("uncaught exception");
  }
}

// The change handlers one SetConfig call started: it joins every one before
// it returns, whatever happens after they started, and answers with the first
// error to arrive.
//
// Thread-safety: Report is called by the handler threads; Start and Join by
// the call's own thread only.
class HandlerRun {
 public:
  HandlerRun() = default;
  HandlerRun(const HandlerRun&) = delete;
  HandlerRun& operator=(const HandlerRun&) = delete;
  ~HandlerRun() { (void)Join(); }

  void Start(std::string name, std::function<void()> fn) {
    threads_.push_back(StartThread(std::move(name), std::move(fn)));
  }

  void Report(Error err) {
    MutexLock lock(mu_);
    if (err && !first_) first_ = std::move(err);
  }

  Error Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    MutexLock lock(mu_);
    return first_;
  }

 private:
  std::vector<Thread> threads_;
  Mutex mu_;
  Error first_ GUARDED_BY(mu_);
};

// What a store may do with the user file.
struct UserFileState {
  // Non-empty when an unreadable user file could not be kept aside: then it
  // is never overwritten, and this says why.
  std::string held;
};

// Thread-safety: safe for concurrent use.
class Store final : public Config {
 public:
  Store(std::shared_ptr<Logger> log, json tree, UserFileState file)
      : log_(std::move(log)), file_(std::move(file)), config_(std::move(tree)) {}

  Result<json> GetConfig(std::string_view section) override {
    return GetSection(section, json::value_t::object, "object");
  }

  Result<json> GetConfigArray(std::string_view section) override {
    return GetSection(section, json::value_t::array, "array");
  }

  Result<json> GetExtraData() override {
    auto text = ReadFile(platform::MapPath(kExtraPath));
    if (!text) return json::object();
    return ParseObject(*text, kExtraPath);
  }

  json GetRawConfig() override {
    ReaderLock lock(mu_);
    return config_;
  }

  Error Reset(bool full) override;

  void SetChecker(std::string_view section, ConfigChecker checker) override {
    WriterLock lock(mu_);
    checkers_[std::string(section)] = std::move(checker);
  }

  Error SetConfig(const json& sections) override;

  Error SetExtraData(const json& data) override {
    if (!data.is_object()) return ErrIncorrectDataType;
    if (Error e = CheckDepth(data)) return e;
    auto text = SerializeCompact(data);
    if (!text) return text.error();
    MutexLock lock(ExtraFileLock());
    return WriteFileAtomic(platform::MapPath(kExtraPath), *text, kExtraFileMode);
  }

  void SetHandler(std::string_view section, ConfigHandler handler) override {
    WriterLock lock(mu_);
    handlers_[std::string(section)].push_back(std::move(handler));
  }

  Error Update(std::string_view section, const SectionChange& change) override;

 private:
  Result<json> GetSection(std::string_view section, json::value_t kind, std::string_view kindName);
  // The stored section and its checker; false when the tree lacks the section.
  bool Lookup(const std::string& name, json* current, ConfigChecker* checker);
  // The section as it would be stored after requested is merged into current, judged by its
  // checker; none when nothing would change. Refusals are logged.
  Result<std::optional<json>> Next(const std::string& name, const json& current,
                                   const json& requested, const ConfigChecker& checker);
  Error Finish(bool changed, HandlerRun& run);
  void StartHandlers(const std::string& name, HandlerRun& run);
  Error Save() {
    if (!file_.held.empty()) return Error::New(file_.held);
    return SaveUserFile([&] {
      ReaderLock lock(mu_);
      return Serialize(config_);
    });
  }

  // Constant after construction.
  const std::shared_ptr<Logger> log_;
  const UserFileState file_;

  // Held by every change from its section's read to its merge, so that no
  // change is lost between another's read and write. Taken before mu_.
  Mutex changeMu_;
  SharedMutex mu_;
  json config_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<ConfigHandler>, std::less<>> handlers_ GUARDED_BY(mu_);
  std::map<std::string, ConfigChecker, std::less<>> checkers_ GUARDED_BY(mu_);
};

Result<json> Store::GetSection(std::string_view section, json::value_t kind,
                               std::string_view kindName) {
  std::string name(section);
  bool missing = false;
  {
    ReaderLock lock(mu_);
    auto found = config_.find(name);
    if (found == config_.end()) {
      missing = true;
    } else if (found->type() == kind) {
      return *found;
    }
  }
  if (missing) {
    log_->Errorf("object %s not found in config", name);
    return ErrNotFound;
  }
  return Errorf("%s is not %s", name, kindName);
}

bool Store::Lookup(const std::string& name, json* current, ConfigChecker* checker) {
  ReaderLock lock(mu_);
  auto found = config_.find(name);
  if (found == config_.end()) return false;
  *current = *found;
  if (auto c = checkers_.find(name); c != checkers_.end()) *checker = c->second;
  return true;
}

void Store::StartHandlers(const std::string& name, HandlerRun& run) {
  std::vector<ConfigHandler> handlers;
  {
    ReaderLock lock(mu_);
    if (auto h = handlers_.find(name); h != handlers_.end()) handlers = h->second;
  }
  for (auto& handler : handlers) {
    // The call joins this thread before run goes away.
    auto apply = [log = log_, name, handler = std::move(handler), &run] {
      Error err = CallGuarded(handler);
      if (err) log->Errorf("failed to apply %s: %s", name, err);
      run.Report(std::move(err));
    };
    try {
      run.Start("cfg " + name, std::move(apply));
    } catch (const std::exception& e) {
      Error err = Errorf("failed to start a handler of %s: %s", name, e.what());
      log_->Errorf("%s", err);
      run.Report(std::move(err));
    }
  }
}

Result<std::optional<json>> Store::Next(const std::string& name, const json& current,
                                        const json& requested, const ConfigChecker& checker) {
  if (Error e = CheckTexts(name, requested)) return e;
  json next = requested;
  if (current.is_object()) {
    next = current;
    if (Error err = RecursiveSet(next, requested)) {
      log_->Warnf("failed to set config: %s", err);
      return err;
    }
  }
  if (next == current) {
    log_->Debugf("%s not changed", name);
    return std::optional<json>();
  }
  // The checker judges the section as it would be stored, not the bare change: a partial
  // change is judged together with the keys it leaves as they are. A value stored before its
  // checker refused it (an older user file) must not block a change of the other keys, such as
  // a service switching its own feature off: only a refusal that this change brings counts.
  if (!checker) return std::optional<json>(std::move(next));
  Error err = CallGuarded([&] { return checker(next); });
  if (err) {
    Error before = CallGuarded([&] { return checker(current); });
    if (!before || before.Text() != err.Text()) {
      log_->Errorf("failed to check %s config: %s", name, err);
      return err;
    }
    log_->Warnf("%s keeps a stored value its checker refuses: %s", name, err);
  }
  return std::optional<json>(std::move(next));
}

Error Store::SetConfig(const json& sections) {
  if (!sections.is_object()) return ErrIncorrectDataType;
  // Before the first copy or comparison, which recurse.
  if (Error e = CheckDepth(sections)) return e;
  json requested = sections;
  NormalizeNumbers(requested);

  // Every section is judged before any is stored: a refusal changes nothing, neither the
  // running settings nor the file.
  std::vector<std::pair<std::string, json>> changes;
  {
    MutexLock change(changeMu_);
    for (auto it = requested.begin(); it != requested.end(); ++it) {
      const std::string& name = it.key();
      json current;
      ConfigChecker checker;
      if (!Lookup(name, &current, &checker)) {
        log_->Warnf("'%s' not found in config", name);
        return Error::Wrap(Sprintf("section '%s'", name), ErrNotFound);
      }
      Result<std::optional<json>> next = Next(name, current, *it, checker);
      if (!next) return next.error();
      if (*next) changes.emplace_back(name, std::move(**next));
    }
    for (auto& [name, next] : changes) {
      log_->Infof("%s changed", name);
      WriterLock write(mu_);
      config_[name] = std::move(next);
    }
  }
  HandlerRun run;
  for (const auto& change : changes) StartHandlers(change.first, run);
  return Finish(!changes.empty(), run);
}

Error Store::Update(std::string_view section, const SectionChange& change) {
  const std::string name(section);
  {
    MutexLock lock(changeMu_);
    json current;
    ConfigChecker checker;
    if (!Lookup(name, &current, &checker)) {
      log_->Warnf("'%s' not found in config", name);
      return Error::Wrap(name, ErrNotFound);
    }
    Result<json> requested = CallGuarded([&] { return change(current); });
    if (!requested) return requested.error();
    if (requested->is_null() || (requested->is_object() && requested->empty())) return {};
    if (Error e = CheckDepth(*requested)) return e;
    NormalizeNumbers(*requested);
    Result<std::optional<json>> next = Next(name, current, *requested, checker);
    if (!next) return next.error();
    if (!*next) return {};
    log_->Infof("%s changed", name);
    WriterLock write(mu_);
    config_[name] = std::move(**next);
  }
  HandlerRun run;
  StartHandlers(name, run);
  return Finish(true, run);
}

// Saves a changed tree, then answers with the first error of the handlers run started.
Error Store::Finish(bool changed, HandlerRun& run) {
  if (changed) {
    if (Error err = Save()) {
      log_->Errorf("failed to save config: %s", err);
    } else {
      log_->Debugf("new config saved to flash");
    }
  }
  return run.Join();
}

Error Store::Reset(bool full) {
  {
    MutexLock lock(ExtraFileLock());
    if (Error err = RemoveFile(platform::MapPath(kExtraPath)))
      log_->Errorf("failed to reset extra data: %s", err);
  }
  if (full) {
    MutexLock lock(UserFileLock());
    return RemoveFile(platform::MapPath(kUserPath));
  }
  auto defaults = ReadObject(kDefaultsPath);
  if (!defaults) {
    log_->Errorf("failed to load default config: %s", defaults.error());
    return defaults.error();
  }
  auto network = GetConfig("network");
  if (!network) {
    log_->Errorf("failed to get network config: %s", network.error());
    return network.error();
  }
  (*defaults)["network"] = std::move(*network);
  if (!file_.held.empty()) return Error::New(file_.held);
  return SaveConfig(*defaults);
}

}  // namespace

Result<json> LoadConfig(Logger& log, const LoadChecks& checks, std::string* held) {
  auto tree = ReadObject(kDefaultsPath);
  if (!tree) return tree.error();
  if (!UserFileExists()) return tree;  // the defaults stand alone

  auto user = ReadObject(kUserPath);
  if (!user) {
    KeepUserFile(log, user.error().Text(), "the factory defaults are in use", held);
    return tree;
  }

  // A section its owner cannot use at all (a user list that is no list)
  // would lock everyone out; the factory section stands in for it.
  std::string refused;
  for (const auto& [section, check] : checks) {
    auto found = user->find(section);
    if (found == user->end()) continue;
    if (Error err = check(*found)) {
      refused += Sprintf("%ssection %s: %s", refused.empty() ? "" : "; ", section, err);
      user->erase(found);
    }
  }
  for (auto it = user->begin(); it != user->end(); ++it) (*tree)[it.key()] = std::move(*it);
  if (refused.empty()) return tree;

  // The owner's other sections must outlive the next start, so the file is
  // written again at once without the refused ones.
  if (KeepUserFile(log, refused, "the factory section is in use", held)) {
    if (Error err = SaveConfig(*tree)) log.Errorf("failed to save config: %s", err);
  }
  return tree;
}

Error SaveConfig(const json& tree) {
  return SaveUserFile([&] { return Serialize(tree); });
}

Result<std::shared_ptr<Config>> New(std::shared_ptr<Logger> log, const LoadChecks& checks) {
  UserFileState file;
  auto tree = LoadConfig(*log, checks, &file.held);
  if (!tree) {
    log->Errorf("failed to load config: %s", tree.error());
    return tree.error();
  }
  // No store writes yet, so whatever temporary file is there was left by a crash.
  RemoveTemporaries(platform::MapPath(kUserPath));
  RemoveTemporaries(platform::MapPath(kExtraPath));
  return std::shared_ptr<Config>(
      std::make_shared<Store>(std::move(log), std::move(*tree), std::move(file)));
}

}  // namespace hovar::config
