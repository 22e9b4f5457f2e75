// MI_RGN_*: overlay regions on the scalers' pictures.
#include "platform/chip/mi_rgn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mi_rgn_sim.h"
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

constexpr int kRgn = E_MI_MODULE_ID_RGN;

// One scaler channel showing a region, with its own copy of the position, layer and alpha settings
// given at attach time. A region has at most one of these per channel.
struct Attachment {
  int chn = 0;
  MI_RGN_ChnPortParam_t param{};
};

// An overlay with two canvases of equal size. Clients draw into one while pictures are blended
// from the other, so a half-finished drawing does not show.
struct Region {
  int width = 0;
  int height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> drawing;  // handed out by GetCanvasInfo
  std::vector<uint8_t> shown;    // published by UpdateCanvas; what the pictures show
  // Set by GetCanvasInfo and cleared by UpdateCanvas, which refuses to publish while it is false:
  // each update needs a fresh GetCanvasInfo.
  bool handed_out = false;
  uint64_t updates = 0;
  // Checksum of the shown canvas, not of the drawing in progress; it is recomputed whenever shown
  // is filled.
  uint32_t crc = 0;
  // Must be empty before the region can be destroyed.
  std::vector<Attachment> attached;
};

// The whole overlay state, guarded by mu. The map is ordered by handle, and BlendRegions relies on
// that for the drawing order within a layer.
struct Regions {
  std::mutex mu;
  bool initialized = false;
  uint64_t init_calls = 0;
  MI_RGN_PaletteTable_t palette{};
  std::map<uint32_t, Region> by_handle;
};

Regions& R() {
  static Regions* r = new Regions;  // outlives the encoder threads, as Sim does
  return *r;
}

// The common CRC-32 used by zlib and PNG, taken byte by byte through a table. The text "123456789"
// gives cbf43926, and no data gives 0.
uint32_t Crc32(const uint8_t* data, size_t size) {
  // Built once, on the first call; C++ makes the initialisation of a local static safe against
  // concurrent callers.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Reads one ARGB4444 pixel of the shown canvas, low byte first. Bytes 34 F2 (hex) make F234: alpha
// 15, red 2, green 3, blue 4. Nothing is range-checked here, so callers must keep col and row
// inside the region.
uint16_t PixelAt(const Region& r, int col, int row) {
  const uint8_t* p = r.shown.data() + static_cast<size_t>(row) * r.stride + 2 * col;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Writes the shown canvas as an RGBA PAM picture. Alpha moves from the top of the pixel to the
// last byte, and multiplying by 17 spreads 4 bits over the full 8-bit range: 8 becomes 136 and 15
// becomes 255.
bool WritePam(const std::string& path, const Region& r) {
  std::string out = "P7\nWIDTH " + std::to_string(r.width) + "\nHEIGHT " +
                    std::to_string(r.height) +
                    "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  const size_t header = out.size();
  out.resize(header + static_cast<size_t>(r.width) * r.height * 4);
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data()) + header;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const uint16_t v = PixelAt(r, x, y);
      *o++ = static_cast<uint8_t>(((v >> 8) & 0xF) * 17);
      *o++ = static_cast<uint8_t>(((v >> 4) & 0xF) * 17);
      *o++ = static_cast<uint8_t>((v & 0xF) * 17);
      *o++ = static_cast<uint8_t>((v >> 12) * 17);
    }
  }
  // The data goes to a temporary name first and is renamed when complete, so a reader of path sees
  // the old picture or the new one, not a partial one. On failure path is left as it was.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first in the condition so the file is closed even after a short write, and its
  // result counts because buffered data may only fail to be written then.
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Lower layers first; within a layer, lower handles first.
struct Drawn {
  int layer;
  uint32_t handle;
  // Points into the region map, as does at, so a Drawn is valid only while the lock is held.
  const Region* region;
  const Attachment* at;
};

// Weighted mean with rounding. Alpha 255 yields exactly over and 0 exactly under; 200 over 100 at
// alpha 136 is 39227 / 255, which gives 153.
uint8_t Mix(int over, int under, int alpha) {
  return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

// Draws one region into one picture. Positions and region sizes are in pixels of the scaler's
// output (src_w by src_h), while the picture may have another size, so each picture pixel is
// mapped back to the region pixel it shows.
void Blend(const Region& r, const Attachment& at, int src_w, int src_h, const Planes& out) {
  const MI_RGN_OsdChnPortParam_t& osd = at.param.stOsdChnPort;
  const int x0 = at.param.stPoint.s32X, y0 = at.param.stPoint.s32Y;
  // The part of the region inside the scaler's output (an overhang is clipped), then the
  // pictures' pixels that fall on it.
  const int x1 = std::min(x0 + r.width, src_w), y1 = std::min(y0 + r.height, src_h);
  if (x0 >= x1 || y0 >= y1) return;
  // Rounds v * dst / src up, giving the first picture pixel whose source position is at or past v.
  // For v = 10, src = 1920 and dst = 640 it is 4: pixel 4 maps back to 12, while pixel 3 maps to
  // 9, still before the region. The 64-bit product avoids overflow.
  auto first = [](int v, int dst, int src) {
    return static_cast<int>((static_cast<int64_t>(v) * dst + src - 1) / src);
  };
  const int ox0 = first(x0, out.width, src_w), ox1 = first(x1, out.width, src_w);
  const int oy0 = first(y0, out.height, src_h), oy1 = first(y1, out.height, src_h);
  for (int oy = oy0; oy < std::min(oy1, out.height); ++oy) {
    // Rounds down to the source row, then makes it relative to the region. A picture smaller than
    // the scaler's output skips region rows; a larger one repeats them.
    const int row = static_cast<int>(static_cast<int64_t>(oy) * src_h / out.height) - y0;
    if (row < 0 || row >= r.height) continue;
    for (int ox = ox0; ox < std::min(ox1, out.width); ++ox) {
      const int col = static_cast<int>(static_cast<int64_t>(ox) * src_w / out.width) - x0;
      if (col < 0 || col >= r.width) continue;
      const uint16_t v = PixelAt(r, col, row);
      const int a4 = v >> 12;
      // In constant mode the pixel's alpha bits only choose between the two fixed alphas: non-zero
      // takes the foreground one, zero the background one. In pixel mode they are the opacity
      // itself, so 8 means 136 of 255.
      const int alpha = osd.eAlphaMode == E_MI_RGN_CONSTANT_ALPHA
                            ? (a4 != 0 ? osd.u8FgAlpha : osd.u8BgAlpha)
                            : a4 * 17;
      if (alpha == 0) continue;
      // Widens the colours to 8 bits for the conversion. White, 15 in each colour, becomes 255 and
      // then luma 235, the top of the limited range.
      const int red = ((v >> 8) & 0xF) * 17, green = ((v >> 4) & 0xF) * 17, blue = (v & 0xF) * 17;
      // BT.601, limited range, as the scene is drawn.
      const int y = 16 + ((66 * red + 129 * green + 25 * blue + 128) >> 8);
      uint8_t& luma = out.y[static_cast<size_t>(oy) * out.y_stride + ox];
      luma = Mix(y, luma, alpha);
      // Chroma has one sample for each 2x2 block of pixels, and the block's top-left pixel alone
      // decides it. Blending it for the other three as well would apply the alpha several times.
      if ((ox & 1) != 0 || (oy & 1) != 0) continue;
      const int cb = 128 + ((-38 * red - 74 * green + 112 * blue + 128) >> 8);
      const int cr = 128 + ((112 * red - 94 * green - 18 * blue + 128) >> 8);
      const size_t crow = static_cast<size_t>(oy / 2) * out.c_stride;
      if (out.v == nullptr) {  // NV12: Cb and Cr interleaved
        uint8_t* c = out.u + crow + static_cast<size_t>(ox / 2) * 2;
        c[0] = Mix(cb, c[0], alpha);
        c[1] = Mix(cr, c[1], alpha);
      } else {
        // Without interleaving, Cb and Cr lie in planes of their own, one byte per block.
        uint8_t& u = out.u[crow + ox / 2];
        uint8_t& w = out.v[crow + ox / 2];
        u = Mix(cb, u, alpha);
        w = Mix(cr, w, alpha);
      }
    }
  }
}

// Runs fn with the lock held and passes on its result. std::mutex is not recursive, so fn must not
// call anything that takes this lock again, such as RegionsStateJson or GetRegions.
template <typename Fn>
int32_t WithRegions(Fn fn) {
  Regions& r = R();
  std::lock_guard lk(r.mu);
  return fn(r);
}

// Declared ahead because the template below calls it with arguments that do not depend on its
// parameter, so the name must be known at that point.
int32_t CheckHandle(Regions& r, MI_RGN_HANDLE handle);

// As WithRegions, for an existing region.
template <typename Fn>
int32_t WithRegion(MI_RGN_HANDLE handle, Fn fn) {
  return WithRegions([&](Regions& r) {
    if (int32_t rc = CheckHandle(r, handle)) return rc;
    // The operator[] cannot insert an empty region here, since CheckHandle has just found the
    // handle under the same lock.
    return fn(r, r.by_handle[handle]);
  });
}

// The caller must hold the lock. The order sets which refusal wins: not initialised, then handle
// out of range, then no such region.
int32_t CheckHandle(Regions& r, MI_RGN_HANDLE handle) {
  if (!r.initialized) return Err(kRgn, E_MI_ERR_SYS_NOTREADY);
  if (handle >= MI_RGN_MAX_HANDLE) return Err(kRgn, E_MI_ERR_ILLEGAL_PARAM);
  return r.by_handle.count(handle) != 0 ? 0 : Err(kRgn, E_MI_ERR_UNEXIST);
}

// The scaler channel a port names, with its output size; 0 or the refusal.
int32_t ScalerOutput(const MI_RGN_ChnPort_t& port, int* width, int* height) {
  if (port.eModId != E_MI_RGN_MODID_DIVP) return Err(kRgn, E_MI_ERR_NOT_SUPPORT);
  if (port.s32DevId != 0) return Err(kRgn, E_MI_ERR_INVALID_DEVID);
  if (port.s32ChnId < 0 || port.s32ChnId >= kDivpChns || port.s32OutputPortId != 0) {
    return Err(kRgn, E_MI_ERR_INVALID_CHNID);
  }
  // Attach has released the region lock by now, so the two locks are not held together on this
  // path.
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  const DivpChn& d = sim.m.divp[port.s32ChnId];
  // A channel that does not exist and one that has no output size yet are refused differently;
  // without a size, the position and size checks in Attach have nothing to compare with.
  if (!d.created) return Err(kRgn, E_MI_ERR_UNEXIST);
  if (!d.out_set) return Err(kRgn, E_MI_ERR_NOT_CONFIG);
  *width = static_cast<int>(d.out.u32Width);
  *height = static_cast<int>(d.out.u32Height);
  return 0;
}

// Checks a request in full before recording it, so a refusal changes nothing. The region lock is
// dropped while the scaler is asked for its output size, which is why the handle is looked up
// twice.
int32_t Attach(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port,
               const MI_RGN_ChnPortParam_t* param) {
  if (port == nullptr || param == nullptr) return Err(kRgn, E_MI_ERR_NULL_PTR);
  int out_w = 0, out_h = 0;
  {
    // This early look makes a bad handle win over a bad port; the block's end releases the lock.
    Regions& r = R();
    std::lock_guard lk(r.mu);
    if (int32_t rc = CheckHandle(r, handle)) return rc;
  }
  if (int32_t rc = ScalerOutput(*port, &out_w, &out_h)) return rc;
  const MI_RGN_OsdChnPortParam_t& osd = param->stOsdChnPort;
  // MI_RGN_MAX_LAYER itself is a valid layer, unlike MI_RGN_MAX_HANDLE, which is one past the last
  // handle.
  if (osd.u32Layer > MI_RGN_MAX_LAYER) return Err(kRgn, E_MI_ERR_ILLEGAL_PARAM);
  if (osd.eAlphaMode != E_MI_RGN_PIXEL_ALPHA && osd.eAlphaMode != E_MI_RGN_CONSTANT_ALPHA) {
    return Err(kRgn, E_MI_ERR_ILLEGAL_PARAM);
  }
  if (osd.bInvertColor) return Err(kRgn, E_MI_ERR_NOT_SUPPORT);
  const MI_RGN_Point_t& at = param->stPoint;
  if (at.s32X < 0 || at.s32Y < 0) return MI_RGN_ERR_POS_NEGATIVE;
  // Only the top-left corner has to lie inside the output. A region 200 wide at x = 1800 on a
  // 1920-wide output is accepted, and Blend clips it to 120 columns.
  if (at.s32X >= out_w || at.s32Y >= out_h) return MI_RGN_ERR_POS_OUTSIDE;
  Regions& r = R();
  std::lock_guard lk(r.mu);
  if (int32_t rc = CheckHandle(r, handle)) return rc;  // destroyed meanwhile
  Region& region = r.by_handle[handle];
  // The size is compared on its own, without the position: a region may overhang but must not be
  // larger than the output.
  if (region.width > out_w || region.height > out_h) return MI_RGN_ERR_TOO_LARGE;
  for (const Attachment& a : region.attached) {
    if (a.chn == port->s32ChnId) return Err(kRgn, E_MI_ERR_EXIST);
  }
  region.attached.push_back({port->s32ChnId, *param});
  return MI_SUCCESS;
}

// Writes a port for the call trace as module:device:channel:output, and copes with null because
// the trace line is built before the arguments are checked.
std::string PortText(const MI_RGN_ChnPort_t* p) {
  if (p == nullptr) return "null";
  return std::to_string(static_cast<int>(p->eModId)) + ":" + std::to_string(p->s32DevId) + ":" +
         std::to_string(p->s32ChnId) + ":" + std::to_string(p->s32OutputPortId);
}

}  // namespace

// Blends the shown regions of one scaler channel into a picture. The lock is held throughout, so a
// canvas cannot be replaced or destroyed halfway through a picture. Sizes of zero or less are
// turned away first because Blend divides by them.
void BlendRegions(int divp_chn, int src_width, int src_height, const Planes& out) {
  if (src_width <= 0 || src_height <= 0 || out.width <= 0 || out.height <= 0) return;
  Regions& r = R();
  std::lock_guard lk(r.mu);
  std::vector<Drawn> drawn;
  for (const auto& [handle, region] : r.by_handle) {
    for (const Attachment& a : region.attached) {
      if (a.chn == divp_chn && a.param.bShow) {
        drawn.push_back({static_cast<int>(a.param.stOsdChnPort.u32Layer), handle, &region, &a});
      }
    }
  }
  // The sort must be stable to keep the map's handle order within a layer. Handles 1, 3 and 5 on
  // layers 2, 0 and 2 are drawn as 3, 1, 5, so 5 ends up on top.
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const Drawn& a, const Drawn& b) { return a.layer < b.layer; });
  for (const Drawn& d : drawn) Blend(*d.region, *d.at, src_width, src_height, out);
}

nlohmann::ordered_json RegionsStateJson() {
  Regions& r = R();
  std::lock_guard lk(r.mu);
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (const auto& [handle, region] : r.by_handle) {
    nlohmann::ordered_json attached = nlohmann::ordered_json::array();
    for (const Attachment& a : region.attached) {
      const MI_RGN_OsdChnPortParam_t& osd = a.param.stOsdChnPort;
      attached.push_back({{"chn", a.chn},
                          {"x", a.param.stPoint.s32X},
                          {"y", a.param.stPoint.s32Y},
                          {"layer", osd.u32Layer},
                          {"shown", static_cast<bool>(a.param.bShow)},
                          {"alpha_mode", static_cast<int>(osd.eAlphaMode)},
                          {"fg_alpha", osd.u8FgAlpha},
                          {"bg_alpha", osd.u8BgAlpha}});
    }
    // Eight hex digits with leading zeros, plus the terminator, fit easily.
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", region.crc);
    regions.push_back({{"handle", handle},
                       {"width", region.width},
                       {"height", region.height},
                       {"stride", region.stride},
                       {"updates", region.updates},
                       {"canvas_crc32", crc},
                       {"attached", attached}});
  }
  return {{"initialized", r.initialized}, {"init_calls", r.init_calls}, {"regions", regions}};
}

// Drops the regions even if they are still attached, where MI_RGN_DeInit would refuse. Canvas
// addresses handed out earlier are invalid afterwards.
void ResetRegions() {
  Regions& r = R();
  std::lock_guard lk(r.mu);
  r.initialized = false;
  r.init_calls = 0;
  r.palette = {};
  r.by_handle.clear();
}

}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_RGN_Init(MI_RGN_PaletteTable_t* pstPaletteTable) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, -1, kChange, "palette=%s", pstPaletteTable ? "set" : "null");
  return call.Done(WithRegions([&](Regions& r) {
    if (pstPaletteTable == nullptr) return Err(kRgn, E_MI_ERR_NULL_PTR);
    // Counted before the refusal below, so repeated initialisations show up in the state; a call
    // with a null palette is not counted.
    ++r.init_calls;
    if (r.initialized) return Err(kRgn, E_MI_ERR_EXIST);
    r.initialized = true;
    r.palette = *pstPaletteTable;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_RGN_DeInit(void) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, -1, kChange, "%s", "");
  return call.Done(WithRegions([&](Regions& r) {
    if (!r.initialized) return Err(kRgn, E_MI_ERR_SYS_NOTREADY);
    // Regions must be destroyed first, and those in turn detached first, so teardown runs in the
    // reverse order of setup.
    if (!r.by_handle.empty()) return Err(kRgn, E_MI_ERR_BUSY);
    r.initialized = false;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_RGN_Create(MI_RGN_HANDLE hHandle, MI_RGN_Attr_t* pstRegion) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kChange, "handle=%u type=%d format=%d size=%ux%u",
               hHandle, pstRegion ? static_cast<int>(pstRegion->eType) : -1,
               pstRegion ? static_cast<int>(pstRegion->stOsdInitParam.ePixelFmt) : -1,
               pstRegion ? pstRegion->stOsdInitParam.stSize.u32Width : 0u,
               pstRegion ? pstRegion->stOsdInitParam.stSize.u32Height : 0u);
  // Nothing is stored until all checks have passed. Only OSD regions in ARGB4444 are accepted,
  // which is what lets PixelAt assume two bytes per pixel.
  return call.Done(WithRegions([&](Regions& r) {
    if (!r.initialized) return Err(kRgn, E_MI_ERR_SYS_NOTREADY);
    if (pstRegion == nullptr) return Err(kRgn, E_MI_ERR_NULL_PTR);
    if (hHandle >= MI_RGN_MAX_HANDLE) return Err(kRgn, E_MI_ERR_ILLEGAL_PARAM);
    if (r.by_handle.count(hHandle) != 0) return Err(kRgn, E_MI_ERR_EXIST);
    if (pstRegion->eType != E_MI_RGN_TYPE_OSD ||
        pstRegion->stOsdInitParam.ePixelFmt != E_MI_RGN_PIXEL_FORMAT_ARGB4444) {
      return Err(kRgn, E_MI_ERR_NOT_SUPPORT);
    }
    const MI_RGN_Size_t& size = pstRegion->stOsdInitParam.stSize;
    if (size.u32Width == 0 || size.u32Height == 0 || size.u32Width > MI_RGN_MAX_SIZE ||
        size.u32Height > MI_RGN_MAX_SIZE) {
      return Err(kRgn, E_MI_ERR_ILLEGAL_PARAM);
    }
    Region region;
    region.width = static_cast<int>(size.u32Width);
    region.height = static_cast<int>(size.u32Height);
    region.stride = MI_RGN_CANVAS_STRIDE(size.u32Width);
    const size_t bytes = static_cast<size_t>(region.stride) * region.height;
    // Both canvases start as zeros. With pixel alpha that is fully transparent, so nothing shows
    // before the first update; with constant alpha it is black drawn at the background alpha.
    region.drawing.assign(bytes, 0);
    region.shown.assign(bytes, 0);
    region.crc = Crc32(region.shown.data(), bytes);
    r.by_handle.emplace(hHandle, std::move(region));
    return MI_SUCCESS;
  }));
}

MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE hHandle) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kChange, "handle=%u", hHandle);
  return call.Done(WithRegion(hHandle, [&](Regions& r, Region& region) {
    if (!region.attached.empty()) return Err(kRgn, E_MI_ERR_BUSY);
    // Ends the life of region and of the canvas address given to the client, so region must not be
    // used after this.
    r.by_handle.erase(hHandle);
    return MI_SUCCESS;
  }));
}

MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE hHandle, MI_RGN_ChnPort_t* pstChnPort,
                          MI_RGN_ChnPortParam_t* pstChnAttr) {
  // The trace arguments are evaluated before Attach checks for null, so each one falls back to a
  // placeholder when there are no parameters.
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kChange,
               "handle=%u port=%s show=%d at=%d,%d layer=%u alpha_mode=%d fg=%u bg=%u invert=%d",
               hHandle, PortText(pstChnPort).c_str(), pstChnAttr ? pstChnAttr->bShow : -1,
               pstChnAttr ? pstChnAttr->stPoint.s32X : 0, pstChnAttr ? pstChnAttr->stPoint.s32Y : 0,
               pstChnAttr ? pstChnAttr->stOsdChnPort.u32Layer : 0u,
               pstChnAttr ? static_cast<int>(pstChnAttr->stOsdChnPort.eAlphaMode) : -1,
               pstChnAttr ? pstChnAttr->stOsdChnPort.u8FgAlpha : 0u,
               pstChnAttr ? pstChnAttr->stOsdChnPort.u8BgAlpha : 0u,
               pstChnAttr ? pstChnAttr->stOsdChnPort.bInvertColor : -1);
  return call.Done(Attach(hHandle, pstChnPort, pstChnAttr));
}

MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE hHandle, MI_RGN_ChnPort_t* pstChnPort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kChange, "handle=%u port=%s", hHandle,
               PortText(pstChnPort).c_str());
  return call.Done(WithRegion(hHandle, [&](Regions&, Region& region) {
    if (pstChnPort == nullptr) return Err(kRgn, E_MI_ERR_NULL_PTR);
    // Attach accepts no such port, so there can be no attachment to remove and the answer is that
    // it does not exist.
    if (pstChnPort->eModId != E_MI_RGN_MODID_DIVP || pstChnPort->s32DevId != 0 ||
        pstChnPort->s32OutputPortId != 0) {
      return Err(kRgn, E_MI_ERR_UNEXIST);
    }
    std::vector<Attachment>& list = region.attached;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Attachment& a) { return a.chn == pstChnPort->s32ChnId; });
    if (it == list.end()) return Err(kRgn, E_MI_ERR_UNEXIST);
    list.erase(it);
    return MI_SUCCESS;
  }));
}

// Gives the client the address of the drawing canvas to write into directly, without the lock. The
// pictures read the other canvas, so the writes appear only after MI_RGN_UpdateCanvas.
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE hHandle, MI_RGN_CanvasInfo_t* pstCanvasInfo) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kRead, "handle=%u", hHandle);
  return call.Done(WithRegion(hHandle, [&](Regions&, Region& region) {
    if (pstCanvasInfo == nullptr) return Err(kRgn, E_MI_ERR_NULL_PTR);
    region.handed_out = true;
    *pstCanvasInfo = MI_RGN_CanvasInfo_t{};
    // Stays valid across updates, which copy out of this buffer without resizing it, until the
    // region is destroyed or the simulator is reset.
    pstCanvasInfo->virtAddr = region.drawing.data();
    pstCanvasInfo->stSize = {static_cast<MI_U32>(region.width), static_cast<MI_U32>(region.height)};
    // Rows are addressed by this stride, not by the width times two; Blend and WritePam read the
    // pixels back the same way.
    pstCanvasInfo->u32Stride = region.stride;
    pstCanvasInfo->ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE hHandle) {
  MI_SIM_ENTER(E_MI_MODULE_ID_RGN, hHandle, kBuffer, "handle=%u", hHandle);
  Region copy;
  const int32_t rc = WithRegion(hHandle, [&](Regions&, Region& region) {
    if (!region.handed_out) return Err(kRgn, E_MI_ERR_NOT_PERM);
    // A copy rather than a swap: the drawing keeps its contents and its address, so a client can
    // change just part of it for the next update.
    region.shown = region.drawing;
    region.handed_out = false;
    ++region.updates;
    region.crc = Crc32(region.shown.data(), region.shown.size());
    // The region is copied under the lock only if the scene asks for dumps; the file is then
    // written without holding up the pictures.
    if (Sim::Get().obs.GetScene().canvas_dump) copy = region;
    return MI_SUCCESS;
  });
  // Create refuses a width of 0, so a width above 0 means that the update succeeded and a dump was
  // asked for.
  if (copy.width > 0) {
    const std::string folder = Sim::Get().obs.Folder();
    if (!folder.empty()) WritePam(folder + "/canvas-" + std::to_string(hHandle) + ".pam", copy);
  }
  return call.Done(rc);
}

}  // extern "C"

namespace hovar::mi_sim {

bool RegionsInitialized() {
  internal::Regions& r = internal::R();
  std::lock_guard lk(r.mu);
  return r.initialized;
}

std::vector<RegionState> GetRegions() {
  internal::Sim::Get().WritePendingState(true);  // an observer asks: the file shows what it gets
  internal::Regions& r = internal::R();
  // Taken only after the pending state is written: a state write that reaches RegionsStateJson
  // needs this same lock and would otherwise block for good.
  std::lock_guard lk(r.mu);
  std::vector<RegionState> out;
  for (const auto& [handle, region] : r.by_handle) {
    RegionState s{handle,
                  region.width,
                  region.height,
                  static_cast<int>(region.stride),
                  region.updates,
                  region.crc,
                  {}};
    for (const internal::Attachment& a : region.attached) {
      s.attached.push_back({a.chn, a.param.stPoint.s32X, a.param.stPoint.s32Y,
                            static_cast<int>(a.param.stOsdChnPort.u32Layer),
                            static_cast<bool>(a.param.bShow)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Writes what the pictures currently show, not the drawing in progress. Returns false for an
// unknown handle as well as for a failed write.
bool DumpCanvas(uint32_t handle, const std::string& path) {
  internal::Region copy;
  {
    internal::Regions& r = internal::R();
    std::lock_guard lk(r.mu);
    auto it = r.by_handle.find(handle);
    if (it == r.by_handle.end()) return false;
    // Copied so that the lock is released before the slower file writing starts.
    copy = it->second;
  }
  return internal::WritePam(path, copy);
}

}  // namespace hovar::mi_sim
