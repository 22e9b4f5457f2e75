// The media service, registry entry "streamd": owns the media pipeline and
// serves it on the bus (interfaces/bus_commands.h):
//   kStreamdMp4, kStreamdRtp          subscribe containers (the mixers)
//   kStreamdVideo and its actions      the sensor's modes, the encoders' sizes,
//                                      and a consumer more or less of a stream
//   kStreamdImg                        a stream's current picture
//   kStreamdNotification, kStreamdDelNotification  notices of the MP4 mixer
// and watches sections "videod" and "audiod": a change that needs it restarts
// the pipeline, every other change is applied live.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"
#include "services/streamd/picture.h"

namespace hovar::streamd {

// The service, or none when a section cannot be read or a bus command cannot
// be registered (the reason is logged). c outlives the service.
std::shared_ptr<Service> NewStreamd(Components* c);

}  // namespace hovar::streamd
