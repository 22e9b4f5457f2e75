#include "components/imaging/imaging.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run_program.h"

namespace hovar::imaging {
namespace {

namespace fs = std::filesystem;

// A picture with detail in every plane: diagonal luma ramps and slow chroma waves, at an odd
// size so the half-size chroma rounding is exercised.
YCbCrPicture TestPicture(int w = 321, int h = 241) {
  YCbCrPicture p;
  p.Width = w;
  p.Height = h;
  p.YStride = w + 11;  // padded rows, as the chip hands them over
  p.CStride = (w + 1) / 2 + 5;
  p.Y.assign(static_cast<size_t>(p.YStride) * h, 0);
  p.Cb.assign(static_cast<size_t>(p.CStride) * ((h + 1) / 2), 0);
  p.Cr.assign(p.Cb.size(), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.Y[y * p.YStride + x] = static_cast<uint8_t>((x + 2 * y) % 256);
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x) {
      p.Cb[y * p.CStride + x] = static_cast<uint8_t>(128 + 60 * std::sin(x / 20.0));
      p.Cr[y * p.CStride + x] = static_cast<uint8_t>(128 + 60 * std::cos(y / 15.0));
    }
  }
  return p;
}

// The source written as ffmpeg's full-range 4:2:0 raw video, without the stride padding.
void WriteRaw(const YCbCrPicture& p, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  auto plane = [&](const std::vector<uint8_t>& v, int stride, int w, int h) {
    for (int y = 0; y < h; ++y) out.write(reinterpret_cast<const char*>(&v[y * stride]), w);
  };
  plane(p.Y, p.YStride, p.Width, p.Height);
  plane(p.Cb, p.CStride, (p.Width + 1) / 2, (p.Height + 1) / 2);
  plane(p.Cr, p.CStride, (p.Width + 1) / 2, (p.Height + 1) / 2);
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// ffmpeg's average PSNR of the encoded file against the raw source.
double Psnr(const YCbCrPicture& p, const fs::path& encoded, const char* toFormat) {
  const fs::path dir = encoded.parent_path();
  WriteRaw(p, dir / "src.yuv");
  const std::string size = std::to_string(p.Width) + "x" + std::to_string(p.Height);
  testing::ProgramResult r = testing::RunProgram(
      {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", encoded.string(), "-f", "rawvideo",
       "-pix_fmt", "yuvj420p", "-s", size, "-i", (dir / "src.yuv").string(), "-lavfi",
       std::string("[0:v]format=") + toFormat + "[a];[1:v]format=" + toFormat +
           "[b];[a][b]psnr=stats_file=" + (dir / "psnr.log").string(),
       "-f", "null", "-"});
  std::ifstream in(dir / "psnr.log");
  const std::string stats((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = stats.find("psnr_avg:");
  if (r.exitCode != 0 || at == std::string::npos) {
    ADD_FAILURE() << "ffmpeg exit " << r.exitCode << ": " << stats;
    return 0;
  }
  return std::stod(stats.substr(at + 9));
}

class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("imaging_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImagingTest, JpegAtQuality50UsesTheStandardTablesAndKeepsThePicture) {
  const YCbCrPicture pic = TestPicture();
  Result<std::vector<uint8_t>> jpg = EncodeJpeg(pic, 50);
  ASSERT_TRUE(jpg) << jpg.error().Text();

  // Quality 50 scales the example tables of the JPEG standard by exactly 1: the first
  // luminance entries (zig-zag order) are 16, 11, 12, 14 and the chrominance ones 17, 18, 18.
  const std::vector<uint8_t>& b = *jpg;
  std::vector<std::array<int, 3>> tables;
  for (size_t i = 2; i + 4 < b.size() && b[i] == 0xFF && b[i + 1] != 0xDA;) {
    const size_t len = (b[i + 2] << 8) | b[i + 3];
    if (b[i + 1] == 0xDB) {
      for (size_t t = i + 4; t < i + 2 + len; t += 65)
        tables.push_back({b[t + 1], b[t + 2], b[t + 3]});
    }
    i += 2 + len;
  }
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0], (std::array<int, 3>{16, 11, 12}));
  EXPECT_EQ(tables[1], (std::array<int, 3>{17, 18, 18}));

  WriteFile(dir_ / "x.jpg", b);
  testing::ProgramResult probe = testing::RunProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
       "csv=p=0", (dir_ / "x.jpg").string()});
  EXPECT_EQ(probe.out, "mjpeg,321,241\n");
  EXPECT_GE(Psnr(pic, dir_ / "x.jpg", "yuvj420p"), 30.0);
}

TEST_F(ImagingTest, PngIsFullRangeRgbCloseToTheSource) {
  const YCbCrPicture pic = TestPicture();
  Result<std::vector<uint8_t>> png = EncodePng(pic);
  ASSERT_TRUE(png) << png.error().Text();
  WriteFile(dir_ / "x.png", *png);
  testing::ProgramResult probe = testing::RunProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt",
       "-of", "csv=p=0", (dir_ / "x.png").string()});
  EXPECT_EQ(probe.out, "png,321,241,rgb24\n");
  // Compared in RGB, so a limited-range conversion (or swapped chroma) would show.
  EXPECT_GE(Psnr(pic, dir_ / "x.png", "rgb24"), 40.0);
}

TEST_F(ImagingTest, PlanesShorterThanThePictureAreRefused) {
  YCbCrPicture bad = TestPicture(64, 48);
  bad.Cr.resize(bad.Cr.size() - 6);  // the last row loses its padding and one pixel
  YCbCrPicture empty;
  YCbCrPicture narrow = TestPicture(64, 48);
  narrow.YStride = 32;
  for (const YCbCrPicture* p : {&bad, &empty, &narrow}) {
    EXPECT_FALSE(EncodeJpeg(*p, 50));
    EXPECT_FALSE(EncodePng(*p));
  }
}

}  // namespace
}  // namespace hovar::imaging
