/*
 * Each Pipeline method turns a request into a fixed run of SDK calls, with the stream's index
 * serving as both its scaler and its encoder channel number. Up configures the stages from the
 * sensor onward, binds each to the next, and records its progress in base_up_, streams_up_ and
 * encoders_up_. Down uses those records, with the saved configuration and device ids, to decide
 * what to unbind and destroy. Between the two, Start lets an encoder receive pictures, Read copies
 * out its frames, and Grab copies a raw picture from the scaler ahead of it. Every SDK result that
 * can fail a method goes through Ok.
 */
#include "mi_sim_pipeline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/chip/mi_divp.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_venc.h"
#include "platform/chip/mi_vif.h"
#include "platform/chip/mi_vpe.h"

namespace hovar::mi_sim::tools {
namespace {

constexpr int kMinWidth = 240;
constexpr int kMinHeight = 128;
// Size of VPE ports 1 and 2. The width is also the threshold by which Up and Down choose the port
// that feeds a stream.
constexpr int kSubPortWidth = 640;
constexpr int kSubPortHeight = 480;
constexpr int kWaitStreamMs = 100;

// Leaves *error untouched on success, so a caller that starts with an empty string can test it for
// emptiness afterwards. The code is printed as unsigned hex, which shows a negative result as its
// bit pattern.
bool Ok(MI_S32 rc, const char* call, std::string* error) {
  if (rc == MI_SUCCESS) return true;
  char text[96];
  std::snprintf(text, sizeof text, "%s: 0x%x", call, static_cast<unsigned>(rc));
  *error = text;
  return false;
}

MI_SYS_ChnPort_t Port(MI_ModuleId_e mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  MI_SYS_ChnPort_t p{};
  p.eModId = mod;
  p.u32DevId = dev;
  p.u32ChnId = chn;
  p.u32PortId = port;
  return p;
}

// The name must match exactly; any other model gets mode 0.
uint32_t ModeIndexFor(const std::string& model) {
  if (model == "IMX415") return 7;
  if (model == "SC5235") return 3;
  return 0;
}

// Unrecognised texts fall back instead of failing: a codec other than "mjpeg" or "h265" becomes
// H.264, and a rate control other than "vbr" becomes constant bitrate. The bitrate is scaled by
// 1024, so 1024 kbps is passed as 1048576.
MI_VENC_ChnAttr_t EncoderAttr(const StreamConfig& s) {
  int w, h;
  EncoderSize(s.width, s.height, &w, &h);
  MI_VENC_ChnAttr_t a{};
  const MI_U32 bitrate = static_cast<MI_U32>(s.bitrate_kbps) * 1024;
  const bool vbr = s.rc == "vbr";
  if (s.codec == "mjpeg") {
    a.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    MI_VENC_AttrJpeg_t& j = a.stVeAttr.stAttrJpeg;
    j.u32MaxPicWidth = j.u32PicWidth = static_cast<MI_U32>(w);
    j.u32MaxPicHeight = j.u32PicHeight = static_cast<MI_U32>(h);
    j.u32BufSize = static_cast<MI_U32>(w * h);
    j.bByFrame = TRUE;
    if (vbr) {
      // For MJPEG, "vbr" means a fixed quality, so the configured bitrate plays no part in this
      // branch.
      a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
      a.stRcAttr.stAttrMjpegFixQp = {static_cast<MI_U32>(s.fps), 1, 50};
    } else {
      a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGCBR;
      a.stRcAttr.stAttrMjpegCbr = {bitrate, static_cast<MI_U32>(s.fps), 1};
    }
    return a;
  }
  const bool h265 = s.codec == "h265";
  a.stVeAttr.eType = h265 ? E_MI_VENC_MODTYPE_H265E : E_MI_VENC_MODTYPE_H264E;
  MI_VENC_AttrH264_t& v = a.stVeAttr.stAttrH264e;  // the H.265 record has the same layout
  v.u32MaxPicWidth = v.u32PicWidth = static_cast<MI_U32>(w);
  v.u32MaxPicHeight = v.u32PicHeight = static_cast<MI_U32>(h);
  // One and a half bytes per pixel, the size of an uncompressed 4:2:0 picture: 640x360 gives
  // 345600.
  v.u32BufSize = static_cast<MI_U32>(w * h * 3 / 2);
  // H.265 takes 0 whatever the profile text says. For H.264, "base" and any unknown text also give
  // 0.
  v.u32Profile = h265 ? 0 : s.profile == "main" ? 1 : s.profile == "high" ? 2 : 0;
  v.bByFrame = TRUE;
  v.u32BFrameNum = h265 ? 0 : static_cast<MI_U32>(s.fps);  // the daemon's eighth word
  const MI_U32 gop = static_cast<MI_U32>(s.gop), fps = static_cast<MI_U32>(s.fps);
  if (vbr) {
    a.stRcAttr.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265VBR : E_MI_VENC_RC_MODE_H264VBR;
    // The initialiser is positional, so its values must stay in the order in which the SDK record
    // declares its fields.
    a.stRcAttr.stAttrH264Vbr = {gop, h265 ? 10u : 0u, fps, 1, bitrate, 48, 12};
  } else {
    a.stRcAttr.eRcMode = h265 ? E_MI_VENC_RC_MODE_H265CBR : E_MI_VENC_RC_MODE_H264CBR;
    a.stRcAttr.stAttrH264Cbr = {gop, h265 ? 10u : 0u, fps, 1, bitrate, 0};
  }
  return a;
}

}  // namespace

// The minimum is applied before rounding down, to a multiple of 8 for the width and of 2 for the
// height. So 645x361 becomes 640x360, and 100x100 becomes 240x128. The mask keeps the low 16 bits.
void EncoderSize(int width, int height, int* w, int* h) {
  *w = (std::max(width, kMinWidth) / 8 * 8) & 0xFFFF;
  *h = (std::max(height, kMinHeight) / 2 * 2) & 0xFFFF;
}

// Stops at the first failing call and leaves the earlier stages standing. Only an encoder that
// could not be bound is destroyed here; the rest is left to Down, guided by what was recorded up
// to that point.
bool Pipeline::Up(const PipelineConfig& config, std::string* error) {
  // Kept because Down needs each stream's width again to work out which VPE port it was bound to.
  config_ = config;
  const MI_SNR_PAD_ID_e pad = E_MI_SNR_PAD_ID_0;
  // initBaseModule, in its order.
  if (!Ok(MI_SYS_Init(), "MI_SYS_Init", error)) return false;
  if (!Ok(MI_SNR_SetPlaneMode(pad, FALSE), "MI_SNR_SetPlaneMode", error)) return false;
  MI_U32 count = 0;
  if (!Ok(MI_SNR_QueryResCount(pad, &count), "MI_SNR_QueryResCount", error)) return false;
  // The modes read here are not used afterwards; the loop only requires that each one can be read.
  for (MI_U32 i = 0; i < count; ++i) {
    MI_SNR_Res_t res{};
    if (!Ok(MI_SNR_GetRes(pad, static_cast<MI_U8>(i), &res), "MI_SNR_GetRes", error)) return false;
  }
  MI_SNR_PlaneInfo_t plane{};  // the daemon knows its model; the harness asks the sensor
  if (!Ok(MI_SNR_GetPlaneInfo(pad, 0, &plane), "MI_SNR_GetPlaneInfo", error)) return false;
  if (!Ok(MI_SNR_SetRes(pad, ModeIndexFor(plane.s8SensorName)), "MI_SNR_SetRes", error)) {
    return false;
  }
  if (!Ok(MI_SNR_Enable(pad), "MI_SNR_Enable", error)) return false;
  MI_U32 sensor_fps = 0;
  if (!Ok(MI_SNR_GetFps(pad, &sensor_fps), "MI_SNR_GetFps", error)) return false;
  MI_SNR_PADInfo_t pad_info{};
  if (!Ok(MI_SNR_GetPadInfo(pad, &pad_info), "MI_SNR_GetPadInfo", error)) return false;
  // Read a second time because the first read came before the mode was chosen. The capture
  // rectangle and pixel format taken from this one size and type everything downstream.
  if (!Ok(MI_SNR_GetPlaneInfo(pad, 0, &plane), "MI_SNR_GetPlaneInfo", error)) return false;
  const int cap_w = plane.stCapRect.u16Width, cap_h = plane.stCapRect.u16Height;
  const MI_SYS_PixelFormat_e raw = MI_SYS_BAYER_FORMAT(plane.ePixPrecision, plane.eBayerId);

  MI_VIF_DevAttr_t dev{};
  dev.eIntfMode = pad_info.eIntfMode;
  dev.eWorkMode = E_MI_VIF_WORK_MODE_1MULTIPLEX;
  dev.eHDRType = E_MI_VIF_HDR_TYPE_OFF;
  dev.eClkEdge = 2;
  dev.eDataSeq = pad_info.eIntfMode == E_MI_VIF_MODE_MIPI ? pad_info.unIntfAttr.au32Words[2] : 2;
  if (!Ok(MI_VIF_SetDevAttr(0, &dev), "MI_VIF_SetDevAttr", error)) return false;
  if (!Ok(MI_VIF_EnableDev(0), "MI_VIF_EnableDev", error)) return false;
  MI_VIF_ChnPortAttr_t vif{};
  // Capture and destination sizes are equal, so VIF passes the picture on unscaled.
  vif.stCapRect = {0, 0, static_cast<MI_U16>(cap_w), static_cast<MI_U16>(cap_h)};
  vif.stDestSize = {static_cast<MI_U16>(cap_w), static_cast<MI_U16>(cap_h)};
  vif.eCapSel = E_MI_SYS_FIELDTYPE_BOTH;
  vif.eScanMode = E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE;
  vif.ePixFormat = raw;
  vif.eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  if (!Ok(MI_VIF_SetChnPortAttr(0, 0, &vif), "MI_VIF_SetChnPortAttr", error)) return false;
  MI_SYS_ChnPort_t vif_port = Port(E_MI_MODULE_ID_VIF, 0, 0, 0);
  MI_SYS_SetChnOutputPortDepth(&vif_port, 0, 6);  // result ignored, as the daemon does
  if (!Ok(MI_VIF_EnableChnPort(0, 0), "MI_VIF_EnableChnPort", error)) return false;

  // The rotation is set before the engine's channel exists.
  const MI_SYS_Rotate_e rotate = static_cast<MI_SYS_Rotate_e>((config.rotation / 90) % 4);
  // The quotient is used directly as the enum value: 90 gives 1, 180 gives 2, 270 gives 3, and 360
  // wraps to 0.
  if (!Ok(MI_VPE_SetChannelRotation(0, rotate), "MI_VPE_SetChannelRotation", error)) return false;
  MI_VPE_ChannelPara_t param{};
  param.e3DNRLevel = E_MI_VPE_3DNR_LEVEL1;
  if (!Ok(MI_VPE_SetChannelParam(0, &param), "MI_VPE_SetChannelParam", error)) return false;
  MI_VPE_ChannelAttr_t vpe{};
  vpe.u16MaxW = static_cast<MI_U16>(cap_w);
  vpe.u16MaxH = static_cast<MI_U16>(cap_h);
  vpe.ePixFmt = raw;
  vpe.eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
  if (!Ok(MI_VPE_CreateChannel(0, &vpe), "MI_VPE_CreateChannel", error)) return false;
  if (!Ok(MI_VPE_StartChannel(0), "MI_VPE_StartChannel", error)) return false;
  MI_SYS_ChnPort_t vpe_in = Port(E_MI_MODULE_ID_VPE, 0, 0, 0);
  // Both ends use the rate read back from the sensor, not config.sensor_fps, which is only applied
  // to the sensor at the end of Up. The realtime binding goes with the realtime running mode given
  // to the VPE channel.
  if (!Ok(MI_SYS_BindChnPort2(&vif_port, &vpe_in, sensor_fps, sensor_fps,
                              E_MI_SYS_BIND_TYPE_REALTIME, 0),
          "MI_SYS_BindChnPort2", error)) {
    return false;
  }
  // Set only once VIF is bound to VPE. From here on Down undoes the whole base, including all
  // three VPE ports, even if Up fails before enabling them.
  base_up_ = true;

  // StartStreams: the engine's three ports, then a scaler and an encoder per stream.
  const MI_U32 rate = static_cast<MI_U32>(config.sensor_fps);  // the "stream rate"
  // A quarter turn exchanges the sides of port 0: a 1920x1080 capture leaves it as 1080x1920.
  // Ports 1 and 2 stay 640x480 at every rotation.
  const bool swap = config.rotation == 90 || config.rotation == 270;
  const int port0_w = swap ? cap_h : cap_w, port0_h = swap ? cap_w : cap_h;
  const int port_size[3][2] = {
      {port0_w, port0_h}, {kSubPortWidth, kSubPortHeight}, {kSubPortWidth, kSubPortHeight}};
  for (MI_U32 p = 0; p < 3; ++p) {
    MI_VPE_PortMode_t mode{};
    // The current mode is read first so that fields not assigned below go back unchanged.
    if (!Ok(MI_VPE_GetPortMode(0, p, &mode), "MI_VPE_GetPortMode", error)) return false;
    mode.u16Width = static_cast<MI_U16>(std::max(port_size[p][0], kMinWidth));
    mode.u16Height = static_cast<MI_U16>(std::max(port_size[p][1], kMinHeight));
    mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    mode.eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
    if (!Ok(MI_VPE_SetPortMode(0, p, &mode), "MI_VPE_SetPortMode", error)) return false;
    MI_SYS_ChnPort_t out = Port(E_MI_MODULE_ID_VPE, 0, 0, p);
    if (!Ok(MI_SYS_SetChnOutputPortDepth(&out, 2, 5), "MI_SYS_SetChnOutputPortDepth", error)) {
      return false;
    }
    if (!Ok(MI_VPE_EnablePort(0, p), "MI_VPE_EnablePort", error)) return false;
  }

  devids_.assign(config.streams.size(), 0);
  for (size_t i = 0; i < config.streams.size(); ++i) {
    const StreamConfig& s = config.streams[i];
    const MI_U32 chn = static_cast<MI_U32>(i);
    // Only the width decides. A 640x360 stream takes the 640x480 picture of port 1, while a
    // 1280x720 one takes the full picture of port 0. Down repeats this test to unbind, so the two
    // must stay the same.
    const bool small = s.width <= kSubPortWidth;
    const int in_w = small ? kSubPortWidth : port0_w, in_h = small ? kSubPortHeight : port0_h;
    MI_DIVP_ChnAttr_t attr{};
    attr.u32MaxWidth = static_cast<MI_U32>(in_w);
    attr.u32MaxHeight = static_cast<MI_U32>(in_h);
    attr.stCropRect = {0, 0, static_cast<MI_U16>(in_w), static_cast<MI_U16>(in_h)};
    if (!Ok(MI_DIVP_CreateChn(chn, &attr), "MI_DIVP_CreateChn", error)) return false;
    // Recorded as soon as the channel exists, so that Down destroys it even if a later step for
    // this stream fails.
    streams_up_.push_back(static_cast<int>(i));
    MI_DIVP_OutputPortAttr_t out{};
    // The scaler gets the minimum but not the encoder's rounding: a configured width of 645 stays
    // 645 here and becomes 640 in EncoderAttr.
    out.u32Width = static_cast<MI_U32>(std::max(s.width, kMinWidth));
    out.u32Height = static_cast<MI_U32>(std::max(s.height, kMinHeight));
    out.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    if (!Ok(MI_DIVP_SetOutputPortAttr(chn, &out), "MI_DIVP_SetOutputPortAttr", error)) return false;
    if (!Ok(MI_DIVP_StartChn(chn), "MI_DIVP_StartChn", error)) return false;
    MI_SYS_ChnPort_t src = Port(E_MI_MODULE_ID_VPE, 0, 0, small ? 1 : 0);
    MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, chn, 0);
    if (!Ok(MI_SYS_SetChnOutputPortDepth(&divp, 1, 3), "MI_SYS_SetChnOutputPortDepth", error)) {
      return false;
    }
    if (!Ok(MI_SYS_BindChnPort(&src, &divp, rate, rate), "MI_SYS_BindChnPort", error)) {
      return false;
    }
    MI_VENC_ChnAttr_t venc = EncoderAttr(s);
    if (!Ok(MI_VENC_CreateChn(static_cast<MI_VENC_CHN>(chn), &venc), "MI_VENC_CreateChn", error)) {
      return false;
    }
    MI_U32 devid = 0;
    // A failed look-up is not an error; device 0 is assumed. The id is stored because Down has to
    // name the same encoder port when it unbinds.
    if (MI_VENC_GetChnDevid(static_cast<MI_VENC_CHN>(chn), &devid) != MI_SUCCESS) devid = 0;
    devids_[i] = devid;
    MI_SYS_ChnPort_t enc = Port(E_MI_MODULE_ID_VENC, devid, chn, 0);
    // The two rates are what enters and what leaves the binding; with the default configuration
    // these are 30 and 15.
    if (!Ok(MI_SYS_BindChnPort2(&divp, &enc, rate, static_cast<MI_U32>(s.fps),
                                E_MI_SYS_BIND_TYPE_FRAME_BASE, 0),
            "MI_SYS_BindChnPort2", error)) {
      // This encoder is not in encoders_up_ yet, so Down would not know to destroy it.
      MI_VENC_DestroyChn(static_cast<MI_VENC_CHN>(chn));
      return false;
    }
    encoders_up_.push_back(static_cast<int>(i));
  }

  // The cold start: the sensor's rate, then its mirror and flip through
  // rotationCorrect on platform 1, which completes the engine's rotation.
  if (!Ok(MI_SNR_SetFps(pad, rate), "MI_SNR_SetFps", error)) return false;
  // The rotation toggles the requested orientation and does not overwrite it. At 180 with mirror
  // requested, mirror ends up off and flip on.
  bool mirror = config.mirror, flip = config.flip;
  if (config.rotation == 90) {
    flip = !flip;
  } else if (config.rotation == 180) {
    mirror = !mirror;
    flip = !flip;
  } else if (config.rotation == 270) {
    mirror = !mirror;
  }
  return Ok(MI_SNR_SetOrien(pad, mirror, flip), "MI_SNR_SetOrien", error);
}

// Unbinds and stops every stage before destroying channels, then destroys encoders ahead of the
// scalers that fed them, and the base last. MI_SYS_Exit is called even when nothing was recorded.
bool Pipeline::Down(std::string* error) {
  bool ok = true;
  // The SDK call is an argument, so it has already run when step is entered. One failure therefore
  // does not skip the remaining teardown, and *error keeps the first failure only.
  auto step = [&](MI_S32 rc, const char* call) {
    if (ok && !Ok(rc, call, error)) ok = false;
  };
  if (base_up_) {
    MI_SYS_ChnPort_t vif = Port(E_MI_MODULE_ID_VIF, 0, 0, 0);
    MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, 0, 0);
    step(MI_SYS_UnBindChnPort(&vif, &vpe), "MI_SYS_UnBindChnPort");
    for (MI_U32 p = 0; p < 3; ++p) step(MI_VPE_DisablePort(0, p), "MI_VPE_DisablePort");
  }
  for (int i : streams_up_) {
    const bool small = config_.streams[static_cast<size_t>(i)].width <= kSubPortWidth;
    MI_SYS_ChnPort_t src = Port(E_MI_MODULE_ID_VPE, 0, 0, small ? 1 : 0);
    MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(i), 0);
    step(MI_SYS_UnBindChnPort(&src, &divp), "MI_SYS_UnBindChnPort");
    step(MI_DIVP_StopChn(static_cast<MI_U32>(i)), "MI_DIVP_StopChn");
  }
  for (int i : encoders_up_) {
    MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(i), 0);
    MI_SYS_ChnPort_t enc =
        Port(E_MI_MODULE_ID_VENC, devids_[static_cast<size_t>(i)], static_cast<MI_U32>(i), 0);
    step(MI_SYS_UnBindChnPort(&divp, &enc), "MI_SYS_UnBindChnPort");
    step(MI_VENC_StopRecvPic(i), "MI_VENC_StopRecvPic");
  }
  for (int i : encoders_up_) step(MI_VENC_DestroyChn(i), "MI_VENC_DestroyChn");
  for (int i : streams_up_) step(MI_DIVP_DestroyChn(static_cast<MI_U32>(i)), "MI_DIVP_DestroyChn");
  if (base_up_) {
    step(MI_VPE_StopChannel(0), "MI_VPE_StopChannel");
    step(MI_VPE_DestroyChannel(0), "MI_VPE_DestroyChannel");
    step(MI_VIF_DisableChnPort(0, 0), "MI_VIF_DisableChnPort");
    step(MI_VIF_DisableDev(0), "MI_VIF_DisableDev");
  }
  step(MI_SYS_Exit(), "MI_SYS_Exit");
  // After a failure the records stay, so a further Down would go through the same steps again.
  if (ok) {
    base_up_ = false;
    streams_up_.clear();
    encoders_up_.clear();
  }
  return ok;
}

// Reception must start before the IDR request; if it fails, no request is made. No member is
// touched, and mi-sim-tool calls this from several threads, each with its own error string.
bool Pipeline::Start(int stream, std::string* error) {
  return Ok(MI_VENC_StartRecvPic(stream), "MI_VENC_StartRecvPic", error) &&
         Ok(MI_VENC_RequestIdr(stream, TRUE), "MI_VENC_RequestIdr", error);
}

bool Pipeline::Stop(int stream, std::string* error) {
  return Ok(MI_VENC_StopRecvPic(stream), "MI_VENC_StopRecvPic", error);
}

// Expects Start to have been called for the stream. The timeout applies to each wait, not to the
// whole call, and a count of 0 succeeds without waiting.
bool Pipeline::Read(int stream, int count, const std::function<void(const Frame&)>& sink,
                    int timeout_ms, std::string* error) {
  const MI_S32 fd = MI_VENC_GetFd(stream);
  if (fd < 0) return Ok(fd, "MI_VENC_GetFd", error);
  std::vector<MI_VENC_Pack_t> packs;
  int got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    // A signal restarts the wait with the full timeout.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *error = "no frame within " + std::to_string(timeout_ms) + " ms";
      return false;
    }
    MI_VENC_ChnStat_t stat{};
    if (!Ok(MI_VENC_Query(stream, &stat), "MI_VENC_Query", error)) return false;
    // Readable but with nothing queued: wait again, which also guarantees that packs[0] exists
    // below.
    if (stat.u32CurPacks == 0) continue;
    // GetStream fills an array owned by the caller, so it is sized from the query. It has to stay
    // unchanged until ReleaseStream, since s points into it.
    packs.assign(stat.u32CurPacks, MI_VENC_Pack_t{});
    MI_VENC_Stream_t s{};
    s.pstPack = packs.data();
    s.u32PackCount = stat.u32CurPacks;
    if (!Ok(MI_VENC_GetStream(stream, &s, kWaitStreamMs), "MI_VENC_GetStream", error)) return false;
    Frame frame;
    frame.packs = static_cast<int>(s.u32PackCount);
    frame.pts_us = packs[0].u64PTS;
    frame.seq = s.u32Seq;
    for (MI_U32 k = 0; k < s.u32PackCount; ++k) {
      const MI_VENC_Pack_t& pack = packs[k];
      // u32Len is counted from pu8Addr, not from the offset: with offset 4 and length 100, 96
      // bytes are copied.
      frame.bytes.insert(frame.bytes.end(), pack.pu8Addr + pack.u32Offset,
                         pack.pu8Addr + pack.u32Len);
      frame.same_pts = frame.same_pts && pack.u64PTS == frame.pts_us;
      // The flag must be set on the last pack and clear on the others. Three packs flagged 0, 0, 1
      // keep this true; 0, 1, 1 makes it false at the second pack, and it stays false.
      frame.frame_end_last =
          frame.frame_end_last && (pack.bFrameEnd != 0) == (k + 1 == s.u32PackCount);
    }
    // The bytes are already copied, so the encoder's buffer goes back before sink runs, and a slow
    // sink does not hold it.
    if (!Ok(MI_VENC_ReleaseStream(stream, &s), "MI_VENC_ReleaseStream", error)) return false;
    sink(frame);
    ++got;
  }
  return true;
}

// Reads from the scaler's output port, so it needs Up but not Start. The depth of 1, 3 that Up
// sets on this port is what allows a buffer to be taken.
bool Pipeline::Grab(int stream, std::vector<uint8_t>* nv12, int* width, int* height, int* stride,
                    std::string* error) {
  MI_SYS_ChnPort_t port = Port(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(stream), 0);
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE handle = 0;
  if (!Ok(MI_SYS_ChnOutputPortGetBuf(&port, &info, &handle), "MI_SYS_ChnOutputPortGetBuf", error)) {
    return false;
  }
  const MI_SYS_FrameData_t& f = info.stFrameData;
  *width = f.u16Width;
  *height = f.u16Height;
  *stride = static_cast<int>(f.u32Stride[0]);
  const size_t luma = static_cast<size_t>(f.u32Stride[0]) * f.u16Height;
  // The chroma plane has half the rows, rounded up, so a height of 361 gives 181. At stride 640
  // and height 360 the planes take 230400 and 115200 bytes.
  const size_t chroma = static_cast<size_t>(f.u32Stride[1]) * ((f.u16Height + 1) / 2);
  const auto* y = static_cast<const uint8_t*>(f.pVirAddr[0]);
  const auto* uv = static_cast<const uint8_t*>(f.pVirAddr[1]);
  // The planes are joined with their row padding kept, so chroma starts at stride times height in
  // the result; callers must step by the stride, not the width.
  nv12->assign(y, y + luma);
  nv12->insert(nv12->end(), uv, uv + chroma);
  // Returned only after both copies, because the plane addresses belong to the buffer. If this
  // fails, the outputs have already been filled.
  return Ok(MI_SYS_ChnOutputPortPutBuf(handle), "MI_SYS_ChnOutputPortPutBuf", error);
}

}  // namespace hovar::mi_sim::tools
