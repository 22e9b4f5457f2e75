/*
 * Builds one movie fragment as two buffers: a moof describing the samples and an mdat holding
 * their bytes. Sizes and offsets are unknown while writing, so both halves put down placeholders
 * and fill them once the lengths are fixed. The halves share only a layout, a box header, then the
 * video sample, then the audio samples in order, so both must be given matching video and audio or
 * the moof's offsets miss the data.
 */
#include "services/streamd/containers/mp4/mp4_fragment.h"

#include "services/streamd/containers/mp4/mp4_box.h"
#include "services/streamd/containers/mp4/mp4_init.h"

namespace hovar::streamd::mp4 {

namespace {

// tfhd flags: default duration, size and flags present.
constexpr uint32_t kTfhdDefaults = 0x000038;
// tfhd default-base-is-moof: data offsets count from the moof even in the
// second track fragment, which is how every parser, MSE included, reads them.
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
// trun flags: data offset, then per sample a duration and a size.
constexpr uint32_t kTrunOffsetDurationSize = 0x000301;
constexpr uint8_t kTfdtVersion64 = 1;
constexpr size_t kMfhdSize = 16;
// The tfhd is a 12-byte full box header plus four 32-bit fields, 28 in all; tfdt adds 8 bytes to
// its header and trun adds a count and an offset, 20 each.
constexpr size_t kTrafSizeWithoutSamples = kBoxHeaderSize + 28 + 20 + 20;  // traf, tfhd, tfdt, trun
constexpr size_t kTrunSampleSize = 8;                                      // duration and size

struct RunEntry {
  uint32_t duration;
  uint32_t size;
};

// Writes a traf whose defaults are those of its first sample; answers the
// position of its trun data_offset.
size_t WriteTraf(ByteWriter& w, uint32_t trackId, uint32_t tfhdFlags, uint32_t sampleFlags,
                 uint64_t decodeTime, std::span<const RunEntry> run) {
  Box traf(w, "traf");
  {
    Box tfhd(w, "tfhd", 0, tfhdFlags);
    w.U32(trackId);
    w.U32(run[0].duration);
    w.U32(run[0].size);
    // The trun carries no per-sample flags, so this default holds for the whole run.
    w.U32(sampleFlags);
  }
  {
    Box tfdt(w, "tfdt", kTfdtVersion64, 0);
    w.U64(decodeTime);
  }
  Box trun(w, "trun", 0, kTrunOffsetDurationSize);
  w.U32(static_cast<uint32_t>(run.size()));
  const size_t dataOffsetAt = w.Size();
  w.U32(0);
  for (const RunEntry& e : run) {
    w.U32(e.duration);
    w.U32(e.size);
  }
  return dataOffsetAt;
}

}  // namespace

std::vector<uint8_t> BuildMoof(uint32_t sequence, const FragmentVideo& video,
                               const FragmentAudio& audio) {
  // The video sample counts its first length field. When FinishMdat gets further NAL units,
  // video.nal must span them and their length fields too, or the audio offset falls short.
  const uint32_t videoSize = static_cast<uint32_t>(kNalLengthSize + video.nal.size());
  const RunEntry videoRun{video.duration, videoSize};
  const bool withAudio = !audio.samples.empty();
  std::vector<RunEntry> audioRun;
  audioRun.reserve(audio.samples.size());
  for (const AudioSample& s : audio.samples)
    audioRun.push_back({s.duration, static_cast<uint32_t>(s.data.size())});

  ByteWriter moof(
      kBoxHeaderSize + kMfhdSize + kTrafSizeWithoutSamples + kTrunSampleSize +
      (withAudio ? kTrafSizeWithoutSamples + kTrunSampleSize * audio.samples.size() : 0));
  size_t videoOffsetAt = 0;
  size_t audioOffsetAt = 0;
  {
    Box box(moof, "moof");
    {
      Box mfhd(moof, "mfhd", 0, 0);
      moof.U32(sequence);
    }
    videoOffsetAt = WriteTraf(moof, kVideoTrackId, kTfhdDefaults,
                              video.sync ? kSampleFlagsSync : kSampleFlagsNonSync, video.decodeTime,
                              std::span(&videoRun, 1));
    if (withAudio) {
      audioOffsetAt = WriteTraf(moof, kAudioTrackId, kTfhdDefaults | kTfhdDefaultBaseIsMoof,
                                kSampleFlagsSync, audio.decodeTime, audioRun);
    }
  }
  // With video only the moof takes 8 + 16 + 76 + 8 = 108 bytes, so the video sample starts at 116;
  // a 1000-byte NAL unit would put audio 1004 bytes after the video's start.
  const uint32_t videoDataOffset = static_cast<uint32_t>(moof.Size() + kBoxHeaderSize);
  moof.PatchU32(videoOffsetAt, videoDataOffset);
  if (withAudio) moof.PatchU32(audioOffsetAt, videoDataOffset + videoSize);

  return std::move(moof).Take();
}

void FinishMdat(std::vector<uint8_t>& mdat, const FragmentAudio& audio,
                std::span<const size_t> more) {
  // Taken before audio is appended, as it bounds the last NAL unit. With 136 bytes and more =
  // {112}, the first NAL unit has 112 - 12 = 100 bytes and the second 136 - 112 - 4 = 20.
  const size_t videoEnd = mdat.size();
  const size_t nalSize = (more.empty() ? videoEnd : more.front()) - kMdatVideoOffset;
  for (size_t i = 0; i < more.size(); ++i) {
    const size_t end = i + 1 < more.size() ? more[i + 1] : videoEnd;
    SpanWriter(std::span(mdat.data() + more[i], kNalLengthSize))
        .U32(static_cast<uint32_t>(end - more[i] - kNalLengthSize));
  }
  size_t audioBytes = 0;
  for (const AudioSample& s : audio.samples) audioBytes += s.data.size();
  // This may move the buffer, so audio samples must not point into mdat, and the header's span is
  // taken only after the last insertion.
  mdat.reserve(mdat.size() + audioBytes);
  for (const AudioSample& s : audio.samples) mdat.insert(mdat.end(), s.data.begin(), s.data.end());
  SpanWriter header(std::span(mdat.data(), kMdatVideoOffset));
  header.U32(static_cast<uint32_t>(mdat.size()));
  header.Tag("mdat");
  header.U32(static_cast<uint32_t>(nalSize));
}

Fragment BuildFragment(uint32_t sequence, const FragmentVideo& video, const FragmentAudio& audio) {
  std::vector<uint8_t> mdat(kMdatVideoOffset);
  mdat.insert(mdat.end(), video.nal.begin(), video.nal.end());
  FinishMdat(mdat, audio);
  return {BuildMoof(sequence, video, audio), std::move(mdat)};
}

}  // namespace hovar::streamd::mp4
