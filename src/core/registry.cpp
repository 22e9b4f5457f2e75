// The registry table: the one place that knows every service.
#include "core/core.h"
#include "services/rtsp/rtsp.h"
#include "services/ssh/ssh.h"
#include "services/streamd/streamd.h"

namespace hovar::core {

std::vector<ServiceEntry> RegistryTable() {
  // One entry a line, in start order; a placeholder stands for a service not built yet.
  // clang-format off
  return {
      {"rtsp", rtsp::NewRTSP},
      {"network", NewPlaceholder("network")},
      {"ddns", NewPlaceholder("ddns")},
      {"http", NewPlaceholder("http")},
      {"ftp", NewPlaceholder("ftp")},
      {"ntp", NewPlaceholder("ntp")},
      {"onvif", NewPlaceholder("onvif")},
      {"pppoe", NewPlaceholder("pppoe")},
      {"pwm", NewPlaceholder("pwm")},
      {"reset", NewPlaceholder("reset")},
      {"sdcard", NewPlaceholder("sdcard")},
      {"ssh", ssh::NewSSH},
      {"streamd", streamd::NewStreamd},
      {"snmp", NewPlaceholder("snmp")},
      {"p2p", NewPlaceholder("p2p")},
      {"watchdog", NewPlaceholder("watchdog")},
      {"upnp", NewPlaceholder("upnp")},
  };
  // clang-format on
}

}  // namespace hovar::core
