// Every command on the bus, declared once: the pair it is registered under,
// its argument types in order, and its answer. Callers and registrants name
// these descriptors; the names as text appear nowhere else.
//
// Commands some services offer only while they run: kNtpSync, kOnvifProxy,
// kMdAddHandle and kMdDelHandle, kOsdUpdateImage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/http_exchange.h"
#include "interfaces/interfaces.h"
#include "interfaces/notice_queue.h"
#include "interfaces/picture.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"
#include "interfaces/subscribers.h"

namespace hovar {

// Stops every service but the web server, in table order.
inline constexpr BusCommand<NoAnswer> kCoreStopStreamd{"core", "stopStreamd"};

// Subscriber name and handler, called with no arguments after each change of
// address, routes or DNS servers; a name subscribed again replaces its handler.
inline constexpr BusCommand<NoAnswer, std::string, EventHandler> kNetAddNetChangeSub{
    "net", "addNetChangeSub"};
inline constexpr BusCommand<NoAnswer, std::string> kNetDelNetChangeSub{"net", "delNetChangeSub"};
// Subscriber name and handler, called with true when the gateway stops
// answering and false when it answers again.
inline constexpr BusCommand<NoAnswer, std::string, EventHandler> kNetAdd{"net", "add"};
inline constexpr BusCommand<NoAnswer, std::string> kNetDel{"net", "del"};
inline constexpr BusCommand<NetInfo> kNetGetInfo{"net", "getInfo"};
// Protocol ("TCP" or "udp"), action ("new" or "del") and port of a media stream.
inline constexpr BusCommand<NoAnswer, std::string, std::string, uint32_t> kNetQosPort{"net",
                                                                                      "QosPort"};

// One time synchronisation now.
inline constexpr BusCommand<NoAnswer> kNtpSync{"NTP", "sync"};

inline constexpr BusCommand<CheckFtpAnswer> kFtpCheckFtp{"ftp", "checkFTP"};

// One request under "/onvif/" that the web server received for the ONVIF service.
inline constexpr BusCommand<NoAnswer, std::shared_ptr<HttpResponseWriter>,
                            std::shared_ptr<const HttpRequest>>
    kOnvifProxy{"onvif", "proxy"};

// Start and end time in seconds, each a number or a decimal text.
inline constexpr BusCommand<std::vector<ArchiveVideo>, Value, Value> kSdcardArchive{"sdcard",
                                                                                    "archive"};
// True formats the card first; false only reports its state.
inline constexpr BusCommand<SdStatus, bool> kSdcardFormat{"sdcard", "format"};

// Subscriber key, stream and the writer of its fragmented MP4; a key in use is
// replaced.
inline constexpr BusCommand<NoAnswer, std::string, StreamType, std::shared_ptr<Writer>> kStreamdMp4{
    "streamd", "mp4"};
// Subscriber key, stream and the RTP destination set of one track.
inline constexpr BusCommand<RTSPTimings, std::string, StreamType, std::shared_ptr<Subscribers>>
    kStreamdRtp{"streamd", "rtp"};
// The pipeline's command; callers use one of its actions below. Another action
// text answers nothing.
inline constexpr BusCommand<Value> kStreamdVideo{"streamd", "video"};
inline constexpr auto kStreamdGetSensorInfo = kStreamdVideo.Action<StSensorInfo>("GetSensorInfo");
inline constexpr auto kStreamdGetVencRes =
    kStreamdVideo.Action<std::vector<StStreamResolutions>>("GetVencRes");
// One more consumer of a stream's encoder, and one less.
inline constexpr auto kStreamdStreamStart =
    kStreamdVideo.Action<NoAnswer, StreamType>("StreamStart");
inline constexpr auto kStreamdStreamStop = kStreamdVideo.Action<NoAnswer, StreamType>("StreamStop");
// Stream name ("main", "sub", "mob", "snd"; any other means main) → its current picture.
inline constexpr BusCommand<YCbCrPicture, std::string> kStreamdImg{"streamd", "img"};
// Name and the queue signalled after each change of "videod" or "audiod"; a
// name given again replaces its queue.
inline constexpr BusCommand<NoAnswer, std::string, std::shared_ptr<NoticeQueue>>
    kStreamdNotification{"streamd", "notification"};
inline constexpr BusCommand<NoAnswer, std::string> kStreamdDelNotification{"streamd",
                                                                           "delNotification"};

// Subscriber name and handler, called with true when motion starts and false
// when it has ended; answers whether motion is under way now.
inline constexpr BusCommand<bool, std::string, EventHandler> kMdAddHandle{"MD", "AddHandle"};
inline constexpr BusCommand<NoAnswer, std::string> kMdDelHandle{"MD", "DelHandle"};

// Reloads the on-screen picture from the extra data.
inline constexpr BusCommand<NoAnswer> kOsdUpdateImage{"OSD", "UpdateImage"};

}  // namespace hovar
