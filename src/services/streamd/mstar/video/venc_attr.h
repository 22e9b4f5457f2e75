// Encoder channel records built from a stream's settings, and the
// region-of-interest arithmetic. No SDK calls here.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/records.h"
#include "interfaces/stream_type.h"
#include "platform/chip/mi_venc.h"

namespace hovar::streamd::video {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The encoder's picture: width at least 240, down to a multiple of 8; height at
// least 128, down to a multiple of 2; both within 16 bits.
PictureSize VencPictureSize(int32_t width, int32_t height);

// Codec and rate-control records of a stream's encoder channel.
MI_VENC_ChnAttr_t VencChannelAttr(const StreamObj& s);

// The companion's settings: the stream's with an H.264 codec ("h265" and
// "mjpeg" become "h264", "h265e" becomes "h264e", other names stay).
StreamObj CompanionSettings(const StreamObj& s);

inline constexpr uint32_t kRoiSlots = MI_VENC_MAX_ROI_AREA;

// A configured rectangle [left, top, width, height] rounded to the nearest
// multiples of 32; none when it does not have exactly four numbers, rounds to
// an empty size, or leaves the maxWidth x maxHeight picture.
std::optional<MI_VENC_Rect_t> RoiRect(const std::vector<int32_t>& rect, uint32_t maxWidth,
                                      uint32_t maxHeight);

struct RoiQp {
  bool absolute = false;
  int32_t qp = 0;
  bool operator==(const RoiQp&) const = default;
};

// The QP of a region for the platform code; ErrNotSupport for a platform
// without region QPs.
Result<RoiQp> RoiQpFor(E_PLATFORM platform, int32_t roiQp);

// The background (outside every region) frame rate: 1 when bgFps is 0, else
// the smaller of the source rate and bgFps taken as unsigned.
uint32_t RoiBackgroundRate(uint32_t sourceRate, int32_t bgFps);

}  // namespace hovar::streamd::video
