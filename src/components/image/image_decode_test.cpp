// The picture decoders against ffmpeg, which writes every sample and says
// what RGBA each one holds; hostile pictures are refused without harm.
#include "components/image/image_decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "interfaces/base64.h"
#include "run_program.h"

namespace hovar::image {
namespace {

using hovar::testing::RunProgram;

// A 24-bit BMP row of 37 pixels is 111 bytes stored as 112, and an 8-bit row is 37 stored as 40.
constexpr int kW = 37, kH = 21;  // odd sizes catch row padding and stride slips

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The suite shares one directory, named after the process so that parallel runs do not collide.
// Files made by one test stay until the whole suite ends, and the last test picks up the samples
// left by earlier ones.
class ImageDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        std::filesystem::temp_directory_path() / ("image_decode_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // ffmpeg writes a test pattern with a moving alpha ramp as `name`.
  static std::filesystem::path Make(const std::string& name, const std::vector<std::string>& opts,
                                    bool top_down = false) {
    const auto path = dir_ / name;
    // The pattern is generated at 38 x 22 and cropped to 37 x 21. Alpha is seven times the column,
    // so it runs from 0 to 36 * 7 = 252 and fits in a byte without wrapping.
    std::vector<std::string> argv = {
        "/usr/bin/ffmpeg",
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "testsrc2=size=" + std::to_string(kW + 1) + "x" + std::to_string(kH + 1),
        "-vf",
        "format=rgba,crop=" + std::to_string(kW) + ":" + std::to_string(kH) +
            ":0:0,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*7'",
        "-frames:v",
        "1"};
    // ffmpeg applies output options to the file named after them, so they must come before the
    // path.
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(path.string());
    EXPECT_EQ(RunProgram(argv).exitCode, 0) << name;
    if (top_down) {
      // Same rows, stored top first: a negative height.
      std::vector<uint8_t> b = ReadBytes(path);
      const uint32_t offset = b[10] | (b[11] << 8) | (b[12] << 16) | (b[13] << 24);
      const int32_t h = static_cast<int32_t>(b[22] | (b[23] << 8) | (b[24] << 16) | (b[25] << 24));
      // Everything after the pixel offset is taken to be rows, so dividing by the height gives the
      // padded row length.
      const size_t stride = (b.size() - offset) / static_cast<size_t>(h);
      std::vector<uint8_t> flipped(b.begin(), b.begin() + offset);
      for (int32_t r = h - 1; r >= 0; --r) {
        auto row = b.begin() + static_cast<ptrdiff_t>(offset + stride * r);
        flipped.insert(flipped.end(), row, row + static_cast<ptrdiff_t>(stride));
      }
      const int32_t neg = -h;
      // Bytes 22 to 25 hold the height. The copy uses the host's byte order, which matches the
      // file's on a little-endian machine.
      std::memcpy(&flipped[22], &neg, 4);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before anyone reads the file back.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(flipped.data()),
                 static_cast<std::streamsize>(flipped.size()));
    }
    return path;
  }

  // What ffmpeg decodes the file to.
  static std::vector<uint8_t> FfmpegRgba(const std::filesystem::path& p) {
    // Raw video on standard output has no header or row padding, so its layout is the same as
    // RgbaImage::rgba and the two compare byte by byte.
    auto r = RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", p.string(), "-frames:v", "1", "-f",
                         "rawvideo", "-pix_fmt", "rgba", "-"});
    EXPECT_EQ(r.exitCode, 0);
    return {r.out.begin(), r.out.end()};
  }

  static std::filesystem::path dir_;
};

std::filesystem::path ImageDecodeTest::dir_;

// Each case makes a file, has both ffmpeg and DecodeImage decode it, and compares the bytes. The
// cases reach the BMP palette, 24-bit, 32-bit and top-down paths, and the grey PNG checks the
// conversion to RGBA.
TEST_F(ImageDecodeTest, DecodesWhatFfmpegDecodes) {
  struct Case {
    std::string file;
    std::vector<std::string> opts;
    int tolerance;
    bool top_down = false;
  } cases[] = {
      {"alpha.png", {"-pix_fmt", "rgba"}, 0},
      // 4:4:4, so that the two decoders' chroma upsampling does not differ.
      {"photo.jpg", {"-pix_fmt", "yuvj444p", "-q:v", "2"}, 2},
      {"bgr24.bmp", {"-pix_fmt", "bgr24"}, 0},
      {"bgra.bmp", {"-pix_fmt", "bgra"}, 0},
      {"pal8.bmp", {"-pix_fmt", "pal8"}, 0},
      {"topdown.bmp", {"-pix_fmt", "bgr24"}, 0, true},
      {"gray.png", {"-pix_fmt", "gray"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = Make(c.file, c.opts, c.top_down);
    const std::vector<uint8_t> want = FfmpegRgba(path);
    auto got = DecodeImage(ReadBytes(path));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->width, kW);
    ASSERT_EQ(got->height, kH);
    // This must stop the test on a mismatch, since the loop below indexes both buffers by the
    // length of want.
    ASSERT_EQ(got->rgba.size(), want.size());
    // Lossless formats exactly; JPEG on average (its chroma upsampling differs at sharp edges).
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const int d = std::abs(got->rgba[i] - want[i]);
      worst = std::max(worst, d);
      sum += d;
    }
    // The worst single difference counts only where the tolerance is 0; for JPEG the average below
    // is the only limit.
    EXPECT_TRUE(c.tolerance > 0 || worst == 0) << worst;
    EXPECT_LE(sum / static_cast<double>(want.size()), c.tolerance);
  }
}

TEST_F(ImageDecodeTest, GifGivesItsFirstImageWithTransparency) {
  // Two frames: the first half transparent, the second all red.
  const auto path = dir_ / "two.gif";
  ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=blue@1:size=32x16:d=0.2:r=10,format=rgba,"
                        "geq=r='0':g='0':b='255':a='if(lt(X,16),0,255)'",
                        "-f", "lavfi", "-i", "color=c=red:size=32x16:d=0.2:r=10", "-filter_complex",
                        "[0][1]concat=n=2:v=1,split[a][b];[a]palettegen=reserve_transparent=1[p];"
                        "[b][p]paletteuse=alpha_threshold=128",
                        "-gifflags", "-offsetting", path.string()})
                .exitCode,
            0);
  const std::vector<uint8_t> want = FfmpegRgba(path);
  auto got = DecodeImage(ReadBytes(path));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->rgba.size(), want.size());
  for (size_t i = 0; i < want.size(); i += 4) {
    ASSERT_EQ(got->rgba[i + 3], want[i + 3]) << i / 4;
    // Colours are compared only where the pixel shows. A transparent pixel has no meaningful
    // colour, and DecodeGif leaves it at zero.
    if (want[i + 3] != 0) {
      ASSERT_EQ(std::vector<uint8_t>(got->rgba.begin() + i, got->rgba.begin() + i + 3),
                std::vector<uint8_t>(want.begin() + i, want.begin() + i + 3))
          << i / 4;
    }
  }
  EXPECT_EQ(got->rgba[3], 0);                   // left half transparent
  EXPECT_EQ(got->rgba[(16 + 0) * 4 + 2], 255);  // right half blue, not the second frame's red
}

TEST_F(ImageDecodeTest, Base64IsStrict) {
  EXPECT_TRUE(DecodePictureText("!!!").error().Is(ErrIncorrectDataType));
  EXPECT_TRUE(DecodePictureText("").error().Is(ErrIncorrectDataType));
  // Data after the padding is refused, and so is the next text, whose single letter carries 6
  // bits, less than one byte.
  EXPECT_TRUE(DecodePictureText("QQ=A").error().Is(ErrIncorrectDataType));
  EXPECT_TRUE(DecodePictureText("Q===").error().Is(ErrIncorrectDataType));
  // Four extra letters keep the length a multiple of four and every character valid, so only the
  // size limit can refuse this text.
  EXPECT_TRUE(
      DecodePictureText(std::string(kMaxImageText + 4, 'A')).error().Is(ErrIncorrectDataType));
  auto ok = DecodePictureText("aGk/Pz8+");  // "hi", three question marks, ">"
  ASSERT_TRUE(ok);
  // The question marks are written as escapes because two of them followed by > form a trigraph
  // where trigraphs are enabled.
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hi\x3f\x3f\x3f>");
  EXPECT_EQ(DecodePictureText("QQ==")->size(), 1u);
  // Every tail length comes back through the encoder.
  std::vector<uint8_t> bytes = {0xFB, 0xFF, 0x00, 0x3E, 0x80};
  // Lengths 1 to 5 cover all three tails: one byte left over, two, and none. The first bytes also
  // encode to + and /, the two symbols that differ in the URL-safe alphabet.
  for (size_t n = 1; n <= bytes.size(); ++n) {
    std::span<const uint8_t> head(bytes.data(), n);
    auto back = DecodePictureText(EncodeBase64(head));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, std::vector<uint8_t>(head.begin(), head.end()));
  }
  EXPECT_EQ(EncodeBase64(std::vector<uint8_t>{'h', 'i', '?', '?', '?', '>'}), "aGk/Pz8+");
}

// Highest byte first, as PNG stores its numbers: 640 becomes 00 00 02 80. BMP, read by U32 in the
// decoder, uses the opposite order.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The length counts the data alone, while the checksum covers the type and the data; hence the
// separate buffer. type must have at least four characters.
void PutChunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& data) {
  PutU32(b, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> chunk(type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  b.insert(b.end(), chunk.begin(), chunk.end());
  PutU32(b, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
}

// A PNG that claims w x h and holds a few bytes of pixel data.
std::vector<uint8_t> PngClaiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, w);
  PutU32(ihdr, h);
  // Bit depth 8 and colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  PutChunk(b, "IHDR", ihdr);
  PutChunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  PutChunk(b, "IEND", {});
  return b;
}

// Goes from single bad inputs, each aimed at one check, to bulk damage of real files. In the bulk
// part either outcome is accepted; what matters is that decoding returns and that a picture it
// gives keeps its size rules.
TEST_F(ImageDecodeTest, HostilePicturesAreRefusedWithoutHarm) {
  // Decoded in full this would need 20000 * 20000 * 4 bytes, or 1.6 GB, so the refusal has to come
  // from the header.
  auto huge = DecodeImage(PngClaiming(20000, 20000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "the image is too large: not support");
  EXPECT_TRUE(huge.error().Is(ErrNotSupport));
  // A caller's own limit is checked on the header the same way.
  EXPECT_EQ(DecodeImage(PngClaiming(640, 480), 500).error().Text(),
            "the image is too large: not support");
  EXPECT_EQ(ImageFormat(PngClaiming(640, 480)), "png");

  std::vector<uint8_t> bmp = ReadBytes(Make("offset.bmp", {"-pix_fmt", "bgr24"}));
  // The offset is little-endian, so these two low bytes make it at least 0xFFF0 = 65520, while the
  // file is only a few kilobytes long.
  bmp[10] = 0xF0;  // pixel data past the end
  bmp[11] = 0xFF;
  EXPECT_FALSE(DecodeImage(bmp));
  // The signature matches, so this reaches DecodeBmp and fails on its minimum length of 54 bytes.
  EXPECT_FALSE(DecodeImage(std::vector<uint8_t>{'B', 'M'}));
  EXPECT_EQ(DecodeImage(std::vector<uint8_t>{1, 2, 3}).error().Text(), "image: unknown format");

  // A 1000-frame GIF: only the first frame is read.
  const auto many = dir_ / "many.gif";
  ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:r=100:d=10", many.string()})
                .exitCode,
            0);
  auto first = DecodeImage(ReadBytes(many));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->width, 64);

  // Every truncation and random bit flips of each format: an error or a
  // picture, never a crash (run under AddressSanitizer too).
  std::mt19937 rng(7);
  for (const char* name : {"alpha.png", "photo.jpg", "bgra.bmp", "pal8.bmp", "many.gif"}) {
    const auto path = dir_ / name;
    // Run on its own, this test has not had the other samples made for it, and they are skipped;
    // many.gif was written just above.
    if (!std::filesystem::exists(path)) continue;
    const std::vector<uint8_t> good = ReadBytes(path);
    // Tries about 300 cut lengths per file, starting with empty input. The max keeps the step from
    // becoming 0 for files under 300 bytes.
    for (size_t n = 0; n < good.size(); n += std::max<size_t>(1, good.size() / 300)) {
      auto r = DecodeImage(std::span<const uint8_t>(good.data(), n));
      if (r) {
        EXPECT_LE(r->width, kMaxImageSide);
      }
    }
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> bad = good;
      for (int k = 0; k < 4; ++k)
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      auto r = DecodeImage(bad);
      if (r) {
        // Callers index rgba by width and height, so a damaged file that still decodes must give a
        // buffer of exactly that size.
        EXPECT_EQ(r->rgba.size(), static_cast<size_t>(r->width) * r->height * 4);
      }
    }
  }
}

}  // namespace
}  // namespace hovar::image
