/*
 * Checks the contract of the byte writers and the reader: big-endian order unless a name ends in
 * LE, and a failure that ok() reports after a run of calls. SpanWriter fills an array of the
 * caller's, while ByteWriter grows its own bytes up to a limit and gives them up through Take. The
 * round trips feed those bytes to ByteReader.
 */
#include "interfaces/byte_io.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hovar {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SpanWriter, WritesBigEndianIntoTheCallersBuffer) {
  std::array<uint8_t, 12> buf;
  buf.fill(0xEE);
  SpanWriter w(buf);
  w.U16(0x0102);
  w.Skip(2);
  w.U24(0x030405);
  w.Tag("abcd");
  // Goes over the two bytes of U16 and the two skipped ones, so 0x0102 is gone from the result and
  // the size stays 2 + 2 + 3 + 4 = 11.
  w.PatchU32(0, 0x0A0B0C0D);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.Size(), 11u);
  EXPECT_EQ(w.Remaining(), 1u);
  EXPECT_EQ(Bytes(w.View().begin(), w.View().end()),
            (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x03, 0x04, 0x05, 'a', 'b', 'c', 'd'}));
  EXPECT_EQ(buf[11], 0xEE) << "bytes past the end are not touched";
}

TEST(SpanWriter, AWriteThatDoesNotFitFailsForGood) {
  std::array<uint8_t, 4> buf{};
  SpanWriter w(buf);
  w.U16(0x0102);
  w.U24(0x030405);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.Size(), 2u);
  EXPECT_EQ(buf[2], 0) << "a failed write writes nothing";
  w.U8(7);
  EXPECT_EQ(w.Size(), 2u) << "no write after a failure";
}

TEST(SpanWriter, APatchOutsideWhatWasWrittenFails) {
  std::array<uint8_t, 8> buf{};
  SpanWriter w(buf);
  w.U32(1);
  // Four bytes from offset 1 end at 5: inside the buffer of 8, but past the 4 written.
  w.PatchU32(1, 0xFFFFFFFF);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[1], 0);
}

TEST(ByteWriter, GrowsUpToItsLimit) {
  ByteWriter w(0, 6);
  w.U32(0x01020304);
  w.Skip(1);
  w.Zeros(1);
  ASSERT_TRUE(w.ok());
  w.U8(9);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(std::move(w).Take(), (Bytes{1, 2, 3, 4, 0, 0}));
}

TEST(ByteWriter, ATagMustBeFourCharacters) {
  ByteWriter w;
  w.Tag("abc");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.Size(), 0u);
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
  ByteWriter w;
  w.U8(1);
  w.U16(0x0203);
  w.U64(0x0405060708090A0B);
  Bytes b = std::move(w).Take();
  ByteReader r(b);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U16(), 0x0203);
  EXPECT_EQ(r.U64(), 0x0405060708090A0Bu);
  EXPECT_TRUE(r.ok());
  // The 1 + 2 + 8 bytes are used up; ok() tells this 0 from a real zero.
  EXPECT_EQ(r.U8(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(LoadU16(b, 1), 0x0203);
}

TEST(ByteWriter, LittleEndianRoundTrip) {
  ByteWriter w;
  w.U16LE(0x0102);
  w.U32LE(0x03040506);
  Bytes b = std::move(w).Take();
  EXPECT_EQ(b, (Bytes{0x02, 0x01, 0x06, 0x05, 0x04, 0x03}));
  ByteReader r(b);
  EXPECT_EQ(r.U16LE(), 0x0102);
  EXPECT_EQ(r.U32LE(), 0x03040506u);
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace hovar
