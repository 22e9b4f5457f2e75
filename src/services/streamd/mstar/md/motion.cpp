// Motion detection on the chip's detection framework: the VDF channel fed by
// the processing engine's detection port, a result thread that counts the
// moving cells of the watched regions, and a sender thread that tells the
// subscribers when motion starts and when it has ended.
#include "services/streamd/mstar/md/motion.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "interfaces/bus_commands.h"
#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_sys.h"
#include "platform/chip/mi_vdf.h"
#include "services/streamd/mstar/md/md_regions.h"
#include "services/streamd/mstar/md/md_registry.h"
#include "services/streamd/mstar/md/md_sender.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"

namespace hovar::streamd::md {
namespace {

using video::SdkResult;

constexpr MI_VDF_CHANNEL kVdfChn = 0;
constexpr MI_U32 kDetectionFps = 3;
constexpr auto kResultRetry = std::chrono::milliseconds(100);
// How long the result thread sleeps on the channel's descriptor at most; a result or a stop
// wakes it at once.
constexpr int kResultWaitMs = 1100;
// The channel's fixed settings.
constexpr MI_U8 kResultBuffers = 4;
constexpr MI_U16 kCclInitAreaThr = 8;
constexpr MI_U16 kCclStep = 2;
constexpr MI_U16 kLearnRate = 1000;
constexpr uint32_t kMaxSensitivity = 100;  // the SDK's one-byte scale
constexpr uint32_t kMinThreshold = 3;

// The channel's settings for cfg on a picture of grid's cells.
MI_VDF_ChnAttr_t ChannelAttr(const MdObj& cfg, Grid grid) {
  MI_VDF_ChnAttr_t a{};
  MI_VDF_MdAttr_t& md = a.stMdAttr;
  md.u8Enable = 1;
  md.u8MdBufCnt = kResultBuffers;
  md.u8VDFIntvl = 0;
  md.ccl_ctrl.u16InitAreaThr = kCclInitAreaThr;
  md.ccl_ctrl.u16Step = kCclStep;
  MI_VDF_MdStaticParams_t& st = md.stMdStaticParamsIn;
  const auto w = static_cast<MI_U16>(grid.columns * MI_VDF_MD_CELL_SIZE);
  const auto h = static_cast<MI_U16>(grid.rows * MI_VDF_MD_CELL_SIZE);
  st.width = w;
  st.height = h;
  st.color = 1;
  st.stride = w;
  st.mb_size = 0;
  st.sad_out_ctrl = 1;
  st.md_alg_mode = 1;
  st.roi_md.num = 4;
  st.roi_md.pnt[0] = {0, 0};
  st.roi_md.pnt[1] = {static_cast<MI_U16>(w - 1), 0};
  st.roi_md.pnt[2] = {static_cast<MI_U16>(w - 1), static_cast<MI_U16>(h - 1)};
  st.roi_md.pnt[3] = {0, static_cast<MI_U16>(h - 1)};
  MI_VDF_MdDynamicParams_t& dy = md.stMdDynamicParamsIn;
  // A sensitivity above the scale means "most sensitive" to the daemon's own
  // count; as one byte it would wrap (300 to 44).
  dy.sensitivity = static_cast<MI_U8>(std::min(cfg.Sensitivity, kMaxSensitivity));
  dy.learn_rate = kLearnRate;
  dy.md_thr = static_cast<MI_U16>(
      std::clamp<uint32_t>(cfg.Threshold, kMinThreshold, std::numeric_limits<MI_U16>::max()));
  dy.obj_num_max = 0;
  return a;
}

MI_SYS_ChnPort_t Port(MI_ModuleId_e mod, MI_U32 chn, MI_U32 port) {
  MI_SYS_ChnPort_t p{};
  p.eModId = mod;
  p.u32DevId = 0;
  p.u32ChnId = chn;
  p.u32PortId = port;
  return p;
}

// The detection port of the processing engine and the channel's input.
std::pair<MI_SYS_ChnPort_t, MI_SYS_ChnPort_t> DetectionBinding() {
  const video::Scheme s = video::GetScheme(StreamType::Internal);
  return {Port(E_MI_MODULE_ID_VPE, static_cast<MI_U32>(s.VpeChan), static_cast<MI_U32>(s.VpePort)),
          Port(E_MI_MODULE_ID_VDF, kVdfChn, 0)};
}

// The motion values from the result thread to the sender thread, with no
// room: a Send waits until the sender has taken the value or the queue is
// closed.
class Events {
 public:
  enum class Got { kValue, kClosed, kTime };

  // false when closed before the value was taken.
  bool Send(bool motion) {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = motion;
    const uint64_t sent = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || taken_ >= sent; });
    return taken_ >= sent;
  }

  // Waits for a value, the close, or the deadline.
  Got Take(std::optional<std::chrono::steady_clock::time_point> deadline, bool* motion) {
    UniqueLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return closed_ || slot_.has_value(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Got::kTime;
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_) return Got::kClosed;
    *motion = *std::exchange(slot_, std::nullopt);
    ++taken_;
    cv_.notify_all();
    return Got::kValue;
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> slot_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One pipeline run's detector. Apply and Stop are called with the pipeline
// lock held; the result and sender threads it starts are joined by Stop (or
// the destructor).
class Detector {
 public:
  Detector(std::shared_ptr<Logger> log, std::shared_ptr<ZBus> bus,
           std::shared_ptr<MdRegistry> registry)
      : log_(std::move(log)), bus_(std::move(bus)), registry_(std::move(registry)) {}
  ~Detector() { endThreads(); }

  // Applies the configuration in video, restarting detection when it changed.
  Error Apply(const VideoAttr& video);
  // Stops detection: "MD not running" when it does not run.
  Error Stop() { return stopDetectMD(); }

 private:
  // The SDK steps done by a start, so that a failed start or a stop undoes
  // exactly those.
  struct Built {
    bool init = false;
    bool created = false;
    bool running = false;
    bool bound = false;
  };

  Error startMD(int32_t rotation);
  Error stopDetectMD();
  Error bindInput();
  void endThreads();
  // Undoes every step in built, in reverse; each failure is logged, the
  // first returned.
  Error tearDown();
  void resultMDThread(Context ctx, std::shared_ptr<Events> events, std::vector<bool> mask,
                      int64_t limit, int32_t antiDither);
  void sender(std::shared_ptr<Events> events, std::chrono::seconds hold);

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<ZBus> bus_;
  const std::shared_ptr<MdRegistry> registry_;

  // Pipeline lock.
  std::optional<MdObj> mdCfg_;  // the configuration in force, none before the first
  int32_t rotation_ = 0;        // of the last start
  std::vector<Rectangle> roiCfg_;
  std::vector<bool> roiResultMask_;
  Built built_;
  CancelFunc cancel_;
  std::shared_ptr<Events> events_;
  Thread resultThread_;
  Thread senderThread_;

  std::atomic<bool> run_{false};  // detection runs; read by the result thread
};

Error Detector::Apply(const VideoAttr& video) {
  const MdObj& cfg = video.Common.MD;
  const int32_t rotation = video.Common.Rotation;
  if (mdCfg_ && *mdCfg_ == cfg && rotation == rotation_) {
    log_->Debug("MD: new config is equal to the previous");
    return {};
  }
  mdCfg_ = cfg;
  if (run_) {
    if (Error e = stopDetectMD()) log_->Errorf("md.stopDetectMD() fail, err='%s'", e);
  }
  return startMD(rotation);
}

Error Detector::startMD(int32_t rotation) {
  if (run_) return ErrDataExist;
  const MdObj& cfg = *mdCfg_;
  if (!cfg.Enabled) {
    log_->Info("MD detector disabled");
    return {};
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The mask follows this start's rotation: a rotated picture has rows of
  // 60 cells.
  const Grid grid = GridFor(rotation);
  roiCfg_ = calcScaledRoiRects(cfg.Rect, grid);
  roiResultMask_ = RoiMask(roiCfg_, grid);
  rotation_ = rotation;

  const MI_VDF_ChnAttr_t attr = ChannelAttr(cfg, grid);
  Error e = SdkResult(MI_VDF_Init(), "MI_VDF_Init");
  built_.init = !e;
  if (!e) {
    e = SdkResult(MI_VDF_CreateChn(kVdfChn, &attr), "MI_VDF_CreateChn");
    built_.created = !e;
  }
  if (!e) {
    e = SdkResult(MI_VDF_Run(kVdfChn), "MI_VDF_Run");
    built_.running = !e;
  }
  if (e) {
    cancel();
    tearDown();
    return e;
  }

  // run is set before the threads start, so that a stop right after this
  // start finds detection running.
  run_ = true;
  cancel_ = cancel;
  events_ = std::make_shared<Events>();
  const int64_t limit = std::max<int64_t>(0, 100 - static_cast<int64_t>(cfg.Sensitivity));
  resultThread_ = StartThread(
      "md-result", [this, ctx = ctx, events = events_, mask = roiResultMask_, limit,
                    hold = cfg.AntiDither] { resultMDThread(ctx, events, mask, limit, hold); });
  senderThread_ = StartThread("md-sender", [this, events = events_, hold = cfg.AntiDither] {
    sender(events, std::chrono::seconds(hold));
  });

  if (Error b = bindInput()) {
    endThreads();
    tearDown();
    return b;
  }

  if (Error r = bus_->Register(kMdAddHandle,
                               [reg = registry_](const Args& a) { return reg->AddHandle(a); })) {
    log_->Errorf("%v", r);
  }
  if (Error r = bus_->Register(kMdDelHandle,
                               [reg = registry_](const Args& a) { return reg->DelHandle(a); })) {
    log_->Errorf("%v", r);
  }
  return {};
}

Error Detector::bindInput() {
  MI_U32 fps = 0;
  if (Error e = SdkResult(MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps), "MI_SNR_GetFps")) return e;
  auto [src, dst] = DetectionBinding();
  if (Error e =
          SdkResult(MI_SYS_BindChnPort(&src, &dst, fps, kDetectionFps), "MI_SYS_BindChnPort")) {
    return e;
  }
  built_.bound = true;
  return SdkResult(MI_VDF_EnableSubWindow(kVdfChn, 0, 0, 1), "MI_VDF_EnableSubWindow");
}

Error Detector::stopDetectMD() {
  if (!run_) return Error::New("MD not running");
  if (Error e = bus_->Unregister(kMdAddHandle, kMdDelHandle)) log_->Errorf("%v", e);
  endThreads();
  return tearDown();
}

void Detector::endThreads() {
  if (cancel_) std::exchange(cancel_, nullptr)();
  run_ = false;
  if (events_) events_->Close();
  // The sender tells subscribers told "motion" that it has ended before it
  // goes.
  if (resultThread_.joinable()) resultThread_.join();
  if (senderThread_.joinable()) senderThread_.join();
  events_.reset();
}

Error Detector::tearDown() {
  Error first;
  auto step = [&](bool& done, MI_S32 rc, const char* name) {
    if (!done) return;
    done = false;  // a failed undo is not retried: the next start begins afresh
    if (Error e = SdkResult(rc, name)) {
      log_->Errorf("%v", e);
      if (!first) first = e;
    }
  };
  if (built_.bound) {
    auto [src, dst] = DetectionBinding();
    step(built_.bound, MI_SYS_UnBindChnPort(&src, &dst), "MI_SYS_UnBindChnPort");
  }
  if (built_.running) step(built_.running, MI_VDF_Stop(kVdfChn), "MI_VDF_Stop");
  if (built_.created) step(built_.created, MI_VDF_DestroyChn(kVdfChn), "MI_VDF_DestroyChn");
  if (built_.init) step(built_.init, MI_VDF_Uninit(), "MI_VDF_Uninit");
  return first;
}

void Detector::resultMDThread(Context ctx, std::shared_ptr<Events> events, std::vector<bool> mask,
                              int64_t limit, int32_t antiDither) {
  log_->Debugf("MD begin, md.run: %v, md.AntiDither: %v", run_.load(), antiDither);
  std::vector<uint8_t> map(kGridCells);
  bool lastSent = false;  // a start's sender begins with "no motion"
  // The channel's descriptor wakes this thread when a result comes; a chip that offers none is
  // asked every 100 ms instead.
  MI_SYS_ChnPort_t port = video::ChnPort(E_MI_MODULE_ID_VDF, 0, kVdfChn, 0);
  MI_S32 fd = -1;
  if (MI_SYS_GetFd(&port, &fd) != MI_SUCCESS) fd = -1;
  while (run_) {
    if (ctx.Done()) break;
    if (fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      const int n = poll(fds, 2, kResultWaitMs);
      if (n < 0 && errno != EINTR) {
        log_->Errorf("MD result wait failed, asking every %v ms: %v", kResultRetry.count(),
                     std::strerror(errno));
        fd = -1;
      }
      if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    }
    MI_VDF_Result_t result{};
    if (MI_VDF_GetResult(kVdfChn, &result, 0) != MI_SUCCESS) {
      ctx.Wait(kResultRetry);
      continue;
    }
    if (result.stMdResult.u8Enable == 1 && result.stMdResult.pu8MdMap != nullptr) {
      std::copy_n(result.stMdResult.pu8MdMap, kGridCells, map.begin());
      const bool motion = CountMovingCells(map.data(), mask) > limit;
      // The sender ignores a value equal to the last one; not handing it over spares both
      // threads a wake-up for each of the three results a second.
      if (motion != lastSent) events->Send(motion);
      lastSent = motion;
    }
    if (MI_VDF_PutResult(kVdfChn, &result) != MI_SUCCESS) log_->Error("MI_VDF_PutResult() fail");
  }
  events->Close();
  log_->Debug("MD result thread (resultMDThread) stop");
}

void Detector::sender(std::shared_ptr<Events> events, std::chrono::seconds hold) {
  MotionSender state(hold);
  auto act = [&](const MotionSender::Step& step) {
    if (step.log != nullptr) log_->Debug(step.log);
    if (step.send) registry_->Notify(*step.send);
  };
  while (true) {
    bool motion = false;
    const Events::Got got = events->Take(state.Deadline(), &motion);
    if (got == Events::Got::kClosed) break;
    const auto now = std::chrono::steady_clock::now();
    act(got == Events::Got::kValue ? state.OnValue(motion, now) : state.OnTime(now));
  }
  act(state.OnStop());
  log_->Debug("MD sender stop");
}

class MotionDetectorImpl final : public MotionDetector {
 public:
  Error MdStart(std::shared_ptr<Logger> log, const VideoAttr& video,
                std::shared_ptr<ZBus> bus) override {
    if (!detector_) {
      log_ = log;
      detector_ = std::make_unique<Detector>(std::move(log), std::move(bus), registry_);
    }
    return detector_->Apply(video);
  }

  Error MdUpdate(const VideoAttr& video) override {
    if (!detector_) return {};
    if (Error e = detector_->Apply(video)) return e;
    log_->Debug("MD updated");
    return {};
  }

  Error MdStop() override {
    if (!detector_) return {};
    Error e = detector_->Stop();
    // The subscribers stay: they live as long as the process.
    detector_.reset();
    return e;
  }

 private:
  const std::shared_ptr<MdRegistry> registry_ = std::make_shared<MdRegistry>();
  std::shared_ptr<Logger> log_;
  std::unique_ptr<Detector> detector_;
};

}  // namespace

std::shared_ptr<MotionDetector> NewMotionDetector() {
  return std::make_shared<MotionDetectorImpl>();
}

}  // namespace hovar::streamd::md
