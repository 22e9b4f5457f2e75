/*
 * Checks the ADTS unwrapping on hand-built frames and the encoder on generated PCM. AdtsHeader
 * serves both sides: Frame puts it before filler bytes for AccessUnit to take apart, and the round
 * trip puts it before real access units so that ffprobe can read them as a stream. The tests share
 * no state, and both Pack tests end at once if New returns an error. The round trip also needs
 * ffprobe at /usr/bin.
 */
#include "services/streamd/internal/aac/aac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "run_program.h"
#include "services/streamd/internal/aac/aac_adts.h"

namespace hovar::streamd::aac {
namespace {

// A 7-byte ADTS header (no CRC) for an access unit of `auSize` bytes.
std::vector<uint8_t> AdtsHeader(int profile, int rateIndex, int channels, size_t auSize) {
  // The ADTS length counts the header too, in 13 bits split 2, 8 and 3 over bytes 3 to 5. For a
  // 100-byte unit it is 107: 0, then 13, then 3 in the top bits of byte 5, giving 0x7F there.
  const size_t length = auSize + kAdtsHeaderSize;
  return {0xFF,
          0xF1,
          static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | (channels >> 2)),
          static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)),
          static_cast<uint8_t>((length >> 3) & 0xFF),
          static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

std::vector<uint8_t> Frame(int profile, int rateIndex, size_t auSize, size_t extra = 0) {
  std::vector<uint8_t> f = AdtsHeader(profile, rateIndex, 1, auSize);
  // The extra bytes are left out of the header's length, so the buffer ends up longer than the
  // frame it declares.
  f.resize(f.size() + auSize + extra, 0x5A);
  return f;
}

TEST(AdtsTest, OneWholeFrameWithAUsableHeader) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    bool checkHeader;
    const char* error;  // null: accepted
  };
  // The last row holds 157 bytes under a header that declares 107. The two profile 3 rows differ
  // only in checkHeader, which shows that the flag alone decides whether the profile is refused.
  const Case cases[] = {
      {"nothing", {}, true, "internal encode error"},
      {"a header only", Frame(1, 8, 0), true, "internal encode error"},
      {"LC at 16000 Hz", Frame(1, 8, 100), true, nullptr},
      {"profile 3", Frame(3, 8, 100), true, "bad ADTS header"},
      {"rate index 13", Frame(1, 13, 100), true, "bad ADTS header"},
      {"rate index 15", Frame(1, 15, 100), true, "bad ADTS header"},
      {"profile 3 after the first frame", Frame(3, 8, 100), false, nullptr},
      {"two frames' worth", Frame(1, 8, 100, 50), true, "internal encode error"},
  };
  for (const Case& c : cases) {
    Result<std::span<const uint8_t>> au = AccessUnit(c.frame, c.checkHeader);
    if (c.error == nullptr) {
      ASSERT_TRUE(au.ok()) << c.what << ": " << au.error().Text();
      EXPECT_EQ(au->size(), 100u) << c.what;
      // Comparing addresses shows that the result is a view into the caller's frame, so it lives
      // only as long as that buffer.
      EXPECT_EQ(au->data(), c.frame.data() + kAdtsHeaderSize) << c.what;
    } else {
      ASSERT_FALSE(au.ok()) << c.what;
      EXPECT_EQ(au.error().Text(), c.error) << c.what;
    }
  }
}

AudioAttr Attr(int32_t rate, int32_t kbps) {
  AudioAttr a;
  a.Codec = "aac";
  a.ClockRate = rate;
  a.Bitrate = kbps;
  a.Channels = 1;
  return a;
}

// One second of a 1 kHz tone at 16 kHz and 32 kbit/s: each access unit, in a
// fresh ADTS header, is what ffprobe takes for AAC at that rate, one frame a call.
TEST(PackTest, RoundTripThroughFfprobe) {
  Result<std::unique_ptr<Pack>> pack = New(Attr(16000, 32));
  ASSERT_TRUE(pack.ok()) << pack.error().Text();
  const auto path = std::filesystem::temp_directory_path() /
                    ("aac_pack_test_" + std::to_string(::getpid()) + ".aac");
  std::ofstream out(path, std::ios::binary);
  constexpr int kSamples = 1024;
  std::vector<int16_t> pcm(kSamples);
  int calls = 0;
  // The inner loop advances sample, so the tone's phase runs on across frames. Whole frames are
  // sent: 16000 / 1024 = 15.6, hence 16 calls, ending at sample 16384.
  for (int sample = 0; sample < 16000; ++calls) {
    for (int16_t& s : pcm) {
      s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * sample++ / 16000));
    }
    Result<std::span<const uint8_t>> au = (*pack)->Encode(
        {reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t)});
    ASSERT_TRUE(au.ok()) << au.error().Text();
    // Profile 1, rate index 8 and one channel must agree with the Attr above, since ffprobe learns
    // the format from this header.
    const std::vector<uint8_t> header = AdtsHeader(1, 8, 1, au->size());
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.write(reinterpret_cast<const char*>(au->data()), static_cast<std::streamsize>(au->size()));
  }
  // Closing flushes the stream's buffer, without which ffprobe could miss the last frames.
  out.close();
  EXPECT_FALSE((*pack)->Close());
  const std::string file = path.string();
  EXPECT_EQ(testing::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-f", "aac", "-show_entries",
                                 "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", file})
                .out,
            "aac,16000,1\n");
  EXPECT_EQ(testing::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-f", "aac", "-count_frames",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file})
                .out,
            std::to_string(calls) + "\n");
  std::filesystem::remove(path);
}

TEST(PackTest, NoInputAndBitrateZero) {
  // Bit rate 0 goes to the encoder as it is.
  Result<std::unique_ptr<Pack>> pack = New(Attr(16000, 0));
  ASSERT_TRUE(pack.ok()) << pack.error().Text();
  Result<std::span<const uint8_t>> au = (*pack)->Encode({});
  ASSERT_FALSE(au.ok());
  EXPECT_EQ(au.error().Text(), "in is nil");
  std::vector<uint8_t> silence(2048);
  // The refused empty call must leave the encoder usable: 2048 bytes are 1024 mono 16-bit samples,
  // the same frame size as in the round trip.
  EXPECT_TRUE((*pack)->Encode(silence).ok());
  EXPECT_FALSE((*pack)->Close());
}

}  // namespace
}  // namespace hovar::streamd::aac
