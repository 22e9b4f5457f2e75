// The media service's two mixers, RTP for the RTSP server and fragmented MP4
// for web live view and recordings, wired to the daemon's parts.
#include "services/streamd/internal/mixers.h"

#include "services/streamd/containers/mp4/mp4_mixer.h"
#include "services/streamd/containers/rtp/rtp_mixer.h"
#include "services/streamd/containers/rtp/rtp_packers.h"

namespace hovar::streamd {
namespace {

MixerEnv EnvOf(Components& c) {
  return {*c.Log, *c.Cfg, NewBusEncoderControl(c.ZBus),
          c.Utils ? c.Utils->PlatformIs() : rtp::kUnknownPlatform};
}

}  // namespace

std::shared_ptr<Mp4Mixer> NewMp4Mixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video) {
  return mp4::NewMixer(EnvOf(*c), audio, video);
}

std::shared_ptr<RtpMixer> NewRtpMixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video) {
  return rtp::NewMixer(EnvOf(*c), audio, video);
}

}  // namespace hovar::streamd
