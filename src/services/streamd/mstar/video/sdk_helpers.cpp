/*
 * Wraps the chip SDK's capture, processing and scaler calls in two layers. The ST_ helpers run
 * several SDK calls in order, print each outcome and return the raw code; the lower-case wrappers
 * fill in the records, call a helper or the SDK directly, and turn the code into an Error through
 * SdkResult. Frames flow from VIF to VPE to DIVP, linked by the bind wrappers, and each unbind
 * must name the same two ends as its bind. No state is kept here, so callers must track which
 * channels, ports and bindings exist.
 */
#include "services/streamd/mstar/video/sdk_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace hovar::streamd::video {
namespace {

// One whole line per write, so helper lines never interleave with log lines.
[[gnu::format(printf, 1, 2)]] void PrintLine(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // Covers both an encoding error, which is negative, and empty output.
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, not what it stored. With n = 300
  // only 255 characters are in the buffer, so the length is capped there and the terminator is not
  // written out.
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  [[maybe_unused]] ssize_t w = ::write(STDOUT_FILENO, line, len);
}

// Prints the helper's pass or fail line for one SDK call and hands its result on.
MI_S32 Step(const char* helper, int line, MI_S32 rc) {
  if (rc == MI_SUCCESS) {
    PrintLine("[%s %d]exec function pass\n", helper, line);
  } else {
    // The cast makes a negative code print as its bit pattern: -1 appears as ffffffff.
    PrintLine("[%s %d]exec function failed, error:%x\n", helper, line, static_cast<unsigned>(rc));
  }
  return rc;
}

// A macro rather than a function, so that __func__ and __LINE__ name the helper and the place of
// the call. It only reports: a failing call does not stop the helper.
#define ST_STEP(call) Step(__func__, __LINE__, (call))
// Returns from the enclosing helper on failure, so later steps are skipped and earlier ones are
// not undone. The call is evaluated once, and the do-while makes the macro a single statement,
// usable in an unbraced if.
#define ST_CHECK(call)                             \
  do {                                             \
    MI_S32 rc_ = Step(__func__, __LINE__, (call)); \
    if (rc_ != MI_SUCCESS) return rc_;             \
  } while (0)

// Interface modes whose attribute words the VIF device record takes over.
constexpr MI_U32 kIntfParallel = E_MI_VIF_MODE_BT656;
constexpr MI_U32 kIntfMipi = E_MI_VIF_MODE_MIPI;
// Value of the clock-edge and data-sequence words when the interface gives none.
constexpr MI_U32 kDefaultDevWord = 2;
// Each pair below is passed as user depth, then buffer depth: the frames user code may take from a
// port, and the buffers queued for it in total.
constexpr MI_U32 kVifPortDepthUser = 0;
constexpr MI_U32 kVifPortDepthBuffers = 6;
constexpr MI_U32 kVpePortDepthUser = 2;
constexpr MI_U32 kVpePortDepthBuffers = 5;
constexpr MI_U32 kDivpPortDepthUser = 1;
constexpr MI_U32 kDivpPortDepthBuffers = 3;
constexpr MI_S32 kParamRefused = -1;

}  // namespace

// The meaning of the pad's attribute words depends on the interface mode. Parallel input supplies
// the clock edge in word 7 and the sync settings in words 1 to 6; MIPI supplies the data sequence
// in word 2. Words that the mode does not supply get kDefaultDevWord, and the sync settings stay
// zero. The attributes are set before the device is enabled.
MI_S32 ST_Vif_EnableDev(MI_VIF_DEV dev, MI_VIF_HDRType_e hdr, const MI_SNR_PADInfo_t* pad) {
  MI_VIF_DevAttr_t attr{};
  const MI_U32* words = pad->unIntfAttr.au32Words;
  const bool parallel = static_cast<MI_U32>(pad->eIntfMode) == kIntfParallel;
  attr.eIntfMode = pad->eIntfMode;
  attr.eWorkMode = E_MI_VIF_WORK_MODE_1MULTIPLEX;
  attr.eHDRType = hdr;
  attr.eClkEdge = parallel ? words[7] : kDefaultDevWord;
  attr.eDataSeq = static_cast<MI_U32>(pad->eIntfMode) == kIntfMipi ? words[2] : kDefaultDevWord;
  attr.eBitOrder = 0;
  if (parallel) {
    attr.stSyncAttr = {words[1], words[2], words[3], words[4], words[5], words[6]};
  }
  ST_CHECK(MI_VIF_SetDevAttr(dev, &attr));
  ST_CHECK(MI_VIF_EnableDev(dev));
  return MI_SUCCESS;
}

// Only sets the port's attributes; frames flow after ST_Vif_StartPort enables it. The record holds
// 32-bit values but the SDK takes 16-bit ones, so rectangle and destination values must fit in 16
// bits.
MI_S32 ST_Vif_CreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T* info) {
  MI_VIF_ChnPortAttr_t attr{};
  attr.stCapRect = {static_cast<MI_U16>(info->u32RectX), static_cast<MI_U16>(info->u32RectY),
                    static_cast<MI_U16>(info->u32RectWidth),
                    static_cast<MI_U16>(info->u32RectHeight)};
  attr.stDestSize = {static_cast<MI_U16>(info->u32DestWidth),
                     static_cast<MI_U16>(info->u32DestHeight)};
  attr.eCapSel = E_MI_SYS_FIELDTYPE_BOTH;
  attr.eScanMode = info->u32IsInterlace ? E_MI_SYS_FRAME_SCAN_MODE_INTERLACE
                                        : E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE;
  attr.ePixFormat = info->ePixFormat;
  attr.eFrameRate = info->eFrameRate;
  ST_CHECK(MI_VIF_SetChnPortAttr(chn, port, &attr));
  return MI_SUCCESS;
}

MI_S32 ST_Vif_StartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port) {
  MI_SYS_ChnPort_t out = ChnPort(E_MI_MODULE_ID_VIF, dev, chn, port);
  // The capture port works with the SDK's default depth as well.
  ST_STEP(MI_SYS_SetChnOutputPortDepth(&out, kVifPortDepthUser, kVifPortDepthBuffers));
  ST_CHECK(MI_VIF_EnableChnPort(chn, port));
  return MI_SUCCESS;
}

// The noise reduction level and HDR type are set as channel parameters before the channel is
// created with its maximum size. A begin line without a matching end line in the output means that
// creation stopped early.
MI_S32 ST_Vpe_CreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T* info) {
  PrintLine("ST_Vpe_CreateChannel() begin...\n");
  MI_VPE_ChannelPara_t param{};
  param.eHDRType = info->eHDRtype;
  param.e3DNRLevel = info->e3DNRLevel;
  // Called without Step, so a success here prints no pass line.
  MI_S32 rc = MI_VPE_SetChannelParam(chn, &param);
  if (rc == kParamRefused) {
    PrintLine("[%s %d]exec function failed, error:%x\n", "MI_VPE_SetChannelParam", __LINE__,
              static_cast<unsigned>(rc));
    return rc;
  }
  MI_VPE_ChannelAttr_t attr{};
  attr.u16MaxW = info->u16VpeMaxW;
  attr.u16MaxH = info->u16VpeMaxH;
  attr.ePixFmt = info->eFormat;
  attr.eHDRType = info->eHDRtype;
  attr.eRunningMode = info->eRunningMode;
  attr.bRotation = info->bRotation;
  ST_CHECK(MI_VPE_CreateChannel(chn, &attr));
  PrintLine("... ST_Vpe_CreateChannel() end\n");
  return MI_SUCCESS;
}

MI_S32 ST_Vpe_StartPort(MI_VPE_PORT port, const ST_VPE_PortInfo_T* info) {
  MI_VPE_PortMode_t mode{};
  // The current mode is read first so that fields not assigned below keep the SDK's values when
  // the mode is written back.
  ST_CHECK(MI_VPE_GetPortMode(info->DepVpeChannel, port, &mode));
  mode.u16Width = info->u16OutputWidth;
  mode.u16Height = info->u16OutputHeight;
  mode.ePixelFormat = info->ePixelFormat;
  mode.eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
  ST_CHECK(MI_VPE_SetPortMode(info->DepVpeChannel, port, &mode));
  MI_SYS_ChnPort_t out = ChnPort(E_MI_MODULE_ID_VPE, 0, info->DepVpeChannel, port);
  // Unlike on the capture port, a refused depth is fatal here, and the port is then left disabled.
  ST_CHECK(MI_SYS_SetChnOutputPortDepth(&out, kVpePortDepthUser, kVpePortDepthBuffers));
  ST_CHECK(MI_VPE_EnablePort(info->DepVpeChannel, port));
  return MI_SUCCESS;
}

MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T* info) {
  MI_SYS_ChnPort_t src = info->stSrcChnPort;
  MI_SYS_ChnPort_t dst = info->stDstChnPort;
  // The calls get the addresses of local copies, so the caller's const record is never handed to
  // the SDK.
  ST_CHECK(MI_SYS_BindChnPort2(&src, &dst, info->u32SrcFrmrate, info->u32DstFrmrate,
                               info->eBindType, info->u32BindParam));
  PrintLine("src(%d-%d-%d-%d)  dst(%d-%d-%d-%d)  %d...\n", src.eModId, src.u32DevId, src.u32ChnId,
            src.u32PortId, dst.eModId, dst.u32DevId, dst.u32ChnId, dst.u32PortId, info->eBindType);
  return MI_SUCCESS;
}

// Only the two end points of the record matter here; its rates and bind type are not read.
MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T* info) {
  MI_SYS_ChnPort_t src = info->stSrcChnPort;
  MI_SYS_ChnPort_t dst = info->stDstChnPort;
  ST_CHECK(MI_SYS_UnBindChnPort(&src, &dst));
  return MI_SUCCESS;
}

#undef ST_STEP
#undef ST_CHECK

// The returned Error tests false on success, which lets callers write "if (Error e = ...) return
// e". Since name is the wrapper's direct callee, a failure inside an ST_ helper is reported under
// the helper's name, and the SDK call that failed shows only in the printed line.
Error SdkResult(MI_S32 rc, const char* name) {
  if (rc == MI_SUCCESS) return {};
  return Error::Wrap(name, ErrSdkCall);
}

// The record starts zeroed, so fields not set here are zero. The same four numbers can address an
// input or an output port; the SDK call it is passed to decides which.
MI_SYS_ChnPort_t ChnPort(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  MI_SYS_ChnPort_t p{};
  p.eModId = module;
  p.u32DevId = dev;
  p.u32ChnId = chn;
  p.u32PortId = port;
  return p;
}

Error vifEnableDev(MI_VIF_DEV dev, MI_VIF_HDRType_e hdr, const MI_SNR_PADInfo_t& pad) {
  return SdkResult(ST_Vif_EnableDev(dev, hdr, &pad), "ST_Vif_EnableDev");
}

Error vifDisableDev(MI_VIF_DEV dev) {
  return SdkResult(MI_VIF_DisableDev(dev), "MI_VIF_DisableDev");
}

Error vifCreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T& info) {
  return SdkResult(ST_Vif_CreatePort(chn, port, &info), "ST_Vif_CreatePort");
}

Error vifStartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port) {
  return SdkResult(ST_Vif_StartPort(dev, chn, port), "ST_Vif_StartPort");
}

Error vifStopPort(MI_VIF_CHN chn, MI_VIF_PORT port) {
  return SdkResult(MI_VIF_DisableChnPort(chn, port), "MI_VIF_DisableChnPort");
}

Error vpeCreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T& info) {
  return SdkResult(ST_Vpe_CreateChannel(chn, &info), "ST_Vpe_CreateChannel");
}

Error vpeDestroyChannel(MI_VPE_CHANNEL chn) {
  return SdkResult(MI_VPE_DestroyChannel(chn), "MI_VPE_DestroyChannel");
}

Error vpeStartChannel(MI_VPE_CHANNEL chn) {
  return SdkResult(MI_VPE_StartChannel(chn), "MI_VPE_StartChannel");
}

Error vpeStopChannel(MI_VPE_CHANNEL chn) {
  return SdkResult(MI_VPE_StopChannel(chn), "MI_VPE_StopChannel");
}

// The size is raised before it is narrowed to 16 bits, each side on its own: 200 x 100 becomes 240
// x 128, and 640 x 100 becomes 640 x 128, so the aspect ratio can change.
Error vpeStartPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port, uint32_t width, uint32_t height) {
  ST_VPE_PortInfo_T info;
  info.DepVpeChannel = chn;
  info.u16OutputWidth = static_cast<MI_U16>(std::max(width, kMinPictureWidth));
  info.u16OutputHeight = static_cast<MI_U16>(std::max(height, kMinPictureHeight));
  info.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  info.eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
  return SdkResult(ST_Vpe_StartPort(port, &info), "ST_Vpe_StartPort");
}

Error vpeStopPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port) {
  return SdkResult(MI_VPE_DisablePort(chn, port), "MI_VPE_DisablePort");
}

namespace {
// Both bind and unbind build their ends from these two functions, which keeps the pairs identical.
MI_SYS_ChnPort_t VifSource() { return ChnPort(E_MI_MODULE_ID_VIF, 0, 0, 0); }
MI_SYS_ChnPort_t VpeInput(MI_VPE_CHANNEL chn) { return ChnPort(E_MI_MODULE_ID_VPE, 0, chn, 0); }
}  // namespace

// Calls the SDK directly instead of going through ST_Sys_Bind, so no helper line is printed. The
// real-time bind type is what the longer bind call is needed for.
Error vpeBind2Vif(MI_VPE_CHANNEL chn, uint32_t srcRate, uint32_t dstRate) {
  MI_SYS_ChnPort_t src = VifSource();
  MI_SYS_ChnPort_t dst = VpeInput(chn);
  return SdkResult(
      MI_SYS_BindChnPort2(&src, &dst, srcRate, dstRate, E_MI_SYS_BIND_TYPE_REALTIME, 0),
      "MI_SYS_BindChnPort2");
}

Error vpeUnBind2Vif(MI_VPE_CHANNEL chn) {
  MI_SYS_ChnPort_t src = VifSource();
  MI_SYS_ChnPort_t dst = VpeInput(chn);
  return SdkResult(MI_SYS_UnBindChnPort(&src, &dst), "MI_SYS_UnBindChnPort");
}

// Creates the channel and then sets its output, so it can fail with the channel already existing.
// The input size serves as both the maximum and the crop, so the whole picture is scaled;
// rotation, mirroring, noise reduction and deinterlacing are off.
Error divpCreateChannel(MI_DIVP_CHN chn, uint32_t inWidth, uint32_t inHeight, uint32_t outWidth,
                        uint32_t outHeight, bool* created) {
  MI_DIVP_ChnAttr_t attr{};
  attr.u32MaxWidth = inWidth;
  attr.u32MaxHeight = inHeight;
  attr.eTnrLevel = E_MI_DIVP_TNR_LEVEL_OFF;
  attr.eDiType = E_MI_DIVP_DI_TYPE_OFF;
  attr.eRotateType = E_MI_SYS_ROTATE_NONE;
  attr.stCropRect = {0, 0, static_cast<MI_U16>(inWidth), static_cast<MI_U16>(inHeight)};
  attr.bHorMirror = FALSE;
  attr.bVerMirror = FALSE;
  if (Error e = SdkResult(MI_DIVP_CreateChn(chn, &attr), "MI_DIVP_CreateChn")) return e;
  // Set before the output step so that a caller seeing an error knows it still has a channel to
  // destroy. It is never set to false here, so the caller must initialise it.
  if (created != nullptr) *created = true;
  MI_DIVP_OutputPortAttr_t out{};
  out.u32Width = std::max(outWidth, kMinPictureWidth);
  out.u32Height = std::max(outHeight, kMinPictureHeight);
  out.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  out.eCompMode = E_MI_SYS_COMPRESS_MODE_NONE;
  return SdkResult(MI_DIVP_SetOutputPortAttr(chn, &out), "MI_DIVP_SetOutputPortAttr");
}

Error divpDestroyChn(MI_DIVP_CHN chn) {
  return SdkResult(MI_DIVP_DestroyChn(chn), "MI_DIVP_DestroyChn");
}

Error divpStartChannel(MI_DIVP_CHN chn) {
  return SdkResult(MI_DIVP_StartChn(chn), "MI_DIVP_StartChn");
}

Error divpStopChannel(MI_DIVP_CHN chn) {
  return SdkResult(MI_DIVP_StopChn(chn), "MI_DIVP_StopChn");
}

// The scaler's dst record is used twice: as an output port when its depth is set, and as the
// receiving end of the bind. A failed depth call returns before anything is bound, so there is
// then no binding to undo.
Error divpBind2Vpe(MI_VPE_CHANNEL vpeChn, MI_VPE_PORT vpePort, MI_DIVP_CHN divpChn, MI_U32 divpPort,
                   uint32_t srcRate, uint32_t dstRate) {
  MI_SYS_ChnPort_t src = ChnPort(E_MI_MODULE_ID_VPE, 0, vpeChn, vpePort);
  MI_SYS_ChnPort_t dst = ChnPort(E_MI_MODULE_ID_DIVP, 0, divpChn, divpPort);
  // Snapshots take frames from the scaler's port, so it keeps one for the user.
  if (Error e =
          SdkResult(MI_SYS_SetChnOutputPortDepth(&dst, kDivpPortDepthUser, kDivpPortDepthBuffers),
                    "MI_SYS_SetChnOutputPortDepth")) {
    return e;
  }
  return SdkResult(MI_SYS_BindChnPort(&src, &dst, srcRate, dstRate), "MI_SYS_BindChnPort");
}

// Undoes only the bind; the port depth set by divpBind2Vpe stays as it was.
Error divpUnBind2Vpe(MI_VPE_CHANNEL vpeChn, MI_VPE_PORT vpePort, MI_DIVP_CHN divpChn,
                     MI_U32 divpPort) {
  MI_SYS_ChnPort_t src = ChnPort(E_MI_MODULE_ID_VPE, 0, vpeChn, vpePort);
  MI_SYS_ChnPort_t dst = ChnPort(E_MI_MODULE_ID_DIVP, 0, divpChn, divpPort);
  return SdkResult(MI_SYS_UnBindChnPort(&src, &dst), "MI_SYS_UnBindChnPort");
}

}  // namespace hovar::streamd::video
