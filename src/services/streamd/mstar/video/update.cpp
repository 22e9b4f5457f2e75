// The live video reconfiguration: only what changed is applied, in a fixed
// order; the first update of a run is the image cold start instead.
#include <functional>

#include "services/streamd/mstar/video/pipeline.h"
#include "services/streamd/mstar/video/scheme.h"

namespace hovar::streamd::video {

// Compares the wanted settings with inForce_ and runs one operation for each group of fields that
// differs. A failed step is logged and the new record still comes into force, so the same settings
// sent again do not retry it.
Error VideoPipeline::Update(const VideoAttr& video) {
  const CommonObj& n = video.Common;
  const Context run = ctx_;  // the steps are lambdas: the lock check cannot see them run here
  // With no record in force there is nothing to compare against, so the whole record goes to
  // ColdStart. The callbacks capture by reference, run among them, so they have to be called
  // before this function returns.
  if (inForce_.IsEmpty()) {
    isp_->ColdStart(video, img::ColdStartSteps{
                               .orientation =
                                   [&] {
                                     return Mirroring(video.Transform.Mirror, video.Transform.Flip,
                                                      video.Transform.Rotation);
                                   },
                               .colorMode =
                                   [&] {
                                     return dayNight_->SetColorMode(run, n.ColorMode, n.IrLed,
                                                                    n.DayNightDelaySec);
                                   },
                               .irLed = [&] { return dayNight_->IrLed(n.IrLed); },
                           });
    inForce_ = video;
    return {};
  }
  if (video == inForce_) return {};

  const CommonObj& o = inForce_.Common;
  // Runs apply at once and keeps its error from the caller, so one failing operation does not stop
  // the steps after it.
  auto step = [this](bool changed, const std::function<Error()>& apply) {
    if (!changed) return;
    if (Error e = apply()) log_->Error(e.Text());
  };
  // Common.Mirror decides whether this step runs, but the values come from Transform, so both have
  // to change together for a new mirroring to take effect.
  step(o.Mirror != n.Mirror, [&] {
    return Mirroring(video.Transform.Mirror, video.Transform.Flip, video.Transform.Rotation);
  });
  step(o.Brightness != n.Brightness, [&] { return isp_->SetBrightness(2, n.Brightness); });
  step(o.Contrast != n.Contrast, [&] { return isp_->SetContrast(1, n.Contrast); });
  // One operation carries all three values, so a change in one field sends the others again as
  // they are. The same holds for the other grouped steps below.
  step(o.Sharpness != n.Sharpness || o.Defog != n.Defog || o.DefogLevel != n.DefogLevel,
       [&] { return isp_->SetSharpness(n.Defog, n.Sharpness, n.DefogLevel); });
  step(o.Hue != n.Hue, [&] { return isp_->SetHue(n.Hue); });
  step(o.Saturation != n.Saturation, [&] { return isp_->SetSaturation(n.Saturation); });
  step(o.WhiteBalance != n.WhiteBalance || o.WbRed != n.WbRed || o.WbGreen != n.WbGreen ||
           o.WbBlue != n.WbBlue,
       [&] { return isp_->SetWhiteBalance(n.WhiteBalance, n.WbRed, n.WbGreen, n.WbBlue); });
  step(o.Blc != n.Blc || o.BlcLevel != n.BlcLevel || o.BlcArea != n.BlcArea,
       [&] { return isp_->SetBLC(n.Blc, n.BlcLevel, n.BlcArea); });
  step(o.Hlc != n.Hlc || o.HlcStrength != n.HlcStrength,
       [&] { return isp_->SetHLC(n.Hlc, n.HlcStrength); });
  step(o.Wdr != n.Wdr || o.WdrCoefficient != n.WdrCoefficient,
       [&] { return isp_->SetWDR(n.Wdr, n.WdrCoefficient); });
  step(o.Noise2d != n.Noise2d || o.Noise3d != n.Noise3d || o.Noise2dLevel != n.Noise2dLevel ||
           o.Noise3dLevel != n.Noise3dLevel,
       [&] {
         return isp_->SetNoiseReduction(n.Noise2d, n.Noise3d, n.Noise2dLevel, n.Noise3dLevel);
       });
  step(o.ShutterMin != n.ShutterMin || o.ShutterMax != n.ShutterMax,
       [&] { return isp_->SetShutter(n.ShutterMin, n.ShutterMax); });
  // Any of the three fields triggers both calls, colour mode first and lamp second, as in the cold
  // start. Changing only IrLed from 0 to 1 gives SetColorMode(color,1,0), then IrLed(1).
  if (o.ColorMode != n.ColorMode || o.DayNightDelaySec != n.DayNightDelaySec ||
      o.IrLed != n.IrLed) {
    log_->Debugf("colormode: %s (delay %d), led: %v", n.ColorMode, n.DayNightDelaySec, n.IrLed);
    step(true,
         [&] { return dayNight_->SetColorMode(run, n.ColorMode, n.IrLed, n.DayNightDelaySec); });
    step(true, [&] { return dayNight_->IrLed(n.IrLed); });
  }
  step(o.FlickControl != n.FlickControl, [&] { return isp_->SetSensorFPS(n.FlickControl); });
  step(o.AgcLevel != n.AgcLevel, [&] { return isp_->SetAGC(n.AgcLevel); });
  if (n.SupportROI) {
    // The index serves both as the position in Streams and as the StreamType value, so the order
    // of the streams matters. A stream with no counterpart in the old record counts as changed.
    for (size_t i = 0; i < 3 && i < video.Streams.size(); ++i) {
      const StreamObj& s = video.Streams[i].StreamAttr;
      if (i < inForce_.Streams.size() && inForce_.Streams[i].StreamAttr.Roi == s.Roi) continue;
      for (StreamType t : {static_cast<StreamType>(i), CompanionOf(i)}) {
        step(true, [&] { return encoders_.SetRoiIfReceiving(t, s); });
      }
    }
  }
  // This has to come last: o refers into inForce_, so an earlier assignment would make old and new
  // values equal and the remaining steps would be skipped.
  inForce_ = video;
  return {};
}

}  // namespace hovar::streamd::video
