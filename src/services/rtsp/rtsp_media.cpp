/*
 * Builds the SDP text that describes a stream to a client, and the session object behind it.
 * CreateMediaSession checks that the stream exists and is enabled, fills in the session's texts,
 * then adds the video track and, if wanted, the audio track. Adding a track gives it the number
 * that its control name and, for video, its payload type depend on, so the SDP has to be generated
 * after that. GenerateSDPDescription writes the session header and appends the lines of each track
 * in order.
 */
#include "services/rtsp/rtsp_media.h"

#include <cctype>

#include "components/media/rtp_format.h"
#include "interfaces/fmt.h"
#include "services/rtsp/rtsp_random.h"
#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {
namespace {

constexpr std::string_view kToolName = "Hovar RTSP v";
constexpr std::string_view kServerVersion = "1.0.0";
constexpr uint16_t kSdpPortLow = 10000;

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

uint16_t RandomSdpPort() {
  // Even numbers from kSdpPortLow up to 65534.
  constexpr uint32_t kEvenPorts = (65534 - kSdpPortLow) / 2 + 1;
  // kEvenPorts is 27768, so the remainder is at most 27767 and the result at most 10000 + 55534 =
  // 65534, which still fits uint16_t.
  return static_cast<uint16_t>(kSdpPortLow + 2 * (CryptoRandom32() % kEvenPorts));
}

std::string Track::TrackID() const { return Sprintf("track%d", TrackNumber()); }

VideoTrack::VideoTrack(TrackEnv env, StreamType type, const FullStreamObj& config)
    : Track(std::move(env), type), config_(config) {
  // The env parameter was moved into the base, so the logger is reached through env_.
  env_.c->Log->Infof("%dx%d", config_.StreamAttr.Width, config_.StreamAttr.Height);
}

std::string VideoTrack::SDPLines(std::string_view ipAddr) const {
  const StreamObj& s = config_.StreamAttr;
  const std::optional<media::RtpFormat> f = media::VideoRtpFormat(s.Codec.Kind());
  if (!f) return "";
  // The payload type of the first track; a later track adds its position.
  const int pt = f->payloadType + TrackNumber() - 1;
  constexpr int kPort = 0;  // the video m= line names no port
  if (f->payload == media::RtpPayload::kJpeg) {
    return Sprintf("m=video %d RTP/AVP %d\r\na=control:%s\r\nc=IN IP4 %s\r\na=rtpmap:%d %s/%d\r\n",
                   kPort, pt, TrackID(), ipAddr, pt, f->encoding, f->clockRate);
  }
  return Sprintf(
      "m=video %d RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:%d\r\na=rtpmap:%d "
      "%s/%d\r\na=control:%s\r\n",
      kPort, pt, s.Bitrate, pt, f->encoding, f->clockRate, TrackID());
}

AudioTrack::AudioTrack(TrackEnv env, const AudioAttr& config)
    : Track(std::move(env), StreamType::Snd), config_(config) {
  env_.c->Log->Infof("f=%d", config_.ClockRate);
}

std::string AudioTrack::SDPLines(std::string_view) const {
  env_.c->Log->Infof("f=%d", config_.ClockRate);
  const media::RtpFormat f =
      media::AudioRtpFormat(config_.Codec.Kind(), static_cast<uint32_t>(config_.ClockRate));
  // Calling an empty std::function throws, so an unset callback falls back to the random port.
  uint16_t port = env_.sdpAudioPort ? env_.sdpAudioPort() : RandomSdpPort();
  std::string out =
      Sprintf("m=audio %d RTP/AVP %d\r\na=rtpmap:%d %s/%d/%d\r\n", port, f.payloadType,
              f.payloadType, f.encoding, f.clockRate, config_.Channels);
  // fmtp is empty for a codec without format parameters; its text carries no line end, so CRLF is
  // added here.
  if (f.fmtp) {
    out += f.fmtp(f.payloadType, f.clockRate, static_cast<uint32_t>(config_.Channels)) + "\r\n";
  }
  return out + Sprintf("a=control:%s\r\n", TrackID());
}

void ServerMediaSession::AddSubsession(std::shared_ptr<Track> track) {
  subsessions.push_back(std::move(track));
  // The size is read after the push, so numbers start at 1. A shared audio track is numbered again
  // by each session it joins; the number stays 2 because CreateMediaSession always adds the video
  // track first.
  subsessions.back()->SetTrackNumber(static_cast<int>(subsessions.size()));
}

std::string ServerMediaSession::GenerateSDPDescription() const {
  // The session id is the seconds followed by the microseconds padded to six digits: 1136214245 s
  // and 123 us give 1136214245000123.
  std::string sdp = Sprintf(
      "v=0\r\no=- %d%06d %d IN IP4 %s\r\ns=%s\r\ni=%s\r\nt=0 "
      "0\r\na=tool:%s%s\r\na=type:broadcast\r\n"
      "a=control:*\r\na=range:npt=0-\r\na=x-qt-text-nam:%s\r\na=x-qt-text-inf:%s\r\n",
      static_cast<int64_t>(creationTime.tv_sec), static_cast<int64_t>(creationTime.tv_usec), 1,
      ipAddr, descSDPStr, infoSDPStr, kToolName, kServerVersion, descSDPStr, infoSDPStr);
  for (const auto& t : subsessions) sdp += t->SDPLines(ipAddr);
  return sdp;
}

std::shared_ptr<Track> ServerMediaSession::TrackByID(std::string_view id) const {
  for (const auto& t : subsessions) {
    if (EqualFold(t->TrackID(), id)) return t;
  }
  return nullptr;
}

std::shared_ptr<ServerMediaSession> CreateMediaSession(
    const TrackEnv& env, StreamType t, const VideoAttr& video, const AudioAttr& audio,
    std::string ipAddr, timeval creationTime,
    const std::function<std::shared_ptr<Track>()>& audioTrack) {
  const size_t index = static_cast<uint8_t>(t);
  if (index >= video.Streams.size()) return nullptr;
  const FullStreamObj& stream = video.Streams[index];
  if (!stream.StreamAttr.Enabled) return nullptr;

  auto sms = std::make_shared<ServerMediaSession>();
  sms->ipAddr = std::move(ipAddr);
  sms->streamName = String(t);
  sms->descSDPStr = Sprintf("%s AVC Video + %s Audio", Upper(stream.StreamAttr.Codec.Text()),
                            Upper(audio.Codec.Text())) +
                    ", streamed by the Hovar";
  sms->infoSDPStr = sms->streamName;
  sms->creationTime = creationTime;
  sms->AddSubsession(std::make_shared<VideoTrack>(env, t, stream));
  // audioTrack is called only when audio is on both globally and for this stream, and must not be
  // empty then.
  if (audio.Enabled && stream.StreamAttr.Audio) sms->AddSubsession(audioTrack());
  return sms;
}

}  // namespace hovar::rtsp
