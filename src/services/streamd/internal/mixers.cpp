// The media service's two mixers: RTP for the RTSP server, fragmented MP4
// for web live view and recordings.
#include "services/streamd/internal/mixers.h"

#include "services/streamd/containers/mp4/mp4_mixer.h"
#include "services/streamd/containers/rtp/rtp_mixer.h"

namespace hovar::streamd {

std::shared_ptr<Mp4Mixer> NewMp4Mixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video) {
  return mp4::Mp4Mixer::New(c, audio, video);
}

std::shared_ptr<RtpMixer> NewRTPMixer(Components* c, const AudioAttr& audio,
                                      const VideoAttr& video) {
  return rtp::RTPMixer::New(c, audio, video);
}

}  // namespace hovar::streamd
