// The registry table: the one place that knows every service.
#include "core/core.h"
#include "services/network/network.h"
#include "services/ntp/ntp.h"
#include "services/p2p/p2p.h"
#include "services/pppoe/pppoe.h"
#include "services/pwm/pwm.h"
#include "services/reset/reset.h"
#include "services/rtsp/rtsp.h"
#include "services/snmp/snmp.h"
#include "services/ssh/ssh.h"
#include "services/streamd/streamd.h"
#include "services/watchdog/watchdog.h"

namespace hovar::core {

std::vector<ServiceEntry> RegistryTable() {
  // One entry a line, in start order; a placeholder stands for a service not built yet.
  // clang-format off
  return {
      {"rtsp", rtsp::NewRTSP},
      {"network", network::NewNet},
      {"ddns", NewPlaceholder("ddns")},
      {"http", NewPlaceholder("http")},
      {"ftp", NewPlaceholder("ftp")},
      {"ntp", ntp::NewNtp},
      {"onvif", NewPlaceholder("onvif")},
      {"pppoe", pppoe::NewPppoe},
      {"pwm", pwm::NewPwm},
      {"reset", reset::NewReset},
      {"sdcard", NewPlaceholder("sdcard")},
      {"ssh", ssh::NewSSH},
      {"streamd", streamd::NewStreamd},
      {"snmp", snmp::New},
      {"p2p", p2p::New},
      {"watchdog", watchdog::New},
      {"upnp", NewPlaceholder("upnp")},
  };
  // clang-format on
}

}  // namespace hovar::core
