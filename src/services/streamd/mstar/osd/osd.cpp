// The on-screen display on the chip's overlay regions: name and time redrawn
// every second, the motion mark, and the user's picture.
//
// Locks, taken in this order: displayMu_ (start, stop, picture load) ->
// Region::mu (one region's surface, font and started flag) -> canvasMu_
// (every canvas conversion and the luminance table). markMu_ stands alone:
// the motion handler runs on the detector's thread, whose next results wait
// behind it, so it only leaves the state there for the redraw thread, which
// draws the mark. The redraw thread never takes displayMu_, so StopOSD may
// join it while holding it; a late motion event is dropped.
#include "services/streamd/mstar/osd/osd.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/image/image_decode.h"
#include "interfaces/bus_commands.h"
#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_rgn.h"
#include "platform/chip/mi_sys.h"
#include "platform/platform.h"
#include "services/streamd/mstar/osd/osd_draw.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"

namespace hovar::streamd::osd {
namespace {

using video::SdkResult;

constexpr std::string_view kFontPath = "/etc/fonts/UbuntuMono-Regular.ttf";
constexpr std::chrono::seconds kRedrawPeriod{1};
constexpr size_t kStreams = 3;

enum Kind : size_t { kMark = 0, kText = 1, kPicture = 2 };
// Which regions each stream has: main all three, sub mark and text, mob none.
constexpr std::array<std::array<bool, 3>, kStreams> kPresent = {
    {{true, true, true}, {true, true, false}, {false, false, false}}};

struct Region {
  Mutex mu;
  bool present = false;
  int opacity GUARDED_BY(mu) = 100;
  int handle = -1;
  Box box;
  Surface surface GUARDED_BY(mu);
  std::unique_ptr<Font> font GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
};

struct StreamSlot {
  int divp = 0;
  int width = 0;
  int height = 0;
  std::array<Region, 3> regions;
};

class Display final : public Osd, public std::enable_shared_from_this<Display> {
 public:
  // A display dropped while running still ends its thread before its state goes.
  ~Display() override {
    MutexLock lock(displayMu_);
    static_cast<void>(stopLocked());
  }
  Error StartOSD(const Context& ctx, std::shared_ptr<Logger> log, std::shared_ptr<ZBus> bus,
                 std::shared_ptr<DeviceInfo> dev, std::shared_ptr<Config> cfg,
                 const VideoAttr& video) override;
  Error StopOSD() override;

 private:
  Error startLocked(const Context& ctx, std::shared_ptr<DeviceInfo> dev, const VideoAttr& video)
      REQUIRES(displayMu_);
  Error stopLocked() REQUIRES(displayMu_);
  Error startRegion(StreamSlot& s, Region& r, Box box, int type);
  Error stopRegion(Region& r);
  // Draws text lines into a started region and publishes them.
  Error drawText(StreamSlot& s, Region& r, const std::vector<std::string>& lines);
  // rgba2osd: the region's surface onto its canvas.
  Error toCanvas(StreamSlot& s, Region& r, int opacity, bool invert) REQUIRES(r.mu);
  Error updateLightTable();
  void redraw(const Context& ctx);
  void drawText(const std::vector<std::string>& lines);
  void drawMark(bool motion);
  void onEvent(const Args& args);
  Error loadPicture() REQUIRES(displayMu_);

  Mutex displayMu_;
  Mutex canvasMu_;
  LightTable light_ GUARDED_BY(canvasMu_);

  // The motion handler's hand-off to the redraw thread.
  Mutex markMu_;
  std::condition_variable markCv_;
  bool markOpen_ GUARDED_BY(markMu_) = false;          // a redraw thread takes states
  std::optional<bool> markState_ GUARDED_BY(markMu_);  // the latest state not drawn yet
  bool markBadEvent_ GUARDED_BY(markMu_) = false;      // an event without a state came
  bool markHeard_ GUARDED_BY(markMu_) = false;         // an event came since the start

  // Guarded by displayMu_; read by the redraw thread only between the start
  // that set them and the stop that joins it.
  bool running_ = false;
  // MI_RGN_Init was called since the last stop, whatever it answered: a
  // module that an earlier run left initialised fails it, and only the
  // stop's de-initialisation lets the next start succeed.
  bool rgnInit_ = false;
  OsdObj osd_;
  std::string name_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<ZBus> bus_;
  std::shared_ptr<Config> cfg_;
  CancelFunc cancel_;
  Thread redraw_;
  std::array<StreamSlot, kStreams> streams_;
};

Error Display::StartOSD(const Context& ctx, std::shared_ptr<Logger> log, std::shared_ptr<ZBus> bus,
                        std::shared_ptr<DeviceInfo> dev, std::shared_ptr<Config> cfg,
                        const VideoAttr& video) {
  MutexLock lock(displayMu_);
  if (running_ || rgnInit_) {
    if (Error e = stopLocked()) log->Errorf("failed to stop OSD: %s", e);
  }
  log_ = std::move(log);
  bus_ = std::move(bus);
  cfg_ = std::move(cfg);
  return startLocked(ctx, std::move(dev), video);
}

Error Display::startLocked(const Context& ctx, std::shared_ptr<DeviceInfo> dev,
                           const VideoAttr& video) {
  osd_ = video.Common.OSD;
  name_ = osd_.AlterDevName.empty() ? dev->GetDeviceModel() : osd_.AlterDevName;
  auto [scope, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;

  MI_RGN_PaletteTable_t palette{};
  rgnInit_ = true;
  if (Error e = SdkResult(MI_RGN_Init(&palette), "MI_RGN_Init")) log_->Errorf("%s", e);

  const std::string fontPath = platform::MapPath(kFontPath);
  int next = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    StreamSlot& s = streams_[i];
    for (Region& r : s.regions) r.handle = -1;
    const StreamObj& attr = i < video.Streams.size() ? video.Streams[i].StreamAttr : StreamObj{};
    if (!attr.Enabled) continue;
    s.divp = video::GetScheme(static_cast<StreamType>(i)).DivpChan;
    s.width = attr.Width;
    s.height = attr.Height;
    for (size_t k = 0; k < 3; ++k) s.regions[k].present = kPresent[i][k];
    if (s.regions[kMark].present) {
      s.regions[kMark].handle = next++;
      if (Error e = startRegion(s, s.regions[kMark], MarkBox(s.width, s.height), 0)) return e;
    }
    if (s.regions[kText].present) {
      Region& text = s.regions[kText];
      text.handle = next++;
      auto font = Font::Load(fontPath, FontSizeFor(s.width));
      if (!font) return font.error();
      const std::string sample = osd_.UserText + " " + name_ + " " + std::string(kTimeSample) +
                                 " " + std::string(kZoneSample);
      const int width = (*font)->Measure(sample) + 2 * kTextMargin;
      if (Error e =
              startRegion(s, text, TextBox(osd_, attr.Rotation, width, s.width, s.height), 1)) {
        return e;
      }
    }
    if (s.regions[kPicture].present && osd_.EnabledImage) s.regions[kPicture].handle = next++;
  }

  // Open before the subscription: the detector may call at once, and the
  // state waits for the redraw thread.
  {
    MutexLock mark(markMu_);
    markOpen_ = true;
    markState_.reset();
    markBadEvent_ = false;
    markHeard_ = false;
  }
  std::weak_ptr<Display> self = weak_from_this();
  EventHandler onMotion = [self](const Args& args) {
    if (auto d = self.lock()) d->onEvent(args);
  };
  // The detector sends changes only, and answers the subscription with its state: a display
  // that starts during motion (late, or restarted for a changed setting) shows the mark at once.
  if (auto r = bus_->Call(kMdAddHandle, "osd", onMotion); !r) {
    log_->Errorf("%s call handle MD", r.error());
  } else {
    {
      MutexLock mark(markMu_);
      // An event that came meanwhile is newer than the answer.
      if (!markHeard_) markState_ = *r;
    }
    markCv_.notify_one();
  }
  // One handler serves every start; it does nothing while the display is stopped.
  bus_->Unregister(kOsdUpdateImage);
  ZBusHandler onImage = [self](const Args&) -> Result<Value> {
    auto d = self.lock();
    if (!d) return Value{};
    MutexLock lock(d->displayMu_);
    if (Error e = d->loadPicture()) return e;
    return Value{};
  };
  if (Error e = bus_->Register(kOsdUpdateImage, onImage)) log_->Errorf("%s", e);

  running_ = true;
  redraw_ = StartThread("osd-redraw", [this, scope] { redraw(scope); });
  if (Error e = loadPicture()) log_->Errorf("%s", e);
  return {};
}

Error Display::StopOSD() {
  MutexLock lock(displayMu_);
  return stopLocked();
}

Error Display::stopLocked() {
  running_ = false;
  if (cancel_) std::exchange(cancel_, nullptr)();
  {
    MutexLock mark(markMu_);
    markOpen_ = false;
  }
  markCv_.notify_all();
  // Joined before any region goes, so no redraw reaches a destroyed canvas.
  if (redraw_.joinable()) redraw_.join();
  if (bus_) static_cast<void>(bus_->Call(kMdDelHandle, "osd"));  // its answer changes nothing
  Error first;
  for (StreamSlot& s : streams_) {
    for (Region& r : s.regions) {
      if (r.handle < 0) continue;
      if (Error e = stopRegion(r); e && !first) first = e;
      MutexLock lock(r.mu);
      r.handle = -1;
    }
  }
  if (rgnInit_) {
    MI_RGN_DeInit();
    rgnInit_ = false;
  }
  return first;
}

Error Display::startRegion(StreamSlot& s, Region& r, Box box, int type) {
  MutexLock lock(r.mu);
  if (r.started) return {};
  const auto handle = static_cast<MI_RGN_HANDLE>(r.handle);
  MI_RGN_Attr_t attr{};
  attr.eType = E_MI_RGN_TYPE_OSD;
  attr.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB4444;
  attr.stOsdInitParam.stSize = {static_cast<MI_U32>(box.width), static_cast<MI_U32>(box.height)};
  if (Error e = SdkResult(MI_RGN_Create(handle, &attr), "MI_RGN_Create")) return e;
  MI_RGN_ChnPort_t port{E_MI_RGN_MODID_DIVP, 0, s.divp, 0};
  MI_RGN_ChnPortParam_t param{};
  param.bShow = TRUE;
  param.stPoint = {box.x, box.y};
  param.stOsdChnPort.u32Layer = type == 2 ? 1 : 2;
  param.stOsdChnPort.eAlphaMode = E_MI_RGN_PIXEL_ALPHA;
  param.stOsdChnPort.u8FgAlpha = 255;
  param.stOsdChnPort.u8BgAlpha = 0;
  param.stOsdChnPort.bInvertColor = FALSE;
  if (Error e = SdkResult(MI_RGN_AttachToChn(handle, &port, &param), "MI_RGN_AttachToChn")) {
    MI_RGN_Destroy(handle);  // nothing else would ever take it back
    return e;
  }
  r.started = true;
  r.box = box;
  r.opacity = type == 2 ? osd_.ImageTransparency : osd_.TextTransparency;
  r.surface.Reset(box.width, box.height);
  if (type == 2) return {};
  auto font = Font::Load(platform::MapPath(kFontPath), FontSizeFor(s.width));
  if (!font) return font.error();
  r.font = std::move(*font);
  return {};
}

Error Display::stopRegion(Region& r) {
  MutexLock lock(r.mu);
  if (!r.started) return {};
  const auto handle = static_cast<MI_RGN_HANDLE>(r.handle);
  MI_RGN_ChnPort_t port{};
  for (const StreamSlot& s : streams_) {
    for (const Region& other : s.regions) {
      if (&other == &r) port = {E_MI_RGN_MODID_DIVP, 0, s.divp, 0};
    }
  }
  Error first = SdkResult(MI_RGN_DetachFromChn(handle, &port), "MI_RGN_DetachFromChn");
  if (Error e = SdkResult(MI_RGN_Destroy(handle), "MI_RGN_Destroy"); e && !first) first = e;
  r.started = false;
  r.font.reset();
  MutexLock canvas(canvasMu_);
  light_.Clear();
  return first;
}

Error Display::drawText(StreamSlot& s, Region& r, const std::vector<std::string>& lines) {
  MutexLock lock(r.mu);
  if (!r.started || !r.font) return {};  // stopped meanwhile: nothing to draw into
  r.surface.Clear();
  r.font->Draw(r.surface, lines);
  return toCanvas(s, r, r.opacity, true);
}

Error Display::toCanvas(StreamSlot& s, Region& r, int opacity, bool invert) {
  MutexLock canvas(canvasMu_);
  const auto handle = static_cast<MI_RGN_HANDLE>(r.handle);
  MI_RGN_CanvasInfo_t info{};
  if (Error e = SdkResult(MI_RGN_GetCanvasInfo(handle, &info), "MI_RGN_GetCanvasInfo")) return e;
  std::function<bool(int)> bright;
  if (invert) {
    bright = [&](int i) REQUIRES(canvasMu_, r.mu) {
      const int w = r.surface.width;
      return light_.Bright(r.box.x + i % w, r.box.y + i / w, s.width, s.height);
    };
  }
  ToCanvas(r.surface, opacity, bright, static_cast<uint8_t*>(info.virtAddr), info.u32Stride,
           static_cast<int>(info.stSize.u32Width), static_cast<int>(info.stSize.u32Height));
  return SdkResult(MI_RGN_UpdateCanvas(handle), "MI_RGN_UpdateCanvas");
}

Error Display::updateLightTable() {
  const video::Scheme scheme = video::GetScheme(StreamType::Internal);
  MI_SYS_ChnPort_t port = video::ChnPort(E_MI_MODULE_ID_VPE, 0, static_cast<MI_U32>(scheme.VpeChan),
                                         static_cast<MI_U32>(scheme.VpePort));
  MI_SYS_BufInfo_t info{};
  MI_SYS_BUF_HANDLE buf = 0;
  if (Error e =
          SdkResult(MI_SYS_ChnOutputPortGetBuf(&port, &info, &buf), "MI_SYS_ChnOutputPortGetBuf")) {
    return e;
  }
  // Only text and mark are drawn with inversion: the table matters under them alone.
  std::vector<LightTable::Watched> watched;
  for (StreamSlot& s : streams_) {
    for (Region* r : {&s.regions[kText], &s.regions[kMark]}) {
      MutexLock lock(r->mu);
      if (r->started) watched.push_back({r->box, s.width, s.height});
    }
  }
  {
    const MI_SYS_FrameData_t& f = info.stFrameData;
    MutexLock canvas(canvasMu_);
    light_.UpdateUnder(static_cast<const uint8_t*>(f.pVirAddr[0]), static_cast<int>(f.u32Stride[0]),
                       f.u16Width, f.u16Height, watched);
  }
  return SdkResult(MI_SYS_ChnOutputPortPutBuf(buf), "MI_SYS_ChnOutputPortPutBuf");
}

// The text once a second, and the motion mark whenever a state is left.
void Display::redraw(const Context& ctx) {
  auto textDue = std::chrono::steady_clock::now();
  while (true) {
    std::optional<bool> mark;
    bool badEvent = false;
    {
      UniqueLock lock(markMu_);
      markCv_.wait_until(lock, textDue, [&]() REQUIRES(markMu_) {
        return !markOpen_ || markState_ || markBadEvent_;
      });
      if (!markOpen_) return;
      mark = std::exchange(markState_, std::nullopt);
      badEvent = std::exchange(markBadEvent_, false);
    }
    if (ctx.Done()) return;
    if (badEvent) log_->Error("can't cast bool to eventsHandle");
    if (mark) drawMark(*mark);
    const auto now = std::chrono::steady_clock::now();
    if (now < textDue) continue;
    std::string line = name_ + " " + FormatTime(platform::Now(), kLayoutDateTime);
    if (osd_.LocTime) line += " " + ProcessZone().name;
    drawText({line, osd_.UserText});
    textDue = now + kRedrawPeriod;
  }
}

void Display::drawText(const std::vector<std::string>& lines) {
  if (Error e = updateLightTable()) log_->Errorf("%s", e);
  for (StreamSlot& s : streams_) {
    Region& text = s.regions[kText];
    if (text.handle < 0) continue;
    if (Error e = drawText(s, text, lines)) log_->Errorf("UpdateText() fail %s", e);
  }
}

void Display::drawMark(bool motion) {
  for (StreamSlot& s : streams_) {
    Region& mark = s.regions[kMark];
    if (mark.handle < 0) continue;
    if (Error e = drawText(s, mark, {motion ? "M" : ""})) log_->Errorf("UpdateText() fail %s", e);
  }
}

// On the detector's thread: leaves the state for the redraw thread and
// returns; only the latest state matters.
void Display::onEvent(const Args& args) {
  const bool* motion = args.empty() ? nullptr : args[0].As<bool>();
  {
    MutexLock lock(markMu_);
    if (!markOpen_) return;
    markHeard_ = true;
    if (motion == nullptr) {
      markBadEvent_ = true;
    } else {
      markState_ = *motion;
    }
  }
  markCv_.notify_one();
}

Error Display::loadPicture() {
  // Stopped: the next start loads the stored picture.
  if (!running_ || !osd_.EnabledImage) return {};
  auto extra = cfg_->GetExtraData();
  if (!extra) return extra.error();
  auto it = extra->find("OsdImg");
  if (it == extra->end() || !it->is_string()) return {};
  auto bytes = image::DecodePictureText(it->get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  auto picture = image::DecodeImage(*bytes);
  if (!picture) return picture.error();
  for (StreamSlot& s : streams_) {
    Region& r = s.regions[kPicture];
    if (r.handle < 0) continue;
    if (Error e = stopRegion(r)) log_->Errorf("%s", e);
    const Box box = PictureBox(osd_, picture->width, picture->height, s.width, s.height);
    if (Error e = startRegion(s, r, box, 2)) {
      log_->Errorf("startOSD(%d) fail: %s", r.handle, e);
      continue;
    }
    MutexLock lock(r.mu);
    r.surface.CopyPicture(*picture);
    if (Error e = toCanvas(s, r, r.opacity, false)) {
      log_->Errorf("update image fail: %s", e);
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<Osd> NewOsd() { return std::make_shared<Display>(); }

}  // namespace hovar::streamd::osd
