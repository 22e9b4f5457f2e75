// Motion JPEG packer (RFC 2435): each picture's entropy-coded data behind the
// JPEG header, type 1 (4:2:0), Q 255 with the picture's quantization tables
// in the first packet. The receiver rebuilds the JPEG headers with the
// standard Huffman tables.
#include <algorithm>
#include <array>
#include <optional>

#include "interfaces/byte_io.h"
#include "services/streamd/containers/rtp/rtp_packer_core.h"

namespace hovar::rtp {
namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kDQT = 0xDB;
constexpr uint8_t kDRI = 0xDD;
constexpr uint8_t kSOS = 0xDA;
constexpr size_t kDriSkip = 6;  // marker, length, restart interval

constexpr size_t kQTableSize = 64;  // 8-bit values
constexpr size_t kJpegHeaderSize = 8;
constexpr size_t kQTableHeaderSize = 4;
constexpr size_t kTablesSent = 2;
constexpr size_t kQTablesSize = kTablesSent * kQTableSize;
constexpr size_t kFirstHeaderSize = kJpegHeaderSize + kQTableHeaderSize + kQTablesSize;
static_assert(kFirstHeaderSize == 140);

constexpr uint8_t kTypeYuv420 = 1;
constexpr uint8_t kQInBand = 255;
constexpr uint32_t kMaxFragmentOffset = 0xFFFFFF;  // 24 bits
constexpr int kMaxAnnouncedSize = 255 * 8;
// Boards of platform code 0 always stream VGA.
constexpr int kPlatform0Width = 640;
constexpr int kPlatform0Height = 480;

// Tables 0 (luma) and 1 (chroma) of a picture, zeros where it defines none.
struct JpegQTables {
  std::array<std::array<uint8_t, kQTableSize>, kTablesSent> table{};
  std::array<bool, kTablesSent> defined{};
};

// Reads the quantization tables up to the start of scan and answers where the
// entropy-coded data begins (0 without a start of scan), or nothing for a
// picture that cannot be sent: a 16-bit table, a table number above 3, or a
// segment that runs past the picture.
std::optional<size_t> ScanJpeg(std::span<const uint8_t> picture, JpegQTables& tables) {
  const size_t n = picture.size();
  for (size_t pos = 0; pos + 1 < n;) {
    if (picture[pos] != kMarker) {
      ++pos;
      continue;
    }
    const uint8_t m = picture[pos + 1];
    if (m == kDQT) {
      if (pos + 4 > n) return std::nullopt;
      const size_t lq = LoadU16(picture, pos + 2);
      size_t q = pos + 4;
      const size_t count = lq < 2 ? 0 : (lq - 2) / (1 + kQTableSize);
      for (size_t t = 0; t < count; ++t) {
        if (q + 1 + kQTableSize > n) return std::nullopt;
        const uint8_t pqTq = picture[q];
        // A 16-bit table (Pq 1) or a table number above 3 cannot be sent.
        if (pqTq >= 4) return std::nullopt;
        if (pqTq < kTablesSent) {
          std::copy_n(&picture[q + 1], kQTableSize, tables.table[pqTq].begin());
          tables.defined[pqTq] = true;
        }
        q += 1 + kQTableSize;
      }
      pos = std::max(q, pos + 1);
    } else if (m == kDRI) {
      pos += kDriSkip;
    } else if (m == kSOS) {
      if (pos + 4 > n) return std::nullopt;
      const size_t start = pos + 2 + LoadU16(picture, pos + 2);
      if (start > n) return std::nullopt;
      return start;
    } else {
      ++pos;
    }
  }
  // No start of scan: the whole picture goes as data.
  return 0;
}

// The 8-bit size field counts blocks of 8 pixels. A size it cannot hold is
// announced as 0, "unknown", rather than as a wrong size.
uint8_t BlockCount(int pixels) {
  if (pixels <= 0 || pixels > kMaxAnnouncedSize) return 0;
  return static_cast<uint8_t>(pixels / 8);
}

class MjpegPacker final : public VideoPacker {
 public:
  MjpegPacker(const PackerEnv& env, std::shared_ptr<Subscribers> dest, const FullStreamObj& cfg,
              uint8_t pt, streamd::CloseReport onClose)
      : VideoPacker(env, std::move(dest), cfg, pt, std::move(onClose),
                    "update MJPEG rtp container") {
    int w = cfg.StreamAttr.Width;
    int h = cfg.StreamAttr.Height;
    if (env.platform == 0) {
      w = kPlatform0Width;
      h = kPlatform0Height;
    }
    width_ = BlockCount(w);
    height_ = BlockCount(h);
  }

 private:
  // Pictures run from after each start-of-image marker to the next one. Each
  // picture stands alone.
  bool Cut(std::span<const uint8_t> frame) override {
    std::optional<size_t> begin;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
      if (frame[i] != kMarker || frame[i + 1] != kSOI) continue;
      if (begin) CutPicture(frame.subspan(*begin, i - *begin));
      begin = i + 2;
    }
    if (begin) CutPicture(frame.subspan(*begin));
    return true;
  }

  void CutPicture(std::span<const uint8_t> picture) {
    JpegQTables tables;
    std::optional<size_t> start = ScanJpeg(picture, tables);
    if (!start) return;
    // The receiver takes table 1 for the chroma components. A picture with a
    // single table (as some encoders write) uses it for every component, so
    // it goes in both places rather than leaving chroma with zeros.
    if (tables.defined[0] && !tables.defined[1]) tables.table[1] = tables.table[0];
    std::span<const uint8_t> data = picture.subspan(*start);
    if (data.empty() || data.size() - 1 > kMaxFragmentOffset) return;
    auto ts = FrameTimestamp();
    if (!ts.ok()) return;

    std::array<uint8_t, kFirstHeaderSize> hdr;
    ForEachPiece(
        data, maxPayload_ - kFirstHeaderSize, maxPayload_ - kJpegHeaderSize,
        [&](std::span<const uint8_t> piece, size_t offset, bool first, bool last) {
          SpanWriter w(hdr);
          w.U8(0);  // type-specific
          w.U24(static_cast<uint32_t>(offset));
          w.U8(kTypeYuv420);
          w.U8(kQInBand);
          w.U8(width_);
          w.U8(height_);
          if (first) {
            w.U8(0);  // MBZ
            w.U8(0);  // precision: 8-bit tables
            w.U16(kQTablesSize);
            w.Bytes(tables.table[0]);
            w.Bytes(tables.table[1]);
          }
          enc_.Pack(batch_, last, *ts, {std::span<const uint8_t>(hdr.data(), w.Size()), piece});
        });
  }

  uint8_t width_ = 0;   // constant after construction
  uint8_t height_ = 0;  // constant after construction
};

}  // namespace

VideoPack NewMjpegRtpPack(const PackerEnv& env, std::shared_ptr<Subscribers> dest,
                          const FullStreamObj& cfg, uint8_t payloadType,
                          streamd::CloseReport onClose) {
  return MakeVideoPack<MjpegPacker>(env, std::move(dest), cfg, payloadType, std::move(onClose));
}

}  // namespace hovar::rtp
