/*
 * Checks the RTP header layout byte by byte, the conversion of microseconds to clock ticks, the
 * sequence numbering and the packet buffer. Most encoders here are built with fixed starting
 * values, so the expected numbers can be worked out by hand; only the last test draws random ones.
 * Packed output is read back through ParseRtp instead of being compared as raw bytes.
 */
#include "services/streamd/containers/rtp/rtp_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "services/streamd/containers/rtp/rtp_test_support.h"

namespace hovar::rtp {
namespace {

using testing::Bytes;
using testing::ParseRtp;

TEST(RtpHeader, MarshalsFieldsBigEndian) {
  Header h;
  h.Marker = true;
  h.PayloadType = 96;
  h.SequenceNumber = 0x1234;
  h.Timestamp = 0xA1B2C3D4;
  h.SSRC = 0x01020304;
  Bytes out(12);
  auto n = h.MarshalTo(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 12u);
  // 0x80 is version 2 with no flags and no contributing sources; 0xE0 is the marker bit 0x80 over
  // payload type 96 (0x60).
  EXPECT_EQ(out, (Bytes{0x80, 0xE0, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04}));

  h.Marker = false;
  // One contributing source turns the first byte into 0x81 and lengthens the header to 16 bytes,
  // so the payload starts after DE AD BE EF.
  h.CSRC = {0xDEADBEEF};
  Bytes payload = {9, 8, 7};
  auto whole = Packet{h, payload}.Marshal();
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, (Bytes{0x81, 0x60, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04,
                           0xDE, 0xAD, 0xBE, 0xEF, 9, 8, 7}));
}

TEST(RtpHeader, RefusesShortBuffers) {
  Header h;
  Bytes payload(5);
  Bytes small(11);
  EXPECT_TRUE(h.MarshalTo(small).error().Is(ErrShortBuffer));
  // The header alone would fit here; it is the 5 payload bytes, 17 in all, that do not.
  Bytes headerOnly(12);
  auto r = Packet{h, payload}.MarshalTo(headerOnly);
  EXPECT_TRUE(r.error().Is(ErrShortBuffer));
  EXPECT_EQ(r.error().Text(), "short buffer");
}

TEST(RtpEncoder, TimestampsFromMicroseconds) {
  struct Case {
    uint32_t rate;
    int64_t afterUs;  // frame time relative to the reference frame
    int64_t ticks;
  };
  // The inexact rows pin down truncation: 124 us at 8000 Hz is 0.992 ticks and gives 0, while 125
  // us gives exactly 1. The hour-long row exceeds 32 bits in microseconds.
  const Case cases[] = {
      {90000, 0, 0},
      {90000, 40000, 3600},
      {8000, 40000, 320},
      {16000, 40000, 640},
      {32000, 40000, 1280},
      {90000, 33333, 2999},
      {8000, 124, 0},
      {8000, 125, 1},
      {90000, -1000, -90},
      {8000, -40000, -320},
      {90000, 3600000000, 324000000},
  };
  for (const Case& c : cases) {
    // The start is 256 below the wrap, so an offset of 320 ticks ends at 64.
    const uint32_t initial = 0xFFFFFF00;  // offsets cross the 32-bit wrap
    Encoder e(96, c.rate, 0, 0, initial);
    const TimestampUs ref = 5'000'000'000;
    // The first call only fixes the reference; the offset under test is measured from it.
    ASSERT_EQ(*e.EncodeTimestamp(ref), initial);
    auto ts = e.EncodeTimestamp(ref + c.afterUs);
    ASSERT_TRUE(ts.ok());
    EXPECT_EQ(*ts, static_cast<uint32_t>(initial + c.ticks))
        << c.rate << " Hz, " << c.afterUs << " us";
    EXPECT_EQ(e.CurrentTimestamp(), *ts);
  }
}

TEST(RtpEncoder, ReferenceIsTheFirstNonZeroFrameTime) {
  Encoder e(0, 8000, 0, 0, 1000);
  EXPECT_EQ(*e.EncodeTimestamp(0), 1000u);
  EXPECT_EQ(*e.EncodeTimestamp(40000), 1000u);  // becomes the reference
  // 40000 us after the reference at 8000 Hz is 320 ticks.
  EXPECT_EQ(*e.EncodeTimestamp(80000), 1320u);
}

TEST(RtpEncoder, UnsupportedClockRateFailsAndKeepsTheLastTimestamp) {
  Encoder e(96, 90000, 0, 0, 500);
  ASSERT_EQ(*e.EncodeTimestamp(1000), 500u);
  ASSERT_EQ(*e.EncodeTimestamp(41000), 4100u);
  // The rate is refused before any state changes, so 4100 (500 plus 3600 ticks for 40 ms) survives
  // each attempt.
  for (uint32_t rate : {44100u, 48000u, 0u}) {
    e.SetClockRate(rate);
    auto ts = e.EncodeTimestamp(81000);
    ASSERT_FALSE(ts.ok());
    EXPECT_EQ(ts.error().Text(), Sprintf("timebase value %d not yet supported", rate));
    EXPECT_EQ(e.CurrentTimestamp(), 4100u);
  }
}

TEST(RtpEncoder, PacksHeaderThenPayloadPartsAndWrapsTheSequence) {
  Encoder e(8, 8000, 65534, 0xCAFEBABE, 77);
  PacketBatch batch;
  Bytes a = {1, 2}, b = {3};
  // Three packets from 65534 cross the wrap and leave 1 as the next number, while the first
  // sequence number stays as given.
  for (int i = 0; i < 3; ++i) e.Pack(batch, i == 0, 1234 + i, {a, b});
  ASSERT_EQ(batch.Count(), 3u);
  std::vector<uint16_t> seqs;
  for (size_t i = 0; i < batch.Count(); ++i) {
    auto p = ParseRtp(batch.At(i));
    EXPECT_EQ(p.firstByte, 0x80);
    EXPECT_EQ(p.marker, i == 0);
    EXPECT_EQ(p.payloadType, 8);
    EXPECT_EQ(p.ts, 1234 + i);
    EXPECT_EQ(p.ssrc, 0xCAFEBABE);
    EXPECT_EQ(p.payload, (Bytes{1, 2, 3}));
    seqs.push_back(p.seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(e.FirstSequenceNumber(), 65534);
  EXPECT_EQ(e.NextSequenceNumber(), 1);
}

TEST(RtpPacketBatch, KeepsEarlierPacketsWhenItGrowsAndIsReused) {
  PacketBatch batch;
  std::vector<Bytes> want;
  for (int round = 0; round < 2; ++round) {
    batch.Clear();
    want.clear();
    // In the first round the first four sizes each force a new allocation (16384, 40001, 80002,
    // 160004 bytes) and the last fits. The second round runs entirely in the kept buffer.
    for (size_t n : {1u, 40000u, 3u, 100000u, 7u}) {
      want.push_back(testing::Counting(n, static_cast<uint8_t>(n + round)));
      auto dst = batch.Append(n);
      std::copy(want.back().begin(), want.back().end(), dst.begin());
    }
    // Taken after the last Append, since growth moves the buffer.
    auto packets = batch.Packets();
    ASSERT_EQ(packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(Bytes(packets[i].begin(), packets[i].end()), want[i]);
  }
}

TEST(RtpEncoder, StartingValuesAreRandom) {
  std::set<std::tuple<uint16_t, uint32_t, uint32_t>> seen;
  for (int i = 0; i < 8; ++i) {
    Encoder e = Encoder::New(96, 90000);
    seen.insert({e.FirstSequenceNumber(), e.SSRC(), e.InitialTimestamp()});
    EXPECT_EQ(e.NextSequenceNumber(), e.FirstSequenceNumber());
    EXPECT_EQ(e.CurrentTimestamp(), e.InitialTimestamp());
  }
  // Each draw has 80 random bits, so a repeat among eight is practically impossible.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace hovar::rtp
