#include "components/config/config.h"

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "components/config/config_file.h"
#include "components/config/config_json.h"
#include "interfaces/context.h"
#include "interfaces/fmt.h"
#include "platform/platform.h"

namespace hovar::config {
namespace {

using json = nlohmann::json;

// The user file holds every credential of the device.
constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kExtraFileMode = 0644;

// Each file has one writer at a time, whoever writes it (a store, SaveConfig).
std::mutex& UserFileLock() {
  static std::mutex mu;
  return mu;
}
std::mutex& ExtraFileLock() {
  static std::mutex mu;
  return mu;
}

Result<json> ParseObject(const std::string& text, std::string_view name) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Errorf("%s: %s", name, e.what());
  }
  if (!j.is_object()) return Errorf("%s: not a JSON object", name);
  NormalizeNumbers(j);
  return j;
}

Result<json> ReadObject(std::string_view boardPath) {
  auto text = ReadFile(platform::MapPath(boardPath));
  if (!text) return text.error();
  return ParseObject(*text, boardPath);
}

// Serialises under the file's lock, so that of two saves the one that writes
// last also wrote the later tree.
template <class Serializer>
Error SaveUserFile(Serializer&& serialize) {
  std::lock_guard save(UserFileLock());
  Result<std::string> text = serialize();
  if (!text) return text.error();
  return WriteFileAtomic(platform::MapPath(kUserPath), *text, kUserFileMode);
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

// Runs a checker or handler given to the store; an exception it throws ends
// there as an error.
Error CallGuarded(const std::function<Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("uncaught exception: %s", e.what());
  } catch (...) {
    return Error::New("uncaught exception");
  }
}

// Where the handler threads of one SetConfig call report. Shared with the
// threads, so a handler that ends after the call has returned still reports
// into live memory, and nobody waits for it.
class HandlerResults {
 public:
  void Report(Error err) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(err));
    }
    cv_.notify_one();
  }

  // The next result in order of arrival; blocks until there is one.
  Error Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty(); });
    Error err = std::move(results_.front());
    results_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> results_;  // guarded by mu_
};

// Thread-safety: safe for concurrent use.
class Store final : public Config {
 public:
  Store(std::shared_ptr<Logger> log, json tree) : log_(std::move(log)), config_(std::move(tree)) {}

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
    std::shared_lock lock(mu_);
    return config_;
  }

  Error Reset(bool full) override;

  void SetChecker(std::string_view section, ConfigChecker checker) override {
    std::unique_lock lock(mu_);
    checkers_[std::string(section)] = std::move(checker);
  }

  Error SetConfig(const json& sections) override;

  Error SetExtraData(const json& data) override {
    if (!data.is_object()) return ErrIncorrectDataType;
    auto text = SerializeCompact(data);
    if (!text) return text.error();
    std::lock_guard lock(ExtraFileLock());
    return WriteFileAtomic(platform::MapPath(kExtraPath), *text, kExtraFileMode);
  }

  void SetHandler(std::string_view section, ConfigHandler handler) override {
    std::unique_lock lock(mu_);
    handlers_[std::string(section)].push_back(std::move(handler));
  }

 private:
  enum class Lookup { kMissing, kUnchanged, kChanged };

  Result<json> GetSection(std::string_view section, json::value_t kind, std::string_view kindName);
  Lookup Compare(const std::string& name, const json& requested, ConfigChecker& checker);
  Error Merge(const std::string& name, const json& requested);
  size_t StartHandlers(const std::string& name, const std::shared_ptr<HandlerResults>& results);
  Error Save() {
    return SaveUserFile([&] {
      std::shared_lock lock(mu_);
      return Serialize(config_);
    });
  }

  // Constant after construction.
  const std::shared_ptr<Logger> log_;

  std::shared_mutex mu_;
  json config_;                                                              // guarded by mu_
  std::map<std::string, std::vector<ConfigHandler>, std::less<>> handlers_;  // guarded by mu_
  std::map<std::string, ConfigChecker, std::less<>> checkers_;               // guarded by mu_
};

Result<json> Store::GetSection(std::string_view section, json::value_t kind,
                               std::string_view kindName) {
  std::string name(section);
  bool missing = false;
  {
    std::shared_lock lock(mu_);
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

Store::Lookup Store::Compare(const std::string& name, const json& requested,
                             ConfigChecker& checker) {
  std::shared_lock lock(mu_);
  auto found = config_.find(name);
  if (found == config_.end()) return Lookup::kMissing;
  if (*found == requested) return Lookup::kUnchanged;
  if (auto c = checkers_.find(name); c != checkers_.end()) checker = c->second;
  return Lookup::kChanged;
}

Error Store::Merge(const std::string& name, const json& requested) {
  std::unique_lock lock(mu_);
  auto found = config_.find(name);
  if (found == config_.end()) return Error::Wrap(name, ErrNotFound);
  if (!found->is_object()) {
    *found = requested;
    return {};
  }
  // On a copy, so that a refused merge leaves the section as it was.
  json merged = *found;
  if (Error e = RecursiveSet(merged, requested)) return e;
  *found = std::move(merged);
  return {};
}

size_t Store::StartHandlers(const std::string& name,
                            const std::shared_ptr<HandlerResults>& results) {
  std::vector<ConfigHandler> handlers;
  {
    std::shared_lock lock(mu_);
    if (auto h = handlers_.find(name); h != handlers_.end()) handlers = h->second;
  }
  for (auto& handler : handlers) {
    auto run = [log = log_, name, handler = std::move(handler), results] {
      Error err = CallGuarded(handler);
      if (err) log->Errorf("failed to apply %s: %s", name, err);
      results->Report(std::move(err));
    };
    try {
      Go("cfg " + name, std::move(run));
    } catch (const std::exception& e) {
      Error err = Errorf("failed to start a handler of %s: %s", name, e.what());
      log_->Errorf("%s", err);
      results->Report(std::move(err));
    }
  }
  return handlers.size();
}

Error Store::SetConfig(const json& sections) {
  if (!sections.is_object()) return ErrIncorrectDataType;
  json requested = sections;
  NormalizeNumbers(requested);

  auto results = std::make_shared<HandlerResults>();
  size_t started = 0;
  bool changed = false;
  for (auto it = requested.begin(); it != requested.end(); ++it) {
    const std::string& name = it.key();
    ConfigChecker checker;
    switch (Compare(name, *it, checker)) {
      case Lookup::kMissing:
        log_->Warnf("'%s' not found in config", name);
        continue;
      case Lookup::kUnchanged:
        log_->Debugf("%s not changed", name);
        continue;
      case Lookup::kChanged:
        break;
    }
    if (checker) {
      const json& value = *it;
      if (Error err = CallGuarded([&] { return checker(value); })) {
        log_->Errorf("failed to check %s config: %s", name, err);
        return err;
      }
    }
    log_->Infof("%s changed", name);
    if (Error err = Merge(name, *it)) {
      log_->Warnf("failed to set config: %s", err);
      continue;
    }
    started += StartHandlers(name, results);
    changed = true;
  }

  if (changed) {
    if (Error err = Save()) {
      log_->Errorf("failed to save config: %s", err);
    } else {
      log_->Debugf("new config saved to flash");
    }
  }

  for (size_t i = 0; i < started; ++i) {
    if (Error err = results->Next()) return err;
  }
  return {};
}

Error Store::Reset(bool full) {
  {
    std::lock_guard lock(ExtraFileLock());
    if (Error err = RemoveFile(platform::MapPath(kExtraPath)))
      log_->Errorf("failed to reset extra data: %s", err);
  }
  if (full) {
    std::lock_guard lock(UserFileLock());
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
  return SaveConfig(*defaults);
}

}  // namespace

Result<json> LoadConfig() {
  auto tree = ReadObject(kDefaultsPath);
  if (!tree) return tree.error();
  // A user file that is missing or broken leaves the defaults alone.
  if (auto user = ReadObject(kUserPath)) {
    for (auto it = user->begin(); it != user->end(); ++it) (*tree)[it.key()] = std::move(*it);
  }
  return tree;
}

Error SaveConfig(const json& tree) {
  return SaveUserFile([&] { return Serialize(tree); });
}

Result<std::shared_ptr<Config>> New(std::shared_ptr<Logger> log) {
  auto tree = LoadConfig();
  if (!tree) {
    log->Errorf("failed to load config: %s", tree.error());
    return tree.error();
  }
  return std::shared_ptr<Config>(std::make_shared<Store>(std::move(log), std::move(*tree)));
}

}  // namespace hovar::config
