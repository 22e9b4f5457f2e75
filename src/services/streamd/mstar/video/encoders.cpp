/*
 * Creates the SDK's encoder channels, links each to its scaler channel and switches reception on
 * and off as consumers come and go. Two records are kept apart: built_ holds what tear-down still
 * has to unbind and destroy, list_ holds what start requests may act on. CreatePipeline fills
 * both, Restore then applies the counts gathered while no encoder was listed, and UnbindAndStop
 * has to come before DestroyAll. Where two locks are held together, the channel's lock is taken
 * first and listMu_ inside it.
 */
#include "services/streamd/mstar/video/encoders.h"

#include <algorithm>

#include "interfaces/thread_annotations.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"
#include "services/streamd/mstar/video/venc_attr.h"

namespace hovar::streamd::video {
namespace {

// The background rate when the sensor cannot tell its own.
constexpr uint32_t kDefaultSensorFps = 30;

Error StreamTypeNotFound(StreamType t) {
  return Error::Wrap(Sprintf("stream type %d", static_cast<int>(t)), ErrNotFound);
}

// Used for both binding and unbinding, so the two calls describe the same link with the same
// rates.
ST_Sys_BindInfo_T BindInfo(int32_t divpChn, uint32_t devId, int32_t chn, uint32_t srcRate,
                           uint32_t dstRate) {
  ST_Sys_BindInfo_T b;
  b.stSrcChnPort = ChnPort(E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(divpChn), 0);
  b.stDstChnPort = ChnPort(E_MI_MODULE_ID_VENC, devId, static_cast<MI_U32>(chn), 0);
  b.u32SrcFrmrate = srcRate;
  b.u32DstFrmrate = dstRate;
  b.eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
  b.u32BindParam = 0;
  return b;
}

uint32_t DeviceOf(int32_t chn) {
  MI_U32 dev = 0;
  // When the device cannot be read, device 0 is assumed and the bind or unbind call goes ahead
  // with it.
  if (MI_VENC_GetChnDevid(chn, &dev) != MI_SUCCESS) dev = 0;
  return dev;
}

}  // namespace

EncoderSet::EncoderSet(std::shared_ptr<Logger> log, std::shared_ptr<BoardInfo> board)
    : log_(std::move(log)), board_(std::move(board)) {}

EncoderSet::Channel* EncoderSet::ChannelOf(int32_t chn) {
  // With six channels, 5 is the last valid number and 6 gives null. The array has a fixed size, so
  // a returned pointer stays valid as long as the set and needs no lock; the fields behind it do.
  if (chn < 0 || static_cast<size_t>(chn) >= channels_.size()) return nullptr;
  return &channels_[static_cast<size_t>(chn)];
}

// Called with a channel's lock held, so no code may take a channel's lock while holding listMu_:
// the two orders together could deadlock.
bool EncoderSet::Listed(int32_t chn) const {
  MutexLock lock(listMu_);
  return std::any_of(list_.begin(), list_.end(),
                     [chn](const EncoderEntry& e) { return e.chn == chn; });
}

Error EncoderSet::CreatePipeline(uint32_t streamRate, StreamObj s, StreamType t) {
  // s is a copy, so raising a small size to the minimum leaves the caller's settings alone.
  // WriteRoi applies the same minimum, which keeps the regions within the picture size used here.
  s.Width = std::max(s.Width, static_cast<int32_t>(kMinPictureWidth));
  s.Height = std::max(s.Height, static_cast<int32_t>(kMinPictureHeight));
  const Scheme scheme = GetScheme(t);
  const int32_t chn = scheme.VencChan;
  log_->Debugf("vencCreatePipeline() begin::starting VENC channel %d %s %dx%d", chn, s.Codec,
               s.Width, s.Height);
  MI_VENC_ChnAttr_t attr = VencChannelAttr(s);
  if (Error e = SdkResult(MI_VENC_CreateChn(chn, &attr), "MI_VENC_CreateChn")) return e;
  Built b;
  b.entry = {t, chn};
  b.divpChn = scheme.DivpChan;
  b.srcRate = streamRate;
  b.dstRate = static_cast<uint32_t>(s.Fps);
  ST_Sys_BindInfo_T bind = BindInfo(b.divpChn, DeviceOf(chn), chn, b.srcRate, b.dstRate);
  Error err = SdkResult(ST_Sys_Bind(&bind), "ST_Sys_Bind");
  b.bound = !err;
  // Recorded before the bind error is returned, because the channel exists by now and DestroyAll
  // finds it through built_. The bound flag tells UnbindAndStop whether there is a link to undo.
  built_.push_back(b);
  if (err) return err;
  {
    MutexLock lock(listMu_);
    list_.push_back(b.entry);
  }
  log_->Debug("vencCreatePipeline() pass");
  return {};
}

Error EncoderSet::Restore(const VideoAttr& inForce) {
  std::vector<EncoderEntry> list;
  {
    MutexLock lock(listMu_);
    // Working on a copy lets listMu_ go before the channel locks are taken, which keeps the lock
    // order.
    list = list_;
  }
  Error first;
  for (const EncoderEntry& e : list) {
    Channel* ch = ChannelOf(e.chn);
    if (ch == nullptr) continue;
    MutexLock lock(ch->mu);
    // A channel that is already receiving was started by Start after it joined the list; starting
    // it again is not needed.
    if (ch->count <= 0 || ch->receiving) continue;
    if (Error err = StartReception(e.type, e.chn, *ch, inForce); err && !first) first = err;
  }
  return first;
}

Error EncoderSet::Start(StreamType t, const VideoAttr& inForce) {
  const int32_t chn = GetScheme(t).VencChan;
  Channel* ch = ChannelOf(chn);
  if (ch == nullptr) return StreamTypeNotFound(t);
  MutexLock lock(ch->mu);
  // The count goes up before anything can fail and stays up on an error. If reception could not be
  // started, receiving is still false, so the next Start or Restore tries again.
  ++ch->count;
  // Reception follows the count; a channel not created in this run waits
  // for Restore.
  if (!Listed(chn)) return {};
  // A consumer that joins a running encoder (one kept for its linger, or
  // another's) starts with an IDR frame too, not in the middle of a group.
  if (ch->receiving) return SdkResult(MI_VENC_RequestIdr(chn, TRUE), "MI_VENC_RequestIdr");
  return StartReception(t, chn, *ch, inForce);
}

Error EncoderSet::StartReception(StreamType t, int32_t chn, Channel& ch, const VideoAttr& inForce) {
  // Reception is off here, so the regions go in before the first picture.
  Error roi;
  std::optional<size_t> pos = StreamPosition(t);
  // A failure here is held back until reception is on: bad regions cost the caller an error, not
  // the stream.
  if (pos && *pos < inForce.Streams.size()) roi = WriteRoi(chn, inForce.Streams[*pos].StreamAttr);
  if (Error e = SdkResult(MI_VENC_StartRecvPic(chn), "MI_VENC_StartRecvPic")) return e;
  // Set before the IDR request, so that a failure of that request still leaves the flag matching
  // the SDK.
  ch.receiving = true;
  if (Error e = SdkResult(MI_VENC_RequestIdr(chn, TRUE), "MI_VENC_RequestIdr")) return e;
  if (roi) return roi;
  log_->Debugf("Start VENC-stream %v OK", t);
  return {};
}

Error EncoderSet::Stop(StreamType t) {
  const int32_t chn = GetScheme(t).VencChan;
  Channel* ch = ChannelOf(chn);
  if (ch == nullptr) return StreamTypeNotFound(t);
  MutexLock lock(ch->mu);
  if (ch->count == 0) return {};
  // Going from 2 consumers to 1 ends here; from 1 to 0 goes on to the SDK. While the pipeline is
  // down receiving is false, so just the count changes.
  if (--ch->count > 0 || !ch->receiving) return {};
  if (Error e = SdkResult(MI_VENC_StopRecvPic(chn), "MI_VENC_StopRecvPic")) return e;
  ch->receiving = false;
  log_->Debugf("Stop VENC-stream %v OK", t);
  return {};
}

Error EncoderSet::SetRoiIfReceiving(StreamType t, const StreamObj& s) {
  const int32_t chn = GetScheme(t).VencChan;
  Channel* ch = ChannelOf(chn);
  if (ch == nullptr) return {};
  MutexLock lock(ch->mu);
  if (ch->count <= 0 || !Listed(chn)) return {};
  return SetRoi(chn, s, *ch);
}

Error EncoderSet::SetRoi(int32_t chn, const StreamObj& s, Channel& ch) {
  // The slots are rewritten with reception off; it is on afterwards whatever
  // it was before.
  if (Error e = SdkResult(MI_VENC_StopRecvPic(chn), "MI_VENC_StopRecvPic")) return e;
  // Should the restart below fail, the flag stays false and a later Start or Restore brings
  // reception back.
  ch.receiving = false;
  Error roi = WriteRoi(chn, s);
  if (Error e = SdkResult(MI_VENC_StartRecvPic(chn), "MI_VENC_StartRecvPic")) return e;
  ch.receiving = true;
  return roi;
}

Error EncoderSet::WriteRoi(int32_t chn, const StreamObj& s) {
  const uint32_t maxW =
      static_cast<uint32_t>(std::max(s.Width, static_cast<int32_t>(kMinPictureWidth)));
  const uint32_t maxH =
      static_cast<uint32_t>(std::max(s.Height, static_cast<int32_t>(kMinPictureHeight)));
  // Every slot is disabled first, so a region dropped from the settings, or one skipped below,
  // does not stay active. Failures are logged and the remaining slots are still handled.
  for (uint32_t i = 0; i < kRoiSlots; ++i) {
    MI_VENC_RoiCfg_t slot{};
    if (MI_S32 rc = MI_VENC_GetRoiCfg(chn, i, &slot); rc != MI_SUCCESS) {
      log_->Errorf("MI_VENC_GetRoiCfg(%d) err %d", i, rc);
    }
    slot.u32Index = i;
    slot.bEnable = FALSE;
    if (MI_S32 rc = MI_VENC_SetRoiCfg(chn, &slot); rc != MI_SUCCESS) {
      log_->Errorf("MI_VENC_SetRoiCfg(%d) err %d", i, rc);
    }
  }
  if (!s.Roi.Enabled) {
    log_->Debugf("Set VENC-ROI: venc=%d state=FALSE", chn);
    return {};
  }
  const E_PLATFORM platform = board_->PlatformIs();
  bool filled = false;
  int32_t lastQp = 0;
  for (size_t k = 0; k < s.Roi.Rect.size() && k < kRoiSlots; ++k) {
    std::optional<MI_VENC_Rect_t> rect = RoiRect(s.Roi.Rect[k], maxW, maxH);
    // Slot k belongs to rectangle k, so a skipped rectangle leaves a gap: if the second of three
    // is rejected, slots 0 and 2 are filled and 1 stays disabled.
    if (!rect) continue;
    MI_VENC_RoiCfg_t slot{};
    if (MI_S32 rc = MI_VENC_GetRoiCfg(chn, static_cast<MI_U32>(k), &slot); rc != MI_SUCCESS) {
      log_->Errorf("MI_VENC_GetRoiCfg(%d) err %d", k, rc);
    }
    Result<RoiQp> qp = RoiQpFor(platform, s.Roi.RoiQP);
    if (!qp) return qp.error();
    slot.bAbsQp = qp->absolute ? TRUE : FALSE;
    slot.s32Qp = qp->qp;
    slot.bEnable = TRUE;
    slot.u32Index = static_cast<MI_U32>(k);
    slot.stRect = *rect;
    if (MI_S32 rc = MI_VENC_SetRoiCfg(chn, &slot); rc != MI_SUCCESS) {
      log_->Errorf("MI_VENC_SetRoiCfg error %d", rc);
      continue;
    }
    filled = true;
    lastQp = qp->qp;
  }
  // The background rate is set just when at least one region was accepted by the SDK.
  if (!filled) {
    log_->Debugf("Set VENC-ROI: venc=%d state=FALSE", chn);
    return {};
  }
  MI_U32 sensorFps = 0;
  if (MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &sensorFps) != MI_SUCCESS) sensorFps = kDefaultSensorFps;
  MI_VENC_RoiBgFrameRate_t bg{};
  bg.s32SrcFrmRate = static_cast<MI_S32>(sensorFps);
  bg.s32DstFrmRate = static_cast<MI_S32>(RoiBackgroundRate(sensorFps, s.Roi.BgFps));
  if (Error e = SdkResult(MI_VENC_SetRoiBgFrameRate(chn, &bg), "MI_VENC_SetRoiBgFrameRate"))
    return e;
  log_->Debugf("Set VENC-ROI: venc=%d state=%v srcFps=%d dstFps=%d QP=%d[%d]", chn, s.Roi.Enabled,
               bg.s32SrcFrmRate, bg.s32DstFrmRate, s.Roi.RoiQP, lastQp);
  return {};
}

Error EncoderSet::UnbindAndStop() {
  for (Built& b : built_) {
    if (b.bound) {
      ST_Sys_BindInfo_T bind =
          BindInfo(b.divpChn, DeviceOf(b.entry.chn), b.entry.chn, b.srcRate, b.dstRate);
      if (Error e = SdkResult(ST_Sys_UnBind(&bind), "ST_Sys_UnBind")) return e;
      // Cleared at once, so that a repeated call after a later failure does not unbind the same
      // link twice.
      b.bound = false;
    }
    Channel* ch = ChannelOf(b.entry.chn);
    MutexLock lock(ch->mu);
    if (Error e = SdkResult(MI_VENC_StopRecvPic(b.entry.chn), "MI_VENC_StopRecvPic")) return e;
    // The count is left as it is; with the flag cleared, Restore in the next run starts the
    // channel again for the consumers still counted.
    ch->receiving = false;
  }
  return {};
}

void EncoderSet::DestroyAll() {
  // The predicate itself destroys the channel, and its result decides whether the entry goes: if
  // the second of three fails, built_ keeps that one alone.
  std::erase_if(built_, [this](const Built& b) {
    if (Error e = SdkResult(MI_VENC_DestroyChn(b.entry.chn), "MI_VENC_DestroyChn")) {
      log_->Errorf("vencDestroyChannel() fail: %s", e);
      return false;
    }
    return true;
  });
}

void EncoderSet::Clear() {
  MutexLock lock(listMu_);
  // From here Listed is false for every channel, so Start merely counts.
  list_.clear();
}

size_t EncoderSet::Size() const {
  MutexLock lock(listMu_);
  return list_.size();
}

std::optional<EncoderEntry> EncoderSet::At(size_t i) const {
  MutexLock lock(listMu_);
  // The list may have shrunk since the caller asked for Size, so an index past the end is an
  // ordinary outcome. The entry is returned as a copy, usable after the lock is released.
  if (i >= list_.size()) return std::nullopt;
  return list_[i];
}

}  // namespace hovar::streamd::video
