// The registry table: the one place that knows every service.
#include "core/core.h"
#include "services/ddns/ddns.h"
#include "services/ftp/ftp.h"
#include "services/httpd/httpd.h"
#include "services/network/network.h"
#include "services/ntp/ntp.h"
#include "services/onvif/onvif.h"
#include "services/p2p/p2p.h"
#include "services/pppoe/pppoe.h"
#include "services/pwm/pwm.h"
#include "services/reset/reset.h"
#include "services/rtsp/rtsp.h"
#include "services/sdcard/sdcard.h"
#include "services/snmp/snmp.h"
#include "services/ssh/ssh.h"
#include "services/streamd/streamd.h"
#include "services/upnp/upnp.h"
#include "services/watchdog/watchdog.h"

namespace hovar::core {

std::vector<ServiceEntry> RegistryTable() {
  // One entry a line, in start order; a placeholder stands for a service not built yet.
  // clang-format off
  return {
      {"rtsp", rtsp::NewRtsp},
      {"network", network::NewNet},
      {"ddns", ddns::NewDdns},
      {"http", httpd::NewHttpd},
      {"ftp", ftp::NewFtp},
      {"ntp", ntp::NewNtp},
      {"onvif", onvif::NewOnvif},
      {"pppoe", pppoe::NewPppoe},
      {"pwm", pwm::NewPwm},
      {"reset", reset::NewReset},
      {"sdcard", sdcard::NewSdcard},
      {"ssh", ssh::NewSsh},
      {"streamd", streamd::NewStreamd},
      {"snmp", snmp::NewSnmp},
      {"p2p", p2p::NewP2p},
      {"watchdog", watchdog::NewWatchdog},
      {"upnp", upnp::NewUpnp},
  };
  // clang-format on
}

}  // namespace hovar::core
