// MI_SYS_*: init and exit, bindings, output-port depth, frame buffers.
#include <algorithm>
#include <new>

#include "mi_rgn_sim.h"
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// Keeps the pipeline's shared state, the Model inside the Sim singleton, and changes it only with
// Sim::mu held. The extern "C" entry points log their arguments and hand over to an internal
// function, whose status goes back through call.Done. Ports arrive as SDK structs, become PortIds
// and are checked against the model before they index any array. Init must come first, since
// binding, depth and buffer calls answer SYS_NOTREADY without it. A frame is drawn on demand when
// a buffer is fetched, and it stays in the model's held map until it is put back.
constexpr int kSys = E_MI_MODULE_ID_SYS;

// The unsigned fields become signed ints, so a huge value turns negative: 0xFFFFFFFF becomes -1
// and is caught by the "< 0" tests in CheckPortLocked. Nothing is validated here.
PortId ToPort(const MI_SYS_ChnPort_t& p) {
  return {static_cast<int>(p.eModId), static_cast<int>(p.u32DevId), static_cast<int>(p.u32ChnId),
          static_cast<int>(p.u32PortId)};
}

// Whether `p` names an existing output port (as_input false) or input port (as_input true).
int32_t CheckPortLocked(const Model& m, const PortId& p, bool as_input) {
  switch (p.mod) {
    case E_MI_MODULE_ID_VIF:
      if (as_input) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
      if (p.chn < 0 || p.chn >= kVifChns || p.port < 0 || p.port >= kVifPorts) {
        return Err(kSys, E_MI_ERR_INVALID_CHNID);
      }
      // The device follows from the channel number and must agree with it. If kVifChnsPerDev were
      // 4, channel 5 would be accepted on device 1 only.
      if (p.dev != p.chn / kVifChnsPerDev) return Err(kSys, E_MI_ERR_INVALID_DEVID);
      return m.vif_port[p.chn][p.port].configured ? 0 : Err(kSys, E_MI_ERR_UNEXIST);
    case E_MI_MODULE_ID_VPE:
      if (p.dev != 0) return Err(kSys, E_MI_ERR_INVALID_DEVID);
      // A VPE channel has one input, port 0, but kVpePorts outputs, so the upper limit depends on
      // the direction asked for.
      if (p.chn < 0 || p.chn >= kVpeChns || p.port < 0 || p.port >= (as_input ? 1 : kVpePorts)) {
        return Err(kSys, E_MI_ERR_INVALID_CHNID);
      }
      return m.vpe[p.chn].created ? 0 : Err(kSys, E_MI_ERR_UNEXIST);
    case E_MI_MODULE_ID_DIVP:
      if (p.dev != 0) return Err(kSys, E_MI_ERR_INVALID_DEVID);
      if (p.chn < 0 || p.chn >= kDivpChns || p.port != 0) return Err(kSys, E_MI_ERR_INVALID_CHNID);
      return m.divp[p.chn].created ? 0 : Err(kSys, E_MI_ERR_UNEXIST);
    case E_MI_MODULE_ID_VDF:
      if (!as_input) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
      if (p.dev != 0) return Err(kSys, E_MI_ERR_INVALID_DEVID);
      if (p.chn < 0 || p.chn >= kVdfChns || p.port != 0) return Err(kSys, E_MI_ERR_INVALID_CHNID);
      // This takes Vdf::mu while Sim::mu is held, which is the order used throughout; a caller
      // that already held Vdf::mu would deadlock here.
      return VdfChannelCreatedLocked(p.chn) ? 0 : Err(kSys, E_MI_ERR_UNEXIST);
    case E_MI_MODULE_ID_VENC:
      if (!as_input) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
      if (p.chn < 0 || p.chn >= kVencChns || p.port != 0) return Err(kSys, E_MI_ERR_INVALID_CHNID);
      // A channel is found on its own device only (H.264/H.265 on 0, JPEG on 1).
      if (!m.venc[p.chn].created || static_cast<int>(m.venc[p.chn].devid) != p.dev) {
        return Err(kSys, E_MI_ERR_UNEXIST);
      }
      return 0;
    case E_MI_MODULE_ID_AI:
      if (as_input) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
      return ai::CheckPort(p);
    default:
      return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  }
}

// Direction matters: VPE to DIVP is offered, DIVP to VPE is not. As VIF appears only as a source
// for VPE, Bind can tell a VIF-to-VPE link from the source module alone.
bool PairOffered(int src, int dst) {
  return (src == E_MI_MODULE_ID_VIF && dst == E_MI_MODULE_ID_VPE) ||
         (src == E_MI_MODULE_ID_VPE && dst == E_MI_MODULE_ID_DIVP) ||
         (src == E_MI_MODULE_ID_VPE && dst == E_MI_MODULE_ID_VENC) ||
         (src == E_MI_MODULE_ID_DIVP && dst == E_MI_MODULE_ID_VENC) ||
         (src == E_MI_MODULE_ID_VPE && dst == E_MI_MODULE_ID_VDF);
}

// Repeated calls succeed and leave the model as it is, apart from the call counter. One Exit
// therefore undoes any number of Inits.
int32_t Init() {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  ++sim.m.init_calls;
  sim.m.sys_ready = true;
  return MI_SUCCESS;
}

int32_t Exit() {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  Model& m = sim.m;
  ++m.exit_calls;
  // Without a preceding Init there is nothing to shut down, so the call succeeds without looking
  // at the channels; it is still counted.
  if (!m.sys_ready) return MI_SUCCESS;
  // Exit releases nothing itself. Anything still bound, held, enabled, configured or created makes
  // it answer BUSY with sys_ready unchanged, so the application has to tear its pipeline down
  // first and may then call again.
  bool alive = !m.bindings.empty() || !m.held.empty();
  for (const VifDev& d : m.vif_dev) alive = alive || d.enabled;
  for (const auto& ports : m.vif_port) {
    for (const VifPort& p : ports) alive = alive || p.configured;
  }
  for (const VpeChn& c : m.vpe) alive = alive || c.created;
  for (const DivpChn& c : m.divp) alive = alive || c.created;
  for (const VencCfg& c : m.venc) alive = alive || c.created;
  alive = alive || VdfAliveLocked();
  alive = alive || ai::DeviceEnabled();
  if (alive) return Err(kSys, E_MI_ERR_BUSY);
  m.sys_ready = false;
  return MI_SUCCESS;
}

// Checks run from cheap to specific, and the first failure decides the code returned. Nothing is
// stored until all of them pass, so a refused bind leaves the model untouched.
int32_t Bind(const MI_SYS_ChnPort_t* src_port, const MI_SYS_ChnPort_t* dst_port, MI_U32 src_fps,
             MI_U32 dst_fps, int type, MI_U32 param) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  Model& m = sim.m;
  if (!m.sys_ready) return Err(kSys, E_MI_ERR_SYS_NOTREADY);
  if (src_port == nullptr || dst_port == nullptr) return Err(kSys, E_MI_ERR_NULL_PTR);
  const PortId src = ToPort(*src_port), dst = ToPort(*dst_port);
  if (type != E_MI_SYS_BIND_TYPE_FRAME_BASE && type != E_MI_SYS_BIND_TYPE_REALTIME) {
    return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  }
  if (!PairOffered(src.mod, dst.mod)) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  // Both ports must pass before the running mode is read below, because that read indexes m.vpe
  // with dst.chn.
  if (int32_t rc = CheckPortLocked(m, src, false)) return rc;
  if (int32_t rc = CheckPortLocked(m, dst, true)) return rc;
  if (src_fps == 0 || dst_fps == 0) return Err(kSys, E_MI_ERR_ILLEGAL_PARAM);
  const bool vif_to_vpe = src.mod == E_MI_MODULE_ID_VIF;
  if (type == E_MI_SYS_BIND_TYPE_REALTIME && !vif_to_vpe) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  // The rule has two halves: only VIF to VPE may use a realtime bind, and a VPE channel in
  // realtime mode accepts nothing else. A frame-based bind to such a channel is refused, while a
  // VPE channel in another mode takes either type.
  if (vif_to_vpe && m.vpe[dst.chn].attr.eRunningMode == E_MI_VPE_RUN_REALTIME_MODE &&
      type != E_MI_SYS_BIND_TYPE_REALTIME) {
    return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  }
  // An input has at most one source, so binding the same pair twice also gives EXIST. The source
  // is not tested, which lets one output feed several inputs.
  if (sim.InputOfLocked(dst) != nullptr) return Err(kSys, E_MI_ERR_EXIST);
  m.bindings.push_back({src, dst, src_fps, dst_fps, type, param});
  return MI_SUCCESS;
}

int32_t Unbind(const MI_SYS_ChnPort_t* src_port, const MI_SYS_ChnPort_t* dst_port) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  Model& m = sim.m;
  if (!m.sys_ready) return Err(kSys, E_MI_ERR_SYS_NOTREADY);
  if (src_port == nullptr || dst_port == nullptr) return Err(kSys, E_MI_ERR_NULL_PTR);
  const PortId src = ToPort(*src_port), dst = ToPort(*dst_port);
  // Both ends must match exactly. The ports are not validated because they are only compared,
  // never used as an index, so a nonsensical port simply finds no binding and gives UNEXIST.
  auto it = std::find_if(m.bindings.begin(), m.bindings.end(),
                         [&](const Binding& b) { return b.src == src && b.dst == dst; });
  if (it == m.bindings.end()) return Err(kSys, E_MI_ERR_UNEXIST);
  m.bindings.erase(it);
  return MI_SUCCESS;
}

// Indexes without range checks, so CheckPortLocked must have accepted the port first. The pointer
// leads into the model and may be used only while Sim::mu is held. Modules that keep no depth here
// yield null.
Depth* DepthOfLocked(Model& m, const PortId& p) {
  switch (p.mod) {
    case E_MI_MODULE_ID_VIF:
      return &m.vif_port[p.chn][p.port].depth;
    case E_MI_MODULE_ID_VPE:
      return &m.vpe[p.chn].ports[p.port].depth;
    case E_MI_MODULE_ID_DIVP:
      return &m.divp[p.chn].depth;
    default:
      return nullptr;
  }
}

int32_t SetDepth(const MI_SYS_ChnPort_t* port, MI_U32 user, MI_U32 buf) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  Model& m = sim.m;
  if (!m.sys_ready) return Err(kSys, E_MI_ERR_SYS_NOTREADY);
  if (port == nullptr) return Err(kSys, E_MI_ERR_NULL_PTR);
  const PortId p = ToPort(*port);
  if (int32_t rc = CheckPortLocked(m, p, false)) return rc;
  // The user's share is part of the queue, so user may equal buf but not exceed it: 2 of 4 is
  // accepted, 4 of 2 is not. Both may be 0.
  if (user > buf || buf > kMaxDepth) return Err(kSys, E_MI_ERR_ILLEGAL_PARAM);
  // AI must branch off before the next statement, since DepthOfLocked returns null for it. VDF and
  // VENC cannot get this far: as output ports they were refused by CheckPortLocked.
  if (p.mod == E_MI_MODULE_ID_AI) return ai::SetDepth(p, user, buf);
  *DepthOfLocked(m, p) = {user, buf};
  return MI_SUCCESS;
}

// Works in three steps: reserve a slot and copy the geometry under Sim::mu, draw the picture with
// the lock released, then take the lock again to store the pixels. Other calls can thus proceed
// during the slow drawing, but the model may change meanwhile, so the last step looks the handle
// up afresh.
int32_t GetBuf(const MI_SYS_ChnPort_t* port, MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle) {
  Sim& sim = Sim::Get();
  if (port == nullptr || info == nullptr || handle == nullptr) return Err(kSys, E_MI_ERR_NULL_PTR);
  const PortId p = ToPort(*port);
  if (p.mod != E_MI_MODULE_ID_VPE && p.mod != E_MI_MODULE_ID_DIVP) {
    return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  }
  uint64_t h;
  int width, height;
  uint64_t n;
  int64_t pts, seconds_us;
  Affine view;
  {
    std::lock_guard lk(sim.mu);
    Model& m = sim.m;
    if (!m.sys_ready) return Err(kSys, E_MI_ERR_SYS_NOTREADY);
    if (int32_t rc = CheckPortLocked(m, p, false)) return rc;
    const Depth& depth = *DepthOfLocked(m, p);
    const auto held = std::count_if(m.held.begin(), m.held.end(),
                                    [&](const auto& e) { return e.second.port == p; });
    // Frames the caller already holds from this port count against its user depth. With a depth of
    // 2 the third fetch fails until one is put back; with a depth of 0 every fetch fails.
    if (static_cast<uint32_t>(held) >= depth.user) return Err(kSys, E_MI_ERR_BUF_FULL);
    uint32_t rate;
    if (!sim.ChainLocked(p, &view, &rate)) return Err(kSys, E_MI_ERR_BUF_EMPTY);
    if (p.mod == E_MI_MODULE_ID_VPE) {
      width = m.vpe[p.chn].ports[p.port].mode.u16Width;
      height = m.vpe[p.chn].ports[p.port].mode.u16Height;
    } else {
      width = static_cast<int>(m.divp[p.chn].out.u32Width);
      height = static_cast<int>(m.divp[p.chn].out.u32Height);
    }
    n = sim.FrameAtLocked(NowUs());
    pts = sim.TimeOfLocked(n);
    seconds_us = pts - m.sensor.t_origin_us;
    // The handle is drawn and its slot entered under the same lock as the count above, so two
    // threads cannot both take the last free slot.
    h = m.next_buf_handle++;
    m.held[h] = HeldBuf{p, nullptr};  // reserves the slot while the frame is rendered
  }
  const Scene scene = sim.obs.GetScene();
  // The luma width is rounded up to even because each chroma row holds interleaved pairs. A width
  // of 641 gives 642 bytes before the scene's padding is added.
  const int stride = ((width + 1) & ~1) + scene.stride_pad;
  // Chroma has half the rows, rounded up. For 1280x720 without padding that is 921600 luma bytes
  // plus 360 rows of 1280, 1382400 in total.
  const int chroma_rows = (height + 1) / 2;
  const size_t luma_bytes = static_cast<size_t>(stride) * height;
  const size_t size = luma_bytes + static_cast<size_t>(stride) * chroma_rows;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (!bytes) {
    std::lock_guard lk(sim.mu);
    // Gives the reserved slot back; otherwise it would count against the port's depth although the
    // caller never received a handle to return.
    sim.m.held.erase(h);
    return Err(kSys, E_MI_ERR_NOMEM);
  }
  std::fill(bytes.get(), bytes.get() + size, 0);
  Planes planes;
  planes.width = width;
  planes.height = height;
  planes.y = bytes.get();
  planes.y_stride = stride;
  planes.u = bytes.get() + luma_bytes;
  planes.c_stride = stride;
  RenderScene(scene, static_cast<uint32_t>(n), static_cast<double>(seconds_us) / 1e6, view, planes);
  // Regions are blended for DIVP outputs only, and after the scene, so that they lie on top of it.
  if (p.mod == E_MI_MODULE_ID_DIVP) BlendRegions(p.chn, width, height, planes);

  *info = MI_SYS_BufInfo_t{};
  // The reported time is at least 1, so a frame never carries a zero or negative stamp. Drawing
  // used the unclamped value.
  info->u64Pts = static_cast<MI_U64>(std::max<int64_t>(pts, 1));
  info->u32SequenceNumber = static_cast<MI_U32>(n);
  info->eBufType = E_MI_SYS_BUFDATA_FRAME;
  MI_SYS_FrameData_t& f = info->stFrameData;
  f.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  f.eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
  f.u16Width = static_cast<MI_U16>(width);
  f.u16Height = static_cast<MI_U16>(height);
  // These pointers stay valid when the buffer is moved into the held map, as moving a unique_ptr
  // does not move the bytes. They die when PutBuf erases the entry.
  f.pVirAddr[0] = planes.y;
  f.pVirAddr[1] = planes.u;
  f.u32Stride[0] = f.u32Stride[1] = static_cast<MI_U32>(stride);
  f.u32BufSize = static_cast<MI_U32>(size);
  {
    std::lock_guard lk(sim.mu);
    auto it = sim.m.held.find(h);
    if (it == sim.m.held.end()) return Err(kSys, E_MI_ERR_BUSY);  // reset meanwhile
    it->second.bytes = std::move(bytes);
  }
  *handle = h;
  return MI_SUCCESS;
}

int32_t PutBuf(MI_SYS_BUF_HANDLE handle) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  auto it = sim.m.held.find(handle);
  // A slot without bytes is still being drawn by GetBuf, so its handle is refused like an unknown
  // one. A second put of the same handle also ends here, since the first erased the entry.
  if (it == sim.m.held.end() || !it->second.bytes) return Err(kSys, E_MI_ERR_BADADDR);
  sim.m.held.erase(it);
  return MI_SUCCESS;
}

int32_t GetFd(const MI_SYS_ChnPort_t* port, MI_S32* fd) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kSys, E_MI_ERR_SYS_NOTREADY);
  if (port == nullptr || fd == nullptr) return Err(kSys, E_MI_ERR_NULL_PTR);
  const PortId p = ToPort(*port);
  // Sim::mu stays held across this call, which takes Vdf::mu inside it. Whether the channel exists
  // is not asked here.
  if (p.mod == E_MI_MODULE_ID_VDF) return vdf::GetFd(p, fd);
  if (p.mod != E_MI_MODULE_ID_AI) return Err(kSys, E_MI_ERR_NOT_SUPPORT);
  return ai::GetFd(p, fd);
}

// Entry points call this for their log text before any argument is checked, so it has to cope with
// a null port.
std::string PortText(const MI_SYS_ChnPort_t* p) {
  return p == nullptr ? std::string("null") : ToPort(*p).Text();
}

}  // namespace
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_SYS_Init(void) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange, "%s", "");
  return call.Done(Init());
}

MI_S32 MI_SYS_Exit(void) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange, "%s", "");
  return call.Done(Exit());
}

MI_S32 MI_SYS_BindChnPort(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort,
                          MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange, "src=%s dst=%s src_fps=%u dst_fps=%u",
               PortText(pstSrcChnPort).c_str(), PortText(pstDstChnPort).c_str(), u32SrcFrmrate,
               u32DstFrmrate);
  return call.Done(Bind(pstSrcChnPort, pstDstChnPort, u32SrcFrmrate, u32DstFrmrate,
                        E_MI_SYS_BIND_TYPE_FRAME_BASE, 0));
}

MI_S32 MI_SYS_BindChnPort2(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort,
                           MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType,
                           MI_U32 u32BindParam) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange,
               "src=%s dst=%s src_fps=%u dst_fps=%u type=%d param=%u",
               PortText(pstSrcChnPort).c_str(), PortText(pstDstChnPort).c_str(), u32SrcFrmrate,
               u32DstFrmrate, static_cast<int>(eBindType), u32BindParam);
  return call.Done(
      Bind(pstSrcChnPort, pstDstChnPort, u32SrcFrmrate, u32DstFrmrate, eBindType, u32BindParam));
}

MI_S32 MI_SYS_UnBindChnPort(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange, "src=%s dst=%s", PortText(pstSrcChnPort).c_str(),
               PortText(pstDstChnPort).c_str());
  return call.Done(Unbind(pstSrcChnPort, pstDstChnPort));
}

MI_S32 MI_SYS_SetChnOutputPortDepth(MI_SYS_ChnPort_t* pstChnPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kChange, "port=%s user_depth=%u buf_depth=%u",
               PortText(pstChnPort).c_str(), u32UserFrameDepth, u32BufQueueDepth);
  return call.Done(SetDepth(pstChnPort, u32UserFrameDepth, u32BufQueueDepth));
}

MI_S32 MI_SYS_GetFd(MI_SYS_ChnPort_t* pstChnPort, MI_S32* ps32Fd) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kRead, "port=%s", PortText(pstChnPort).c_str());
  return call.Done(GetFd(pstChnPort, ps32Fd));
}

MI_S32 MI_SYS_ChnOutputPortGetBuf(MI_SYS_ChnPort_t* pstChnPort, MI_SYS_BufInfo_t* pstBufInfo,
                                  MI_SYS_BUF_HANDLE* pBufHandle) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kBuffer, "port=%s", PortText(pstChnPort).c_str());
  return call.Done(GetBuf(pstChnPort, pstBufInfo, pBufHandle));
}

MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE hBufHandle) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SYS, -1, kBuffer, "handle=%llu",
               static_cast<unsigned long long>(hBufHandle));
  return call.Done(PutBuf(hBufHandle));
}

}  // extern "C"
