/*
 * Writes RTP headers and packets, gathers the packets of a frame in one growing buffer, and keeps
 * the numbering and timing state of a stream. Pack ties these together: it takes the sequence
 * number, payload type and SSRC from the encoder, reserves room with the batch's Append and writes
 * header and payload straight into that span. The timestamp is an argument, so callers get it from
 * EncodeTimestamp first and can give several packets the same one.
 */
#include "services/streamd/containers/rtp/rtp_encoder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "interfaces/byte_io.h"
#include "interfaces/fmt.h"

namespace hovar::rtp {

const Error ErrShortBuffer = Error::New("short buffer");

namespace {

constexpr size_t kMaxCSRC = 15;  // a 4-bit count in the first byte

void RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The kernel's generator behind random_device is as good a source when
  // OpenSSL cannot seed itself.
  std::random_device rd;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

}  // namespace

Result<size_t> Header::MarshalTo(std::span<uint8_t> buf) const {
  // A sixteenth entry would carry out of the 4-bit count: 16 is 0x10, the extension bit.
  if (CSRC.size() > kMaxCSRC) return ErrNotSupport;
  SpanWriter w(buf);
  w.U8(static_cast<uint8_t>(kVersion << 6 | (Padding ? 0x20 : 0) | (Extension ? 0x10 : 0) |
                            CSRC.size()));
  w.U8(static_cast<uint8_t>((Marker ? 0x80 : 0) | (PayloadType & 0x7F)));
  w.U16(SequenceNumber);
  w.U32(Timestamp);
  w.U32(SSRC);
  for (uint32_t c : CSRC) w.U32(c);
  if (!w.ok()) return ErrShortBuffer;
  return w.Size();
}

Result<size_t> Packet::MarshalTo(std::span<uint8_t> buf) const {
  size_t need = Hdr.MarshalSize() + Payload.size();
  // Checked before the header goes out, so a short buffer is left untouched and the copy below
  // stays in bounds.
  if (buf.size() < need) return ErrShortBuffer;
  auto n = Hdr.MarshalTo(buf);
  if (!n.ok()) return n.error();
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!Payload.empty()) std::memcpy(buf.data() + *n, Payload.data(), Payload.size());
  return need;
}

Result<std::vector<uint8_t>> Packet::Marshal() const {
  std::vector<uint8_t> out(Hdr.MarshalSize() + Payload.size());
  auto n = MarshalTo(out);
  if (!n.ok()) return n.error();
  return out;
}

void PacketBatch::Clear() {
  len_ = 0;
  ends_.clear();
}

std::span<uint8_t> PacketBatch::Append(size_t n) {
  // len_ never exceeds cap_, so the subtraction cannot wrap.
  if (cap_ - len_ < n) {
    // Appending 1 byte and then 40000 allocates 16384 and then 40001; 3 more bytes double that to
    // 80002.
    size_t cap = std::max({cap_ * 2, len_ + n, size_t{16 * 1024}});
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    // Frees the old block, so spans handed out earlier dangle; ends_ holds offsets and stays
    // right.
    buf_ = std::move(grown);
    cap_ = cap;
  }
  std::span<uint8_t> out(buf_.get() + len_, n);
  len_ += n;
  ends_.push_back(len_);
  return out;
}

std::span<const uint8_t> PacketBatch::At(size_t i) const {
  // Packets of 12 and 20 bytes give ends 12 and 32, so packet 1 is bytes 12 to 31. The index is
  // not checked and must be below Count().
  size_t begin = i == 0 ? 0 : ends_[i - 1];
  return {buf_.get() + begin, ends_[i] - begin};
}

std::span<const std::span<const uint8_t>> PacketBatch::Packets() {
  spans_.clear();
  for (size_t i = 0; i < ends_.size(); ++i) spans_.push_back(At(i));
  return spans_;
}

Encoder Encoder::New(uint8_t payloadType, uint32_t clockRate) {
  uint8_t r[10];
  RandomBytes(r, sizeof r);
  // The ten bytes are split without overlap: 0-1 sequence number, 2-5 SSRC, 6-9 timestamp.
  auto u16 = [&](int i) { return static_cast<uint16_t>(r[i] << 8 | r[i + 1]); };
  auto u32 = [&](int i) { return static_cast<uint32_t>(u16(i)) << 16 | u16(i + 2); };
  return Encoder(payloadType, clockRate, u16(0), u32(2), u32(6));
}

Encoder::Encoder(uint8_t payloadType, uint32_t clockRate, uint16_t firstSeq, uint32_t ssrc,
                 uint32_t initialTS)
    : payloadType_(payloadType),
      clockRate_(clockRate),
      seq_(firstSeq),
      firstSeq_(firstSeq),
      ssrc_(ssrc),
      initialTS_(initialTS) {}

Result<uint32_t> Encoder::EncodeTimestamp(TimestampUs t) {
  switch (clockRate_) {
    case 8000:
    case 16000:
    case 32000:
    case kVideoClockRate:
      break;
    default:
      return Error::New(Sprintf("timebase value %d not yet supported", clockRate_));
  }
  // Zero means no reference yet, so a frame at time 0 yields the initial timestamp and leaves the
  // choice to a later frame.
  if (timestampUs0_ == 0) timestampUs0_ = t;
  // A frame before the reference (the SDK clock stepped back) must land
  // before the initial timestamp, modulo 2^32, rather than at a far-off value:
  // take the difference as signed and scale it without overflow.
  auto d = static_cast<int64_t>(t - timestampUs0_);
  // Division truncates toward zero: 33333 us at 90000 Hz is 2999 ticks, -1000 us is -90.
  auto ticks = static_cast<__int128>(d) * clockRate_ / 1'000'000;
  currentTS_ = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ticks)));
  return CurrentTimestamp();
}

void Encoder::Pack(PacketBatch& out, bool marker, uint32_t timestamp,
                   std::initializer_list<std::span<const uint8_t>> payload) {
  Header h;
  h.Marker = marker;
  h.PayloadType = payloadType_;
  h.SequenceNumber = seq_;
  h.Timestamp = timestamp;
  h.SSRC = ssrc_;
  size_t n = kHeaderSize;
  for (auto p : payload) n += p.size();
  std::span<uint8_t> pkt = out.Append(n);
  (void)h.MarshalTo(pkt);  // sized for header and payload above: cannot fail
  SpanWriter w(pkt.subspan(kHeaderSize));
  for (auto p : payload) w.Bytes(p);
  ++seq_;  // wraps from 65535 to 0
}

}  // namespace hovar::rtp
