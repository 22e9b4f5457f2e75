// One movie fragment of a fragmented MP4 stream (ISO/IEC 14496-12 8.8): a moof
// box with the video track fragment and, when audio samples are given, the
// audio track fragment, and the mdat box that holds their data.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "services/streamd/containers/mp4/mp4_box.h"

namespace hovar::streamd::mp4 {

// sample_flags (ISO/IEC 14496-12 8.8.3.1): an IDR picture depends on no other
// sample and is a sync sample; other pictures depend on others and are not.
inline constexpr uint32_t kSampleFlagsSync = 0x02000000;
inline constexpr uint32_t kSampleFlagsNonSync = 0x01010000;

// Four-byte NAL length in front of every NAL unit (avcC lengthSizeMinusOne 3).
inline constexpr size_t kNalLengthSize = 4;
// Where the video NAL unit starts in an mdat: after the box header and the NAL length.
inline constexpr size_t kMdatVideoOffset = kBoxHeaderSize + kNalLengthSize;

struct FragmentVideo {
  std::span<const uint8_t> nal;  // one slice NAL unit, without start code
  uint32_t duration = 0;         // 90 kHz ticks
  bool sync = false;             // an IDR slice
  uint64_t decodeTime = 0;
};

struct AudioSample {
  std::span<const uint8_t> data;
  uint32_t duration = 0;  // ticks of the audio clock
};

struct FragmentAudio {
  uint64_t decodeTime = 0;
  std::span<const AudioSample> samples;  // none: the fragment has no audio track fragment
};

struct Fragment {
  std::vector<uint8_t> moof;
  std::vector<uint8_t> mdat;
};

// The mdat holds the video sample (NAL length and NAL unit) and then the audio
// samples in order; each trun's data_offset counts from the first byte of the
// moof.
Fragment BuildFragment(uint32_t sequence, const FragmentVideo& video, const FragmentAudio& audio);

// The two halves of BuildFragment, for a packer that keeps its pending slice in
// place in its mdat and so copies it no more. BuildMoof reads only the sizes of
// video.nal and the samples.
std::vector<uint8_t> BuildMoof(uint32_t sequence, const FragmentVideo& video,
                               const FragmentAudio& audio);
// Completes an mdat built in place: mdat holds kMdatVideoOffset bytes still to
// be filled and then the video NAL unit, followed by further NAL units of the
// same sample (filler data), each behind a length field still to be filled at
// the offsets in more. Appends the audio samples, then writes the box header
// and the NAL lengths.
void FinishMdat(std::vector<uint8_t>& mdat, const FragmentAudio& audio,
                std::span<const size_t> more = {});

}  // namespace hovar::streamd::mp4
