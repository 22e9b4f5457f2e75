/*
 * Feeds the packer hand-made frames and reads back the boxes that a RecordingWriter collected, so
 * each case checks the real output bytes. A run starts with a key frame, whose parameter sets give
 * writes 0 and 1 (ftyp, moov). Fragments follow as moof and mdat pairs, which makes write 3 the
 * first mdat. Because a slice leaves only when the next start code arrives, cases feed one more
 * picture than the fragments they expect. The later cases cover closing, damaged input, packers
 * sharing one packing, and concurrent callers.
 */
#include "services/streamd/containers/mp4/mp4_packer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "services/streamd/containers/mp4/mp4_fragment.h"
#include "services/streamd/containers/mp4/mp4_test_support.h"

namespace hovar::streamd::mp4 {
namespace {

using namespace std::chrono_literals;
using testing::AnnexB;
using testing::Bytes;
using testing::Find;
using testing::kPps;
using testing::kSei;
using testing::kSps;
using testing::ReadMoof;
using testing::RecordingWriter;
using testing::Slice;

// Sound is enabled on the stream side here, so whether a packer gets an audio track depends in
// most cases on the AudioAttr passed beside it.
FullStreamObj Stream(int32_t fps = 25, int32_t width = 1280, int32_t height = 720) {
  FullStreamObj s;
  s.StreamAttr.Enabled = true;
  s.StreamAttr.Audio = true;
  s.StreamAttr.Fps = fps;
  s.StreamAttr.Width = width;
  s.StreamAttr.Height = height;
  return s;
}

// An empty codec leaves Enabled false, so plain Audio() means pictures only. Naming a codec turns
// sound on, at 8000 Hz unless the case gives another rate.
AudioAttr Audio(std::string codec = "", int32_t clockRate = 8000) {
  AudioAttr a;
  a.Enabled = !codec.empty();
  a.Codec = std::move(codec);
  a.ClockRate = clockRate;
  a.Channels = 1;
  return a;
}

// The slice is 40 bytes with its NAL header and the delta slice below is 20. In an mdat each gains
// a 4-byte length field, hence the sample sizes 44 and 24 in the checks.
const Bytes kKeyFrame = AnnexB({kSps, kPps, Slice(5, 40)});
const Bytes kDeltaFrame = AnnexB({Slice(1, 20)});

// Gives "?" unless the write is exactly one whole box. Comparing types therefore also proves that
// no write holds a partial box or two boxes at once.
std::string TypeOf(const Bytes& write) {
  auto boxes = testing::Boxes(write);
  return boxes.size() == 1 ? boxes[0].type : "?";
}

std::vector<std::string> Types(RecordingWriter& w) {
  std::vector<std::string> out;
  for (const Bytes& b : w.Writes()) out.push_back(TypeOf(b));
  return out;
}

// The moofs written, read back.
std::vector<testing::MoofInfo> Moofs(RecordingWriter& w) {
  std::vector<testing::MoofInfo> out;
  for (const Bytes& b : w.Writes()) {
    if (TypeOf(b) == "moof") out.push_back(ReadMoof(b));
  }
  return out;
}

// The last moov written.
Bytes LastMoov(RecordingWriter& w) {
  // Stays empty when no moov was written, so a caller can tell that case apart.
  Bytes moov;
  for (const Bytes& b : w.Writes()) {
    if (TypeOf(b) == "moov") moov = b;
  }
  return moov;
}

TEST(Mp4Packer, HeadersAtThePpsAndFragmentsOneFrameLate) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio());

  p.VideoInput(kDeltaFrame, 0);  // before any SPS: dropped
  EXPECT_TRUE(w->Writes().empty());
  p.VideoInput(kKeyFrame, 0);
  EXPECT_EQ(Types(*w), (std::vector<std::string>{"ftyp", "moov"}));
  p.VideoInput(kDeltaFrame, 0);
  EXPECT_EQ(Types(*w), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  // The SEI's start code ends the pending delta slice, which goes out as the second fragment. The
  // SEI itself leaves nothing pending, so the next delta flushes nothing and the one after it
  // brings the third.
  p.VideoInput(AnnexB({kSei}), 0);  // flushes the slice of the frame before, adds nothing
  p.VideoInput(kDeltaFrame, 0);
  p.VideoInput(kDeltaFrame, 0);
  EXPECT_EQ(Moofs(*w).size(), 3u);

  const auto writes = w->Writes();
  // The Annex B start code is replaced by the NAL size as a 4-byte big-endian number, here 40. The
  // comparison skips the 8 bytes of box size and type before it.
  Bytes wantIdr = {0, 0, 0, 40};
  const Bytes idr = Slice(5, 40);
  wantIdr.insert(wantIdr.end(), idr.begin(), idr.end());
  EXPECT_EQ(Bytes(writes[3].begin() + 8, writes[3].end()), wantIdr);

  const auto moofs = Moofs(*w);
  EXPECT_EQ(moofs[0].trafs[0].defaultFlags, kSampleFlagsSync);
  EXPECT_EQ(moofs[1].trafs[0].defaultFlags, kSampleFlagsNonSync);
  EXPECT_EQ(moofs[0].trafs[0].defaultSize, 44u);
  EXPECT_EQ(moofs[1].trafs[0].defaultSize, 24u);
}

TEST(Mp4Packer, VideoTimingFollowsTheConfiguredFrameRate) {
  // The duration is 90000 / fps in whole ticks: 90000 / 7 is 12857.14 and gives 12857. Zero and
  // negative rates fall back to 3000, the value for 30 fps.
  struct Case {
    int32_t fps;
    uint32_t duration;
  } cases[] = {{25, 3600}, {30, 3000}, {0, 3000}, {7, 12857}, {-5, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    auto w = std::make_shared<RecordingWriter>();
    Packer p(w, Stream(c.fps), Audio());
    p.VideoInput(kKeyFrame, 0);
    // Four slices go in and the last stays pending, which leaves three fragments.
    for (int i = 0; i < 3; ++i) p.VideoInput(kDeltaFrame, 0);
    const auto moofs = Moofs(*w);
    ASSERT_EQ(moofs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(moofs[i].sequence, i + 1);
      // Decode times are sums of the truncated duration, so at 7 fps they run 0, 12857, 25714. The
      // lost fraction is not made up later, and each sample starts exactly where the one before it
      // ended.
      EXPECT_EQ(moofs[i].trafs[0].decodeTime, i * c.duration);
      EXPECT_EQ(moofs[i].trafs[0].samples[0].first, c.duration);
      EXPECT_EQ(moofs[i].trafs[0].defaultDuration, c.duration);
    }
  }
}

TEST(Mp4Packer, ParameterSetsKeepEveryByteWhateverTheStartCode) {
  // A 4-byte start code is a 3-byte one with a zero in front. If that zero were counted as the end
  // of the NAL unit before it, the SPS or PPS would grow by a byte and the checks below would
  // fail.
  for (size_t startCode : {3, 4}) {
    SCOPED_TRACE(startCode);
    auto w = std::make_shared<RecordingWriter>();
    Packer p(w, Stream(), Audio());
    p.VideoInput(AnnexB({kSps, kPps, Slice(5, 40)}, startCode), 0);
    p.VideoInput(AnnexB({Slice(1, 20)}, startCode), 0);
    const Bytes moov = LastMoov(*w);
    auto avcc = Find(moov, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_TRUE(avcc);
    const Bytes payload(avcc->payload.begin(), avcc->payload.end());
    // In avcC the SPS follows 8 bytes: version, profile, compatibility, level, length size, SPS
    // count and a 2-byte SPS length. The PPS is expected as the very last bytes.
    EXPECT_EQ(Bytes(payload.begin() + 8, payload.begin() + 8 + kSps.size()), kSps);
    EXPECT_EQ(Bytes(payload.end() - kPps.size(), payload.end()), kPps);
    ASSERT_EQ(Moofs(*w).size(), 1u);
    EXPECT_EQ(Moofs(*w)[0].trafs[0].defaultSize, 44u);
  }
}

TEST(Mp4Packer, SliceSplitOverCallsIsJoined) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio());
  const Bytes frame = AnnexB({kSps, kPps, Slice(5, 40)});
  // The cut falls 15 bytes before the end, inside the 40-byte slice. The second call then begins
  // without a start code, and its bytes must be appended to the pending slice.
  p.VideoInput(std::span(frame).first(frame.size() - 15), 0);
  p.VideoInput(std::span(frame).last(15), 0);
  p.VideoInput(kDeltaFrame, 0);
  const auto writes = w->Writes();
  ASSERT_EQ(writes.size(), 4u);
  const Bytes idr = Slice(5, 40);
  // 12 bytes are skipped: 8 of box header and 4 of NAL length.
  EXPECT_EQ(Bytes(writes[3].begin() + 12, writes[3].end()), idr);
}

TEST(Mp4Packer, FillerDataStaysInItsPicturesSample) {
  // A constant-rate stream pads small pictures with filler data (type 12),
  // also split over calls; with sound the sample is the packer's own copy.
  const Bytes filler = {12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  for (const char* codec : {"", "g711a"}) {
    SCOPED_TRACE(codec);
    auto w = std::make_shared<RecordingWriter>();
    Packer p(w, Stream(), Audio(codec));
    p.VideoInput(AnnexB({filler}), 0);  // no picture before it: dropped
    p.VideoInput(AnnexB({kSps, kPps, Slice(5, 40), filler}), 0);
    const Bytes delta = AnnexB({Slice(1, 20), filler, filler});
    // The cut falls inside the second filler unit, so its length field must be corrected once the
    // last 3 bytes arrive.
    p.VideoInput(std::span(delta).first(delta.size() - 3), 0);
    p.VideoInput(std::span(delta).last(3), 0);
    p.VideoInput(kDeltaFrame, 0);
    const auto moofs = Moofs(*w);
    ASSERT_EQ(moofs.size(), 2u);
    // Each filler unit keeps its own 4-byte length inside the picture's sample: 4 + 40 + 4 + 7 =
    // 55 bytes for the key picture, and 4 + 20 + 2 * 11 = 46 for the delta with two fillers.
    EXPECT_EQ(moofs[0].trafs[0].samples[0].second, 4 + 40 + 4 + 7u);
    EXPECT_EQ(moofs[1].trafs[0].samples[0].second, 4 + 20 + 2 * (4 + 7u));
    Bytes want = {0, 0, 0, 20};
    const Bytes slice = Slice(1, 20);
    want.insert(want.end(), slice.begin(), slice.end());
    for (int i = 0; i < 2; ++i) {
      want.insert(want.end(), {0, 0, 0, 7});
      want.insert(want.end(), filler.begin(), filler.end());
    }
    // Writes 0 to 3 are the headers and the key picture's fragment, 4 is the second moof and 5 its
    // mdat.
    const Bytes mdat = w->Writes()[5];
    // Only the front of the mdat is compared, because audio samples come after the video when
    // there are any.
    ASSERT_GE(mdat.size(), 8 + want.size());
    EXPECT_EQ(Bytes(mdat.begin() + 8, mdat.begin() + 8 + static_cast<long>(want.size())), want);
  }
}

TEST(Mp4Packer, NewSpsOnlyAfterUpdate) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(25, 1280, 720), Audio());
  Bytes otherSps = kSps;
  otherSps[3] = 0x28;  // level 4.0
  p.VideoInput(kKeyFrame, 0);
  // A changed SPS alone does not bring new headers: once they are written, later parameter sets
  // are passed over until an Update asks for them again.
  p.VideoInput(AnnexB({otherSps, kPps, Slice(5, 40)}), 0);
  p.VideoInput(kDeltaFrame, 0);
  EXPECT_EQ(Types(*w), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));

  AVConfigs cfg{Audio(), Stream(30, 640, 360)};
  // An Error that tests false means success. The delta fed just before is still pending here and
  // never appears in the output: Update gives up the pending slice, which is why only two
  // fragments precede the new headers.
  ASSERT_FALSE(p.Update(cfg));
  p.VideoInput(kDeltaFrame, 0);  // slices wait for the next parameter sets
  p.VideoInput(AnnexB({otherSps, kPps, Slice(5, 40)}), 0);
  p.VideoInput(kDeltaFrame, 0);
  p.VideoInput(kDeltaFrame, 0);

  const auto types = Types(*w);
  ASSERT_EQ(types.size(), 12u);
  EXPECT_EQ((std::vector<std::string>(types.begin() + 6, types.end())),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));
  const Bytes moov = LastMoov(*w);
  // Offset 76 in the tkhd payload is the track width as a 16.16 fixed-point number, so 640 is
  // stored as 640 << 16.
  EXPECT_EQ(testing::U32At(Find(moov, "moov/trak/tkhd")->payload, 76), 640u << 16);
  // Byte 3 of avcC is the level, copied from byte 3 of the SPS, so it shows which SPS the new moov
  // was built from.
  EXPECT_EQ(Find(moov, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC")->payload[3], 0x28);
  // Numbering and decode time go on over the update; durations follow the new rate.
  const auto moofs = Moofs(*w);
  ASSERT_EQ(moofs.size(), 4u);
  EXPECT_EQ(moofs[2].sequence, 3u);
  // The two fragments before the Update lasted 3600 ticks each, so the third starts at 7200. It
  // lasts 3000 at the new 30 fps, which puts the fourth at 10200.
  EXPECT_EQ(moofs[2].trafs[0].decodeTime, 2 * 3600u);
  EXPECT_EQ(moofs[2].trafs[0].defaultDuration, 3000u);
  EXPECT_EQ(moofs[3].trafs[0].decodeTime, 2 * 3600u + 3000u);
}

TEST(Mp4Packer, UpdateRefusesOtherValues) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio());
  p.VideoInput(kKeyFrame, 0);
  EXPECT_TRUE(p.Update(Value(Stream())).Is(ErrIncorrectDataType));
  EXPECT_TRUE(p.Update(Value()).Is(ErrIncorrectDataType));
  // The slice pending before the refused calls still goes out and no second ftyp appears, so a
  // refused Update leaves the packer's state as it was.
  p.VideoInput(kDeltaFrame, 0);
  EXPECT_EQ(Types(*w), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
}

TEST(Mp4Packer, WhenTheMoovHasAnAudioTrack) {
  struct Case {
    const char* name;
    bool web;
    bool streamAudio;
    AudioAttr audio;
    bool track;
  } cases[] = {
      {"aac", false, true, Audio("aac", 16000), true},
      {"g711a", false, true, Audio("g711a"), true},
      {"web live view", true, true, Audio("aac", 16000), false},
      {"pcm has no sample entry", false, true, Audio("pcm"), false},
      {"stream without audio", false, false, Audio("g711u"), false},
      {"audio disabled", false, true,
       [] {
         AudioAttr a = Audio("g711a");
         a.Enabled = false;
         return a;
       }(),
       false},
      {"no clock rate", false, true, Audio("g711a", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<RecordingWriter>();
    FullStreamObj stream = Stream();
    stream.StreamAttr.Audio = c.streamAudio;
    Packer p(w, stream, c.audio, {}, nullptr, c.web ? Tracks::kPicturesOnly : Tracks::kAsConfigured);
    RecordingWriter& rec = *w;
    p.VideoInput(kKeyFrame, 0);
    // 400 bytes are enough for one sample in either kind of codec: one raw AAC frame, or one
    // 320-byte G.711 packet with 80 bytes left over. A missing second traf therefore means no
    // track, not too little audio.
    p.AudioInput(Bytes(400, 0xD5), 0);
    p.VideoInput(kDeltaFrame, 0);
    const Bytes moov = LastMoov(rec);
    ASSERT_FALSE(moov.empty());
    EXPECT_EQ(Find(moov, "moov/trak#1").has_value(), c.track);
    // Offset 96 in the mvhd payload is the next free track ID: 3 when tracks 1 and 2 exist, 2 with
    // video alone.
    EXPECT_EQ(testing::U32At(Find(moov, "moov/mvhd")->payload, 96), c.track ? 3u : 2u);
    const auto moofs = Moofs(rec);
    ASSERT_EQ(moofs.size(), 1u);
    EXPECT_EQ(moofs[0].trafs.size(), c.track ? 2u : 1u);
  }
}

TEST(Mp4Packer, G711IsCutIntoFrameSizedSamples) {
  // A packet is clockRate / fps bytes, rounded down: 8000 / 30 gives 266. At one byte per tick the
  // same number is its duration.
  struct Case {
    int32_t clockRate;
    int32_t fps;
    uint32_t packet;
  } cases[] = {{8000, 25, 320}, {8000, 30, 266}, {16000, 25, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    auto w = std::make_shared<RecordingWriter>();
    Packer p(w, Stream(c.fps), Audio("g711a", c.clockRate));
    p.AudioInput(Bytes(1000, 1), 0);  // before the headers: dropped
    p.VideoInput(kKeyFrame, 0);
    // 3.5 packets in uneven pieces.
    const size_t total = c.packet * 7 / 2;
    // Pieces of 100 bytes do not line up with the packets, so samples must be joined across calls.
    // For a 320-byte packet the total is 1120: three samples and 160 bytes kept for later.
    for (size_t sent = 0; sent < total; sent += 100)
      p.AudioInput(Bytes(std::min<size_t>(100, total - sent), 2), 0);
    p.VideoInput(kDeltaFrame, 0);
    p.AudioInput(Bytes(c.packet / 2, 3), 0);  // completes the fourth packet
    p.VideoInput(kDeltaFrame, 0);
    p.VideoInput(kDeltaFrame, 0);

    const auto moofs = Moofs(*w);
    ASSERT_EQ(moofs.size(), 3u);
    ASSERT_EQ(moofs[0].trafs.size(), 2u);
    const std::pair<uint32_t, uint32_t> sample{c.packet, c.packet};
    EXPECT_EQ(moofs[0].trafs[1].samples, (std::vector<std::pair<uint32_t, uint32_t>>(3, sample)));
    EXPECT_EQ(moofs[0].trafs[1].decodeTime, 0u);
    ASSERT_EQ(moofs[1].trafs.size(), 2u);
    EXPECT_EQ(moofs[1].trafs[1].samples, (std::vector<std::pair<uint32_t, uint32_t>>(1, sample)));
    // The half packet left over was not counted as time. Only the three samples already written
    // move the audio clock, to 960 for 320-byte packets.
    EXPECT_EQ(moofs[1].trafs[1].decodeTime, 3 * c.packet);
    EXPECT_EQ(moofs[2].trafs.size(), 1u);  // nothing queued
  }
}

// ADTS header bytes for a frame of frameLength bytes (header included).
Bytes Adts(size_t payload, bool crc = false, size_t frameLength = 0) {
  // An ADTS header has 7 bytes, or 9 when a CRC follows. The lowest bit of the second byte tells
  // them apart: 0xF1 without CRC, 0xF0 with it.
  const size_t header = crc ? 9 : 7;
  if (frameLength == 0) frameLength = header + payload;
  // The 13-bit frame length is spread over bytes 3 to 5. For a payload of 150 it is 157: the top 2
  // bits are 0, the middle 8 give 0x13, and the low 3 are 5, which makes byte 5 0xBF.
  Bytes b = {0xFF,
             static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
             0x60,
             static_cast<uint8_t>(0x40 | (frameLength >> 11)),
             static_cast<uint8_t>(frameLength >> 3),
             static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F),
             0xFC};
  if (crc) {
    b.push_back(0xAB);  // CRC
    b.push_back(0xCD);
  }
  // Payload bytes stay between 0x20 and 0x26, so no sync word can appear inside a frame by chance.
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x20 + i % 7));
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Mp4Packer, AacFramesBecomeSamplesOf1024Ticks) {
  // The data does not begin with a sync word, so it counts as raw AAC. Searching for FF F9 further
  // in would cut a valid frame apart.
  Bytes rawWithSync = {0x21, 0x10, 0xFF, 0xF9, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"raw frame", Bytes(180, 0x21), {180}},
      {"raw frame with FF F9 inside stays whole", rawWithSync, {11}},
      {"ADTS header stripped", Adts(150), {150}},
      {"ADTS with CRC", Adts(150, true), {150}},
      {"ADTS frames back to back", Concat({Adts(150), Adts(160), Adts(170)}), {150, 160, 170}},
      {"ADTS length past the data", Adts(150, false, 400), {}},
      {"ADTS length shorter than its header", Adts(150, false, 5), {}},
      {"garbage after a good frame", Concat({Adts(150), Bytes{0xFF, 0xF1, 0x00}}), {150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<RecordingWriter>();
    Packer p(w, Stream(), Audio("aac", 16000));
    p.VideoInput(kKeyFrame, 0);
    p.AudioInput(c.input, 0);
    p.VideoInput(kDeltaFrame, 0);
    const auto moofs = Moofs(*w);
    ASSERT_EQ(moofs.size(), 1u);
    std::vector<uint32_t> sizes;
    // A fragment without audio has no second traf, so the rejected inputs are read as an empty
    // list instead of indexing past the end.
    for (auto [duration, size] : moofs[0].trafs.size() > 1
                                     ? moofs[0].trafs[1].samples
                                     : decltype(moofs[0].trafs[1].samples){}) {
      EXPECT_EQ(duration, 1024u);
      sizes.push_back(size);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(Mp4Packer, AudioQueueIsBoundedWhileVideoStalls) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio("aac", 16000));
  p.VideoInput(kKeyFrame, 0);
  // 178 samples go in and 128 fit, so numbers 0 to 49 are dropped. The first byte of each is its
  // number, at most 177, so none can look like the 0xFF of an ADTS sync word.
  for (size_t i = 0; i < kMaxQueuedAudioSamples + 50; ++i)
    p.AudioInput(Bytes(100, static_cast<uint8_t>(i)), 0);
  p.VideoInput(kDeltaFrame, 0);
  p.AudioInput(Bytes(100, 0), 0);
  p.VideoInput(kDeltaFrame, 0);

  const auto moofs = Moofs(*w);
  ASSERT_EQ(moofs.size(), 2u);
  EXPECT_EQ(moofs[0].trafs[1].samples.size(), kMaxQueuedAudioSamples);
  ASSERT_EQ(moofs[1].trafs.size(), 2u);
  EXPECT_EQ(moofs[1].trafs[1].samples.size(), 1u);
  // Dropped samples take no time: the audio clock moves by the 128 samples written, 131072 ticks,
  // and not by the 178 received.
  EXPECT_EQ(moofs[1].trafs[1].decodeTime, kMaxQueuedAudioSamples * 1024);
  // The newest samples were kept: the first one carried is number 50.
  const auto writes = w->Writes();
  const Bytes& mdat = writes[3];
  // The first audio byte follows 8 bytes of box header, 4 of NAL length and the 40-byte slice, at
  // index 52.
  EXPECT_EQ(mdat[8 + 4 + 40], 50);
}

TEST(Mp4Packer, AudioClockChangeCarriesTheAudioTimeOver) {
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio("aac", 16000));
  p.VideoInput(kKeyFrame, 0);
  for (int i = 0; i < 3; ++i) p.AudioInput(Bytes(100, 1), 0);
  p.VideoInput(kDeltaFrame, 0);
  ASSERT_FALSE(p.Update(AVConfigs{Audio("aac", 32000), Stream()}));
  p.AudioInput(Bytes(100, 2), 0);  // headers not yet written again: dropped
  p.VideoInput(kKeyFrame, 0);
  p.AudioInput(Bytes(100, 3), 0);
  p.VideoInput(kDeltaFrame, 0);

  const Bytes moov = LastMoov(*w);
  EXPECT_EQ(testing::U32At(Find(moov, "moov/trak#1/mdia/mdhd")->payload, 12), 32000u);
  const auto moofs = Moofs(*w);
  ASSERT_EQ(moofs.size(), 2u);
  ASSERT_EQ(moofs[1].trafs.size(), 2u);
  // Three samples are 3072 ticks at 16000 Hz. The same moment is 6144 ticks at 32000 Hz, so the
  // decode time is rescaled when the clock changes. Without that, audio would jump back against
  // the video.
  EXPECT_EQ(moofs[1].trafs[1].decodeTime, 2 * 3 * 1024u);
  EXPECT_EQ(moofs[1].trafs[1].samples.size(), 1u);
}

TEST(Mp4Packer, WriterFailureClosesThePacker) {
  struct Case {
    const char* name;
    int failAt;
    int shortAt;
  } cases[] = {{"ftyp fails", 1, 0}, {"first moof fails", 3, 0}, {"mdat written short", 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<RecordingWriter>();
    w->failAt = c.failAt;
    w->shortAt = c.shortAt;
    std::atomic<int> closes = 0;
    Packer p(w, Stream(), Audio("g711a"), [&closes] { ++closes; });
    p.VideoInput(kKeyFrame, 0);
    for (int i = 0; i < 5; ++i) {
      p.AudioInput(Bytes(400, 1), 0);
      p.VideoInput(kDeltaFrame, 0);
    }
    EXPECT_TRUE(p.Closed());
    // One of the two numbers is 0 in each case, so the sum is the index of the write that went
    // wrong. In the first case, even the moov is not tried after the ftyp fails.
    EXPECT_EQ(w->Attempts(), c.failAt + c.shortAt);  // nothing after the failed write
    EXPECT_EQ(closes, 1);                            // reported once, by the failed write
  }
}

TEST(Mp4Packer, CloseIsReportedOnceAndStopsWrites) {
  auto w = std::make_shared<RecordingWriter>();
  std::atomic<int> closes = 0;
  Packer p(w, Stream(), Audio(), [&closes] { ++closes; });
  p.VideoInput(kKeyFrame, 0);
  EXPECT_EQ(closes, 0);
  p.Close();
  EXPECT_EQ(closes, 1);
  p.VideoInput(kDeltaFrame, 0);
  p.VideoInput(kDeltaFrame, 0);
  p.Close();
  // Only ftyp and moov were tried: the key slice was still pending at Close and is not flushed by
  // it.
  EXPECT_EQ(w->Attempts(), 2);
  EXPECT_EQ(closes, 1);

  std::atomic<int> orphanCloses = 0;
  // With no writer the close is reported inside the constructor, so the counter must exist before
  // the packer. Feeding it afterwards must have no effect.
  Packer orphan(nullptr, Stream(), Audio(), [&orphanCloses] { ++orphanCloses; });
  EXPECT_EQ(orphanCloses, 1);
  orphan.VideoInput(kKeyFrame, 0);
}

// Damaged input (start codes and sync words at random places, truncated
// headers) must never read out of bounds or produce a broken box; run it
// under AddressSanitizer.
TEST(Mp4Packer, ArbitraryBytesGiveOnlyWholeBoxes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(15);
  auto w = std::make_shared<RecordingWriter>();
  Packer p(w, Stream(), Audio("aac", 16000));
  auto noise = [&rng](size_t n) {
    Bytes b(n);
    for (auto& x : b) {
      // Zeros, ones, 0xFF and 0xF1 are far more frequent than in even noise, so that 00 00 01
      // start codes and FF F1 sync words turn up often. The remaining 5 of 16 draws give a random
      // byte.
      const uint32_t r = rng() % 16;
      x = r < 6 ? 0 : r < 8 ? 1 : r < 10 ? 0xFF : r < 11 ? 0xF1 : static_cast<uint8_t>(rng());
    }
    return b;
  };
  // Without parameter sets the packer would drop what follows and the noise would reach little of
  // its code.
  p.VideoInput(kKeyFrame, 0);
  for (int i = 0; i < 3000; ++i) {
    // Every seventh input starts with a key frame cut at a random point, always at least one byte
    // short, so parameter sets and slices also arrive truncated.
    Bytes b = noise(rng() % 64);
    if (i % 7 == 0)
      b.insert(b.begin(), kKeyFrame.begin(), kKeyFrame.begin() + rng() % kKeyFrame.size());
    if (i % 2) {
      p.VideoInput(b, 0);
    } else {
      p.AudioInput(b, 0);
    }
  }
  for (const Bytes& b : w->Writes()) ASSERT_NE(TypeOf(b), "?");
  // Guards against an empty pass: the noise must really have produced fragments.
  EXPECT_GT(Moofs(*w).size(), 100u);
}

// What every packer of a shared packing writes is what a packer of its own
// fed the same frames writes, byte for byte: with and without sound, joining
// before the stream, at a delta picture and inside a slice split over calls,
// leaving, failing its writer, and after Updates. Fragments without audio go
// to every writer as one buffer.
TEST(Mp4Packer, SharedPackingWritesWhatOwnPackersWrite) {
  struct Consumer {
    const char* name;
    bool web;  // a live-view writer: never sound
    AudioAttr audio;
    int failAt;   // the writer's failing write, 0: none
    int joinAt;   // the step it is fed from
    int leaveAt;  // the step from which it is no longer fed
  };
  // The order matters: the checks at the end take entry 1 as the viewer that gets every fragment.
  // Failing at write 7 means that two whole fragments go out after the headers and the third moof
  // fails.
  const std::vector<Consumer> consumers = {
      {"recording with sound", false, Audio("g711a"), 0, 0, 1000},
      {"viewer from the start", true, Audio("g711a"), 0, 0, 1000},
      {"file without sound, joins at a delta picture", false, Audio(), 0, 5, 1000},
      {"viewer joins inside a split slice", true, Audio(), 0, 12, 1000},
      {"viewer whose writer fails", true, Audio(), 7, 0, 1000},
      {"viewer that leaves", true, Audio(), 0, 3, 25},
  };
  // The stream: a key picture every 8 steps, a slice split over two calls at
  // step 11/12, SEI before some pictures, audio between pictures, and two
  // Updates of every packer (one with a new frame rate and audio clock).
  const Bytes split = AnnexB({Slice(1, 300, 0x33)});
  std::vector<std::function<void(const std::function<void(std::span<const uint8_t>, bool)>&,
                                 const std::function<void(const AVConfigs&)>&)>>
      steps;
  for (int i = 0; i < 48; ++i) {
    // Steps 11 and 12 return early, so nothing stands between the two halves of the split slice.
    // After the Updates at 20 and 36, packers wait for the key pictures at 24 and 40 before they
    // write again.
    steps.push_back([i, &split](const auto& feed, const auto& update) {
      if (i == 20) update(AVConfigs{Audio("g711a"), Stream(25)});
      if (i == 36) update(AVConfigs{Audio("g711a", 16000), Stream(30, 640, 360)});
      if (i == 11) return feed(std::span(split).first(40), true);
      if (i == 12) return feed(std::span(split).subspan(40), true);
      // 333 bytes are one 320-byte packet and 13 left over, so the remainder grows from call to
      // call and must be carried the same way in both runs.
      if (i % 3 == 1) feed(Bytes(333, static_cast<uint8_t>(0xD0 + i % 7)), false);
      if (i % 8 == 0) return feed(kKeyFrame, true);
      const Bytes delta =
          AnnexB({kSei, Slice(1, 20 + static_cast<size_t>(i) * 37 % 500, static_cast<uint8_t>(i))});
      feed(i % 2 ? delta : AnnexB({Slice(1, 64, static_cast<uint8_t>(i))}), true);
    });
  }

  struct Run {
    std::vector<std::shared_ptr<RecordingWriter>> writers;
    std::vector<std::shared_ptr<Packer>> packers;
    std::vector<int> closes;
  };
  auto run = [&](std::shared_ptr<Packing> shared) {
    Run r;
    r.closes.assign(consumers.size(), 0);
    r.packers.resize(consumers.size());
    r.writers.resize(consumers.size());
    // Packers join before the list of fed ones is built, so each gets the very step it joins at.
    // The one joining at step 12 first sees the tail of a slice whose start it missed, and must
    // write nothing until the key picture at 16.
    for (int step = 0; step < static_cast<int>(steps.size()); ++step) {
      std::vector<Packer*> fed;
      for (size_t k = 0; k < consumers.size(); ++k) {
        const Consumer& c = consumers[k];
        if (step == c.joinAt) {
          auto w = std::make_shared<RecordingWriter>();
          w->failAt = c.failAt;
          r.writers[k] = w;
          r.packers[k] = std::make_shared<Packer>(
              w, Stream(), c.audio, [&r, k] { ++r.closes[k]; }, shared,
              c.web ? Tracks::kPicturesOnly : Tracks::kAsConfigured);
        }
        if (step >= c.joinAt && step < c.leaveAt) fed.push_back(r.packers[k].get());
      }
      steps[step](
          [&](std::span<const uint8_t> bytes, bool video) {
            // With a shared packing one call serves the whole list. Otherwise each packer has its
            // own packing and is fed separately, which gives the reference output.
            if (shared) {
              video ? shared->VideoInput(bytes, fed) : shared->AudioInput(bytes, fed);
              return;
            }
            for (Packer* p : fed) video ? p->VideoInput(bytes, 0) : p->AudioInput(bytes, 0);
          },
          [&](const AVConfigs& cfg) {
            // Updates reach packers that have left the stream too, while those not yet joined are
            // still null and are skipped.
            for (size_t k = 0; k < consumers.size(); ++k) {
              if (r.packers[k]) {
                EXPECT_FALSE(r.packers[k]->Update(Value(cfg)));
              }
            }
          });
    }
    return r;
  };

  const Run own = run(nullptr);
  const Run shared = run(std::make_shared<Packing>());
  for (size_t k = 0; k < consumers.size(); ++k) {
    SCOPED_TRACE(consumers[k].name);
    const auto want = own.writers[k]->Writes();
    // Ensures that the comparison below does not merely match two nearly empty outputs. The
    // failing writer needs only one fragment, the others more than five.
    EXPECT_GT(Moofs(*own.writers[k]).size(), consumers[k].failAt ? 0u : 5u);
    EXPECT_EQ(shared.writers[k]->Writes(), want);
    EXPECT_EQ(shared.closes[k], own.closes[k]);
    EXPECT_EQ(shared.closes[k], consumers[k].failAt ? 1 : 0);
  }
  // The viewer from the start has every fragment; nobody got a buffer of its own.
  std::set<const void*> buffers;
  for (const auto& w : shared.writers) {
    for (const SharedBytes& b : w->Shared()) buffers.insert(b.get());
  }
  size_t mdats = 0;
  for (const Bytes& b : shared.writers[1]->Writes()) mdats += TypeOf(b) == "mdat";
  EXPECT_EQ(buffers.size(), mdats);
}

// Encoder thread, audio thread and configuration updates at once; run it under
// ThreadSanitizer. Every write must still be one whole box.
TEST(Mp4Packer, ConcurrentFeedersKeepEveryWriteWhole) {
  auto w = std::make_shared<RecordingWriter>();
  std::atomic<int> closes = 0;
  auto p = std::make_shared<Packer>(w, Stream(), Audio("g711a"), [&closes] { ++closes; });
  std::thread video([p] {
    for (int i = 0; i < 300; ++i) p->VideoInput(i % 10 == 0 ? kKeyFrame : kDeltaFrame, 0);
  });
  std::thread audio([p] {
    for (int i = 0; i < 300; ++i) p->AudioInput(Bytes(384, 0xD5), 0);
  });
  // Switching clock rate and frame rate while frames arrive makes the headers, the packet size and
  // the audio clock change between calls of the other two threads.
  std::thread update([p] {
    for (int i = 0; i < 20; ++i) {
      (void)p->Update(AVConfigs{Audio("g711a", i % 2 ? 8000 : 16000), Stream(i % 2 ? 25 : 30)});
      std::this_thread::yield();
    }
  });
  video.join();
  audio.join();
  update.join();
  // The threads are joined first, so no input can overlap this Close. The single report counted
  // below must come from it or from an earlier failed write, never from both.
  p->Close();
  EXPECT_EQ(closes, 1);
  const auto writes = w->Writes();
  ASSERT_FALSE(writes.empty());
  for (const Bytes& b : writes) ASSERT_NE(TypeOf(b), "?");
  // The video thread starts with a key frame, so there are headers whatever the order of the
  // threads, and nothing may come before the ftyp.
  EXPECT_EQ(TypeOf(writes[0]), "ftyp");
}

}  // namespace
}  // namespace hovar::streamd::mp4
