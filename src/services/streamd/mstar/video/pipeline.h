// The video side of the pipeline on the chip's media SDK: sensor, video
// input, processing engine with its three ports, one scaler per enabled
// stream, and the encoders (encoders.h); the encoder thread that takes the
// encoded packs out of the chip; the live reconfiguration; the sensor record
// answered on the bus.
//
// One object per process: it stands for the chip. The streamer drives it.
//
// Thread-safety: the operations marked "pipeline lock" must be called with
// PipelineLock() held (the lock is not re-entrant and nothing here takes it).
// VencStreamStop, the bus readers (SensorInfo, VencResolutions), the frame
// sink setter and ProcessFrames (the encoder thread) need no lock.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"
#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_venc.h"
#include "services/streamd/mstar/img/isp.h"
#include "services/streamd/mstar/video/encoders.h"
#include "services/streamd/streamer.h"

namespace hovar::streamd::video {

// The board's set-up script, which takes over when the boot environment names
// another sensor.
inline constexpr std::string_view kSetupScript = "/config/system_set.sh";

class VideoPipeline {
 public:
  VideoPipeline(std::shared_ptr<Logger> log, std::shared_ptr<SysUtils> utils,
                std::shared_ptr<img::ImageTuner> isp, std::shared_ptr<img::DayNight> dayNight);
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  Mutex& PipelineLock() RETURN_CAPABILITY(pipelineMu_) { return pipelineMu_; }

  // Pipeline lock. Keeps ctx (the run's; day/night threads derive from it),
  // applies the sensor-model rule (which may replace the process with the
  // set-up script), then brings up the sensor, video input and processing
  // engine.
  Error InitVideo(const Context& ctx, const VideoAttr& video) REQUIRES(pipelineMu_);
  // Pipeline lock. Processing ports, one scaler and encoder per enabled
  // stream, the companions, then the first image update.
  Error StartStreams(const VideoAttr& video) REQUIRES(pipelineMu_);
  // Pipeline lock. Takes down what bring-up built; the encoder thread must
  // have ended.
  Error DeinitVideo() REQUIRES(pipelineMu_);
  // Pipeline lock. Applies what changed against the configuration in force
  // (the first update of a run is the cold start). Failures are logged.
  Error Update(const VideoAttr& video) REQUIRES(pipelineMu_);
  // Pipeline lock. Starts reception of the encoders that have consumers.
  Error VencStatusRestore() REQUIRES(pipelineMu_);
  // Pipeline lock. One consumer more for t's encoder.
  Error VencStreamStart(StreamType t) REQUIRES(pipelineMu_);
  // One consumer less for t's encoder.
  Error VencStreamStop(StreamType t);

  // The encoder thread: hands every encoded pack to the sink until ctx ends
  // or polling fails.
  Error ProcessFrames(const Context& ctx);
  void SetVideoCallback(VideoCallback sink);

  StSensorInfo SensorInfo() const;
  std::vector<StStreamResolutions> VencResolutions() const;

  // Orientation helpers, also used by the image cold start.
  Error Rotation(int32_t angle);
  Error Mirroring(bool mirror, bool flip, int32_t angle);
  std::pair<bool, bool> RotationCorrect(int32_t angle, bool mirror, bool flip);

 private:
  struct Scaler {
    int32_t divpChn = 0;
    uint32_t vpePort = 0;
    bool created = false;
    bool started = false;
    bool bound = false;
  };
  // What bring-up created, so that tear-down undoes exactly that.
  struct Built {
    bool sys = false;
    bool vifDev = false;
    bool vifPort = false;
    bool vpeCreated = false;
    bool vpeStarted = false;
    bool vifBound = false;
    std::array<bool, 3> vpePorts{};
    std::vector<Scaler> scalers;
  };

  void applySensorModel();
  Error initBaseModule(const VideoAttr& video) REQUIRES(pipelineMu_);
  Error setSensorRes();
  Error stopStreams() REQUIRES(pipelineMu_);
  Error deinitBaseModule() REQUIRES(pipelineMu_);
  void videoDataCallback(size_t position, const uint8_t* addr, uint32_t len, uint64_t pts,
                         const VideoCallback* sink);
  std::string Model() const;

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<SysUtils> utils_;
  const std::shared_ptr<img::ImageTuner> isp_;
  const std::shared_ptr<img::DayNight> dayNight_;

  Mutex pipelineMu_;
  Context ctx_ GUARDED_BY(pipelineMu_);
  VideoAttr inForce_ GUARDED_BY(pipelineMu_);  // empty while no pipeline exists
  Built built_ GUARDED_BY(pipelineMu_);
  EncoderSet encoders_;  // its own locks

  mutable Mutex sensorMu_;
  StSensorInfo sensor_ GUARDED_BY(sensorMu_);

  Mutex sinkMu_;
  std::shared_ptr<const VideoCallback> sink_ GUARDED_BY(sinkMu_);

  std::vector<MI_VENC_Pack_t> packs_;  // the encoder thread's, reused
};

}  // namespace hovar::streamd::video
