// MI_VENC_*: the encoder channels.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// The module id goes into every error code built here, so a caller can tell an encoder failure
// from the same kind of failure in another module.
constexpr int kVenc = E_MI_MODULE_ID_VENC;
// Highest quantiser accepted by the VBR, fixed-QP and region checks. For a relative region QP it
// also bounds the offset, from -51 to 51.
constexpr int kMaxQp = 51;

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers are 32 bits wide: the record holds an address, so its size differs
// on a 64-bit host.
static_assert(sizeof(MI_VENC_Pack_t) == 136, "the board's pack record is 136 bytes");
#endif

// The channel number is signed, so negatives are refused too. It must pass before it indexes
// sim.enc or sim.m.venc.
bool ValidChn(MI_VENC_CHN chn) { return chn >= 0 && chn < kVencChns; }

// A frame rate is the fraction num / den, 25/1 for example; a zero in either place is refused.
int32_t CheckRate(uint32_t num, uint32_t den) {
  return num == 0 || den == 0 ? Err(kVenc, E_MI_ERR_ILLEGAL_PARAM) : 0;
}

int32_t CheckGopRate(uint32_t gop, uint32_t num, uint32_t den) {
  if (gop == 0) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
  return CheckRate(num, den);
}

// Accepts a rate control only if its mode belongs to the channel's codec and its numbers are in
// range. The H.265 modes are read through the H.264 members, so both layouts must agree in the
// fields used here.
int32_t CheckRc(MI_VENC_ModType_e type, const MI_VENC_RcAttr_t& rc) {
  const bool h264 = type == E_MI_VENC_MODTYPE_H264E, h265 = type == E_MI_VENC_MODTYPE_H265E;
  switch (rc.eRcMode) {
    case E_MI_VENC_RC_MODE_H264CBR:
    case E_MI_VENC_RC_MODE_H265CBR: {
      // H265CBR on an H.264 channel picks h265, which is false there, and is refused whatever its
      // bit rate.
      const bool fits = rc.eRcMode == E_MI_VENC_RC_MODE_H264CBR ? h264 : h265;
      const MI_VENC_AttrH264Cbr_t& a = rc.stAttrH264Cbr;
      if (!fits || a.u32BitRate == 0) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      return CheckGopRate(a.u32Gop, a.u32SrcFrmRateNum, a.u32SrcFrmRateDen);
    }
    case E_MI_VENC_RC_MODE_H264VBR:
    case E_MI_VENC_RC_MODE_H265VBR: {
      const bool fits = rc.eRcMode == E_MI_VENC_RC_MODE_H264VBR ? h264 : h265;
      const MI_VENC_AttrH264Vbr_t& a = rc.stAttrH264Vbr;
      // The minimum needs no check against 51 of its own: it may not exceed the maximum, which is
      // already held to 51. Equal values pass.
      if (!fits || a.u32MaxBitRate == 0 || a.u32MaxQp > kMaxQp || a.u32MinQp > a.u32MaxQp) {
        return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      }
      return CheckGopRate(a.u32Gop, a.u32SrcFrmRateNum, a.u32SrcFrmRateDen);
    }
    case E_MI_VENC_RC_MODE_H264FIXQP:
    case E_MI_VENC_RC_MODE_H265FIXQP: {
      const bool fits = rc.eRcMode == E_MI_VENC_RC_MODE_H264FIXQP ? h264 : h265;
      const MI_VENC_AttrH264FixQp_t& a = rc.stAttrH264FixQp;
      if (!fits || a.u32IQp > kMaxQp || a.u32PQp > kMaxQp)
        return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      return CheckGopRate(a.u32Gop, a.u32SrcFrmRateNum, a.u32SrcFrmRateDen);
    }
    case E_MI_VENC_RC_MODE_MJPEGCBR:
      if (type != E_MI_VENC_MODTYPE_JPEGE || rc.stAttrMjpegCbr.u32BitRate == 0) {
        return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      }
      return CheckRate(rc.stAttrMjpegCbr.u32SrcFrmRateNum, rc.stAttrMjpegCbr.u32SrcFrmRateDen);
    case E_MI_VENC_RC_MODE_MJPEGFIXQP:
      // The JPEG quality factor runs from 1 to 99; it is not a quantiser, so kMaxQp plays no part.
      if (type != E_MI_VENC_MODTYPE_JPEGE || rc.stAttrMjpegFixQp.u32Qfactor == 0 ||
          rc.stAttrMjpegFixQp.u32Qfactor > 99) {
        return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      }
      return CheckRate(rc.stAttrMjpegFixQp.u32SrcFrmRateNum, rc.stAttrMjpegFixQp.u32SrcFrmRateDen);
    default:
      return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
  }
}

// Checks the size first, so a bad size is reported even when the by-frame flag is also unset.
// Width must be a multiple of 8 and height even: 1366 leaves 6 over and is refused, while a height
// of 1080 passes the parity test. Output by slice is refused as unsupported.
int32_t CheckPicture(MI_U32 max_w, MI_U32 max_h, MI_U32 w, MI_U32 h, MI_BOOL by_frame) {
  if (w < static_cast<MI_U32>(kMinWidth) || h < static_cast<MI_U32>(kMinHeight) || w > kMaxDim ||
      h > kMaxDim || w % 8 != 0 || h % 2 != 0 || w > max_w || h > max_h) {
    return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
  }
  return by_frame ? 0 : Err(kVenc, E_MI_ERR_NOT_SUPPORT);
}

// Checks the picture, then what is special to the codec, then the rate control, and returns the
// first failure. It changes nothing, so CreateChn can call it before touching the channel.
int32_t CheckAttr(const MI_VENC_ChnAttr_t& attr) {
  const MI_VENC_Attr_t& ve = attr.stVeAttr;
  switch (ve.eType) {
    case E_MI_VENC_MODTYPE_H264E: {
      const MI_VENC_AttrH264_t& a = ve.stAttrH264e;
      if (int32_t rc = CheckPicture(a.u32MaxPicWidth, a.u32MaxPicHeight, a.u32PicWidth,
                                    a.u32PicHeight, a.bByFrame)) {
        return rc;
      }
      if (a.u32Profile > E_MI_VENC_H264E_PROFILE_HIGH) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      break;
    }
    case E_MI_VENC_MODTYPE_H265E: {
      const MI_VENC_AttrH265_t& a = ve.stAttrH265e;
      if (int32_t rc = CheckPicture(a.u32MaxPicWidth, a.u32MaxPicHeight, a.u32PicWidth,
                                    a.u32PicHeight, a.bByFrame)) {
        return rc;
      }
      if (a.u32Profile != E_MI_VENC_H265E_PROFILE_MAIN) return Err(kVenc, E_MI_ERR_NOT_SUPPORT);
      break;
    }
    case E_MI_VENC_MODTYPE_JPEGE: {
      const MI_VENC_AttrJpeg_t& a = ve.stAttrJpeg;
      if (int32_t rc = CheckPicture(a.u32MaxPicWidth, a.u32MaxPicHeight, a.u32PicWidth,
                                    a.u32PicHeight, a.bByFrame)) {
        return rc;
      }
      if (a.u32RestartInterval != 0) return Err(kVenc, E_MI_ERR_NOT_SUPPORT);
      break;
    }
    default:
      return Err(kVenc, E_MI_ERR_NOT_SUPPORT);
  }
  return CheckRc(ve.eType, attr.stRcAttr);
}

// Runs `fn(sim, cfg)` with Sim::mu held after the common checks.
template <typename Fn>
int32_t WithChannel(MI_VENC_CHN chn, Fn fn) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  // System state is tested before the channel number, so a bad number before initialisation gives
  // NOTREADY. The number must be tested before the array access below.
  if (!sim.m.sys_ready) return Err(kVenc, E_MI_ERR_SYS_NOTREADY);
  if (!ValidChn(chn)) return Err(kVenc, E_MI_ERR_INVALID_CHNID);
  return fn(sim, sim.m.venc[chn]);
}

// Makes the descriptor unreadable again, so that poll stops reporting a frame. The caller holds
// ch.mu, which keeps the flag and the queue in step.
void ClearSignalLocked(EncChannel& ch) {
  if (!ch.signalled || ch.fd < 0) return;
  uint64_t value;
  // One read sets an eventfd counter back to zero, whatever it had reached. EAGAIN means it was
  // zero already, which is just as good; after any other error the flag stays set and a later call
  // tries again.
  if (read(ch.fd, &value, sizeof value) == sizeof value || errno == EAGAIN) ch.signalled = false;
}

// Locks are taken in the order sim.mu, then ch.mu, as in the other calls that need both. Nothing
// is changed until all checks have passed.
int32_t CreateChn(MI_VENC_CHN chn, const MI_VENC_ChnAttr_t* attr) {
  return WithChannel(chn, [&](Sim& sim, VencCfg& cfg) {
    if (attr == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (cfg.created) return Err(kVenc, E_MI_ERR_EXIST);
    if (int32_t rc = CheckAttr(*attr)) return rc;
    // Starting from defaults keeps the regions and background rate of an earlier channel with this
    // number from carrying over.
    cfg = VencCfg{};
    cfg.attr = *attr;
    if (attr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) cfg.devid = kJpegDevice;
    cfg.created = true;
    EncChannel& ch = sim.enc[chn];
    std::lock_guard ck(ch.mu);
    ch.created = true;
    ch.receiving = false;
    ch.ClearHistoryLocked();
    // The descriptor is not closed by DestroyChn, so it can still be in use when the number is
    // created again.
    ClearSignalLocked(ch);
    return MI_SUCCESS;
  });
}

// Refuses while the channel is receiving or a stream is still held, so StopRecv and the
// outstanding ReleaseStream calls must come first. The number is checked here as well as in
// WithChannel because ch.ctl is locked before WithChannel runs.
int32_t DestroyChn(MI_VENC_CHN chn) {
  if (!ValidChn(chn)) return Err(kVenc, E_MI_ERR_INVALID_CHNID);
  Sim& sim = Sim::Get();
  EncChannel& ch = sim.enc[chn];
  // ctl makes start, stop and destroy of one channel take turns. It comes before sim.mu and ch.mu;
  // the reverse order could deadlock with StopRecv, which holds ctl while it takes the other two.
  std::lock_guard ctl(ch.ctl);
  // Locals are destroyed in reverse order, so ctl is still held while the encoder closes, and a
  // start on this channel waits for that. Only sim.mu and ch.mu are free by then.
  std::unique_ptr<VideoEncoder> kept;  // closed after the locks are released
  return WithChannel(chn, [&](Sim& s, VencCfg& cfg) {
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    if (s.TouchedLocked(kVenc, chn)) return Err(kVenc, E_MI_ERR_BUSY);
    std::lock_guard ck(ch.mu);
    if (ch.receiving) return Err(kVenc, E_MI_ERR_NOT_PERM);
    // The addresses given out by GetStream point into these frames.
    if (!ch.held.empty()) return Err(kVenc, E_MI_ERR_BUSY);
    kept = std::move(ch.kept);
    ch.created = false;
    ch.queue.clear();
    ClearSignalLocked(ch);
    // Wakes readers blocked in GetStream: their wait also ends when created is false, and they
    // return UNEXIST.
    ch.cv.notify_all();
    cfg = VencCfg{};
    return MI_SUCCESS;
  });
}

// Starts the channel's worker thread, or only notes the call if one is already running, so
// repeated starts succeed.
int32_t StartRecv(MI_VENC_CHN chn) {
  if (!ValidChn(chn)) return Err(kVenc, E_MI_ERR_INVALID_CHNID);
  Sim& sim = Sim::Get();
  EncChannel& ch = sim.enc[chn];
  const std::string caller = [] {
    // Thread names on Linux have at most 15 characters and a terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  }();
  std::lock_guard ctl(ch.ctl);
  return WithChannel(chn, [&](Sim& s, VencCfg& cfg) {
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    std::lock_guard ck(ch.mu);
    ++ch.start_calls;
    // Keeps up to eight different thread names; a repeated name or a ninth one is counted in
    // start_calls but not listed.
    if (std::find(ch.start_callers.begin(), ch.start_callers.end(), caller) ==
            ch.start_callers.end() &&
        ch.start_callers.size() < 8) {
      ch.start_callers.push_back(caller);
    }
    ch.receiving = true;
    // StopRecv moves the thread out of ch.worker, so joinable means a worker that has not been
    // stopped. Holding ctl ensures that no earlier worker is still being joined.
    if (!ch.worker.joinable()) {
      // A new reception: frames of an earlier one are not handed out, the first is an IDR.
      ch.queue.clear();
      ClearSignalLocked(ch);
      ch.stop = false;
      // A request made before the start is dropped, as the first frame answers it anyway.
      ch.idr_pending = false;
      ch.error.clear();
      // The number is captured by value because the thread outlives this call.
      ch.worker = std::thread([&s, chn] { s.EncoderLoop(chn); });
    }
    return MI_SUCCESS;
  });
}

// Signals the worker under the locks and joins it after they are released. Frames already queued
// stay readable through GetStream until the next start or the destruction of the channel.
int32_t StopRecv(MI_VENC_CHN chn) {
  if (!ValidChn(chn)) return Err(kVenc, E_MI_ERR_INVALID_CHNID);
  Sim& sim = Sim::Get();
  EncChannel& ch = sim.enc[chn];
  std::lock_guard ctl(ch.ctl);
  std::thread worker;
  int32_t rc = WithChannel(chn, [&](Sim&, VencCfg& cfg) {
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    std::lock_guard ck(ch.mu);
    ++ch.stop_calls;
    ch.receiving = false;
    ch.stop = true;
    ch.cv.notify_all();
    // Leaves ch.worker empty, so a second stop has nothing to join and the next start creates a
    // new thread.
    worker = std::move(ch.worker);
    return MI_SUCCESS;
  });
  // An encoder waiting on ch.cv needs ch.mu to wake, so joining inside the callback would
  // deadlock. ctl stays held, which keeps a new worker from starting before this one has ended.
  if (worker.joinable()) worker.join();
  return rc;
}

// Runs `fn(channel)` with the channel's own lock held, for the calls that touch only its queue.
template <typename Fn>
int32_t WithQueue(MI_VENC_CHN chn, Fn fn) {
  if (!ValidChn(chn)) return Err(kVenc, E_MI_ERR_INVALID_CHNID);
  Sim& sim = Sim::Get();
  {
    // sim.mu is released before ch.mu is taken, so a GetStream that waits for a long time does not
    // hold up calls on other channels.
    std::lock_guard lk(sim.mu);
    if (!sim.m.sys_ready) return Err(kVenc, E_MI_ERR_SYS_NOTREADY);
  }
  EncChannel& ch = sim.enc[chn];
  std::unique_lock ck(ch.mu);
  // Read under ch.mu, the lock DestroyChn holds when it clears the flag. The lock object is passed
  // on so that the callback can wait on ch.cv with it.
  if (!ch.created) return Err(kVenc, E_MI_ERR_UNEXIST);
  return fn(ch, ck);
}

// Describes a frame without copying it: the addresses point into the frame's own bytes and stay
// valid while ch.held keeps the frame. The array must have room for q.Packs() entries, which
// GetStream checks beforehand.
void FillPacks(const QueuedFrame& q, MI_VENC_Pack_t* packs) {
  const EncodedFrame& f = q.frame;
  // Offsets are counted from the start of the pack. With one pack per unit the base is the unit's
  // own offset, giving 0; with one pack for the frame the base is 0, so a unit at byte 40 keeps
  // offset 40.
  auto info = [](const EncodedFrame::Unit& u, uint32_t base) {
    MI_VENC_PackInfo_t i{};
    i.stPackType.eH264EType = static_cast<MI_VENC_H264eNaluType_e>(u.type);
    i.u32PackOffset = u.offset - base;
    i.u32PackLength = u.length;
    return i;
  };
  if (q.per_nal) {
    for (size_t k = 0; k < f.units.size(); ++k) {
      const EncodedFrame::Unit& u = f.units[k];
      MI_VENC_Pack_t& p = packs[k];
      p = MI_VENC_Pack_t{};
      p.pu8Addr = const_cast<MI_U8*>(f.data.data()) + u.offset;
      p.u32Len = u.length;
      p.u64PTS = q.pts_us;
      // Marks the last pack only, so a reader can tell where the picture is complete.
      p.bFrameEnd = k + 1 == f.units.size();
      p.stDataType.eH264EType = static_cast<MI_VENC_H264eNaluType_e>(u.type);
      p.u32DataNum = 1;
      p.asackInfo[0] = info(u, u.offset);
    }
    return;
  }
  MI_VENC_Pack_t& p = packs[0];
  p = MI_VENC_Pack_t{};
  p.pu8Addr = const_cast<MI_U8*>(f.data.data());
  p.u32Len = static_cast<MI_U32>(f.data.size());
  p.u64PTS = q.pts_us;
  p.bFrameEnd = TRUE;
  if (!f.units.empty()) {
    // The last unit names the whole pack: parameter sets followed by an IDR slice make it an IDR
    // pack.
    p.stDataType.eH264EType = static_cast<MI_VENC_H264eNaluType_e>(f.units.back().type);
  }
  // Units beyond the table's size are not listed, but u32Len still covers their bytes.
  const size_t n = std::min<size_t>(f.units.size(), MI_VENC_MAX_PACK_INFO);
  p.u32DataNum = static_cast<MI_U32>(n);
  for (size_t k = 0; k < n; ++k) p.asackInfo[k] = info(f.units[k], 0);
}

// Moves the oldest frame from the queue to ch.held and lends it to the caller until ReleaseStream.
// On entry u32PackCount is the room in pstPack, on return the number filled.
int32_t GetStream(MI_VENC_CHN chn, MI_VENC_Stream_t* stream, MI_S32 wait_ms) {
  return WithQueue(chn, [&](EncChannel& ch, std::unique_lock<std::mutex>& lk) {
    if (stream == nullptr || stream->pstPack == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    auto ready = [&] { return !ch.queue.empty() || !ch.created; };
    // A negative time waits without limit, a positive one for at most that many milliseconds, and
    // zero does not wait at all.
    if (wait_ms < 0) {
      ch.cv.wait(lk, ready);
    } else if (wait_ms > 0) {
      ch.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), ready);
    }
    // The wait may have ended through destruction, so this comes before the empty test, which
    // would otherwise report BUF_EMPTY.
    if (!ch.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    if (ch.queue.empty()) return Err(kVenc, E_MI_ERR_BUF_EMPTY);
    if (ch.held.size() >= kMaxHeldStreams) return Err(kVenc, E_MI_ERR_BUF_FULL);
    const std::shared_ptr<QueuedFrame> q = ch.queue.front();
    // Tested before the pop, so the frame stays first in the queue and the caller can try again
    // with a larger array.
    if (stream->u32PackCount < q->Packs()) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
    // Must be read before the pop, which would hide that the queue was full.
    const bool wasFull = ch.queue.size() >= kQueueFrames;
    ch.queue.pop_front();
    // The descriptor stays readable while frames remain, so a reader may take one frame per poll.
    if (ch.queue.empty()) ClearSignalLocked(ch);
    // Only an encoder that found the queue full waits for room; any other
    // would be woken from its wait for the next picture's time for nothing.
    if (wasFull) ch.cv.notify_all();
    const uint64_t handle = ch.next_handle++;
    // The shared pointer keeps the bytes alive after the pop; the handle is the key by which
    // ReleaseStream finds it.
    ch.held[handle] = q;
    FillPacks(*q, stream->pstPack);
    stream->u32PackCount = q->Packs();
    stream->u32Seq = q->seq;
    stream->hMiSys = handle;
    return MI_SUCCESS;
  });
}

// Only the handle identifies the stream. Releasing the same one twice gives BADADDR, as the first
// release removed it from ch.held.
int32_t ReleaseStream(MI_VENC_CHN chn, const MI_VENC_Stream_t* stream) {
  return WithQueue(chn, [&](EncChannel& ch, std::unique_lock<std::mutex>&) {
    if (stream == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    auto it = ch.held.find(stream->hMiSys);
    if (it == ch.held.end()) return Err(kVenc, E_MI_ERR_BADADDR);
    ch.held.erase(it);
    return MI_SUCCESS;
  });
}

int32_t Query(MI_VENC_CHN chn, MI_VENC_ChnStat_t* stat) {
  return WithQueue(chn, [&](EncChannel& ch, std::unique_lock<std::mutex>&) {
    if (stat == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    *stat = MI_VENC_ChnStat_t{};
    // Counts waiting frames only; those already lent to a caller are no longer in the queue.
    for (const auto& q : ch.queue)
      stat->u32LeftStreamBytes += static_cast<MI_U32>(q->frame.data.size());
    stat->u32LeftStreamFrames = static_cast<MI_U32>(ch.queue.size());
    // The room the next GetStream needs in pstPack, or 0 when nothing waits.
    stat->u32CurPacks = ch.queue.empty() ? 0 : ch.queue.front()->Packs();
    stat->u32FrmRateNum = static_cast<MI_U32>(ch.rate);
    stat->u32FrmRateDen = 1;
    return MI_SUCCESS;
  });
}

// Creates the descriptor on the first call and returns the same one afterwards. It becomes
// readable when a frame waits, so a caller can poll it instead of blocking in GetStream.
int32_t GetFd(MI_VENC_CHN chn) {
  return WithQueue(chn, [&](EncChannel& ch, std::unique_lock<std::mutex>&) {
    if (ch.fd < 0) {
      // Non-blocking, so that ClearSignalLocked gets EAGAIN from an empty counter instead of
      // hanging with ch.mu held.
      ch.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (ch.fd < 0) return Err(kVenc, E_MI_ERR_NOMEM);
      ch.signalled = false;
    }
    // Frames may have been queued before the descriptor existed; without this write a poll would
    // miss them.
    if (!ch.queue.empty() && !ch.signalled) {
      uint64_t one = 1;
      if (write(ch.fd, &one, sizeof one) == sizeof one) ch.signalled = true;
    }
    return ch.fd;
  });
}

}  // namespace
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr) {
  int w = 0, h = 0;
  // The size is only for the call record, which is made before the checks, so a null pointer has
  // to be handled here too.
  if (pstAttr != nullptr) VencPictureSize(*pstAttr, &w, &h);
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d type=%d size=%dx%d rc_mode=%d", VeChn,
               pstAttr ? static_cast<int>(pstAttr->stVeAttr.eType) : -1, w, h,
               pstAttr ? static_cast<int>(pstAttr->stRcAttr.eRcMode) : -1);
  return call.Done(CreateChn(VeChn, pstAttr));
}

MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d", VeChn);
  return call.Done(DestroyChn(VeChn));
}

MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d", VeChn);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (pstAttr == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    *pstAttr = cfg.attr;
    return MI_SUCCESS;
  }));
}

// The device is the one CreateChn settled on: kJpegDevice for JPEG, the default for the video
// codecs.
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d", VeChn);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (pu32Devid == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    *pu32Devid = cfg.devid;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d", VeChn);
  return call.Done(StartRecv(VeChn));
}

MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d", VeChn);
  return call.Done(StopRecv(VeChn));
}

// Sets a flag for the encoder. Requests made before it is taken up merge into one, though each is
// counted, and bInstant is recorded but makes no difference.
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL bInstant) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d instant=%d", VeChn, bInstant);
  return call.Done(WithChannel(VeChn, [&](Sim& sim, VencCfg& cfg) {
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    EncChannel& ch = sim.enc[VeChn];
    std::lock_guard ck(ch.mu);
    ch.idr_pending = true;
    ++ch.idr_requests;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d", VeChn);
  return call.Done(GetFd(VeChn));
}

// Checks the number and leaves the descriptor open, so a later GetFd returns the same one.
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN VeChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d", VeChn);
  return call.Done(ValidChn(VeChn) ? MI_SUCCESS : Err(kVenc, E_MI_ERR_INVALID_CHNID));
}

MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kPerFrame, "chn=%d", VeChn);
  return call.Done(Query(VeChn, pstStat));
}

MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kPerFrame, "chn=%d packs=%u wait_ms=%d", VeChn,
               pstStream ? pstStream->u32PackCount : 0u, s32MilliSec);
  return call.Done(GetStream(VeChn, pstStream, s32MilliSec));
}

MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kPerFrame, "chn=%d handle=%llu", VeChn,
               pstStream ? static_cast<unsigned long long>(pstStream->hMiSys) : 0ull);
  return call.Done(ReleaseStream(VeChn, pstStream));
}

MI_S32 MI_VENC_GetRoiCfg(MI_VENC_CHN VeChn, MI_U32 u32Index, MI_VENC_RoiCfg_t* pstVencRoiCfg) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d index=%u", VeChn, u32Index);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (pstVencRoiCfg == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    if (u32Index >= static_cast<MI_U32>(kRoiSlots)) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
    *pstVencRoiCfg = cfg.roi[u32Index];
    // A slot that was never set holds defaults, so the index is filled in from the request.
    pstVencRoiCfg->u32Index = u32Index;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VENC_SetRoiCfg(MI_VENC_CHN VeChn, MI_VENC_RoiCfg_t* pstVencRoiCfg) {
  const MI_VENC_RoiCfg_t* r = pstVencRoiCfg;
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange,
               "chn=%d index=%u enable=%d abs_qp=%d qp=%d rect=%u,%u,%ux%u", VeChn,
               r ? r->u32Index : 0u, r ? r->bEnable : -1, r ? r->bAbsQp : -1, r ? r->s32Qp : 0,
               r ? r->stRect.u32Left : 0u, r ? r->stRect.u32Top : 0u, r ? r->stRect.u32Width : 0u,
               r ? r->stRect.u32Height : 0u);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (r == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    if (r->u32Index >= static_cast<MI_U32>(kRoiSlots)) return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
    // A disabled region is stored unchecked, so a caller can switch a slot off without giving a
    // valid rectangle or QP.
    if (r->bEnable) {
      int w, h;
      VencPictureSize(cfg.attr, &w, &h);
      const MI_VENC_Rect_t& rect = r->stRect;
      // An absolute QP runs from 0 to 51, a relative one from -51 to 51: -10 is valid only as an
      // offset.
      const bool qp_ok = r->bAbsQp ? (r->s32Qp >= 0 && r->s32Qp <= kMaxQp)
                                   : (r->s32Qp >= -kMaxQp && r->s32Qp <= kMaxQp);
      if (rect.u32Width == 0 || rect.u32Height == 0 ||
          rect.u32Left + rect.u32Width > static_cast<MI_U32>(w) ||
          rect.u32Top + rect.u32Height > static_cast<MI_U32>(h) || !qp_ok) {
        return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
      }
    }
    // Replaces the whole slot; nothing of the earlier region is merged in.
    cfg.roi[r->u32Index] = *r;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VENC_GetRoiBgFrameRate(MI_VENC_CHN VeChn, MI_VENC_RoiBgFrameRate_t* pstRoiBgFrmRate) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kRead, "chn=%d", VeChn);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (pstRoiBgFrmRate == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    *pstRoiBgFrmRate = cfg.bg;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VENC_SetRoiBgFrameRate(MI_VENC_CHN VeChn, MI_VENC_RoiBgFrameRate_t* pstRoiBgFrmRate) {
  const MI_VENC_RoiBgFrameRate_t* b = pstRoiBgFrmRate;
  MI_SIM_ENTER(E_MI_MODULE_ID_VENC, VeChn, kChange, "chn=%d src_fps=%d dst_fps=%d", VeChn,
               b ? b->s32SrcFrmRate : 0, b ? b->s32DstFrmRate : 0);
  return call.Done(WithChannel(VeChn, [&](Sim&, VencCfg& cfg) {
    if (b == nullptr) return Err(kVenc, E_MI_ERR_NULL_PTR);
    if (!cfg.created) return Err(kVenc, E_MI_ERR_UNEXIST);
    // The background may be slowed or kept at the source rate but not raised: 30 to 15 passes, 15
    // to 30 is refused. The rates are signed, so negatives are caught with zero.
    if (b->s32SrcFrmRate <= 0 || b->s32DstFrmRate <= 0 || b->s32DstFrmRate > b->s32SrcFrmRate) {
      return Err(kVenc, E_MI_ERR_ILLEGAL_PARAM);
    }
    cfg.bg = *b;
    // Tells a rate that was set from the defaults CreateChn leaves in bg.
    cfg.bg_set = true;
    return MI_SUCCESS;
  }));
}

}  // extern "C"
