/*
 * Checks the exact SDP text for a range of codecs, how a server finds and rebuilds its media
 * sessions, and the range of the random audio port. The fixture supplies a recording logger, a
 * fake configuration and a fixed port, and the creation time is fixed too, so whole SDP strings
 * can be compared. The helpers build stream and audio settings, and Header builds the part of the
 * SDP that comes before the media lines.
 */
#include "services/rtsp/rtsp_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "recording_logger.h"
#include "services/rtsp/rtsp_server.h"

namespace hovar::rtsp {
namespace {

// Replaces the random port in the SDP; with a drawn number the expected audio lines could not be
// written down.
constexpr uint16_t kAudioPort = 12346;
// The small microsecond part shows the zero padding: 123 has to appear as 000123 in the origin
// line.
const timeval kCreated{1136214245, 123};

// Env hands out a pointer to the member c, so tracks and servers made from the fixture must not be
// used after it is gone.
struct MediaTest : ::testing::Test {
  MediaTest() {
    c.Log = log;
    c.Cfg = cfg;
  }
  TrackEnv Env() {
    return TrackEnv{&c, kInitialPortNum, [] { return kAudioPort; }};
  }

  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeConfig> cfg = std::make_shared<testing::FakeConfig>();
  Components c;
};

// Sets up the first two of three streams and leaves the third at its defaults. Audio is set for
// the main stream only, so a test that wants it on the sub stream has to switch it on itself.
VideoAttr Video(std::string mainCodec, bool mainAudio, bool subEnabled = true) {
  VideoAttr v;
  v.Streams.resize(3);
  StreamObj& m = v.Streams[0].StreamAttr;
  m.Enabled = true;
  m.Audio = mainAudio;
  m.Codec = std::move(mainCodec);
  m.Bitrate = 2048;
  m.Width = 1920;
  m.Height = 1080;
  StreamObj& s = v.Streams[1].StreamAttr;
  s.Enabled = subEnabled;
  s.Codec = "h264";
  s.Bitrate = 512;
  return v;
}

// The defaults match the plain g711a case, so a test that only needs audio on or off passes one
// argument.
AudioAttr Audio(bool enabled, std::string codec = "g711a", int rate = 8000, int channels = 1) {
  AudioAttr a;
  a.Enabled = enabled;
  a.Codec = std::move(codec);
  a.ClockRate = rate;
  a.Channels = channels;
  return a;
}

// Both texts occur twice, in the s= and i= lines and again in the QuickTime attributes. The
// address is the one GoldenSDPs passes in, so this header does not fit a session made with another
// address.
std::string Header(const std::string& desc, const std::string& name) {
  return "v=0\r\no=- 1136214245000123 1 IN IP4 192.168.1.10\r\ns=" + desc + "\r\ni=" + name +
         "\r\nt=0 0\r\na=tool:Hovar RTSP "
         "v1.0.0\r\na=type:broadcast\r\na=control:*\r\na=range:npt=0-\r\n"
         "a=x-qt-text-nam:" +
         desc + "\r\na=x-qt-text-inf:" + name + "\r\n";
}

// Compares complete strings, so the order of lines counts as well: JPEG has its control line
// before c=, the other video codecs have it last.
TEST_F(MediaTest, GoldenSDPs) {
  const std::string h264 =
      "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2048\r\na=rtpmap:96 H264/90000\r\n"
      "a=control:track1\r\n";
  struct Case {
    const char* name;
    VideoAttr video;
    AudioAttr audio;
    std::string want;
  };
  // Audio lines need both switches: the first case has audio on for the stream but off globally,
  // the next ones the reverse, and none of them gets an audio line. The title names the audio
  // codec even so. Codec names are matched by case, so "H264" yields no video lines, while an
  // unknown audio codec still yields an m= line with an empty encoding name.
  const std::vector<Case> cases = {
      {"h264, audio off", Video("h264", true), Audio(false),
       Header("H264 AVC Video + G711A Audio, streamed by the Hovar", "main") + h264},
      {"h264e", Video("h264e", false), Audio(true),
       Header("H264E AVC Video + G711A Audio, streamed by the Hovar", "main") + h264},
      {"h265", Video("h265", false), Audio(true),
       Header("H265 AVC Video + G711A Audio, streamed by the Hovar", "main") +
           "m=video 0 RTP/AVP 98\r\nc=IN IP4 0.0.0.0\r\nb=AS:2048\r\na=rtpmap:98 "
           "H265/90000\r\na=control:track1\r\n"},
      {"mjpeg", Video("mjpeg", false), Audio(true),
       Header("MJPEG AVC Video + G711A Audio, streamed by the Hovar", "main") +
           "m=video 0 RTP/AVP 26\r\na=control:track1\r\nc=IN IP4 192.168.1.10\r\na=rtpmap:26 "
           "JPEG/90000\r\n"},
      {"unknown codec has no media lines", Video("H264", false), Audio(true),
       Header("H264 AVC Video + G711A Audio, streamed by the Hovar", "main")},
      {"g711a", Video("h264", true), Audio(true, "g711a", 8000, 1),
       Header("H264 AVC Video + G711A Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:track2\r\n"},
      {"g711u", Video("h264", true), Audio(true, "g711u", 8000, 1),
       Header("H264 AVC Video + G711U Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\na=control:track2\r\n"},
      {"g726 at 16000", Video("h264", true), Audio(true, "g726", 16000, 1),
       Header("H264 AVC Video + G726 Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 97\r\na=rtpmap:97 G726-16/16000/1\r\na=control:track2\r\n"},
      {"g726 at 32000", Video("h264", true), Audio(true, "g726", 32000, 1),
       Header("H264 AVC Video + G726 Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 97\r\na=rtpmap:97 G726-32/32000/1\r\na=control:track2\r\n"},
      {"aac with its format parameters", Video("h264", true), Audio(true, "aac", 16000, 1),
       Header("H264 AVC Video + AAC Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/16000/1\r\n"
           "a=fmtp:96 "
           "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;"
           "indexdeltalength=3\r\na=control:track2\r\n"},
      {"unknown audio codec", Video("h264", true), Audio(true, "pcm", 8000, 1),
       Header("H264 AVC Video + PCM Audio, streamed by the Hovar", "main") + h264 +
           "m=audio 12346 RTP/AVP 0\r\na=rtpmap:0 /8000/1\r\na=control:track2\r\n"},
  };
  for (const Case& k : cases) {
    // Adds the case name to any failure below, as all cases share the same assertions.
    SCOPED_TRACE(k.name);
    TrackEnv env = Env();
    std::shared_ptr<Track> audio;
    auto sms =
        CreateMediaSession(env, StreamType::Main, k.video, k.audio, "192.168.1.10", kCreated,
                           [&] { return audio = std::make_shared<AudioTrack>(env, k.audio); });
    // A null session has to end the test here, since the next line dereferences it.
    ASSERT_TRUE(sms);
    EXPECT_EQ(sms->GenerateSDPDescription(), k.want);
  }
}

TEST_F(MediaTest, SessionsOfTheServer) {
  // The sub stream is disabled explicitly and mob keeps its default settings, so only main is
  // expected to get a session.
  Server server(
      &c, Audio(true), Video("h264", true, /*subEnabled=*/false),
      ServerOptions{.now = [] { return kCreated; }, .sdpAudioPort = [] { return kAudioPort; }});
  for (StreamType t : {StreamType::Main, StreamType::Sub, StreamType::Mob})
    server.AddServerMediaSession(t);
  EXPECT_TRUE(log->Has(Severity::Warning, "steam sub disabled"));
  EXPECT_TRUE(log->Has(Severity::Warning, "steam mob disabled"));

  auto main = server.lookupServerMediaSession("main");
  ASSERT_TRUE(main);
  ASSERT_EQ(main->subsessions.size(), 2u);
  // The lookup ignores case, and the result is the very object in the list, not a copy.
  EXPECT_EQ(main->TrackByID("TRACK2"), main->subsessions[1]);
  EXPECT_EQ(main->TrackByID("track3"), nullptr);
  // Only a full stream name finds a session: the audio type, a path with a track in it and an
  // empty name all find none.
  for (const char* name : {"sub", "mob", "snd", "main/track1", ""}) {
    EXPECT_EQ(server.lookupServerMediaSession(name), nullptr) << name;
  }
  // No "ip_addr" in section "network": the unspecified address.
  EXPECT_NE(main->GenerateSDPDescription().find("IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_EQ(server.RtspURL("main"), "rtsp://0.0.0.0:0/main");
  // The address is put into the configuration after the server was made, and the URL below shows
  // it, so RtspURL does not depend on the value at construction.
  cfg->Put("network", {{"ip_addr", "10.1.2.3"}});
  server.SetPort(8554);
  EXPECT_EQ(server.RtspURL("main"), "rtsp://10.1.2.3:8554/main");

  // Streams with audio share one audio track, so one audio packer feeds them all.
  VideoAttr both = Video("h264", true);
  both.Streams[1].StreamAttr.Audio = true;
  // The sessions are replaced while main still holds the old one. That keeps the old tracks alive,
  // so the last check cannot be fooled by a new track at a reused address.
  server.updateServerMediaSession(Audio(true), both);
  auto newMain = server.lookupServerMediaSession("main");
  auto sub = server.lookupServerMediaSession("sub");
  ASSERT_TRUE(newMain && sub);
  ASSERT_EQ(sub->subsessions.size(), 2u);
  // This compares pointers: two equal but separate audio tracks would fail.
  EXPECT_EQ(newMain->subsessions[1], sub->subsessions[1]);
  EXPECT_EQ(sub->subsessions[1]->TrackID(), "track2");
  EXPECT_NE(newMain->subsessions[1], main->subsessions[1]) << "a rebuild makes new tracks";
}

// The upper end needs no check, as the largest even uint16_t is 65534. A sum past the type's range
// would wrap to a small number and be caught by the lower bound.
TEST(RandomSdpPort, EvenAndInRange) {
  for (int i = 0; i < 1000; ++i) {
    uint16_t p = RandomSdpPort();
    ASSERT_EQ(p % 2, 0);
    ASSERT_GE(p, 10000);
  }
}

}  // namespace
}  // namespace hovar::rtsp
