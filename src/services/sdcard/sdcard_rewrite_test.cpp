#include "services/sdcard/sdcard_rewrite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interfaces/byte_io.h"
#include "sandbox_root.h"

namespace hovar::sdcard {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Box(std::string_view type, const Bytes& body) {
  ByteWriter w;
  w.U32(static_cast<uint32_t>(8 + body.size()));
  w.Tag(type);
  w.Bytes(body);
  return std::move(w).Take();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Traf(uint32_t track, uint64_t time, bool wide) {
  ByteWriter tfhd;
  tfhd.U32(0);  // version, flags
  tfhd.U32(track);
  ByteWriter tfdt;
  tfdt.U8(wide ? 1 : 0);
  tfdt.U24(0);
  if (wide) {
    tfdt.U64(time);
  } else {
    tfdt.U32(static_cast<uint32_t>(time));
  }
  return Box("traf",
             Cat({Box("tfhd", std::move(tfhd).Take()), Box("tfdt", std::move(tfdt).Take())}));
}

// ftyp, moov, then n fragments of a video track (3600 ticks apart, from
// videoStart) and, with audio, an audio track (320 apart).
Bytes Recording(int n, bool audio, uint32_t step = 3600) {
  Bytes out = Cat({Box("ftyp", Bytes(16, 'f')), Box("moov", Bytes(40, 'm'))});
  for (int i = 0; i < n; ++i) {
    Bytes trafs = Traf(1, 123456789000 + uint64_t{step} * i, true);
    if (audio) trafs = Cat({trafs, Traf(2, 98765 + 320u * i, false)});
    out = Cat(
        {out, Box("moof", Cat({Box("mfhd", Bytes(8, 0)), trafs})), Box("mdat", Bytes(30, 'd'))});
  }
  return out;
}

// The decode times of a file, in file order.
std::vector<uint64_t> Times(const std::string& data) {
  std::vector<uint64_t> out;
  for (size_t at = data.find("tfdt"); at != std::string::npos; at = data.find("tfdt", at + 4)) {
    ByteReader r(
        std::span(reinterpret_cast<const uint8_t*>(data.data()) + at + 4, data.size() - at - 4));
    const bool wide = r.U8() == 1;
    r.U24();
    out.push_back(wide ? r.U64() : r.U32());
  }
  return out;
}

class RewriteTest : public ::testing::Test {
 protected:
  RewriteTest() { fs::create_directories(root_ / "/tmp/sd/rec"); }
  Result<std::string> Rewrite(const Bytes& file) {
    testing::WriteWholeFile(root_ / "/tmp/sd/rec/e.mp4", std::string(file.begin(), file.end()));
    return EditDuration("/tmp/sd/rec/e.mp4", "/tmp/sd/rec");
  }
  testing::SandboxRoot root_;
};

TEST_F(RewriteTest, RebasesEachTrackAndChangesNothingElse) {
  struct Case {
    std::string name;
    Bytes file;
    std::vector<uint64_t> want;
  } cases[] = {
      {"video and audio", Recording(3, true), {0, 0, 3600, 320, 7200, 640}},
      {"video only", Recording(3, false), {0, 3600, 7200}},
      {"30 fps", Recording(3, false, 3000), {0, 3000, 6000}},
  };
  for (const Case& c : cases) {
    Result<std::string> temp = Rewrite(c.file);
    ASSERT_TRUE(temp.ok()) << c.name << ": " << temp.error().Text();
    EXPECT_EQ(temp->rfind("/tmp/sd/rec/temp-", 0), 0u) << *temp;
    std::string got = testing::ReadWholeFile(root_ / *temp);
    EXPECT_EQ(Times(got), c.want) << c.name;
    // Apart from the tfdt values the bytes are those of the recording.
    std::string orig(c.file.begin(), c.file.end());
    ASSERT_EQ(got.size(), orig.size());
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != orig[i];
    EXPECT_LE(differing, c.want.size() * 8) << c.name;
    fs::remove(root_ / *temp);
  }
}

TEST_F(RewriteTest, UntrustedSizes) {
  // A 64-bit size and a last box of size 0 ("to the end") are read as such.
  ByteWriter large;
  large.U32(1);
  large.Tag("free");
  large.U64(16 + 4);
  large.U32(0xDEADBEEF);
  ByteWriter toEnd;
  toEnd.U32(0);
  toEnd.Tag("mdat");
  toEnd.U32(7);
  Bytes ok = Cat({Recording(2, true), std::move(large).Take(), std::move(toEnd).Take()});
  Result<std::string> temp = Rewrite(ok);
  ASSERT_TRUE(temp.ok()) << temp.error().Text();
  EXPECT_EQ(Times(testing::ReadWholeFile(root_ / *temp)), (std::vector<uint64_t>{0, 0, 3600, 320}));

  // A box claiming more than its parent: refused, nothing left behind.
  auto grow = [](Bytes file, std::string_view type, bool last) {
    std::string text(file.begin(), file.end());
    size_t at = last ? text.rfind(type) : text.find(type);
    file[at - 4] = 0x7F;  // the size's top byte
    return file;
  };
  EXPECT_FALSE(Rewrite(grow(Recording(2, true), "mdat", true)).ok()) << "beyond the file";
  EXPECT_FALSE(Rewrite(grow(Recording(1, true), "tfhd", false)).ok()) << "beyond its moof";
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "/tmp/sd/rec")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u) << "e.mp4 and the first good copy only";
}

}  // namespace
}  // namespace hovar::sdcard
