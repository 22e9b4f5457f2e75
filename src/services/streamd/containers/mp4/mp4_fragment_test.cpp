#include "services/streamd/containers/mp4/mp4_fragment.h"

#include <gtest/gtest.h>

#include "services/streamd/containers/mp4/mp4_test_support.h"

namespace hovar::streamd::mp4 {
namespace {

using testing::Bytes;
using testing::ReadMoof;

void Append(Bytes& b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
void AppendTag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }

// The video part of the fragment as laid out field by field: a 10-byte slice,
// fragment 1 at decode time 0, 25 frames a second.
Bytes VideoOnlyMoof(uint32_t moofSize, uint8_t flagsHi, uint8_t flagsMid) {
  Bytes b;
  Append(b, {0, 0, 0, static_cast<uint8_t>(moofSize)});
  AppendTag(b, "moof");
  Append(b, {0, 0, 0, 16});
  AppendTag(b, "mfhd");
  Append(b, {0, 0, 0, 0, 0, 0, 0, 1});
  Append(b, {0, 0, 0, 84});
  AppendTag(b, "traf");
  Append(b, {0, 0, 0, 28});
  AppendTag(b, "tfhd");
  Append(b, {0, 0, 0, 0x38, 0, 0, 0, 1, 0, 0, 0x0E, 0x10, 0, 0, 0, 14, flagsHi, flagsMid, 0, 0});
  Append(b, {0, 0, 0, 20});
  AppendTag(b, "tfdt");
  Append(b, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Append(b, {0, 0, 0, 28});
  AppendTag(b, "trun");
  const uint8_t dataOffset = static_cast<uint8_t>(moofSize + 8);
  Append(b, {0, 0, 3, 1, 0, 0, 0, 1, 0, 0, 0, dataOffset, 0, 0, 0x0E, 0x10, 0, 0, 0, 14});
  return b;
}

TEST(Mp4Fragment, VideoOnlyLayout) {
  const Bytes nal = testing::Slice(1, 10);
  const Fragment f = BuildFragment(1, {nal, 3600, false, 0}, {});
  EXPECT_EQ(f.moof, VideoOnlyMoof(108, 0x01, 0x01));

  Bytes mdat = {0, 0, 0, 22, 'm', 'd', 'a', 't', 0, 0, 0, 10};
  mdat.insert(mdat.end(), nal.begin(), nal.end());
  EXPECT_EQ(f.mdat, mdat);
}

TEST(Mp4Fragment, IdrSliceIsASyncSample) {
  const Bytes nal = testing::Slice(5, 10);
  EXPECT_EQ(BuildFragment(1, {nal, 3600, true, 0}, {}).moof, VideoOnlyMoof(108, 0x02, 0x00));
}

TEST(Mp4Fragment, OneAudioSampleLayout) {
  const Bytes nal = testing::Slice(1, 10);
  const Bytes pcm(320, 0xD5);
  const AudioSample sample{pcm, 320};
  const Fragment f = BuildFragment(1, {nal, 3600, false, 0}, {640, std::span(&sample, 1)});

  Bytes want = VideoOnlyMoof(192, 0x01, 0x01);
  Append(want, {0, 0, 0, 84});
  AppendTag(want, "traf");
  Append(want, {0, 0, 0, 28});
  AppendTag(want, "tfhd");
  // default-base-is-moof, so the audio data offset counts from the moof too.
  Append(want, {0, 0x02, 0, 0x38, 0, 0, 0, 2, 0, 0, 0x01, 0x40, 0, 0, 0x01, 0x40, 0x02, 0, 0, 0});
  Append(want, {0, 0, 0, 20});
  AppendTag(want, "tfdt");
  Append(want, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x80});
  Append(want, {0, 0, 0, 28});
  AppendTag(want, "trun");
  Append(want, {0, 0, 3, 1, 0, 0, 0, 1, 0, 0, 0, 200 + 14, 0, 0, 0x01, 0x40, 0, 0, 0x01, 0x40});
  EXPECT_EQ(f.moof, want);

  ASSERT_EQ(f.mdat.size(), 8 + 14 + 320u);
  EXPECT_EQ(testing::U32At(f.mdat, 0), 342u);
  EXPECT_EQ(Bytes(f.mdat.begin() + 22, f.mdat.end()), pcm);
}

TEST(Mp4Fragment, AudioRunHoldsEverySampleAfterTheVideoData) {
  const Bytes nal = testing::Slice(5, 100);
  const Bytes a(200, 1), b(210, 2), c(190, 3);
  const AudioSample samples[] = {{a, 1024}, {b, 1024}, {c, 1024}};
  const Fragment f = BuildFragment(7, {nal, 3000, true, 18000}, {4096, samples});

  const auto info = ReadMoof(f.moof);
  EXPECT_EQ(info.sequence, 7u);
  ASSERT_EQ(info.trafs.size(), 2u);
  EXPECT_EQ(info.trafs[0].decodeTime, 18000u);
  EXPECT_EQ(info.trafs[1].decodeTime, 4096u);
  EXPECT_EQ(info.trafs[1].samples,
            (std::vector<std::pair<uint32_t, uint32_t>>{{1024, 200}, {1024, 210}, {1024, 190}}));
  // Every sample's bytes sit where its offset says, counted from the moof.
  Bytes file = f.moof;
  file.insert(file.end(), f.mdat.begin(), f.mdat.end());
  size_t at = info.trafs[0].dataOffset;
  EXPECT_EQ(testing::U32At(file, at), 100u);
  EXPECT_EQ(Bytes(file.begin() + at + 4, file.begin() + at + 104), nal);
  at = info.trafs[1].dataOffset;
  for (const Bytes* s : {&a, &b, &c}) {
    EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + s->size()), *s);
    at += s->size();
  }
  EXPECT_EQ(at, file.size());
}

}  // namespace
}  // namespace hovar::streamd::mp4
