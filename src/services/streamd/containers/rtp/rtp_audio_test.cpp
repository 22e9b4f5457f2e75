/*
 * Feeds audio frames to the RTP audio packer and checks the packets a capturing destination
 * received. Each test builds a fixture, which creates a packer and keeps the starting sequence
 * number and timestamp it announced. Expected timestamps are offsets from that announced start, so
 * the checks hold for whatever start the encoder picked. The cases cover payload type, clock rate,
 * fragmentation, marker placement, dropped frames and settings changed between or during frames.
 */
#include <gtest/gtest.h>

#include <thread>

#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/containers/rtp/rtp_test_support.h"

namespace hovar::rtp {
namespace {

using testing::Bytes;
using testing::CaptureSubscribers;
using testing::Counting;
using testing::RtpView;
using testing::TestComponents;

// The packer reads only Codec and ClockRate from these settings; the remaining fields just make
// the record complete.
AudioAttr Audio(std::string codec, int rate) {
  AudioAttr a;
  a.Enabled = true;
  a.Codec = std::move(codec);
  a.ClockRate = rate;
  a.Channels = 1;
  return a;
}

// Takes the timings before a frame is sent, so they describe the first packet still to come.
struct Fixture {
  explicit Fixture(AudioAttr cfg, bool tcp = false)
      : dest(std::make_shared<CaptureSubscribers>(tcp)) {
    auto pack = NewAudioRtpPack(env.c, dest, cfg, AudioPayloadType(cfg.Codec));
    packer = pack.Packer;
    timings = pack.Timings;
  }
  // Declared first so that it is destroyed last: the packer holds a reference to the logger it got
  // from here.
  TestComponents env;
  std::shared_ptr<CaptureSubscribers> dest;
  std::shared_ptr<streamd::AudioContainer> packer;
  RTSPTimings timings;
};

TEST(RtpAudio, PayloadTypes) {
  // The codec lookup is case-sensitive: "G711A" gets 0, as "pcm" does, while "g711a" gets 8.
  const std::pair<const char*, uint8_t> cases[] = {{"aac", 96},  {"g726", 97}, {"g711a", 8},
                                                   {"g711u", 0}, {"pcm", 0},   {"G711A", 0}};
  for (auto [codec, pt] : cases) {
    EXPECT_EQ(AudioPayloadType(codec), pt) << codec;
    Fixture f(Audio(codec, 8000));
    f.packer->AudioInput(Counting(100), 1000);
    ASSERT_EQ(f.dest->Packets().size(), 1u);
    EXPECT_EQ(f.dest->Packets()[0].payloadType, pt) << codec;
  }
}

TEST(RtpAudio, TimestampsAtTheClockRate) {
  for (int rate : {8000, 16000, 32000}) {
    Fixture f(Audio("g711a", rate));
    // The first frame sets the time reference. The last one comes 100.001 ms later, which at 8000
    // Hz is 800.008 ticks and must come out as 800.
    for (TimestampUs t : {1'000'000u, 1'048'000u, 1'096'000u, 1'100'001u})
      f.packer->AudioInput(Counting(10), t);
    std::vector<uint32_t> offsets;
    // Unsigned subtraction keeps the offset right even if the timestamp wraps past 32 bits after
    // its start.
    for (const RtpView& p : f.dest->Packets()) offsets.push_back(p.ts - f.timings.InitialTS);
    const uint32_t perMs = rate / 1000;
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 48 * perMs, 96 * perMs, 100 * perMs}));
    EXPECT_EQ(f.dest->Packets()[0].seq, f.timings.Seq);
  }
}

TEST(RtpAudio, UnsupportedClockRateDropsFramesAndLogsOnce) {
  Fixture f(Audio("aac", 44100));
  for (int i = 0; i < 5; ++i) f.packer->AudioInput(Counting(300), 1000 + 64000 * i);
  // The rate is refused before anything is packed, so the destination is not called even once.
  EXPECT_EQ(f.dest->Calls(), 0);
  int logged = 0;
  for (const auto& l : f.env.log->Lines())
    logged += l.text.find("timebase value 44100 not yet supported") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

// G.711 and G.726: only the stream's very first packet has the marker. A
// frame too large for one packet is cut into 1460-byte pieces; G.711 pieces
// are stamped with their first sample.
TEST(RtpAudio, SampleCodecPiecesAndMarker) {
  struct Case {
    const char* codec;
    size_t frame;
    std::vector<size_t> sizes;
    std::vector<uint32_t> tsOffsets;  // per packet, from the frame's timestamp
  };
  const Case cases[] = {
      {"g711a", 320, {320}, {0}},
      {"g711u", 1460, {1460}, {0}},
      {"g711a", 1536, {1460, 76}, {0, 1460}},
      {"g711a", 2920, {1460, 1460}, {0, 1460}},
      {"g726", 2000, {1460, 540}, {0, 0}},
  };
  for (const Case& c : cases) {
    Fixture f(Audio(c.codec, 32000));
    const Bytes frame = Counting(c.frame);
    f.packer->AudioInput(frame, 1000);
    // 48 ms after the first frame, which at 32000 Hz is the 1536 ticks expected below.
    f.packer->AudioInput(frame, 49000);
    auto frames = f.dest->Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t fi = 0; fi < 2; ++fi) {
      Bytes joined;
      ASSERT_EQ(frames[fi].size(), c.sizes.size()) << c.codec << " " << c.frame;
      for (size_t i = 0; i < frames[fi].size(); ++i) {
        const RtpView& p = frames[fi][i];
        EXPECT_EQ(p.payload.size(), c.sizes[i]);
        EXPECT_EQ(p.size, 12 + c.sizes[i]);
        EXPECT_EQ(p.marker, fi == 0 && i == 0);
        // The cast brings a sum that may be computed in a wider type back to 32 bits, so it wraps
        // as the packet's timestamp does.
        EXPECT_EQ(p.ts, static_cast<uint32_t>(f.timings.InitialTS + fi * 1536 + c.tsOffsets[i]));
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
      }
      EXPECT_EQ(joined, frame);
    }
  }
}

// RFC 3640 AAC-hbr: AU-headers-length 16, then the AU size << 3. A large AU
// is fragmented, each fragment with the whole AU's size, the marker on the
// last; every AU ends with the marker.
TEST(RtpAudio, AacAuHeaders) {
  // The header depends on the AU size alone: 371 << 3 is 2968, or 0x0B98. 8191 is the largest size
  // 13 bits can hold, and it splits into five pieces of 1456 and one of 911.
  struct Case {
    size_t au;
    std::vector<size_t> pieces;
    Bytes auHeader;
  };
  const Case cases[] = {
      {1, {1}, {0x00, 0x10, 0x00, 0x08}},
      {371, {371}, {0x00, 0x10, 0x0B, 0x98}},
      {1456, {1456}, {0x00, 0x10, 0x2D, 0x80}},
      {2000, {1456, 544}, {0x00, 0x10, 0x3E, 0x80}},
      {8191, {1456, 1456, 1456, 1456, 1456, 911}, {0x00, 0x10, 0xFF, 0xF8}},
  };
  for (const Case& c : cases) {
    Fixture f(Audio("aac", 16000));
    const Bytes au = Counting(c.au);
    for (TimestampUs t : {1000u, 65000u}) f.packer->AudioInput(au, t);
    auto frames = f.dest->Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t fi = 0; fi < 2; ++fi) {
      ASSERT_EQ(frames[fi].size(), c.pieces.size()) << c.au;
      Bytes joined;
      for (size_t i = 0; i < frames[fi].size(); ++i) {
        const RtpView& p = frames[fi][i];
        EXPECT_EQ(Bytes(p.payload.begin(), p.payload.begin() + 4), c.auHeader) << c.au;
        EXPECT_EQ(p.payload.size(), 4 + c.pieces[i]);
        // The limit is 12 bytes of RTP header, 4 of AU header section and a piece of up to 1456.
        EXPECT_LE(p.size, 1472u);
        EXPECT_EQ(p.marker, i + 1 == frames[fi].size());
        // Frames are 64 ms apart, 1024 ticks at 16000 Hz, and the fragments of one AU share its
        // timestamp.
        EXPECT_EQ(p.ts, static_cast<uint32_t>(f.timings.InitialTS + fi * 1024));
        joined.insert(joined.end(), p.payload.begin() + 4, p.payload.end());
      }
      EXPECT_EQ(joined, au);
    }
  }
}

TEST(RtpAudio, AacFrameBeyondTheSizeFieldIsDropped) {
  Fixture f(Audio("aac", 16000));
  f.packer->AudioInput(Counting(8192), 1000);
  f.packer->AudioInput(Counting(8192), 65000);
  f.packer->AudioInput(Counting(100), 129000);
  ASSERT_EQ(f.dest->Frames().size(), 1u);
  // A dropped frame still counts for timing: its timestamp is encoded before its size is checked.
  // The first one therefore sets the reference, and the third frame, 128 ms later, lands at 2048
  // ticks.
  EXPECT_EQ(f.dest->Packets()[0].ts, static_cast<uint32_t>(f.timings.InitialTS + 2048));
  EXPECT_EQ(f.env.log->Lines().size(), 1u);
}

TEST(RtpAudio, UpdateChangesPayloadTypeAndClockRate) {
  Fixture f(Audio("g711a", 8000));
  f.packer->AudioInput(Counting(10), 1'000'000);
  // Settings of another type are refused before a field changes, so the packer goes on with the
  // old ones.
  EXPECT_TRUE(f.packer->Update(Value(testing::StreamCfg("h264"))).Is(ErrIncorrectDataType));
  ASSERT_TRUE(f.packer->Update(Value(Audio("g711u", 16000))).ok());
  EXPECT_TRUE(f.env.log->Has(Severity::Info, "update audio rtp container"));
  f.packer->AudioInput(Counting(10), 1'040'000);
  ASSERT_TRUE(f.packer->Update(Value(Audio("aac", 16000))).ok());
  f.packer->AudioInput(Counting(10), 1'080'000);
  auto pkts = f.dest->Packets();
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(pkts[0].payloadType, 8);
  EXPECT_EQ(pkts[1].payloadType, 0);
  // 40 ms at 16000 Hz; at the former 8000 Hz it would be 320.
  EXPECT_EQ(pkts[1].ts, static_cast<uint32_t>(f.timings.InitialTS +
                                              640));  // the new rate, from the same reference
  EXPECT_EQ(pkts[2].payloadType, 96);
  EXPECT_EQ(pkts[2].payload.size(), 4u + 10u);
  // This is not the stream's first packet; it is marked because an AAC packet that ends its AU is.
  EXPECT_TRUE(pkts[2].marker);
}

// Updates race with frames: every packet must carry a payload type and a
// timestamp of one consistent setting (run under ThreadSanitizer too).
TEST(RtpAudio, UpdateDuringFramesIsConsistent) {
  Fixture f(Audio("g711a", 8000));
  std::atomic<bool> stop{false};
  // Payload type and rate change together in each update, so a frame that mixed two settings would
  // show up as a mismatch.
  std::thread updater([&] {
    for (int i = 0; !stop; ++i)
      (void)f.packer->Update(Value(i % 2 ? Audio("g711a", 8000) : Audio("g711u", 16000)));
  });
  for (int i = 0; i < 2000; ++i) f.packer->AudioInput(Counting(10), 1'000'000 + 1000 * i);
  // Must come before the join, since the updater loops until it sees the flag.
  stop = true;
  updater.join();
  for (const RtpView& p : f.dest->Packets()) {
    const uint32_t off = p.ts - f.timings.InitialTS;
    // Each 10-byte frame makes one packet and frames are 1 ms apart, so the sequence distance
    // gives the elapsed time. The 16-bit cast handles a sequence number that wraps, and 2000
    // packets stay well inside its range.
    const uint32_t us = static_cast<uint16_t>(p.seq - f.timings.Seq) * 1000u;
    // For the packet 3 ms in, payload type 8 requires 3000 / 125 = 24 ticks and payload type 0
    // requires 48.
    EXPECT_EQ(off, p.payloadType == 8 ? us / 125 : us * 16 / 1000) << p.seq;
  }
}

}  // namespace
}  // namespace hovar::rtp
