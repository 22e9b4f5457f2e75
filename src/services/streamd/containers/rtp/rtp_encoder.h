// The RTP side of every packer: the fixed header (RFC 3550), the per-stream
// Encoder that numbers packets and turns microsecond frame times into RTP
// timestamps, and PacketBatch, which holds all packets of one frame in one
// reusable buffer so they can be handed to the destination set in one call.
//
// Thread-safety: none of these types is safe for concurrent use; each packer
// owns its Encoder and PacketBatch and uses them on its feeding thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "components/media/rtp_format.h"
#include "interfaces/error.h"
#include "interfaces/stream_type.h"

namespace hovar::rtp {

inline constexpr size_t kHeaderSize = 12;  // fixed header without contributing sources
inline constexpr uint8_t kVersion = 2;

inline constexpr uint32_t kVideoClockRate = media::kVideoClockRate;

// A marshalled layout that does not fit the buffer given.
extern const Error ErrShortBuffer;  // "short buffer"

struct Header {
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;  // at most 15

  size_t MarshalSize() const { return kHeaderSize + 4 * CSRC.size(); }
  // Writes the header at the start of buf; ErrShortBuffer when it does not fit.
  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
};

struct Packet {
  Header Hdr;
  std::span<const uint8_t> Payload;

  Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  Result<std::vector<uint8_t>> Marshal() const;
};

// The packets of one frame, back to back in one buffer that keeps its
// capacity from frame to frame.
class PacketBatch {
 public:
  void Clear();
  // Adds a packet of n bytes and returns it for writing; the span stays valid
  // until the next Append or Clear.
  std::span<uint8_t> Append(size_t n);

  size_t Count() const { return ends_.size(); }
  bool Empty() const { return ends_.empty(); }
  std::span<const uint8_t> At(size_t i) const;
  // Every packet, in order; valid until the next Append or Clear.
  std::span<const std::span<const uint8_t>> Packets();

 private:
  std::unique_ptr<uint8_t[]> buf_;  // not zero-filled: every byte is written before use
  size_t cap_ = 0;
  size_t len_ = 0;
  std::vector<size_t> ends_;
  std::vector<std::span<const uint8_t>> spans_;
};

// The header state of one RTP stream.
class Encoder {
 public:
  // Random first sequence number, SSRC and initial timestamp, drawn from the
  // system's cryptographic random source (RFC 3550, section 5.1).
  static Encoder New(uint8_t payloadType, uint32_t clockRate);
  Encoder(uint8_t payloadType, uint32_t clockRate, uint16_t firstSeq, uint32_t ssrc,
          uint32_t initialTS);

  uint16_t FirstSequenceNumber() const { return firstSeq_; }
  uint32_t InitialTimestamp() const { return initialTS_; }
  uint32_t SSRC() const { return ssrc_; }
  uint16_t NextSequenceNumber() const { return seq_; }
  uint8_t PayloadType() const { return payloadType_; }
  uint32_t ClockRate() const { return clockRate_; }

  void SetPayloadType(uint8_t pt) { payloadType_ = pt; }
  void SetClockRate(uint32_t rate) { clockRate_ = rate; }

  // The RTP timestamp of frame time t: the first non-zero frame time becomes
  // the reference, which maps to the initial timestamp. Fails with
  // "timebase value %d not yet supported" for a clock rate other than 8000,
  // 16000, 32000 and 90000, leaving the last timestamp as it was.
  Result<uint32_t> EncodeTimestamp(TimestampUs t);
  // The timestamp computed last (the initial one before any).
  uint32_t CurrentTimestamp() const { return initialTS_ + currentTS_; }

  // Appends one packet (header, then the payload parts in order) to out and
  // advances the sequence number.
  void Pack(PacketBatch& out, bool marker, uint32_t timestamp,
            std::initializer_list<std::span<const uint8_t>> payload);

 private:
  uint8_t payloadType_;
  uint32_t clockRate_;
  uint16_t seq_;
  uint16_t firstSeq_;
  uint32_t ssrc_;
  uint32_t initialTS_;
  uint32_t currentTS_ = 0;
  TimestampUs timestampUs0_ = 0;
};

}  // namespace hovar::rtp
