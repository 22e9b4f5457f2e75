/*
 * Packs an AAC decoder description bit by bit and reads ADTS frame headers from raw bytes.
 * AacAudioSpecificConfig gets its fields from the frequency lookup and the channel clamp and
 * writes them through a local BitWriter, while ParseAdtsHeader checks the sync word before it
 * reads any field.
 */
#include "components/media/aac_config.h"

#include <array>

namespace hovar::media {
namespace {

// ISO/IEC 14496-3 Table 1.18; indices 13 and 14 are reserved, 15 is the escape.
constexpr std::array<uint32_t, 13> kFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kAacLc = 2;
constexpr uint32_t kEscapeIndex = 15;

// Appends bits most significant first.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      // A fresh zero byte starts at every eighth bit, so only the one bits need writing.
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  int used_ = 0;
};

}  // namespace

std::optional<uint8_t> AacFrequencyIndex(uint32_t sampleRate) {
  for (size_t i = 0; i < kFrequencies.size(); ++i) {
    if (kFrequencies[i] == sampleRate) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

uint32_t AacChannelConfiguration(uint32_t channels) {
  return channels >= 1 && channels <= 7 ? channels : 1;
}

std::vector<uint8_t> AacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels) {
  BitWriter w;
  w.Put(kAacLc, 5);
  if (auto index = AacFrequencyIndex(sampleRate)) {
    // For 8000 Hz mono the fields 00010 1011 0001 000 join to 0x15 0x88.
    w.Put(*index, 4);
  } else {
    w.Put(kEscapeIndex, 4);
    w.Put(sampleRate & 0xFFFFFF, 24);
  }
  w.Put(AacChannelConfiguration(channels), 4);
  // GASpecificConfig: 1024-sample frames, no core coder, no extension.
  w.Put(0, 3);
  return w.Take();
}

bool HasAdtsSync(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

std::optional<AdtsHeader> ParseAdtsHeader(std::span<const uint8_t> data) {
  constexpr size_t kFixedSize = 7;
  constexpr size_t kCrcSize = 2;
  // The size check comes first because the fields below reach up to data[6].
  if (data.size() < kFixedSize || !HasAdtsSync(data)) return std::nullopt;
  const uint8_t layer = (data[1] >> 1) & 0x3;
  const bool protectionAbsent = data[1] & 0x1;
  // The 13-bit length is split 2, 8 and 3 bits over bytes 3 to 5: 0x00, 0x20, 0xFF give 256 + 7 =
  // 263.
  const size_t frameLength = (static_cast<size_t>(data[3] & 0x3) << 11) |
                             (static_cast<size_t>(data[4]) << 3) | (data[5] >> 5);
  const uint8_t rawBlocks = data[6] & 0x3;  // number_of_raw_data_blocks_in_frame - 1
  const size_t headerSize = protectionAbsent ? kFixedSize : kFixedSize + kCrcSize;
  // A length below the header size would make frameLength - headerSize wrap around.
  if (layer != 0 || rawBlocks != 0 || frameLength < headerSize || frameLength > data.size())
    return std::nullopt;
  return AdtsHeader{headerSize, frameLength};
}

}  // namespace hovar::media
