#include "services/sdcard/sdcard_ring.h"

#include <string_view>

namespace hovar::sdcard {
namespace {

// A box header: 32-bit size, then the type.
constexpr size_t kBoxHeader = 8;

std::string_view TypeOf(std::span<const uint8_t> box) {
  return {reinterpret_cast<const char*>(box.data()) + 4, 4};
}

}  // namespace

Ring::Ring(size_t slots, size_t byteCap) : slots_(slots), byteCap_(byteCap) {}

Result<size_t> Ring::Write(std::span<const uint8_t> box) {
  std::lock_guard lock(mu_);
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
  boxes_.emplace_back(box.begin(), box.end());
  bytes_ += box.size();
  trimLocked();
  if (f_) return f_->Write(box);
  return box.size();
}

void Ring::trimLocked() {
  auto dropFront = [&] {
    bytes_ -= boxes_.front().size();
    boxes_.pop_front();
  };
  bool dropped = false;
  while (boxes_.size() > slots_ || (bytes_ > byteCap_ && !boxes_.empty())) {
    dropFront();
    dropped = true;
  }
  // Whole fragments only: what is left starts with a "moof".
  while (dropped && !boxes_.empty() && TypeOf(boxes_.front()) != "moof") dropFront();
}

Error Ring::Bytes(const std::shared_ptr<RecordingFile>& f) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("buffer ring is closed");
  std::vector<uint8_t> all;
  all.reserve(ftyp_.size() + moov_.size() + bytes_);
  all.insert(all.end(), ftyp_.begin(), ftyp_.end());
  all.insert(all.end(), moov_.begin(), moov_.end());
  for (const auto& b : boxes_) all.insert(all.end(), b.begin(), b.end());
  Result<size_t> r = f->Write(all);
  if (!r) return r.error();
  f_ = f;
  return Error();
}

void Ring::DropFile() {
  std::lock_guard lock(mu_);
  f_ = nullptr;
}

void Ring::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  f_ = nullptr;
}

}  // namespace hovar::sdcard
