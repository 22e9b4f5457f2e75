/*
 * Feeds Annex B frames to the video packers and checks the RTP packets that reach a capturing
 * destination set. Fixture builds a packer by codec name; a test passes frames to VideoInput and
 * reads the captured packets right afterwards, often rebuilding the NAL units to compare them with
 * the input. Covered are start code cutting, fragment sizes over UDP and TCP, marker bits, key
 * frame flags, settings updates and closing. Sizes are chosen around the point where a unit stops
 * fitting one packet.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/containers/rtp/rtp_test_support.h"

namespace hovar::rtp {
namespace {

using testing::Bytes;
using testing::CaptureSubscribers;
using testing::Concat;
using testing::Counting;
using testing::RtpView;
using testing::StreamCfg;
using testing::TestComponents;

const Bytes kSC3 = {0, 0, 1};
const Bytes kSC4 = {0, 0, 0, 1};

// A NAL unit of n bytes with the given header bytes; its body holds no
// start code.
Bytes Nal(size_t n, Bytes header) {
  // The header replaces the first bytes and does not add to the length, so n must be at least the
  // header's size.
  Bytes b = Counting(n, 0x11);
  std::copy(header.begin(), header.end(), b.begin());
  return b;
}

// Rebuilds the NAL units from the packets of one stream.
std::vector<Bytes> H264Nals(const std::vector<RtpView>& pkts) {
  std::vector<Bytes> out;
  for (const RtpView& p : pkts) {
    // Type 28 is a fragment (FU-A); other payloads are whole NAL units, header included.
    if ((p.payload[0] & 0x1F) != 28) {
      out.push_back(p.payload);
      continue;
    }
    // The start fragment opens a new unit. Its header byte is not sent as such and is put together
    // from the top three bits of the FU indicator and the type in the FU header: 7C 85 gives 0x60
    // | 0x05 = 0x65.
    if (p.payload[1] & 0x80)
      out.push_back({static_cast<uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F))});
    // Skips the indicator and FU header and extends the unit opened last, so packets must be in
    // sending order and a start fragment must come before its continuations.
    out.back().insert(out.back().end(), p.payload.begin() + 2, p.payload.end());
  }
  return out;
}

std::vector<Bytes> H265Nals(const std::vector<RtpView>& pkts) {
  std::vector<Bytes> out;
  for (const RtpView& p : pkts) {
    // The H.265 type is the six bits above the lowest one in the first byte; 49 marks a fragment.
    if (((p.payload[0] >> 1) & 0x3F) != 49) {
      out.push_back(p.payload);
      continue;
    }
    // The two-byte header is rebuilt with the type shifted back into place: payload header 62 01
    // and FU header 0x93 give 0x13 << 1 = 0x26, then 01. The 0x81 mask keeps the F bit and the top
    // bit of the layer id.
    if (p.payload[2] & 0x80) {
      out.push_back(
          {static_cast<uint8_t>((p.payload[0] & 0x81) | (p.payload[2] & 0x3F) << 1), p.payload[1]});
    }
    out.back().insert(out.back().end(), p.payload.begin() + 3, p.payload.end());
  }
  return out;
}

// The close callback captures this, so the fixture has to stay in place while the packer can still
// report. Members are destroyed in reverse order, which releases the packer before the destination
// set and the components it was built with.
struct Fixture {
  explicit Fixture(std::string codec, bool tcp = false)
      : dest(std::make_shared<CaptureSubscribers>(tcp)) {
    auto pack = NewVideoRtpPack(env.c, dest, StreamCfg(codec), [this] { ++closes; });
    EXPECT_TRUE(pack.ok());
    packer = pack->Packer;
    timings = pack->Timings;
  }
  TestComponents env;
  std::shared_ptr<CaptureSubscribers> dest;
  std::shared_ptr<VideoRtpPacker> packer;
  RTSPTimings timings;
  std::atomic<int> closes{0};  // close reports
};

TEST(RtpNalUnits, FramesAreCutAtEveryStartCode) {
  // The end-of-sequence unit is a header byte alone, the shortest unit that is still sent.
  const Bytes sps = Nal(12, {0x67}), pps = Nal(4, {0x68}), idr = Nal(300, {0x65}), eos = {0x0A};
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<Bytes> nals;
  };
  // A zero in front of a 4-byte start code stays with the unit before it. Start codes with nothing
  // between or after them yield empty units, which the packer drops.
  const Case cases[] = {
      {"4-byte, 3-byte, 4-byte", Concat({kSC4, sps, kSC3, pps, kSC4, idr}), {sps, pps, idr}},
      {"3-byte only", Concat({kSC3, sps, kSC3, idr}), {sps, idr}},
      {"bytes before the first start code", Concat({Bytes{0x42, 0x42}, kSC4, idr}), {idr}},
      {"trailing zero before a 4-byte code",
       Concat({kSC4, sps, Bytes{0}, kSC4, pps}),
       {Concat({sps, Bytes{0}}), pps}},
      {"one-byte NAL unit at the very end", Concat({kSC4, idr, kSC3, eos}), {idr, eos}},
      {"start code at the very end", Concat({kSC4, idr, kSC4}), {idr}},
      {"start codes back to back", Concat({kSC4, kSC4, sps, kSC3, kSC3, idr}), {sps, idr}},
      {"no start code", Concat({Bytes{0, 1, 0, 0, 2}, idr}), {}},
      {"empty frame", {}, {}},
  };
  for (const Case& c : cases) {
    Fixture f("h264");
    f.packer->VideoInput(c.frame, 1000);
    EXPECT_EQ(H264Nals(f.dest->Packets()), c.nals) << c.name;
    // All NAL units of a frame travel in one batch, and a frame that yields no packets causes no
    // write at all.
    EXPECT_EQ(f.dest->Calls(), c.nals.empty() ? 0 : 1) << c.name << ": one write per frame";
  }
}

// An H.264 IDR slice (header 65) and an H.265 IDR_W_RADL slice (26 01): the
// fragments' leading bytes are the FU indicator (H.264) or payload header
// (H.265), then the FU header with start and end bits.
TEST(RtpFragments, SingleAndFragmentSizes) {
  struct Codec {
    Bytes nalHeader;
    Bytes fuPrefix;
    uint8_t fuType;
  };
  // For H.264, 0x65 keeps its 0x60 bits and takes type 28: 0x60 | 0x1C = 0x7C, with the original
  // type 5 moved to the FU header. For H.265, 0x26 holds type 0x13, and 49 << 1 gives the leading
  // 0x62.
  const Codec h264 = {{0x65}, {0x7C}, 0x05}, h265 = {{0x26, 0x01}, {0x62, 0x01}, 0x13};
  struct Case {
    const char* codec;
    size_t nal;
    bool tcp;
    std::vector<size_t> pieces;  // NAL bytes per fragment; {} for one single NAL unit packet
  };
  // The payload limit is 1460 bytes over UDP and 8192 over TCP. An H.264 unit of exactly the limit
  // is already fragmented, an H.265 one is not. Fragments leave out the NAL header: 1460 bytes of
  // H.264 lose 1 and split as 1458 + 1, while 1461 bytes of H.265 lose 2 and split as 1457 + 2.
  // The 2917 and 2916 rows fill both fragments exactly, so no empty third one may follow.
  const Case cases[] = {
      {"h264", 1459, false, {}},
      {"h264", 1460, false, {1458, 1}},
      {"h264", 2917, false, {1458, 1458}},
      {"h264", 2918, false, {1458, 1458, 1}},
      {"h264", 5000, true, {}},
      {"h264", 8191, true, {}},
      {"h264", 8192, true, {8190, 1}},
      {"h264", 2, false, {}},
      {"h265", 1460, false, {}},
      {"h265", 1461, false, {1457, 2}},
      {"h265", 2916, false, {1457, 1457}},
      {"h265", 8192, true, {}},
      {"h265", 8193, true, {8189, 2}},
  };
  for (const Case& c : cases) {
    const bool is264 = std::string_view(c.codec) == "h264";
    const Codec& k = is264 ? h264 : h265;
    Fixture f(c.codec, c.tcp);
    const Bytes nal = Nal(c.nal, k.nalHeader);
    f.packer->VideoInput(Concat({kSC4, nal}), 1000);
    auto pkts = f.dest->Packets();
    SCOPED_TRACE(Sprintf("%s: %d bytes over %s", c.codec, c.nal, c.tcp ? "TCP" : "UDP"));
    EXPECT_EQ(is264 ? H264Nals(pkts) : H265Nals(pkts), std::vector<Bytes>{nal});
    if (c.pieces.empty()) {
      ASSERT_EQ(pkts.size(), 1u);
      EXPECT_EQ(pkts[0].size, 12 + c.nal);
      EXPECT_TRUE(pkts[0].marker);
      continue;
    }
    ASSERT_EQ(pkts.size(), c.pieces.size());
    for (size_t i = 0; i < pkts.size(); ++i) {
      const bool last = i + 1 == pkts.size();
      const size_t prefix = k.fuPrefix.size();
      // The extra byte is the FU header that follows the indicator or payload header.
      EXPECT_EQ(pkts[i].payload.size(), prefix + 1 + c.pieces[i]);
      EXPECT_EQ(Bytes(pkts[i].payload.begin(), pkts[i].payload.begin() + prefix), k.fuPrefix);
      // For H.264 type 5 this is 0x85 on the first fragment, 0x05 in the middle and 0x45 on the
      // last.
      EXPECT_EQ(pkts[i].payload[prefix], k.fuType | (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
      EXPECT_EQ(pkts[i].marker, last);
      // The payload limits plus the 12-byte RTP header: 1460 + 12 and 8192 + 12.
      EXPECT_LE(pkts[i].size, c.tcp ? 8204u : 1472u);
    }
  }
}

TEST(RtpH264, FuIndicatorKeepsTheNri) {
  // Only the 0x60 bits carry over: 0x41 gives 0x40 | 0x1C = 0x5C, 0x01 gives 0x1C and 0x25 gives
  // 0x20 | 0x1C = 0x3C.
  for (auto [header, indicator] :
       {std::pair<uint8_t, uint8_t>{0x41, 0x5C}, {0x01, 0x1C}, {0x25, 0x3C}}) {
    Fixture f("h264");
    f.packer->VideoInput(Concat({kSC4, Nal(3000, {header})}), 1000);
    auto pkts = f.dest->Packets();
    // 2999 bytes remain after the header, cut as 1458 + 1458 + 83.
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(pkts[0].payload[0], indicator);
    EXPECT_EQ(pkts[0].payload[1], 0x80 | (header & 0x1F));
  }
}

TEST(RtpH265, FragmentsKeepLayerAndTemporalId) {
  Fixture f("h265");
  const Bytes nal = Nal(2000, {0x02, 0x03});  // TRAIL_R, temporal id 2
  f.packer->VideoInput(Concat({kSC4, nal}), 1000);
  auto pkts = f.dest->Packets();
  // 1998 bytes after the two-byte header split as 1457 + 541. The second header byte goes into
  // each fragment unchanged, hence 0x03 where other tests see 0x01.
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(pkts[0].payload[0], 0x62);
  EXPECT_EQ(pkts[0].payload[1], 0x03);
  EXPECT_EQ(H265Nals(pkts), std::vector<Bytes>{nal});
}

TEST(RtpMarker, LastPacketOfEveryNalUnitExceptH265ParameterSets) {
  struct Case {
    const char* codec;
    Bytes header;
    bool marker;
  };
  // H.265 header bytes 0x40, 0x42 and 0x44 are types 32 to 34, the parameter sets that go without
  // the marker. 0x4E is type 39 and 0x02 type 1, both outside that range. H.264 makes no such
  // exception.
  const Case cases[] = {
      {"h264", {0x67}, true},        {"h264", {0x68}, true},        {"h264", {0x06}, true},
      {"h265", {0x40, 0x01}, false}, {"h265", {0x42, 0x01}, false}, {"h265", {0x44, 0x01}, false},
      {"h265", {0x4E, 0x01}, true},  {"h265", {0x02, 0x01}, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.codec);
    f.packer->VideoInput(Concat({kSC4, Nal(20, c.header)}), 1000);
    auto pkts = f.dest->Packets();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].marker, c.marker) << c.codec << " header " << int(c.header[0]);
  }
}

TEST(RtpVideo, FirstPacketCarriesTheAnsweredTimingsAndFramesShareOneTimestamp) {
  for (const char* codec : {"h264", "h264e", "h265", "h265e"}) {
    Fixture f(codec);
    const uint8_t pt = std::string_view(codec).starts_with("h264") ? 96 : 98;
    // The header bytes are H.265 ones but serve both codecs, since only numbering, timing and
    // payload type are checked. The 5000-byte unit makes each frame span several packets.
    const Bytes frame = Concat({kSC4, Nal(30, {0x40, 0x01}), kSC4, Nal(5000, {0x26, 0x01})});
    f.packer->VideoInput(frame, 7'000'000);
    f.packer->VideoInput(frame, 7'040'000);
    auto frames = f.dest->Frames();
    ASSERT_EQ(frames.size(), 2u);
    // The timings returned along with the packer must describe the very first packet sent.
    EXPECT_EQ(frames[0][0].seq, f.timings.Seq);
    EXPECT_EQ(frames[0][0].ts, f.timings.InitialTS);
    // Kept at 16 bits so that the expected number wraps together with the packets' own.
    uint16_t seq = f.timings.Seq;
    for (size_t fi = 0; fi < frames.size(); ++fi) {
      for (const RtpView& p : frames[fi]) {
        EXPECT_EQ(p.seq, seq++);
        EXPECT_EQ(p.payloadType, pt);
        // The frames are 40 ms apart, which is 3600 ticks at 90 kHz; the cast follows the wrap at
        // 2^32.
        EXPECT_EQ(p.ts, static_cast<uint32_t>(f.timings.InitialTS + 3600 * fi));
        EXPECT_EQ(p.ssrc, frames[0][0].ssrc);
      }
    }
  }
}

// A frame with a random access slice is a key frame, where a joining client
// can start: an H.264 IDR, an H.265 IDR, CRA or BLA picture.
TEST(RtpVideo, KeyFramesAreMarkedForTheSet) {
  struct Case {
    const char* codec;
    Bytes frame;
    bool key;
  };
  // One random access slice anywhere in the frame is enough, so leading parameter sets do not hide
  // it, and SEI in front of an ordinary slice does not count. For H.265 the types 16 to 21
  // qualify: 0x26 is 19, 0x28 is 20 and 0x2A is 21, while 0x02 is 1.
  const Case cases[] = {
      {"h264", Concat({kSC4, Nal(12, {0x67}), kSC4, Nal(4, {0x68}), kSC4, Nal(3000, {0x65})}),
       true},
      {"h264", Concat({kSC4, Nal(3000, {0x41})}), false},
      {"h264", Concat({kSC4, Nal(20, {0x06}), kSC4, Nal(3000, {0x41})}), false},
      {"h265",
       Concat({kSC4, Nal(20, {0x40, 0x01}), kSC4, Nal(30, {0x42, 0x01}), kSC4, Nal(8, {0x44, 0x01}),
               kSC4, Nal(3000, {0x26, 0x01})}),
       true},                                                    // VPS SPS PPS IDR_W_RADL
      {"h265", Concat({kSC4, Nal(3000, {0x28, 0x01})}), true},   // IDR_N_LP
      {"h265", Concat({kSC4, Nal(3000, {0x2A, 0x01})}), true},   // CRA
      {"h265", Concat({kSC4, Nal(3000, {0x02, 0x01})}), false},  // TRAIL_R
      {"h265", Concat({kSC4, Nal(20, {0x4E, 0x01}), kSC4, Nal(3000, {0x02, 0x01})}), false},
  };
  for (const Case& c : cases) {
    TestComponents env;
    auto dest = std::make_shared<CaptureSubscribers>();
    auto pack = NewVideoRtpPack(env.c, dest, StreamCfg(c.codec));
    ASSERT_TRUE(pack.ok());
    pack->Packer->VideoInput(c.frame, 1'000'000);
    EXPECT_EQ(dest->KeyFrames(), std::vector<bool>{c.key})
        << c.codec << " frame with first NAL header " << int(c.frame[4]);
  }
}

// Each frame is cut for the set as it is then: a UDP client that joins a
// stream cut for interleaved TCP gets datagrams that fit an Ethernet link
// from the next frame on.
TEST(RtpVideo, PacketSizeFollowsTheSetFrameByFrame) {
  struct Switching : CaptureSubscribers {
    std::atomic<bool> udp{false};
    bool CutForUDP() override { return udp; }
  };
  for (const char* codec : {"h264", "h265"}) {
    TestComponents env;
    auto dest = std::make_shared<Switching>();
    auto pack = NewVideoRtpPack(env.c, dest, StreamCfg(codec));
    ASSERT_TRUE(pack.ok());
    // Long enough to be fragmented under both limits, so the largest packet shows which limit was
    // in force.
    const Bytes frame = Concat({kSC4, Nal(20000, {0x26, 0x01})});
    // Going back to false at the end shows that the size also grows again.
    const bool udp[] = {false, true, false};
    for (size_t i = 0; i < std::size(udp); ++i) {
      dest->udp = udp[i];
      pack->Packer->VideoInput(frame, 1'000'000 + 40'000 * i);
    }
    auto frames = dest->Frames();
    ASSERT_EQ(frames.size(), std::size(udp)) << codec;
    for (size_t i = 0; i < frames.size(); ++i) {
      size_t largest = 0;
      for (const RtpView& p : frames[i]) largest = std::max(largest, p.size);
      if (udp[i]) {
        // A full fragment fills the datagram exactly: 12 + 2 + 1458 for H.264 and 12 + 3 + 1457
        // for H.265.
        EXPECT_EQ(largest, kMaxUdpRtpPacket) << codec << ", frame " << i;
      } else {
        EXPECT_GT(largest, kMaxUdpRtpPacket) << codec << ", frame " << i;
      }
    }
  }
}

TEST(RtpVideo, CodecsOutsideTheTableAreRefused) {
  // Names match by exact case: h264 and mjpeg are accepted in other tests, their upper-case forms
  // are not.
  for (const char* codec : {"H264", "h266", "", "MJPEG"}) {
    TestComponents env;
    auto pack = NewVideoRtpPack(env.c, std::make_shared<CaptureSubscribers>(), StreamCfg(codec));
    ASSERT_FALSE(pack.ok());
    EXPECT_TRUE(pack.error().Is(ErrNotSupport));
    EXPECT_EQ(pack.error().Text(), std::string(codec) + ": not support");
  }
}

TEST(RtpVideo, UpdateTakesStreamSettingsOnly) {
  for (auto [codec, text] : {std::pair{"h264", "update h264 rtp container"},
                             {"h265", "update h265 rtp container"},
                             {"mjpeg", "update MJPEG rtp container"}}) {
    Fixture f(codec);
    EXPECT_TRUE(f.packer->Update(Value(AudioAttr{})).Is(ErrIncorrectDataType));
    // Each packer takes the h265 settings whatever its own codec, and the logged text still names
    // the codec it was created for.
    EXPECT_TRUE(f.packer->Update(Value(StreamCfg("h265", 640, 360))).ok());
    EXPECT_TRUE(f.env.log->Has(Severity::Info, text));
  }
}

// The first batch no destination takes closes the packer for good, and the
// feeding thread reports it once, without waiting for anyone.
TEST(RtpClose, FirstFailedWriteClosesAndReportsOnce) {
  Fixture f("h264");
  const Bytes frame = Concat({kSC4, Nal(3000, {0x65})});
  f.packer->VideoInput(frame, 1000);
  ASSERT_EQ(f.dest->Calls(), 1);
  EXPECT_EQ(f.closes, 0);

  f.dest->failing = true;
  f.packer->VideoInput(frame, 2000);
  // The failing write itself counts as a call; it is the frames after it that no longer reach the
  // set.
  EXPECT_EQ(f.dest->Calls(), 2);
  EXPECT_EQ(f.closes, 1);
  EXPECT_TRUE(f.packer->Closed());

  f.dest->failing = false;  // a destination comes back: the packer stays closed
  f.packer->VideoInput(frame, 3000);
  f.packer->VideoInput(frame, 4000);
  EXPECT_EQ(f.dest->Calls(), 2);
  // Only the first frame was captured, as the failed one is not recorded.
  EXPECT_EQ(f.dest->Frames().size(), 1u);
  EXPECT_EQ(f.closes, 1);
}

// The owner's close and a failed write report one close between them.
TEST(RtpClose, OwnerCloseAndFailedWriteReportOnce) {
  for (bool ownerFirst : {true, false}) {
    SCOPED_TRACE(ownerFirst ? "owner first" : "failed write first");
    Fixture f("h265");
    const Bytes frame = Concat({kSC4, Nal(100, {0x26, 0x01})});
    f.dest->failing = true;
    if (ownerFirst) f.packer->Close();
    f.packer->VideoInput(frame, 1000);
    f.packer->Close();
    EXPECT_EQ(f.closes, 1);
    // After the owner's close a frame is dropped before the set is asked, so there is no call. In
    // the other order the failed write is the single call and has already reported, and the later
    // Close adds nothing.
    EXPECT_EQ(f.dest->Calls(), ownerFirst ? 0 : 1);
  }
}

}  // namespace
}  // namespace hovar::rtp
