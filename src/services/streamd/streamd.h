// The media service, registry entry "streamd": owns the media pipeline and
// serves it on the bus as service "streamd":
//   "mp4", "rtp"                     subscribe containers (the mixers)
//   "video" <command> [StreamType]   "GetSensorInfo" -> StSensorInfo,
//                                    "GetVencRes" -> std::vector<StStreamResolutions>,
//                                    "StreamStart" / "StreamStop" a consumer of a stream
//   "img" <stream name>              the stream's current picture -> YCbCrPicture
//   "notification", "delNotification" notices of the MP4 mixer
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
