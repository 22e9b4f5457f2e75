/*
 * Copies an MP4 file box by box into a new temporary file and shifts the decode times of its
 * fragments on the way. Top-level boxes are walked by their headers: a moof is loaded whole,
 * patched in memory and written, while other boxes are streamed through in chunks. The first
 * decode time of each track is remembered across the whole file, so fragments must be handled in
 * file order. A failure at any step ends the copy and removes the temporary file.
 */
#include "services/sdcard/sdcard_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "interfaces/byte_io.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_random.h"

namespace hovar::sdcard {
namespace {

constexpr size_t kHeader = 8;
constexpr size_t kLargeHeader = 16;
// A fragment header is small; anything larger is not one this daemon wrote.
constexpr uint64_t kMaxMoof = 16 * 1024 * 1024;
constexpr size_t kCopyChunk = 1 << 20;
constexpr int kTempAttempts = 16;

struct Box {
  uint64_t start = 0;   // offset of the header
  uint64_t header = 0;  // header length
  uint64_t size = 0;    // whole box
  std::string type;
};

Error Broken(std::string_view why) { return Error::New("broken MP4 box: " + std::string(why)); }

// The box at data[at], within [at, end).
Result<Box> ParseBox(std::span<const uint8_t> data, uint64_t at, uint64_t end) {
  // Callers must keep at below end, as their loop conditions do; otherwise this unsigned
  // subtraction would wrap.
  if (end - at < kHeader) return Broken("truncated header");
  ByteReader r(data.subspan(at, end - at));
  Box b;
  b.start = at;
  b.header = kHeader;
  b.size = r.U32();
  b.type = std::string(r.Tag());
  if (b.size == 1) {
    if (end - at < kLargeHeader) return Broken("truncated 64-bit size");
    // A size field of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    b.size = r.U64();
    b.header = kLargeHeader;
  } else if (b.size == 0) {
    b.size = end - at;
  }
  // A size below the header length would let a walk stand still or step into the header. Comparing
  // with end - at, rather than adding size to at, keeps a huge 64-bit size from overflowing.
  if (b.size < b.header || b.size > end - at) return Broken(b.type + " does not fit its parent");
  return b;
}

// Rebases the tfdt boxes of one moof in place.
Error RebaseMoof(std::vector<uint8_t>& moof, uint64_t header,
                 std::map<uint32_t, uint64_t>& firstByTrack) {
  std::span<const uint8_t> data(moof);
  for (uint64_t at = header; at < moof.size();) {
    Result<Box> traf = ParseBox(data, at, moof.size());
    if (!traf) return traf.error();
    at += traf->size;
    if (traf->type != "traf") continue;
    // A tfdt names no track itself; it belongs to the one given by the tfhd before it in the same
    // traf.
    uint32_t track = 0;
    const uint64_t end = traf->start + traf->size;
    for (uint64_t in = traf->start + traf->header; in < end;) {
      Result<Box> child = ParseBox(data, in, end);
      if (!child) return child.error();
      in += child->size;
      const uint64_t body = child->start + child->header;
      const uint64_t bodySize = child->size - child->header;
      if (child->type == "tfhd") {
        if (bodySize < 8) return Broken("short tfhd");
        // The first four bytes of the body are version and flags, and the track number follows.
        ByteReader r(data.subspan(body + 4, 4));
        track = r.U32();
      } else if (child->type == "tfdt") {
        if (bodySize < 8) return Broken("short tfdt");
        // Version 1 stores the time in 64 bits, other versions in 32.
        const bool wide = moof[body] == 1;
        if (wide && bodySize < 12) return Broken("short tfdt");
        ByteReader r(data.subspan(body + 4, wide ? 8 : 4));
        const uint64_t value = wide ? r.U64() : r.U32();
        // try_emplace stores the value only for a track not seen before and otherwise yields the
        // stored one. Times 90000 and 93600 of one track therefore become 0 and 3600.
        const uint64_t first = firstByTrack.try_emplace(track, value).first->second;
        // Writing back at the same width leaves box sizes and later positions unchanged, so
        // offsets stored elsewhere in the file still hold.
        SpanWriter w{std::span(moof).subspan(body + 4, wide ? 8 : 4)};
        if (wide) {
          w.U64(value - first);
        } else {
          w.U32(static_cast<uint32_t>(value - first));
        }
      }
    }
  }
  return Error();
}

Error ReadAt(int fd, uint64_t at, std::span<uint8_t> out) {
  for (size_t done = 0; done < out.size();) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means that the file ends before the range asked for, for instance because it
    // shrank after its size was taken.
    if (n <= 0) return Error::New(n < 0 ? std::strerror(errno) : "unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(n < 0 ? std::strerror(errno) : "short write");
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Error Rewrite(int in, uint64_t fileSize, int out) {
  // Lives for the whole file, since a fresh map per moof would set each fragment back to zero.
  std::map<uint32_t, uint64_t> firstByTrack;
  std::vector<uint8_t> buf;
  for (uint64_t at = 0; at < fileSize;) {
    uint8_t head[kLargeHeader] = {};
    // A last box of 8 bytes leaves less than a large header to read, and asking for all 16 would
    // fail at the end of the file.
    const size_t headLen = static_cast<size_t>(std::min<uint64_t>(kLargeHeader, fileSize - at));
    if (Error e = ReadAt(in, at, std::span(head, headLen))) return e;
    // The header alone decides the box's extent; its place in the file is at.
    Result<Box> box = ParseBox(std::span<const uint8_t>(head, headLen), 0, fileSize - at);
    if (!box) return box.error();
    if (box->type == "moof") {
      // Checked before the buffer is resized, so a false size cannot demand a huge allocation.
      if (box->size > kMaxMoof) return Broken("moof too large");
      buf.resize(static_cast<size_t>(box->size));
      if (Error e = ReadAt(in, at, buf)) return e;
      if (Error e = RebaseMoof(buf, box->header, firstByTrack)) return e;
      if (Error e = WriteAll(out, buf)) return e;
    } else {
      buf.resize(kCopyChunk);
      // The buffer stays at 1 MiB whatever the box size: a box of 2.5 MiB goes through in pieces
      // of 1, 1 and 0.5 MiB.
      for (uint64_t done = 0; done < box->size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, box->size - done));
        if (Error e = ReadAt(in, at + done, std::span(buf.data(), n))) return e;
        if (Error e = WriteAll(out, std::span(buf.data(), n))) return e;
        done += n;
      }
    }
    at += box->size;
  }
  return Error();
}

}  // namespace

// The source is only read; putting the copy in its place is left to the caller, who gets the board
// path, not the mapped one.
Result<std::string> EditDuration(const std::string& path, const std::string& dir) {
  int in = open(platform::MapPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(in, &st) != 0) {
    Error err = Error::New("stat " + path + ": " + std::strerror(errno));
    close(in);
    return err;
  }
  std::string temp;
  int out = -1;
  for (int i = 0; i < kTempAttempts && out < 0; ++i) {
    temp = dir + "/temp-" + std::to_string(RandomU32()) + ".mp4";
    // O_EXCL makes a taken name fail instead of overwriting that file. Only this failure is
    // retried with a new number, up to 16 attempts; others, such as a full card, end the loop at
    // once.
    out = open(platform::MapPath(temp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    Error err = Error::New("create " + temp + ": " + std::strerror(errno));
    close(in);
    return err;
  }
  Error err = Rewrite(in, static_cast<uint64_t>(st.st_size), out);
  // Flushed before success is reported, so a caller may then give up the original.
  if (!err && fsync(out) != 0) err = Error::New("fsync " + temp + ": " + std::strerror(errno));
  close(in);
  // Closing can still report a write error, but an earlier error takes precedence because it names
  // the cause.
  if (close(out) != 0 && !err) err = Error::New("close " + temp + ": " + std::strerror(errno));
  if (err) {
    unlink(platform::MapPath(temp).c_str());
    return err;
  }
  return temp;
}

}  // namespace hovar::sdcard
