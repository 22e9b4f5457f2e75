/*
 * Admission counts the slots not yet marked evicted, marks the oldest loose ones to make room, and
 * files the newcomer under a rising id, all under one mutex. Take only marks slots and hands back
 * their holders; the caller ends those connections and calls Release for each admitted id. Marked
 * slots stay in the map until then, so the waits for emptiness cover them too.
 */
#include "components/connlimit/connection_slots.h"

#include "interfaces/thread_annotations.h"

namespace hovar {

ConnectionSlots::ConnectionSlots(size_t maxConnections, size_t maxPerAddress)
    : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress) {}

ConnectionSlots::Slot* ConnectionSlots::OldestEvictableLocked(const std::string* addr,
                                                              std::shared_ptr<SlotHolder>* holder) {
  for (auto& [_, slot] : slots_) {
    if (slot.evicted || (addr && slot.addr != *addr)) continue;
    // An expired holder cannot be told to close, so its slot is passed over, yet Take counts it as
    // open until Release.
    std::shared_ptr<SlotHolder> h = slot.holder.lock();
    if (!h || h->Kept()) continue;
    *holder = std::move(h);
    return &slot;
  }
  return nullptr;
}

ConnectionSlots::Admission ConnectionSlots::Take(const std::string& addr,
                                                 std::weak_ptr<SlotHolder> holder) {
  Admission a;
  MutexLock lock(mu_);
  if (closed_) return a;
  size_t open = 0;
  size_t loose = 0;  // of addr, not kept
  for (const auto& [_, slot] : slots_) {
    if (slot.evicted) continue;
    ++open;
    if (maxPerAddress_ == 0 || slot.addr != addr) continue;
    std::shared_ptr<SlotHolder> h = slot.holder.lock();
    if (h && !h->Kept()) ++loose;
  }
  a.open = open;
  auto evict = [&](const std::string* of) REQUIRES(mu_) {
    std::shared_ptr<SlotHolder> h;
    Slot* s = OldestEvictableLocked(of, &h);
    if (!s) return false;
    s->evicted = true;
    a.evicted.push_back(std::move(h));
    --open;
    return true;
  };
  // With bounds 3 and 2, three open and two loose of addr, this leaves two open, so the total
  // bound evicts nobody else. The result is ignored: if Kept() turned true since the count, only
  // the total bound decides.
  if (maxPerAddress_ > 0 && loose >= maxPerAddress_) evict(&addr);
  if (open >= maxConnections_ && !evict(nullptr)) return a;
  // Ids only rise, so the first match in map order is the oldest.
  a.id = next_++;
  slots_[*a.id] = Slot{addr, std::move(holder)};
  return a;
}

void ConnectionSlots::Rehold(uint64_t id, std::weak_ptr<SlotHolder> holder) {
  MutexLock lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.holder = std::move(holder);
}

void ConnectionSlots::Release(uint64_t id) {
  MutexLock lock(mu_);
  slots_.erase(id);
  if (slots_.empty()) empty_.notify_all();
}

void ConnectionSlots::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void ConnectionSlots::WaitEmpty() {
  UniqueLock lock(mu_);
  empty_.wait(lock, [this]() REQUIRES(mu_) { return slots_.empty(); });
}

bool ConnectionSlots::WaitEmptyFor(std::chrono::milliseconds limit) {
  UniqueLock lock(mu_);
  return empty_.wait_for(lock, limit, [this]() REQUIRES(mu_) { return slots_.empty(); });
}

std::vector<std::shared_ptr<SlotHolder>> ConnectionSlots::Holders() {
  std::vector<std::shared_ptr<SlotHolder>> held;
  MutexLock lock(mu_);
  for (auto& [id, slot] : slots_) {
    if (auto h = slot.holder.lock()) held.push_back(std::move(h));
  }
  return held;
}

size_t ConnectionSlots::Count() {
  MutexLock lock(mu_);
  return slots_.size();
}

}  // namespace hovar
