// Small in-memory stand-ins for the shared interfaces, for unit tests.
//
// Thread-safety: FakeConfig is safe for concurrent use; FakeSysUtils holds
// no state.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sysutils/scramble.h"
#include "interfaces/fmt.h"
#include "interfaces/interfaces.h"

namespace hovar::testing {

// A configuration store over one JSON tree. SetConfig runs the checkers of
// the given sections (any error refuses the whole change), stores them, then
// runs their handlers; no lock is held while a checker or handler runs.
class FakeConfig : public Config {
 public:
  explicit FakeConfig(nlohmann::json tree = nlohmann::json::object()) : tree_(std::move(tree)) {}

  Result<nlohmann::json> GetConfig(std::string_view section) override {
    return Section(section, nlohmann::json::value_t::object, "%s is not object");
  }
  Result<nlohmann::json> GetConfigArray(std::string_view section) override {
    return Section(section, nlohmann::json::value_t::array, "%s is not array");
  }
  Result<nlohmann::json> GetExtraData() override {
    std::lock_guard lock(mu_);
    return extra_;
  }
  nlohmann::json GetRawConfig() override {
    std::lock_guard lock(mu_);
    return tree_;
  }
  Error Reset(bool) override { return {}; }
  void SetChecker(std::string_view section, ConfigChecker checker) override {
    std::lock_guard lock(mu_);
    checkers_[std::string(section)] = std::move(checker);
  }
  Error SetConfig(const nlohmann::json& sections) override {
    for (const auto& [name, value] : sections.items()) {
      if (ConfigChecker check = Checker(name)) {
        if (Error e = check(value)) return e;
      }
    }
    std::vector<ConfigHandler> handlers;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, value] : sections.items()) {
        tree_[name] = value;
        if (auto h = handlers_.find(name); h != handlers_.end()) handlers.push_back(h->second);
      }
    }
    for (const ConfigHandler& h : handlers) {
      if (Error e = h()) return e;
    }
    return {};
  }
  Error SetExtraData(const nlohmann::json& data) override {
    std::lock_guard lock(mu_);
    extra_ = data;
    return {};
  }
  void SetHandler(std::string_view section, ConfigHandler handler) override {
    std::lock_guard lock(mu_);
    handlers_[std::string(section)] = std::move(handler);
  }
  // One update at a time; the change goes to SetConfig as it is, so a test
  // of a partial change overrides SetConfig to merge as the store does.
  Error Update(std::string_view section, const SectionChange& change) override {
    std::lock_guard serial(updateMu_);
    nlohmann::json current;
    {
      std::lock_guard lock(mu_);
      auto it = tree_.find(std::string(section));
      if (it == tree_.end()) return ErrNotFound;
      current = *it;
    }
    Result<nlohmann::json> requested = change(current);
    if (!requested) return requested.error();
    if (requested->is_null() || (requested->is_object() && requested->empty())) return {};
    return SetConfig({{std::string(section), *requested}});
  }

  // Replaces a section without checkers or handlers (test set-up).
  void Put(std::string_view section, nlohmann::json value) {
    std::lock_guard lock(mu_);
    tree_[std::string(section)] = std::move(value);
  }

  ConfigChecker Checker(std::string_view section) {
    std::lock_guard lock(mu_);
    auto it = checkers_.find(std::string(section));
    return it == checkers_.end() ? ConfigChecker{} : it->second;
  }

 private:
  Result<nlohmann::json> Section(std::string_view section, nlohmann::json::value_t kind,
                                 std::string_view wrongKind) {
    std::lock_guard lock(mu_);
    auto it = tree_.find(std::string(section));
    if (it == tree_.end()) return ErrNotFound;
    if (it->type() != kind) return Errorf(wrongKind, section);
    return *it;
  }

  std::mutex updateMu_;  // held by Update from its read to its write
  std::mutex mu_;
  nlohmann::json tree_;                              // guarded by mu_
  nlohmann::json extra_ = nlohmann::json::object();  // guarded by mu_
  std::map<std::string, ConfigChecker> checkers_;    // guarded by mu_
  std::map<std::string, ConfigHandler> handlers_;    // guarded by mu_
};

// System utilities with the real credential scrambling; everything that
// would touch the board is a stub that does nothing or fails with
// ErrNotSupport.
class FakeSysUtils : public SysUtils {
 public:
  bool FileExists(std::string_view) override { return false; }
  Result<bool> GetBool(const nlohmann::json&, std::string_view) override { return ErrNotSupport; }
  std::string GetDeviceModel() override { return "unknown"; }
  std::string GetDeviceParam(std::string_view) override { return ""; }
  Result<int32_t> GetInt(const nlohmann::json&, std::string_view) override { return ErrNotSupport; }
  Result<uint32_t> GetMemFree() override { return ErrNotSupport; }
  Result<std::string> GetString(const nlohmann::json&, std::string_view) override {
    return ErrNotSupport;
  }
  std::vector<std::string> GetSupportedModels() override { return {"unknown"}; }
  Result<std::string> PasswordDecrypt(std::string_view storedLogin,
                                      std::string_view storedPassword) override {
    return sysutils::PasswordDecrypt(storedLogin, storedPassword);
  }
  Result<std::string> PasswordEncrypt(std::string_view login, std::string_view password) override {
    return sysutils::PasswordEncrypt(login, password);
  }
  E_PLATFORM PlatformIs() override { return 1; }
  Error SetClock(std::chrono::system_clock::time_point, const Zone&) override {
    return ErrNotSupport;
  }
  Error StartProcess(bool, bool, bool, std::string, std::vector<std::string>) override {
    return ErrNotSupport;
  }
  Error StopProcess(std::string_view) override { return ErrNotSupport; }
  void StopHovar() override {}
  Result<std::string> UserDecrypt(std::string_view storedLogin,
                                  std::string_view storedPassword) override {
    return sysutils::UserDecrypt(storedLogin, storedPassword);
  }
  Result<std::string> UserEncrypt(std::string_view login, std::string_view password) override {
    return sysutils::UserEncrypt(login, password);
  }
  Error WriteToSysfs(std::string_view, std::string_view) override { return ErrNotSupport; }
};

// A "users" entry as stored: login and password scrambled, role plain.
inline nlohmann::json StoredUser(std::string_view login, std::string_view password,
                                 std::string_view role) {
  return {{"login", *sysutils::UserEncrypt(login, password)},
          {"password", *sysutils::PasswordEncrypt(login, password)},
          {"role", std::string(role)}};
}

// Collects everything written to it.
class StringWriter : public Writer {
 public:
  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  std::string text;
};

}  // namespace hovar::testing
