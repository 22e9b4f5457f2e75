// The "sdcard" service: the camera's memory card. It follows the kernel's
// card events, mounts the card's first partition (FAT) on "/tmp/sd", runs the
// recording store on it while "store_enable" is on, reports the card's state
// and formats the card on request.
//
// Bus commands (registered by the constructor):
//   kSdcardArchive  the store's recordings in a range of time
//   kSdcardFormat   the card's state; true formats the card first
// A change of section "sdcard" restarts the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "interfaces/interfaces.h"
#include "services/sdcard/sdcard_storage.h"

namespace hovar::sdcard {

// Card states of SdStatus.
inline constexpr char kNoCard[] = "NO SD-CARD";
inline constexpr char kNotFormatted[] = "NOT FORMATTED";
inline constexpr char kFormatted[] = "FORMATTED";

// The answer of kSdcardFormat, shared with the web front end.
using hovar::SdStatus;

// Whether the output of "mount" lists a mount on "/tmp/sd" (that mount point
// exactly, not one that merely starts the same).
bool MountTableHasCard(std::string_view table);

// c must outlive the service.
std::shared_ptr<Service> NewSdcard(Components* c);
// The same with another recording store.
std::shared_ptr<Service> NewSdcardWithStore(Components* c, std::shared_ptr<FileStorage> store);

}  // namespace hovar::sdcard
