// The "ftp" service: keeps one logged-in connection to the configured FTP server and stores
// a snapshot of a stream there, as JPEG or PNG named after the local time, periodically or at
// every change of the motion state. Answers kFtpCheckFtp for the web interface.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "interfaces/interfaces.h"
#include "interfaces/record.h"
#include "interfaces/records.h"

namespace hovar::ftp {

// Section "ftp"; numbers are JSON numbers.
struct FtpConfig {
  bool Enabled = false;
  std::string Server;
  double Port = 0;
  std::string Path;
  std::string Username;
  std::string Password;
  double Period = 0;  // minutes, truncated to whole minutes
  std::string Stream;
  std::string ImageFormat;  // "jpg" or "png"
  double Behaviour = 0;     // 0 periodic, 1 on motion changes
  static constexpr auto Fields() {
    return std::make_tuple(Field("Enabled", "enabled", &FtpConfig::Enabled),
                           Field("Server", "server", &FtpConfig::Server),
                           Field("Port", "port", &FtpConfig::Port),
                           Field("Path", "path", &FtpConfig::Path),
                           Field("Username", "username", &FtpConfig::Username),
                           Field("Password", "password", &FtpConfig::Password),
                           Field("Period", "period", &FtpConfig::Period),
                           Field("Stream", "stream", &FtpConfig::Stream),
                           Field("ImageFormat", "format", &FtpConfig::ImageFormat),
                           Field("Behaviour", "behaviour", &FtpConfig::Behaviour));
  }
};

// Motion changes waiting for the upload loop; beyond this they are dropped and logged.
inline constexpr size_t kEventQueue = 8;

// Registers the checker and change handler of "ftp" and kFtpCheckFtp. c must outlive
// the service.
std::shared_ptr<Service> NewFtp(Components* c);

}  // namespace hovar::ftp
