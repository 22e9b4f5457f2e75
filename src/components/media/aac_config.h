// AAC descriptions shared by the MP4 sample entry and the RTP/SDP side:
// the AudioSpecificConfig of ISO/IEC 14496-3 1.6.2.1 and the ADTS frame header
// of ISO/IEC 14496-3 1.A.2.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hovar::media {

// AudioSpecificConfig for AAC LC (audio object type 2) at sampleRate with the
// channel configuration channels (1..7; anything else is taken as 1, the mono
// of the capture). A rate of the standard table is coded by its index (two
// bytes, 8000 Hz mono gives 15 88); any other rate by the escape index 15 and
// the rate itself (five bytes).
std::vector<uint8_t> AacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels);

// The channel configuration that AacAudioSpecificConfig declares for channels.
uint32_t AacChannelConfiguration(uint32_t channels);

// The sampling-frequency index of the standard table, or nullopt for a rate
// that the table does not list.
std::optional<uint8_t> AacFrequencyIndex(uint32_t sampleRate);

struct AdtsHeader {
  size_t headerSize = 0;   // 7, or 9 with a CRC
  size_t frameLength = 0;  // header included
};

// The header of the ADTS frame at the start of data, when it is one that can
// be taken as one AAC sample: the sync word, layer 0, a frame length that
// covers the header and fits in data, one raw data block.
std::optional<AdtsHeader> ParseAdtsHeader(std::span<const uint8_t> data);

// True when data starts with the 12-bit ADTS sync word.
bool HasAdtsSync(std::span<const uint8_t> data);

}  // namespace hovar::media
