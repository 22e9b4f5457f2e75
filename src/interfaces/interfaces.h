// The small interfaces behind which components and services meet, and the
// Components record handed to every service constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/logger.h"
#include "interfaces/records.h"
#include "interfaces/shared_bytes.h"
#include "interfaces/stream_type.h"
#include "interfaces/system.h"
#include "interfaces/value.h"
#include "interfaces/writer.h"
#include "interfaces/zone.h"

namespace hovar {

// A service: constructed by the registry, Start runs in a thread of its own.
// Stop must be safe to call twice, concurrently, and while Start still runs.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// --- configuration -------------------------------------------------------------

using ConfigHandler = std::function<Error()>;
using ConfigChecker = std::function<Error(const nlohmann::json& requested)>;
// What one change of a section is, worked out from the section as stored: the
// value to merge as SetConfig would (an object of the keys that change; empty:
// nothing changes), or an error that ends the change with nothing stored.
using SectionChange = std::function<Result<nlohmann::json>(const nlohmann::json& current)>;

// Thread-safety: safe for concurrent use; never holds its lock on the tree
// while a checker or handler runs. Changes take one lock of their own from a
// section's read to its merge, also while the checker runs: a checker must not
// change the store.
class Config {
 public:
  virtual ~Config() = default;
  // A copy of the section object. Missing: "not found"; not an object: "%s is not object".
  virtual Result<nlohmann::json> GetConfig(std::string_view section) = 0;
  // The section array. Missing: "not found"; not an array: "%s is not array".
  virtual Result<nlohmann::json> GetConfigArray(std::string_view section) = 0;
  virtual Result<nlohmann::json> GetExtraData() = 0;
  virtual nlohmann::json GetRawConfig() = 0;
  virtual Error Reset(bool full) = 0;
  virtual void SetChecker(std::string_view section, ConfigChecker checker) = 0;
  virtual Error SetConfig(const nlohmann::json& sections) = 0;
  virtual Error SetExtraData(const nlohmann::json& data) = 0;
  virtual void SetHandler(std::string_view section, ConfigHandler handler) = 0;
  // A read-change-write of one section that no other change can slip into:
  // change runs on the section as stored, and what it returns is checked
  // (the checker sees the whole section as it would be), merged, handled and
  // saved as SetConfig does. change runs under the change lock, so it may read
  // the store but not change it.
  virtual Error Update(std::string_view section, const SectionChange& change) = 0;
};

// --- message bus -----------------------------------------------------------------

using ZBusHandler = std::function<Result<Value>(const Args& args)>;

// Thread-safety: safe for concurrent use; handlers run on the caller's thread
// with no bus lock held, so a handler may call the bus itself.
class ZBus {
 public:
  virtual ~ZBus() = default;
  virtual Result<Value> CallArgs(std::string_view service, std::string_view command,
                                 const Args& args) = 0;
  virtual Error Register(std::string_view service, std::string_view command,
                         ZBusHandler handler) = 0;
  // No command names: the whole service goes.
  virtual Error Unregister(std::string_view service,
                           const std::vector<std::string>& commands = {}) = 0;

  template <class... A>
  Result<Value> Call(std::string_view service, std::string_view command, A&&... args) {
    return CallArgs(service, command, Args{Value(std::forward<A>(args))...});
  }
};

// --- device status ------------------------------------------------------------------

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual std::string GetDeviceModel() = 0;
  virtual StatusInfo GetStatus() = 0;
};

// --- users and authentication -----------------------------------------------------------

// One looked-up user. Its session set is changed by its holder; a holder that
// shares it between threads guards SetSessionID and DelSessionID itself.
class SingleUser {
 public:
  virtual ~SingleUser() = default;
  virtual Error CheckPermissions(std::string_view command) = 0;
  virtual void DelSessionID(std::string_view id) = 0;
  virtual std::string GetPassword() = 0;
  virtual std::string GetRole() = 0;
  virtual std::string GetUser() = 0;
  virtual Error SendPermissions(Writer& w) = 0;
  virtual void SetSessionID(std::string_view id) = 0;
  // The plain login it was looked up by: what a log line may name (GetUser is
  // the stored form, which mixes in the password).
  virtual std::string GetLogin() = 0;
  // Whether its role's permissions are exactly ["*"]: an administrator.
  virtual bool AllowsEverything() = 0;
};

class ConfigAuth {
 public:
  virtual ~ConfigAuth() = default;
  virtual Result<std::vector<std::string>> GetUsers() = 0;
  virtual Result<std::shared_ptr<SingleUser>> LookupUser(std::string_view login) = 0;
};

struct AuthResult {
  std::string challenge;  // "" on success
  std::shared_ptr<SingleUser> user;
  bool ok = false;
};

// Failed logins by client address, shared by every road a password comes in
// by (the Digest checker of web, RTSP and ONVIF, WS-Security, SSH): an address
// that fails too often backs off, and its attempts are refused unchecked.
// peer is the client's address, with or without its port ("10.0.0.5:4312",
// "[fe80::1]:80", "10.0.0.5").
class LoginGuard {
 public:
  virtual ~LoginGuard() = default;
  // False while peer backs off: refuse its attempt without checking it.
  virtual bool Allowed(std::string_view peer) = 0;
  // A login whose password (or user) was checked and was wrong.
  virtual void Failed(std::string_view peer) = 0;
  virtual void Succeeded(std::string_view peer) = 0;
};

class DigestAuth {
 public:
  virtual ~DigestAuth() = default;
  // uri is the request's target; the header must name the same resource.
  // peer is the client's address, for the checker's login guard ("" counts
  // nothing).
  virtual AuthResult CheckAuth(std::string_view authorization, std::string_view method,
                               std::string_view uri, std::string_view peer) = 0;
  virtual std::string GetNonce(std::string_view authorization) = 0;
};

// --- the shared record ---------------------------------------------------------------------

// One instance, built by the process entry, shared by pointer; services never
// replace its members.
struct Components {
  Context Ctx;
  std::shared_ptr<hovar::Logger> Log;
  std::shared_ptr<hovar::Config> Cfg;
  std::shared_ptr<hovar::DigestAuth> DigestAuth;
  std::shared_ptr<hovar::ConfigAuth> ConfigAuth;
  std::shared_ptr<hovar::LoginGuard> Logins;
  std::shared_ptr<hovar::SysUtils> Utils;
  std::shared_ptr<hovar::DeviceInfo> DevInfo;
  std::shared_ptr<hovar::ZBus> ZBus;
  std::shared_ptr<hovar::Buffer> Buf;
};

using ServiceConstructor = std::function<std::shared_ptr<Service>(Components* c)>;

}  // namespace hovar
