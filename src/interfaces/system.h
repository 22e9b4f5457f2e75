// What services and components ask of the system, one interface per kind of
// caller. Paths are board paths ("/dev/mtdblock0"); host builds map them into
// the sandbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/error.h"
#include "interfaces/stream_type.h"
#include "interfaces/zone.h"

namespace hovar {

// What the board is, from its boot environment: for the status record, the
// firmware check and the media pipeline.
class BoardInfo {
 public:
  virtual ~BoardInfo() = default;
  virtual std::string GetDeviceModel() = 0;
  virtual std::string GetDeviceParam(std::string_view key) = 0;
  virtual Result<uint32_t> GetMemFree() = 0;
  virtual std::vector<std::string> GetSupportedModels() = 0;
  virtual E_PLATFORM PlatformIs() = 0;
};

// Device and sysfs files that drivers provide (GPIO, PWM, LEDs).
class BoardFiles {
 public:
  virtual ~BoardFiles() = default;
  virtual bool FileExists(std::string_view path) = 0;
  // Writes text to a file that must already exist; it is never created.
  virtual Error WriteToSysfs(std::string_view path, std::string_view text) = 0;
};

// What changes the whole system: its clock, and the daemon's own end.
class SystemControl {
 public:
  virtual ~SystemControl() = default;
  // Sets the system clock, then the hardware clock with t's calendar fields in zone.
  virtual Error SetClock(std::chrono::system_clock::time_point t, const Zone& zone) = 0;
  virtual void StopHovar() = 0;
};

// Detached child programs, known by the base name of their path.
class ChildPrograms {
 public:
  virtual ~ChildPrograms() = default;
  virtual Error StartProcess(bool showOutput, bool showErrors, bool background, std::string path,
                             std::vector<std::string> args) = 0;
  virtual Error StopProcess(std::string_view name) = 0;
};

// The scrambling of stored logins and passwords.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual Result<std::string> PasswordDecrypt(std::string_view storedLogin,
                                              std::string_view storedPassword) = 0;
  virtual Result<std::string> PasswordEncrypt(std::string_view login,
                                              std::string_view password) = 0;
  virtual Result<std::string> UserDecrypt(std::string_view storedLogin,
                                          std::string_view storedPassword) = 0;
  virtual Result<std::string> UserEncrypt(std::string_view login, std::string_view password) = 0;
};

// Typed members of a settings object: missing gives ErrNotFound, a wrong type
// ErrIncorrectDataType.
class SettingFields {
 public:
  virtual ~SettingFields() = default;
  virtual Result<bool> GetBool(const nlohmann::json& object, std::string_view key) = 0;
  // Any number, truncated toward zero; out-of-range values saturate.
  virtual Result<int32_t> GetInt(const nlohmann::json& object, std::string_view key) = 0;
  virtual Result<std::string> GetString(const nlohmann::json& object, std::string_view key) = 0;
};

// All of the above in one object, as the process builds it; a part that needs
// only one kind takes that interface.
class SysUtils : public BoardInfo,
                 public BoardFiles,
                 public SystemControl,
                 public ChildPrograms,
                 public Credentials,
                 public SettingFields {};

}  // namespace hovar
