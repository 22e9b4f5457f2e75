// The initialisation segment of a fragmented MP4 stream (ISO/IEC 14496-12):
// the ftyp box and a moov box with empty sample tables that declares the H.264
// video track (ISO/IEC 14496-15 avcC) and, optionally, one audio track, and
// announces movie fragments through mvex.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "interfaces/codec.h"

namespace hovar::streamd::mp4 {

inline constexpr uint32_t kVideoTrackId = 1;
inline constexpr uint32_t kAudioTrackId = 2;
inline constexpr uint32_t kVideoTimescale = 90000;

// The audio sample entry of an audio codec.
enum class AudioEntry {
  kNone,  // no sample entry: the moov gets no audio track
  kMp4a,  // AAC
  kAlaw,  // G.711 A-law
  kUlaw,  // G.711 µ-law
  kG726,
};

// kNone for an unknown codec.
AudioEntry AudioEntryFor(AudioCodec codec);

struct InitSegment {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> sps;  // NAL units with their header byte, without start code
  std::span<const uint8_t> pps;
  AudioEntry audio = AudioEntry::kNone;  // kNone: video only
  uint32_t audioClockRate = 0;
  uint32_t audioChannels = 1;  // channel configuration of the AAC description
};

// Parameter sets that fit in avcC: an SPS long enough to carry its profile
// and level bytes, a PPS of at least its header, each with a 16-bit length.
bool ValidSps(std::span<const uint8_t> sps);
bool ValidPps(std::span<const uint8_t> pps);

// The 28-byte ftyp box.
std::vector<uint8_t> BuildFtyp();

// The moov box. Empty when the parameter sets are not valid.
std::vector<uint8_t> BuildMoov(const InitSegment& init);

}  // namespace hovar::streamd::mp4
