// The "rtsp" service: an RTSP 1.0 server for the camera's streams "main",
// "sub" and "mob" on the port of section "streamd" key "port_rtsp" (554 when
// missing). Requests from peers other than loopback need HTTP Digest
// credentials of the user store. It restarts its listener when "streamd"
// changes and rebuilds its media sessions when a codec or the audio changes.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"

namespace hovar::rtsp {

// Reads sections "audiod" and "videod"; when either cannot be read, logs the
// reader's error and returns null. c must outlive the service.
std::shared_ptr<Service> NewRtsp(Components* c);

}  // namespace hovar::rtsp
