// The registry table: the one place that knows every service.
#include "core/core.h"

namespace hovar::core {

std::vector<ServiceEntry> RegistryTable() {
  return {
      {"rtsp", NewPlaceholder("rtsp")},         {"network", NewPlaceholder("network")},
      {"ddns", NewPlaceholder("ddns")},         {"http", NewPlaceholder("http")},
      {"ftp", NewPlaceholder("ftp")},           {"ntp", NewPlaceholder("ntp")},
      {"onvif", NewPlaceholder("onvif")},       {"pppoe", NewPlaceholder("pppoe")},
      {"pwm", NewPlaceholder("pwm")},           {"reset", NewPlaceholder("reset")},
      {"sdcard", NewPlaceholder("sdcard")},     {"ssh", NewPlaceholder("ssh")},
      {"streamd", NewPlaceholder("streamd")},   {"snmp", NewPlaceholder("snmp")},
      {"p2p", NewPlaceholder("p2p")},           {"watchdog", NewPlaceholder("watchdog")},
      {"upnp", NewPlaceholder("upnp")},
  };
}

}  // namespace hovar::core
