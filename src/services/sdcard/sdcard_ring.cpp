#include "services/sdcard/sdcard_ring.h"

#include <optional>
#include <string_view>

#include "interfaces/byte_io.h"
#include "interfaces/thread_annotations.h"

namespace hovar::sdcard {
namespace {

// A box header: 32-bit size, then the type.
constexpr size_t kBoxHeader = 8;
// sample_flags: sample_is_non_sync_sample (ISO/IEC 14496-12 8.8.3.1).
constexpr uint32_t kNonSync = 0x00010000;
// tfhd and trun flags that place the fields read below.
constexpr uint32_t kTfhdBaseOffset = 0x1, kTfhdDescription = 0x2, kTfhdDuration = 0x8,
                   kTfhdSize = 0x10, kTfhdFlags = 0x20;
constexpr uint32_t kTrunDataOffset = 0x1, kTrunFirstFlags = 0x4, kTrunDuration = 0x100,
                   kTrunSize = 0x200, kTrunFlags = 0x400;

std::string_view TypeOf(std::span<const uint8_t> box) {
  return {reinterpret_cast<const char*>(box.data()) + 4, 4};
}

// Calls f(type, body) for each box in data; false when one overruns it.
template <class F>
bool EachBox(std::span<const uint8_t> data, F f) {
  ByteReader r(data);
  while (r.Remaining() >= kBoxHeader) {
    const uint32_t size = r.U32();
    const std::string_view type = r.Tag();
    if (size < kBoxHeader || size - kBoxHeader > r.Remaining()) return false;
    f(type, r.Bytes(size - kBoxHeader));
  }
  return true;
}

// The flags of a traf's first sample, when it states them.
std::optional<uint32_t> FirstSampleFlags(std::span<const uint8_t> traf) {
  std::optional<uint32_t> fromTfhd, fromTrun;
  EachBox(traf, [&](std::string_view type, std::span<const uint8_t> body) {
    ByteReader r(body);
    const uint32_t flags = r.U32() & 0xffffff;
    if (type == "tfhd") {
      r.Skip(4);  // track_ID
      r.Skip((flags & kTfhdBaseOffset) ? 8 : 0);
      for (uint32_t f : {kTfhdDescription, kTfhdDuration, kTfhdSize}) r.Skip((flags & f) ? 4 : 0);
      if (flags & kTfhdFlags) fromTfhd = r.U32();
    } else if (type == "trun" && !fromTrun) {
      if (r.U32() == 0) return;  // no samples
      r.Skip((flags & kTrunDataOffset) ? 4 : 0);
      if (flags & kTrunFirstFlags) {
        fromTrun = r.U32();
      } else if (flags & kTrunFlags) {
        for (uint32_t f : {kTrunDuration, kTrunSize}) r.Skip((flags & f) ? 4 : 0);
        fromTrun = r.U32();
      }
    } else {
      return;
    }
    if (!r.ok()) fromTrun = fromTfhd = std::nullopt;
  });
  return fromTrun ? fromTrun : fromTfhd;
}

}  // namespace

bool StartsPlayback(std::span<const uint8_t> box) {
  if (TypeOf(box) != "moof") return false;
  bool sync = true;
  EachBox(box.subspan(kBoxHeader), [&](std::string_view type, std::span<const uint8_t> body) {
    if (type != "traf") return;
    std::optional<uint32_t> flags = FirstSampleFlags(body);
    if (flags && (*flags & kNonSync)) sync = false;
  });
  return sync;
}

Ring::Ring(size_t slots, size_t byteCap) : slots_(slots), byteCap_(byteCap) {}

Result<size_t> Ring::Write(std::span<const uint8_t> box) {
  MutexLock lock(mu_);
  return writeLocked(box, nullptr);
}

Result<size_t> Ring::WriteShared(const SharedBytes& box) {
  // Room beyond the bytes held with a box, at most this fraction of them: the byte cap counts
  // bytes, so the ring's memory stays within an eighth of it.
  constexpr size_t kSlackDivisor = 8;
  MutexLock lock(mu_);
  const bool keep = box->capacity() - box->size() <= box->size() / kSlackDivisor;
  return writeLocked(*box, keep ? box : nullptr);
}

Result<size_t> Ring::writeLocked(std::span<const uint8_t> box, SharedBytes kept) {
  if (closed_) return Error::New("buffer ring is closed");
  if (box.size() < kBoxHeader) return Error::New("unexpected EOF");
  const std::string_view type = TypeOf(box);
  if (type == "ftyp") {
    ftyp_.assign(box.begin(), box.end());
    return box.size();
  }
  if (type == "moov") {
    moov_.assign(box.begin(), box.end());
    return box.size();
  }
  if (!kept) kept = std::make_shared<const std::vector<uint8_t>>(box.begin(), box.end());
  boxes_.push_back({std::move(kept), StartsPlayback(box)});
  bytes_ += box.size();
  trimLocked();
  // A file that fails (a slow or full card) ends there; the ring goes on,
  // so the next event records as usual.
  if (f_ && !f_->Write(box)) f_ = nullptr;
  return box.size();
}

// Over the slot count, the ring drops up to the newest key fragment that
// leaves it at least its slots, so the pre-event part begins with a picture
// a player can decode: it may hold up to one group of pictures more. Over
// the byte cap it drops the oldest group whole.
void Ring::trimLocked() {
  auto drop = [&](size_t n) REQUIRES(mu_) {
    for (; n > 0; --n) {
      bytes_ -= boxes_.front().box->size();
      boxes_.pop_front();
    }
  };
  // The first box at or after from that begins a fragment (any key fragment
  // when key says so), or the ring's size.
  auto next = [&](size_t from, bool key) REQUIRES(mu_) {
    while (from < boxes_.size() &&
           !(key ? boxes_[from].key : TypeOf(*boxes_[from].box) == "moof")) {
      ++from;
    }
    return from;
  };
  if (boxes_.size() > slots_) {
    const size_t excess = boxes_.size() - slots_;
    size_t cut = 0;
    for (size_t i = 1; i <= excess; ++i) {
      if (boxes_[i].key) cut = i;
    }
    // No key fragment to hold on to: whole fragments, as many as needed.
    if (cut == 0 && !boxes_.front().key) cut = next(excess, false);
    drop(cut);
  }
  while (bytes_ > byteCap_ && !boxes_.empty()) {
    const size_t key = next(1, true);
    drop(key < boxes_.size() ? key : next(1, false));
  }
}

Error Ring::Bytes(const std::shared_ptr<RecordingFile>& f) {
  MutexLock lock(mu_);
  if (closed_) return Error::New("buffer ring is closed");
  std::vector<uint8_t> all;
  all.reserve(ftyp_.size() + moov_.size() + bytes_);
  all.insert(all.end(), ftyp_.begin(), ftyp_.end());
  all.insert(all.end(), moov_.begin(), moov_.end());
  // A fragment whose "mdat" is yet to come goes on its own, as a live one
  // would: the file keeps it back until its data follows.
  const bool halfFragment = !boxes_.empty() && TypeOf(*boxes_.back().box) == "moof";
  const size_t whole = boxes_.size() - (halfFragment ? 1 : 0);
  for (size_t i = 0; i < whole; ++i)
    all.insert(all.end(), boxes_[i].box->begin(), boxes_[i].box->end());
  Result<size_t> r = f->Write(all);
  if (r && halfFragment) r = f->Write(*boxes_.back().box);
  if (!r) return r.error();
  f_ = f;
  return Error();
}

void Ring::DropFile() {
  MutexLock lock(mu_);
  f_ = nullptr;
}

void Ring::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  f_ = nullptr;
}

}  // namespace hovar::sdcard
