// What the web server and the media service hand each other for live view.
#pragma once

#include "interfaces/writer.h"

namespace hovar {

// The MP4 writer of the web live view. Browsers play live view without sound, so the media
// service packs only pictures for a subscriber that hands over its writer as a WebMp4 (a plain
// Writer gets sound as the stream's settings say).
class WebMp4 : public Writer {};

}  // namespace hovar
