// The encoder thread: one poll over every encoder of the run, packs handed to
// the sink in list order, each encoder's packs before the next encoder's.
#include <poll.h>

#include <cerrno>
#include <new>

#include "interfaces/thread_annotations.h"
#include "services/streamd/mstar/video/pipeline.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sdk_helpers.h"

namespace hovar::streamd::video {
namespace {

// The thread wakes at least this often to look at its context.
constexpr int kPollTimeoutMs = 1100;
// Bound on taking the packs of one encoder once it is readable.
constexpr MI_S32 kGetStreamTimeoutMs = 100;

}  // namespace

void VideoPipeline::SetVideoCallback(VideoCallback sink) {
  auto shared = sink ? std::make_shared<const VideoCallback>(std::move(sink)) : nullptr;
  MutexLock lock(sinkMu_);
  sink_ = std::move(shared);
}

Error VideoPipeline::ProcessFrames(const Context& ctx) {
  // The set is fixed for the run: the list is built before this thread
  // starts and only emptied after it has been joined.
  std::vector<pollfd> fds;
  std::vector<MI_VENC_CHN> chans;
  std::string line = Sprintf("start processing video frames, %d streams: ", encoders_.Size());
  for (size_t i = 0; i < encoders_.Size(); ++i) {
    std::optional<EncoderEntry> e = encoders_.At(i);
    if (!e) break;
    const MI_S32 fd = MI_VENC_GetFd(e->chn);
    fds.push_back({fd, POLLIN, 0});
    chans.push_back(e->chn);
    line += Sprintf(" %d", fd);
  }
  log_->Debug(line);
  // The context's descriptor ends the wait at once when the run is stopped.
  const size_t encoderCount = fds.size();
  fds.push_back({ctx.Fd(), POLLIN, 0});

  for (;;) {
    if (ctx.Done()) {
      log_->Debug("stop processing video frames");
      return {};
    }
    const int ready = ::poll(fds.data(), fds.size(), kPollTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("poll() failed", ErrSdkCall);
    }
    if (ready == 0) continue;
    fds.back().revents = 0;

    std::shared_ptr<const VideoCallback> sink;
    {
      MutexLock lock(sinkMu_);
      sink = sink_;
    }
    for (size_t i = 0; i < encoderCount; ++i) {
      const short events = fds[i].revents;
      fds[i].revents = 0;
      if (events != POLLIN) continue;
      const MI_VENC_CHN chn = chans[i];
      MI_VENC_ChnStat_t stat{};
      MI_VENC_Query(chn, &stat);
      if (stat.u32CurPacks == 0) continue;
      try {
        if (packs_.size() < stat.u32CurPacks) packs_.resize(stat.u32CurPacks);
      } catch (const std::bad_alloc&) {
        return Error::New("malloc failed");
      }
      MI_VENC_Stream_t stream{};
      stream.pstPack = packs_.data();
      stream.u32PackCount = stat.u32CurPacks;
      if (MI_S32 rc = MI_VENC_GetStream(chn, &stream, kGetStreamTimeoutMs); rc != MI_SUCCESS) {
        log_->Errorf("MI_VENC_GetStream(vencChan=%d) failed: %x", chn, static_cast<uint32_t>(rc));
        continue;
      }
      for (MI_U32 k = 0; k < stream.u32PackCount; ++k) {
        const MI_VENC_Pack_t& pack = stream.pstPack[k];
        videoDataCallback(i, pack.pu8Addr, pack.u32Len, pack.u64PTS, sink.get());
      }
      if (MI_VENC_ReleaseStream(chn, &stream) != MI_SUCCESS)
        log_->Error("MI_VENC_ReleaseStream failed");
      stream.pstPack = nullptr;
    }
  }
}

void VideoPipeline::videoDataCallback(size_t position, const uint8_t* addr, uint32_t len,
                                      uint64_t pts, const VideoCallback* sink) {
  std::optional<EncoderEntry> e = encoders_.At(position);
  if (!e || sink == nullptr || !*sink) return;
  // The sink sees the chip's buffer for the duration of the call; whoever
  // keeps the bytes beyond it copies them once.
  (*sink)(e->type, std::span<const uint8_t>(addr, len), static_cast<TimestampUs>(pts));
}

}  // namespace hovar::streamd::video
