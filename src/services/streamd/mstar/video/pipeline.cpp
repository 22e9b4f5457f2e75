/*
 * Builds the chip's picture path from the sensor through video input, processing engine and
 * scalers to the encoders, and takes it down again. InitVideo goes as far as the running engine,
 * StartStreams adds ports, scalers and encoders and ends with the first Update, and DeinitVideo
 * undoes both. Each completed step is noted in built_, so tear-down also works after a bring-up
 * that stopped halfway and can be repeated when it fails itself. The sensor record has its own
 * lock because readers come in without the pipeline lock.
 */
#include "services/streamd/mstar/video/pipeline.h"

#include <chrono>
#include <thread>

#include "interfaces/thread_annotations.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"
#include "services/streamd/mstar/video/sensor_modes.h"
#include "services/streamd/mstar/video/setup_script.h"
#include "services/streamd/mstar/video/venc_attr.h"

namespace hovar::streamd::video {
namespace {

constexpr MI_SNR_PAD_ID_e kPad = E_MI_SNR_PAD_ID_0;
constexpr MI_VPE_CHANNEL kVpeChn = 0;
constexpr MI_VPE_PORT kVpeMainPort = 0;
constexpr MI_VPE_PORT kVpeSmallPort = 1;
// Port 1 (and the detection port) give this picture; streams no wider are
// scaled from it.
constexpr uint32_t kSmallPortWidth = 640;
constexpr uint32_t kSmallPortHeight = 480;
constexpr size_t kVpePorts = 3;
// Streams a pipeline has (positions 0..2); a position beyond the known types
// is refused.
constexpr size_t kMaxStreamType = 7;
// The processing engine settles before the tuning defaults are read.
constexpr auto kSettleTime = std::chrono::seconds(1);
constexpr uint32_t kPlatformWithCorrection = 1;

// Half of FlickControl, by integer division: 50 gives 25 frames per second, 60 gives 30.
uint32_t StreamRate(const VideoAttr& v) { return static_cast<uint32_t>(v.Common.FlickControl / 2); }

// The capture port and the engine channel both take their format from here, so they agree on
// precision and Bayer order.
MI_SYS_PixelFormat_e RawFormat(const MI_SNR_PlaneInfo_t& plane) {
  return MI_SYS_BAYER_FORMAT(plane.ePixPrecision, plane.eBayerId);
}

}  // namespace

// encoders_ is built from the members, not from the parameters, which have been moved from by
// then. This relies on log_ and utils_ being declared before it in the class.
VideoPipeline::VideoPipeline(std::shared_ptr<Logger> log, std::shared_ptr<SysUtils> utils,
                             std::shared_ptr<img::ImageTuner> isp,
                             std::shared_ptr<img::DayNight> dayNight)
    : log_(std::move(log)),
      utils_(std::move(utils)),
      isp_(std::move(isp)),
      dayNight_(std::move(dayNight)),
      encoders_(log_, utils_) {
  sensor_.Model = std::string(kDefaultSensorModel);
}

// Takes sensorMu_ itself and returns a copy, so a caller must finish this call before it locks
// sensorMu_, as setSensorRes does.
std::string VideoPipeline::Model() const {
  MutexLock lock(sensorMu_);
  return sensor_.Model;
}

StSensorInfo VideoPipeline::SensorInfo() const {
  MutexLock lock(sensorMu_);
  return sensor_;
}

std::vector<StStreamResolutions> VideoPipeline::VencResolutions() const {
  return ResolutionList(Model());
}

// The sensor model has to be settled before initBaseModule, which looks up the sensor modes by it.
Error VideoPipeline::InitVideo(const Context& ctx, const VideoAttr& video) {
  ctx_ = ctx;
  applySensorModel();
  if (Error e = initBaseModule(video)) return e;
  return dayNight_->GpioInit();
}

void VideoPipeline::applySensorModel() {
  std::string model = utils_->GetDeviceParam("SENSOR_MODEL");
  // An unset variable keeps the current model, and an unchanged one never runs the script.
  if (model.empty() || model == Model()) return;
  {
    MutexLock lock(sensorMu_);
    // Stored before the script is looked for: without a script, bring-up goes on in this process
    // with the new model's modes.
    sensor_.Model = model;
  }
  if (!utils_->FileExists(kSetupScript)) return;
  // On success this call does not return, as the process has become the script. Reaching the next
  // line therefore means failure, which is logged before bring-up continues.
  Error e = ExecSetupScript(kSetupScript, model);
  log_->Error(e.Text());
}

Error VideoPipeline::setSensorRes() {
  Result<SensorModes> modes = SensorModesFor(Model());
  // A model without known modes ends bring-up here, before any resolution is set on the sensor.
  if (!modes) return modes.error();
  {
    MutexLock lock(sensorMu_);
    sensor_.ResList = modes->table;
    sensor_.ResListIdx = modes->selected;
  }
  return SdkResult(MI_SNR_SetRes(kPad, static_cast<MI_U32>(modes->selected)), "MI_SNR_SetRes");
}

// Returns at the first failing step and undoes nothing itself: the flags set so far in built_ tell
// DeinitVideo what to remove.
Error VideoPipeline::initBaseModule(const VideoAttr& video) {
  log_->Debug("initBaseModule() begin...");
  if (Error e = SdkResult(MI_SYS_Init(), "MI_SYS_Init")) return e;
  built_.sys = true;
  if (Error e = SdkResult(MI_SNR_SetPlaneMode(kPad, FALSE), "MI_SNR_SetPlaneMode")) return e;
  MI_U32 count = 0;
  if (Error e = SdkResult(MI_SNR_QueryResCount(kPad, &count), "MI_SNR_QueryResCount")) return e;
  // The modes are listed for the log only; the choice is made in setSensorRes.
  for (MI_U32 i = 0; i < count; ++i) {
    MI_SNR_Res_t res{};
    if (Error e = SdkResult(MI_SNR_GetRes(kPad, static_cast<MI_U8>(i), &res), "MI_SNR_GetRes"))
      return e;
    log_->Debugf("index %d, Crop(%d,%d,%d,%d), outputsize(%d,%d), maxfps %d, minfps %d", i,
                 res.stCropRect.u16X, res.stCropRect.u16Y, res.stCropRect.u16Width,
                 res.stCropRect.u16Height, res.stOutputSize.u16Width, res.stOutputSize.u16Height,
                 res.u32MaxFps, res.u32MinFps);
  }
  if (Error e = setSensorRes()) return e;
  if (Error e = SdkResult(MI_SNR_Enable(kPad), "MI_SNR_Enable")) return e;

  MI_U32 fps = 0;
  if (MI_SNR_GetFps(kPad, &fps) != MI_SUCCESS) {
    log_->Info("MI_SNR_GetFps() error");
    // A sensor that does not tell its rate is no reason to stop; the configured rate then serves
    // for the binding of capture to engine.
    fps = StreamRate(video);
  }
  log_->Debugf("fps: %v", fps);

  MI_SNR_PADInfo_t pad{};
  if (Error e = SdkResult(MI_SNR_GetPadInfo(kPad, &pad), "MI_SNR_GetPadInfo")) return e;
  MI_SNR_PlaneInfo_t plane{};
  if (Error e = SdkResult(MI_SNR_GetPlaneInfo(kPad, 0, &plane), "MI_SNR_GetPlaneInfo")) return e;
  // Read after the resolution was set and the sensor enabled, so this is the capture size of the
  // chosen mode. It sizes both the capture port and the engine channel.
  const uint32_t capW = plane.stCapRect.u16Width;
  const uint32_t capH = plane.stCapRect.u16Height;

  if (Error e = vifEnableDev(0, E_MI_VIF_HDR_TYPE_OFF, pad)) {
    // The helper sets the attributes before it enables the device: when the
    // enable failed, the device exists all the same and is taken down.
    MI_VIF_DevAttr_t attr{};
    built_.vifDev = MI_VIF_GetDevAttr(0, &attr) == MI_SUCCESS;
    return e;
  }
  built_.vifDev = true;
  ST_VIF_PortInfo_T port;
  port.u32RectX = 0;
  port.u32RectY = 0;
  // Crop and destination are the same size: the capture port passes the picture on unscaled.
  port.u32RectWidth = port.u32DestWidth = capW;
  port.u32RectHeight = port.u32DestHeight = capH;
  port.u32IsInterlace = 0;
  port.eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  port.ePixFormat = RawFormat(plane);
  if (Error e = vifCreatePort(0, 0, port)) return e;
  // A configured port is taken down whether or not it was enabled.
  built_.vifPort = true;
  if (Error e = vifStartPort(0, 0, 0)) return e;

  ST_VPE_ChannelInfo_T chn;
  chn.u16VpeMaxW = static_cast<MI_U16>(capW);
  chn.u16VpeMaxH = static_cast<MI_U16>(capH);
  chn.u16VpeCropW = 0;
  chn.u16VpeCropH = 0;
  chn.eFormat = RawFormat(plane);
  chn.eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
  chn.eHDRtype = E_MI_VIF_HDR_TYPE_OFF;
  chn.e3DNRLevel = E_MI_VPE_3DNR_LEVEL1;
  chn.bRotation = FALSE;
  if (Error e = vpeCreateChannel(kVpeChn, chn)) return e;
  built_.vpeCreated = true;
  // The engine takes its rotation once the channel exists.
  if (Error e = Rotation(video.Common.Rotation)) return e;
  if (Error e = vpeStartChannel(kVpeChn)) return e;
  built_.vpeStarted = true;
  if (Error e = vpeBind2Vif(kVpeChn, fps, fps)) return e;
  // Made here but undone in stopStreams, which cuts the flow of pictures before anything behind it
  // is stopped.
  built_.vifBound = true;
  log_->Debug("...initBaseModule() pass");
  return {};
}

// A failing port or scaler ends the start, while a failing encoder is only logged and the other
// streams go on. The caller must run DeinitVideo after an error, since what was built stays in
// place.
Error VideoPipeline::StartStreams(const VideoAttr& video) {
  log_->Debug("startStreams begin...");
  MI_SNR_PlaneInfo_t plane{};
  if (Error e = SdkResult(MI_SNR_GetPlaneInfo(kPad, 0, &plane), "MI_SNR_GetPlaneInfo")) return e;
  uint32_t port0W = plane.stCapRect.u16Width;
  uint32_t port0H = plane.stCapRect.u16Height;
  // A quarter turn exchanges the sides: 1920x1080 leaves port 0 as 1080x1920. An illegal angle
  // such as 45 is left alone, which matches Rotation() falling back to none.
  if (video.Common.Rotation == 90 || video.Common.Rotation == 270) std::swap(port0W, port0H);

  const Scheme detection = GetScheme(StreamType::Internal);
  const std::array<std::array<uint32_t, 3>, kVpePorts> ports = {{
      {kVpeMainPort, port0W, port0H},
      {kVpeSmallPort, kSmallPortWidth, kSmallPortHeight},
      {static_cast<uint32_t>(detection.VpePort), kSmallPortWidth, kSmallPortHeight},
  }};
  for (const auto& [p, w, h] : ports) {
    if (Error e = vpeStartPort(kVpeChn, p, w, h)) return e;
    // The port number is also the index, so the detection scheme's port must be below kVpePorts.
    built_.vpePorts[p] = true;
  }

  const uint32_t rate = StreamRate(video);
  for (size_t i = 0; i < video.Streams.size(); ++i) {
    const StreamObj& s = video.Streams[i].StreamAttr;
    // Skipped rather than removed, because the position in the list is the stream's type.
    if (!s.Enabled) continue;
    if (i > kMaxStreamType) {
      log_->Errorf("invalid stream index: %d", i);
      continue;
    }
    const auto type = static_cast<StreamType>(i);
    const Scheme scheme = GetScheme(type);
    // A 320 or 640 wide stream is scaled from port 1, a 1080 wide one from port 0.
    const bool small = s.Width <= static_cast<int32_t>(kSmallPortWidth);
    // The entry exists before the channel does, and the helper reports through sc.created: if it
    // fails after creating the channel, tear-down still finds it. The reference is good only until
    // the next emplace_back.
    Scaler& sc = built_.scalers.emplace_back();
    sc.divpChn = scheme.DivpChan;
    sc.vpePort = small ? kVpeSmallPort : kVpeMainPort;
    const MI_DIVP_CHN divp = static_cast<MI_DIVP_CHN>(scheme.DivpChan);
    if (Error e = divpCreateChannel(
            divp, small ? kSmallPortWidth : port0W, small ? kSmallPortHeight : port0H,
            static_cast<uint32_t>(s.Width), static_cast<uint32_t>(s.Height), &sc.created)) {
      return e;
    }
    if (Error e = divpStartChannel(divp)) return e;
    sc.started = true;
    if (Error e = divpBind2Vpe(kVpeChn, sc.vpePort, divp, 0, rate, rate)) return e;
    sc.bound = true;
    if (Error e = encoders_.CreatePipeline(rate, s, type)) {
      log_->Errorf("stream %v vpeStartPipeline failed: %s", type, e);
    }
  }
  // A second pass, so companions come after all the streams' own encoders. It does not depend on
  // whether the stream's own encoder could be created.
  for (size_t i = 0; i < video.Streams.size() && i <= kMaxStreamType; ++i) {
    const StreamObj& s = video.Streams[i].StreamAttr;
    if (!s.Enabled) continue;
    const StreamType companion = CompanionOf(i);
    if (Error e = encoders_.CreatePipeline(rate, CompanionSettings(s), companion)) {
      log_->Errorf("stream %v vpeCreatePipeline failed: %s", companion, e);
    }
  }

  log_->Debug("startStreams pass...");
  // The pipeline lock is held during this wait, so operations that need it are held up for at
  // least a second.
  std::this_thread::sleep_for(kSettleTime);
  if (Error e = isp_->GetDefaults()) {
    log_->Errorf("failed to get default values: %s", e);
    return e;
  }
  // inForce_ is still empty here, which makes this update the cold start. It comes after
  // GetDefaults so that the tuning defaults have been read first.
  return Update(video);
}

Error VideoPipeline::DeinitVideo() {
  // The automatic day/night run reads the ISP and applies modes through the
  // SDK: it ends (joined) before the first object goes, never after the exit.
  dayNight_->Cancel();
  Error err = stopStreams();
  // The channels are destroyed only once everything is unbound and stopped.
  if (!err) err = deinitBaseModule();
  // A failed tear-down leaves its remains in built_ for the next one; the
  // next run still starts from a cold image update.
  inForce_ = VideoAttr{};
  encoders_.Clear();
  return err;
}

// Works from the source downwards: capture binding, ports, scalers, encoders. A flag is cleared
// only after its call succeeded, so a repeated call resumes at the failed step: if stopping port 2
// fails, the next call skips the binding and ports 0 and 1.
Error VideoPipeline::stopStreams() {
  log_->Debug("stopStreams begin...");
  if (built_.vifBound) {
    if (Error e = vpeUnBind2Vif(kVpeChn)) return e;
    built_.vifBound = false;
  }
  for (uint32_t p = 0; p < kVpePorts; ++p) {
    if (!built_.vpePorts[p]) continue;
    if (Error e = vpeStopPort(kVpeChn, p)) return e;
    built_.vpePorts[p] = false;
  }
  // The entries stay in the list after this, since deinitBaseModule still has to destroy their
  // channels.
  for (Scaler& sc : built_.scalers) {
    const auto divp = static_cast<MI_DIVP_CHN>(sc.divpChn);
    if (sc.bound) {
      if (Error e = divpUnBind2Vpe(kVpeChn, sc.vpePort, divp, 0)) return e;
      sc.bound = false;
    }
    if (sc.started) {
      if (Error e = divpStopChannel(divp)) return e;
      sc.started = false;
    }
  }
  if (Error e = encoders_.UnbindAndStop()) return e;
  log_->Debug("... stopStreams() pass");
  return {};
}

Error VideoPipeline::deinitBaseModule() {
  log_->Debug("deinitBaseModule() begin...");
  // The encoders go before the scalers that feed them, the reverse of the order in which they were
  // built.
  encoders_.DestroyAll();
  while (!built_.scalers.empty()) {
    const Scaler& sc = built_.scalers.front();
    // An entry whose channel was never created is just dropped. Otherwise it is erased only after
    // the destroy succeeded, so a failure leaves it at the front for the next attempt.
    if (sc.created) {
      if (Error e = divpDestroyChn(static_cast<MI_DIVP_CHN>(sc.divpChn))) return e;
    }
    built_.scalers.erase(built_.scalers.begin());
  }
  if (built_.vpeStarted) {
    if (Error e = vpeStopChannel(kVpeChn)) return e;
    built_.vpeStarted = false;
  }
  if (built_.vpeCreated) {
    if (Error e = vpeDestroyChannel(kVpeChn)) return e;
    built_.vpeCreated = false;
  }
  if (built_.vifPort) {
    if (Error e = vifStopPort(0, 0)) return e;
    built_.vifPort = false;
  }
  if (built_.vifDev) {
    if (Error e = vifDisableDev(0)) return e;
    built_.vifDev = false;
  }
  // Last, because every call above needs the SDK initialised.
  if (built_.sys) {
    if (Error e = SdkResult(MI_SYS_Exit(), "MI_SYS_Exit")) return e;
    built_.sys = false;
  }
  log_->Debug("...deinitBaseModule() pass");
  return {};
}

// Consumer counts outlast a tear-down, so after a restart this brings back reception for those
// still watching.
Error VideoPipeline::VencStatusRestore() { return encoders_.Restore(inForce_); }

Error VideoPipeline::VencStreamStart(StreamType t) { return encoders_.Start(t, inForce_); }

// Needs no configuration, unlike a start, and so does not touch inForce_ or its lock.
Error VideoPipeline::VencStreamStop(StreamType t) { return encoders_.Stop(t); }

Error VideoPipeline::Rotation(int32_t angle) {
  MI_SYS_Rotate_e value = E_MI_SYS_ROTATE_NONE;
  switch (angle) {
    case 0:
      break;
    case 90:
      value = E_MI_SYS_ROTATE_90;
      break;
    case 180:
      value = E_MI_SYS_ROTATE_180;
      break;
    case 270:
      value = E_MI_SYS_ROTATE_270;
      break;
    default:
      // Not an error: value stays at no rotation and is still written, replacing any earlier
      // angle.
      log_->Infof("illegal rotation angle '%d'", angle);
  }
  log_->Infof("rotate frame to %d degree", angle);
  return SdkResult(MI_VPE_SetChannelRotation(kVpeChn, value), "MI_VPE_SetChannelRotation");
}

// Inverts the requested mirror and flip where the angle demands it, so a request can cancel the
// correction: at 180, mirror alone becomes flip alone. At 90, (false, false) becomes (false,
// true).
std::pair<bool, bool> VideoPipeline::RotationCorrect(int32_t angle, bool mirror, bool flip) {
  // On this board the engine's rotation transposes the picture; the sensor's
  // read-out direction completes it.
  if (static_cast<uint32_t>(utils_->PlatformIs()) != kPlatformWithCorrection) return {mirror, flip};
  switch (angle) {
    case 90:
      return {mirror, !flip};
    case 180:
      return {!mirror, !flip};
    case 270:
      return {!mirror, flip};
    default:
      return {mirror, flip};
  }
}

// The angle only serves to correct the two flags; the engine's own rotation is not touched, so a
// change of angle needs Rotation() as well.
Error VideoPipeline::Mirroring(bool mirror, bool flip, int32_t angle) {
  auto [m, f] = RotationCorrect(angle, mirror, flip);
  log_->Infof("mirroring frame: mirror %d, flip %d", m ? 1 : 0, f ? 1 : 0);
  return SdkResult(MI_SNR_SetOrien(kPad, m ? TRUE : FALSE, f ? TRUE : FALSE), "MI_SNR_SetOrien");
}

}  // namespace hovar::streamd::video
