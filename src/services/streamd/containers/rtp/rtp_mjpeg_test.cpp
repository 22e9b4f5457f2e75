/*
 * Feeds hand-built JPEG byte strings to the Motion JPEG packer and checks the RTP packets that
 * reach a capturing destination. The tests assemble a frame from marker segments and filler scan
 * data, hand it to VideoInput through a fixture, and turn the captured payloads back into pictures
 * to compare with the input. That read-back relies on the packets being in sending order, since a
 * fragment offset of 0 is what opens a new picture. No JPEG decoder is involved, so the scan data
 * need not be decodable.
 */
#include <gtest/gtest.h>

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

const Bytes kSOI = {0xFF, 0xD8};
const Bytes kEOI = {0xFF, 0xD9};
// Declares 240 lines of 320 pixels (0x00F0, 0x0140) with 4:2:0 sampling. The packer does not read
// this segment: the size it announces comes from the stream settings.
const Bytes kSOF = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 0x03,
                    0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
// The length 0x000C counts itself but not the marker, so the scan data starts 2 + 12 = 14 bytes
// after the start of the segment.
const Bytes kSOS = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                    0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
const Bytes kDRI = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10};

Bytes Table(uint8_t seed) { return Counting(64, seed); }

// A DQT segment with the given (table byte, values) entries.
Bytes Dqt(std::vector<std::pair<uint8_t, Bytes>> tables) {
  Bytes body;
  for (auto& [pqTq, values] : tables) {
    body.push_back(pqTq);
    body.insert(body.end(), values.begin(), values.end());
  }
  // The length covers its own two bytes and the tables but not the marker: 2 + 65 = 67 for one
  // 8-bit table, 132 for two.
  const size_t lq = 2 + body.size();
  return Concat({Bytes{0xFF, 0xDB, static_cast<uint8_t>(lq >> 8), static_cast<uint8_t>(lq)}, body});
}

// Entropy-coded data of n bytes, the end-of-image marker included.
Bytes ScanData(size_t n) { return Concat({Counting(n - 2, 3), kEOI}); }

struct Fixture {
  explicit Fixture(bool tcp = false, int width = 1920, int height = 1080, E_PLATFORM platform = 1)
      : env(platform), dest(std::make_shared<CaptureSubscribers>(tcp)) {
    auto pack = NewMjpegRtpPack(env.c, dest, StreamCfg("mjpeg", width, height), 26);
    packer = pack.Packer;
    timings = pack.Timings;
  }
  // Declared first so that it is destroyed after the packer, which keeps a reference to the logger
  // it was given.
  TestComponents env;
  std::shared_ptr<CaptureSubscribers> dest;
  std::shared_ptr<streamd::VideoContainer> packer;
  RTSPTimings timings;
};

// One picture read back from its packets.
struct Picture {
  uint8_t width = 0, height = 0;
  Bytes tables;  // the 128 table bytes of the first packet
  Bytes data;
  std::vector<size_t> sizes;    // data bytes per packet
  std::vector<size_t> offsets;  // fragment offsets
};

std::vector<Picture> Pictures(const std::vector<RtpView>& pkts) {
  std::vector<Picture> out;
  for (const RtpView& p : pkts) {
    const Bytes& b = p.payload;
    const size_t offset = b[1] << 16 | b[2] << 8 | b[3];
    EXPECT_EQ(b[0], 0) << "type-specific";
    EXPECT_EQ(b[4], 1) << "type";
    EXPECT_EQ(b[5], 255) << "Q";
    // Only a picture's first packet carries the tables, which makes its header 8 + 4 + 128 = 140
    // bytes.
    size_t header = 8;
    if (offset == 0) {
      out.emplace_back();
      out.back().width = b[6];
      out.back().height = b[7];
      EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), (Bytes{0, 0, 0, 128}))
          << "MBZ, precision, length";
      out.back().tables.assign(b.begin() + 12, b.begin() + 140);
      header = 140;
    }
    Picture& pic = out.back();
    // Fragments must join without gap or overlap, so the offset has to equal the bytes already
    // collected for this picture.
    EXPECT_EQ(offset, pic.data.size());
    pic.offsets.push_back(offset);
    pic.sizes.push_back(b.size() - header);
    pic.data.insert(pic.data.end(), b.begin() + header, b.end());
  }
  return out;
}

TEST(RtpMjpeg, PacketSizesOverUdpAndTcp) {
  const Bytes data = ScanData(3000);
  const Bytes frame = Concat({kSOI, Dqt({{0, Table(1)}, {1, Table(2)}}), kSOF, kSOS, data});
  struct Case {
    bool tcp;
    std::vector<size_t> sizes, offsets;
  };
  // UDP allows 1460 payload bytes: 1460 - 140 = 1320 of data in the first packet, 1460 - 8 = 1452
  // in the second and the remaining 228 in the third. TCP allows 8192 - 140 = 8052, enough for all
  // 3000 at once.
  for (const Case& c : {Case{false, {1320, 1452, 228}, {0, 1320, 2772}}, Case{true, {3000}, {0}}}) {
    Fixture f(c.tcp);
    f.packer->VideoInput(frame, 5000);
    auto pkts = f.dest->Packets();
    auto pics = Pictures(pkts);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].sizes, c.sizes);
    EXPECT_EQ(pics[0].offsets, c.offsets);
    EXPECT_EQ(pics[0].data, data);
    for (const RtpView& p : pkts) {
      EXPECT_EQ(p.marker, &p == &pkts.back());
      EXPECT_EQ(p.payloadType, 26);
      EXPECT_EQ(p.ts, f.timings.InitialTS);
      // The bounds are the payload limits 8192 and 1460 plus the 12-byte RTP header.
      EXPECT_LE(p.size, c.tcp ? 8204u : 1472u);
    }
  }
}

TEST(RtpMjpeg, AnnouncedSizeInBlocksOfEight) {
  struct Case {
    int width, height;
    E_PLATFORM platform;
    uint8_t w, h;
  };
  // 2040 is 255 * 8, the largest size the 8-bit field can announce. VGA gives 640 / 8 = 80 and 480
  // / 8 = 60 whatever the settings say.
  const Case cases[] = {
      {1920, 1080, 1, 240, 135}, {2040, 2040, 1, 255, 255},
      {2560, 1440, 1, 0, 180},  // 320 does not fit the field: announced as unknown
      {1920, 1080, 0, 80, 60},  // platform 0 streams VGA
      {0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Fixture f(false, c.width, c.height, c.platform);
    f.packer->VideoInput(Concat({kSOI, Dqt({{0, Table(1)}}), kSOS, ScanData(100)}), 5000);
    auto pics = Pictures(f.dest->Packets());
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].width, c.w) << c.width;
    EXPECT_EQ(pics[0].height, c.h) << c.height;
  }
}

TEST(RtpMjpeg, QuantizationTables) {
  const Bytes t0 = Table(10), t1 = Table(20), zeros(64, 0);
  const Bytes data = ScanData(500);
  struct Case {
    const char* name;
    Bytes picture;  // after the start-of-image marker
    bool sent;
    Bytes tables;
    Bytes data;
  };
  // The table byte holds the precision in its high half and the table number in its low half, so
  // 0x10 is a 16-bit table 0. Without a start of scan the data is the whole picture, its DQT
  // segment included, while the table is still picked up for the header.
  const Case cases[] = {
      {"two tables in one segment", Concat({Dqt({{0, t0}, {1, t1}}), kSOF, kSOS, data}), true,
       Concat({t0, t1}), data},
      {"one segment per table", Concat({Dqt({{1, t1}}), Dqt({{0, t0}}), kSOF, kSOS, data}), true,
       Concat({t0, t1}), data},
      {"one table serves every component", Concat({Dqt({{0, t0}}), kSOF, kSOS, data}), true,
       Concat({t0, t0}), data},
      {"chroma table only", Concat({Dqt({{1, t1}}), kSOF, kSOS, data}), true, Concat({zeros, t1}),
       data},
      {"tables 2 and 3 are not sent",
       Concat({Dqt({{0, t0}, {1, t1}, {2, zeros}, {3, zeros}}), kSOS, data}), true,
       Concat({t0, t1}), data},
      {"restart interval", Concat({Dqt({{0, t0}, {1, t1}}), kDRI, kSOS, data}), true,
       Concat({t0, t1}), data},
      {"16-bit table", Concat({Dqt({{0x10, Concat({t0, t0})}}), kSOS, data}), false, {}, {}},
      {"table number 4", Concat({Dqt({{4, t0}}), kSOS, data}), false, {}, {}},
      {"segment past the end", Concat({Dqt({{0, t0}}), kSOS}) /* trimmed below */, false, {}, {}},
      {"no start of scan", Concat({Dqt({{0, t0}}), data}), true, Concat({t0, t0}),
       Concat({Dqt({{0, t0}}), data})},
  };
  for (const Case& c : cases) {
    Fixture f;
    Bytes picture = c.picture;
    // 40 bytes end inside the table, which would need 4 + 65 = 69.
    if (std::string_view(c.name) == "segment past the end") picture.resize(40);
    f.packer->VideoInput(Concat({kSOI, picture}), 5000);
    auto pics = Pictures(f.dest->Packets());
    if (!c.sent) {
      EXPECT_TRUE(pics.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(pics.size(), 1u) << c.name;
    EXPECT_EQ(pics[0].tables, c.tables) << c.name;
    EXPECT_EQ(pics[0].data, c.data) << c.name;
  }
}

TEST(RtpMjpeg, PicturesOfAFrameAreSentTogether) {
  Fixture f;
  const Bytes a = ScanData(2000), b = ScanData(30);
  const Bytes frame = Concat({Bytes{0x00, 0x42}, kSOI, Dqt({{0, Table(1)}}), kSOS, a, kSOI,
                              Dqt({{0, Table(2)}}), kSOS, b});
  f.packer->VideoInput(frame, 5000);
  f.packer->VideoInput(Concat({Bytes{0x12, 0x34}, a}), 6000);  // no start of image: dropped
  // Both pictures of the first call go out in one write; the second call yields no packets, so
  // nothing is written for it.
  ASSERT_EQ(f.dest->Frames().size(), 1u);
  auto pkts = f.dest->Packets();
  auto pics = Pictures(pkts);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].data, a);
  EXPECT_EQ(pics[1].data, b);
  std::vector<bool> markers;
  for (const RtpView& p : pkts) {
    markers.push_back(p.marker);
    EXPECT_EQ(p.ts, pkts[0].ts);
  }
  // The marker ends a picture, not a frame: 2000 bytes take two packets (1320 + 680), 30 bytes
  // take one.
  EXPECT_EQ(markers, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace hovar::rtp
