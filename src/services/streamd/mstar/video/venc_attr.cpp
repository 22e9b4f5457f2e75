#include "services/streamd/mstar/video/venc_attr.h"

#include <algorithm>
#include <cmath>

#include "services/streamd/mstar/video/sdk_helpers.h"

namespace hovar::streamd::video {
namespace {

constexpr uint32_t kWidthAlign = 8;
constexpr uint32_t kHeightAlign = 2;
constexpr uint32_t kKbit = 1024;
constexpr uint32_t kH264StatTime = 0;
constexpr uint32_t kH265StatTime = 10;
constexpr uint32_t kMaxQp = 48;
constexpr uint32_t kMinQp = 12;
constexpr uint32_t kMjpegQuality = 50;
constexpr uint32_t kRoiAlign = 32;
// Products beyond this are clamped anyway; bounding them first keeps the
// float-to-int conversion defined for any configured value.
constexpr float kQpSpan = 1000.0f;

uint32_t H264Profile(const std::string& profile) {
  if (profile == "main") return E_MI_VENC_H264E_PROFILE_MAIN;
  if (profile == "high") return E_MI_VENC_H264E_PROFILE_HIGH;
  return E_MI_VENC_H264E_PROFILE_BASELINE;
}

uint32_t U32(int32_t v) { return static_cast<uint32_t>(v); }

// Rounds to the nearest multiple of 32, kept within 16 bits as the encoder's
// rectangle fields are on the chip.
uint32_t RoundRoi(int32_t v) {
  return static_cast<uint16_t>(v + static_cast<int32_t>(kRoiAlign / 2)) & ~(kRoiAlign - 1);
}

}  // namespace

PictureSize VencPictureSize(int32_t width, int32_t height) {
  uint32_t w = std::max(U32(std::max(width, 0)), kMinPictureWidth) / kWidthAlign * kWidthAlign;
  uint32_t h = std::max(U32(std::max(height, 0)), kMinPictureHeight) / kHeightAlign * kHeightAlign;
  return {w & 0xFFFF, h & 0xFFFF};
}

MI_VENC_ChnAttr_t VencChannelAttr(const StreamObj& s) {
  MI_VENC_ChnAttr_t a{};
  const PictureSize size = VencPictureSize(s.Width, s.Height);
  const uint32_t gop = U32(s.IFrame);
  const uint32_t fps = U32(s.Fps);
  const uint32_t bitrate = U32(s.Bitrate) * kKbit;
  const bool vbr = s.Rcmode == "vbr";
  // Any name the encoder does not know gets H.264.
  const VideoCodec codec = s.Codec.Kind();
  if (codec == VideoCodec::kMjpeg) {
    a.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    MI_VENC_AttrJpeg_t& j = a.stVeAttr.stAttrJpeg;
    j.u32MaxPicWidth = j.u32PicWidth = size.width;
    j.u32MaxPicHeight = j.u32PicHeight = size.height;
    j.u32BufSize = size.width * size.height;
    j.bByFrame = TRUE;
    if (vbr) {
      a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
      a.stRcAttr.stAttrMjpegFixQp = {fps, 1, kMjpegQuality};
    } else {
      a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGCBR;
      a.stRcAttr.stAttrMjpegCbr = {bitrate, fps, 1};
    }
    return a;
  }
  // The H.264 and H.265 records share their layout; they differ in the
  // profile, the eighth word and the rate-control modes and statistics time.
  const bool h265 = codec == VideoCodec::kH265;
  a.stVeAttr.eType = h265 ? E_MI_VENC_MODTYPE_H265E : E_MI_VENC_MODTYPE_H264E;
  MI_VENC_AttrH264_t& v = a.stVeAttr.stAttrH264e;
  v.u32MaxPicWidth = v.u32PicWidth = size.width;
  v.u32MaxPicHeight = v.u32PicHeight = size.height;
  v.u32BufSize = size.width * size.height * 3 / 2;
  v.u32Profile =
      h265 ? static_cast<uint32_t>(E_MI_VENC_H265E_PROFILE_MAIN) : H264Profile(s.Profile);
  v.bByFrame = TRUE;
  // The chip's H.264 record carries the frame rate in its eighth word.
  v.u32BFrameNum = h265 ? 0 : fps;
  const uint32_t statTime = h265 ? kH265StatTime : kH264StatTime;
  if (vbr) {
    a.stRcAttr.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265VBR : E_MI_VENC_RC_MODE_H264VBR;
    a.stRcAttr.stAttrH264Vbr = {gop, statTime, fps, 1, bitrate, kMaxQp, kMinQp};
  } else {
    a.stRcAttr.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H264CBR;
    a.stRcAttr.stAttrH264Cbr = {gop, statTime, fps, 1, bitrate, 0};
  }
  return a;
}

StreamObj CompanionSettings(const StreamObj& s) {
  StreamObj c = s;
  // H.264 and unknown names stay as they are; the chip's encoder name
  // ("h265e") keeps its style.
  const VideoCodec codec = s.Codec.Kind();
  if (codec == VideoCodec::kH265 || codec == VideoCodec::kMjpeg)
    c.Codec = s.Codec.Text().ends_with('e') ? "h264e" : "h264";
  return c;
}

std::optional<MI_VENC_Rect_t> RoiRect(const std::vector<int32_t>& rect, uint32_t maxWidth,
                                      uint32_t maxHeight) {
  if (rect.size() != 4) return std::nullopt;
  MI_VENC_Rect_t r{RoundRoi(rect[0]), RoundRoi(rect[1]), RoundRoi(rect[2]), RoundRoi(rect[3])};
  if (r.u32Width == 0 || r.u32Height == 0) return std::nullopt;
  if (r.u32Left + r.u32Width > maxWidth || r.u32Top + r.u32Height > maxHeight) return std::nullopt;
  return r;
}

Result<RoiQp> RoiQpFor(E_PLATFORM platform, int32_t roiQp) {
  // Single-precision products truncated toward zero, as the chip's tables were made.
  switch (platform) {
    case 1: {
      float qp = std::clamp(3.6f * static_cast<float>(roiQp), -kQpSpan, kQpSpan);
      return RoiQp{true, std::clamp(12 + static_cast<int32_t>(qp), 12, 48)};
    }
    case 2:
    case 3: {
      float qp = std::clamp(-3.2f * static_cast<float>(roiQp), -kQpSpan, kQpSpan);
      return RoiQp{false, std::clamp(static_cast<int32_t>(qp), -32, 31)};
    }
    default:
      return ErrNotSupport;
  }
}

uint32_t RoiBackgroundRate(uint32_t sourceRate, int32_t bgFps) {
  if (bgFps == 0) return 1;
  return std::min(sourceRate, static_cast<uint32_t>(bgFps));
}

}  // namespace hovar::streamd::video
