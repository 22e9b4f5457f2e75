// User accounts, reboot and factory default of the device service.
//
// Thread-safety: the handlers run on many request threads at once; the
// read-change-store sequences of the user operations are serialised by the
// service's users lock.
#pragma once

#include <chrono>

#include "services/onvif/onvif_service.h"

namespace hovar::onvif {

// The limits GetServices and GetServiceCapabilities advertise.
inline constexpr size_t kMaxUsers = 10;
inline constexpr size_t kMaxUsernameBytes = 32;
inline constexpr size_t kMaxPasswordBytes = 32;

// The restart follows the reply, so the client sees "Rebooting" first.
inline constexpr std::chrono::milliseconds kRebootDelay{333};
// Without a board to restart, the device only announces itself again.
inline constexpr std::chrono::milliseconds kRebootHelloDelay{1000};

soap::Reply fGetUsers(OnvifService& s, const soap::Request& req);
soap::Reply fCreateUsers(OnvifService& s, const soap::Request& req);
soap::Reply fDeleteUsers(OnvifService& s, const soap::Request& req);
soap::Reply fSetUser(OnvifService& s, const soap::Request& req);
soap::Reply fSystemReboot(OnvifService& s, const soap::Request& req);
soap::Reply fSetSystemFactoryDefault(OnvifService& s, const soap::Request& req);

}  // namespace hovar::onvif
