#include "services/streamd/mstar/streamer.h"

#include "interfaces/thread_annotations.h"

namespace hovar::streamd::mstar {
Seams DefaultSeams(Components* c) {
  return Seams{
      .audio = audio::NewAudioInput(),
      .motion = md::NewMotionDetector(),
      .osd = osd::NewOsd(),
      .isp = img::NewImageTuner(c),
      .dayNight = img::NewDayNight(c),
  };
}

MstarStreamer::MstarStreamer(Components* c, Seams seams)
    : c_(c), seams_(std::move(seams)), video_(c->Log, c->Utils, seams_.isp, seams_.dayNight) {}

MstarStreamer::~MstarStreamer() {
  MutexLock lock(threadsMu_);
  // A run left without Stop: its threads still end before what they use goes.
  for (auto* pair : {&stopAudioFrames_, &stopVideoFrames_}) {
    if (*pair) (*pair)();
  }
  if (audioThread_.joinable()) audioThread_.join();
  if (videoThread_.joinable()) videoThread_.join();
}

void MstarStreamer::EndThread(RunThread which) {
  CancelFunc c;
  Thread t;
  {
    MutexLock lock(threadsMu_);
    const bool audio = which == RunThread::kAudio;
    c = std::exchange(audio ? stopAudioFrames_ : stopVideoFrames_, nullptr);
    t = std::move(audio ? audioThread_ : videoThread_);
  }
  if (c) c();
  if (t.joinable()) t.join();
}

Error MstarStreamer::Run(const Context& ctx, Components& c, const AudioAttr& audio,
                         const VideoAttr& given) {
  if (Error e = seams_.audio->InitAudio(c.Log, audio)) return e;
  EndThread(RunThread::kAudio);
  {
    auto [audioCtx, cancel] = Context::WithCancel(ctx);
    MutexLock lock(threadsMu_);
    stopAudioFrames_ = cancel;
    audioThread_ = StartThread("audio-frames", [in = seams_.audio, audio, audioCtx] {
      in->ProcessFrames(audio, audioCtx);
    });
  }

  {
    MutexLock lock(video_.PipelineLock());
    // A live change that came while no pipeline ran is newer than the
    // record this run was started with.
    const VideoAttr video = pendingVideo_ ? *std::exchange(pendingVideo_, std::nullopt) : given;
    if (Error e = video_.InitVideo(ctx, video)) return e;
    if (Error e = video_.StartStreams(video)) return e;
    // The reader polls before reception starts: the chip keeps only a few
    // pictures and drops the oldest, so a reader that came later could miss
    // the IDR each reception starts with.
    EndThread(RunThread::kVideo);
    {
      auto [videoCtx, cancel] = Context::WithCancel(ctx);
      MutexLock threads(threadsMu_);
      stopVideoFrames_ = cancel;
      videoThread_ = StartThread("video-frames", [this, videoCtx, log = c.Log] {
        if (Error e = video_.ProcessFrames(videoCtx)) log->Errorf("video frames: %s", e);
      });
    }
    if (Error e = video_.VencStatusRestore()) return e;
    if (Error e = seams_.audio->StartStream()) return e;
    if (Error e = seams_.motion->MdStart(c.Log, video, c.ZBus)) return e;
    if (video.Common.OSD.Enabled) {
      // The picture is worth more than its overlay: a display that cannot
      // start (a missing font, say) leaves video running.
      if (Error e = seams_.osd->StartOSD(c.Ctx, c.Log, c.ZBus, c.DevInfo, c.Cfg, video)) {
        c.Log->Errorf("failed to start OSD: %s", e);
      }
    }
    videoUp_ = true;
  }

  // Nothing is torn down here: the pipeline runs until Stop.
  ctx.WaitDone();
  return {};
}

Error MstarStreamer::Stop() {
  MutexLock lock(video_.PipelineLock());
  videoUp_ = false;
  Logger& log = *c_->Log;
  if (Error e = seams_.osd->StopOSD()) log.Errorf("failed to stop OSD: %s", e);
  if (Error e = seams_.motion->MdStop()) log.Errorf("failed to stop event: %s", e);
  EndThread(RunThread::kAudio);
  if (Error e = seams_.audio->DeinitAudio()) log.Errorf("failed to deinit audio: %s", e);
  // The encoders' consumer counts outlive the run (see encoders.h), so
  // nothing needs saving for the next one.
  EndThread(RunThread::kVideo);
  if (Error e = video_.DeinitVideo()) log.Errorf("failed to deinit video: %s", e);
  return {};
}

Error MstarStreamer::VideoUpdate(const VideoAttr& attr) {
  MutexLock lock(video_.PipelineLock());
  if (!videoUp_) {
    // Between a Stop and the next Run (a restart on its way) there is
    // nothing to change; the next Run brings the pipeline up with this.
    pendingVideo_ = attr;
    return {};
  }
  if (Error e = seams_.osd->StopOSD()) return e;
  if (Error e = video_.Update(attr)) return e;
  if (Error e = seams_.motion->MdUpdate(attr)) return e;
  if (attr.Common.OSD.Enabled) {
    return seams_.osd->StartOSD(c_->Ctx, c_->Log, c_->ZBus, c_->DevInfo, c_->Cfg, attr);
  }
  return {};
}

Error MstarStreamer::AudioUpdate(const AudioAttr& attr) { return seams_.audio->Update(attr); }

void MstarStreamer::SetAudioCallback(AudioCallback cb) { seams_.audio->SetCallback(std::move(cb)); }

void MstarStreamer::SetVideoCallback(VideoCallback cb) { video_.SetVideoCallback(std::move(cb)); }

bool MstarStreamer::NeedRestartAudio(const AudioAttr& o, const AudioAttr& n) {
  return o.Codec != n.Codec || o.Channels != n.Channels || o.ClockRate != n.ClockRate ||
         o.Bitrate != n.Bitrate;
}

bool MstarStreamer::NeedRestartVideo(const VideoAttr& o, const VideoAttr& n) {
  for (size_t i = 0; i < o.Streams.size(); ++i) {
    if (i >= n.Streams.size()) return true;
    const StreamObj& a = o.Streams[i].StreamAttr;
    const StreamObj& b = n.Streams[i].StreamAttr;
    if (a.Fps != b.Fps || a.Rotation != b.Rotation || a.IFrame != b.IFrame || a.Codec != b.Codec ||
        a.Bitrate != b.Bitrate || a.Rcmode != b.Rcmode || a.Width != b.Width ||
        a.Height != b.Height || a.Profile != b.Profile) {
      return true;
    }
  }
  return o.Common.FlickControl != n.Common.FlickControl;
}

Error MstarStreamer::StreamStart(StreamType t) {
  MutexLock lock(video_.PipelineLock());
  return video_.VencStreamStart(t);
}

Error MstarStreamer::StreamStop(StreamType t) { return video_.VencStreamStop(t); }

StSensorInfo MstarStreamer::SensorInfo() const { return video_.SensorInfo(); }

std::vector<StStreamResolutions> MstarStreamer::VencResolutions() const {
  return video_.VencResolutions();
}

}  // namespace hovar::streamd::mstar
