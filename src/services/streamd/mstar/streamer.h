// The streamer engine on the chip's media SDK: brings audio and video up in a
// fixed order, keeps them running until the run's context ends, tears them
// down in a fixed order, applies live changes, and says which configuration
// changes need a restart.
//
// Start, stop, live video updates and encoder start requests are serialised
// by the pipeline lock; encoder stop requests are not (the encoders have
// their own per-channel locks).
//
// Thread-safety: safe for concurrent use. Run blocks until its context ends;
// Stop joins the audio and encoder threads before tearing down what they use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/mstar/audio/audio.h"
#include "services/streamd/mstar/img/isp.h"
#include "services/streamd/mstar/md/motion.h"
#include "services/streamd/mstar/osd/osd.h"
#include "services/streamd/mstar/video/pipeline.h"
#include "services/streamd/streamer.h"

namespace hovar::streamd::mstar {

// The parts of the pipeline that the streamer drives through interfaces.
struct Seams {
  std::shared_ptr<audio::AudioInput> audio;
  std::shared_ptr<md::MotionDetector> motion;
  std::shared_ptr<osd::Osd> osd;
  std::shared_ptr<img::ImageTuner> isp;
  std::shared_ptr<img::DayNight> dayNight;
};

// The implementations of this build.
Seams DefaultSeams(Components* c);

class MstarStreamer final : public Streamer {
 public:
  // c outlives the streamer.
  MstarStreamer(Components* c, Seams seams);
  ~MstarStreamer() override;

  Error AudioUpdate(const AudioAttr& attr) override;
  bool NeedRestartAudio(const AudioAttr& oldAttr, const AudioAttr& newAttr) override;
  bool NeedRestartVideo(const VideoAttr& oldAttr, const VideoAttr& newAttr) override;
  Error Run(const Context& ctx, Components& c, const AudioAttr& audio,
            const VideoAttr& video) override;
  void SetAudioCallback(AudioCallback cb) override;
  void SetVideoCallback(VideoCallback cb) override;
  Error Stop() override;
  // While no pipeline runs (before the first Run, or between a Stop and the
  // next Run of a restart) the change is kept, and the next Run brings the
  // pipeline up with it in place of its own record.
  Error VideoUpdate(const VideoAttr& attr) override;

  // kStreamdStreamStart, under the pipeline lock.
  Error StreamStart(StreamType t);
  // kStreamdStreamStop, without it.
  Error StreamStop(StreamType t);
  StSensorInfo SensorInfo() const;
  std::vector<StStreamResolutions> VencResolutions() const;

 private:
  enum class RunThread { kAudio, kVideo };
  // Cancels and joins one of the run's threads (with threadsMu_ not held).
  void EndThread(RunThread which) EXCLUDES(threadsMu_);

  Components* const c_;
  const Seams seams_;
  video::VideoPipeline video_;

  // A Run brought video up, no Stop since.
  bool videoUp_ GUARDED_BY(video_.PipelineLock()) = false;
  // A live change made while down.
  std::optional<VideoAttr> pendingVideo_ GUARDED_BY(video_.PipelineLock());

  Mutex threadsMu_;
  CancelFunc stopAudioFrames_ GUARDED_BY(threadsMu_);
  CancelFunc stopVideoFrames_ GUARDED_BY(threadsMu_);
  Thread audioThread_ GUARDED_BY(threadsMu_);
  Thread videoThread_ GUARDED_BY(threadsMu_);
};

}  // namespace hovar::streamd::mstar
