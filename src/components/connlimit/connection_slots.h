// The connections of one listening server, in accept order, and the rule that keeps it open to
// real clients however many idle or half-open connections others hold: when a bound is reached
// the oldest connection that may go makes room for the newcomer. A connection that is kept (it
// has logged in, plays, or has a request in hand) never goes; a newcomer is refused only when
// every connection is kept.
//
// Two bounds: all connections, and those of one source address that are not kept, so that one
// host cannot take every slot, and a real client behind the same address still gets in.
//
// Thread-safety: safe for concurrent use. Kept() of the holders is called under the slots' own
// lock and must not block; Evict is left to the caller, outside that lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace hovar {

// One admitted connection as its server's slots see it.
class SlotHolder {
 public:
  virtual ~SlotHolder() = default;
  // While true the connection is never evicted. Any thread; must not block.
  virtual bool Kept() const = 0;
  // Closes the connection to make room; its owner releases the slot once it has ended.
  virtual void Evict() = 0;
};

class ConnectionSlots {
 public:
  // maxPerAddress bounds the connections of one source address that are not kept; 0: no bound.
  ConnectionSlots(size_t maxConnections, size_t maxPerAddress);

  struct Admission {
    std::optional<uint64_t> id;  // empty: refused, every connection is kept (or closed)
    // Told to make room: the caller calls Evict on each, outside its own locks.
    std::vector<std::shared_ptr<SlotHolder>> evicted;
    size_t open = 0;  // connections counted before this one
  };

  // Admits a connection from address addr (an address without port). The slot stays taken
  // until Release, also after its holder has gone.
  Admission Take(const std::string& addr, std::weak_ptr<SlotHolder> holder);
  // Replaces the holder of a slot (a connection taken over by another layer).
  void Rehold(uint64_t id, std::weak_ptr<SlotHolder> holder);
  void Release(uint64_t id);
  // From now on every newcomer is refused.
  void Close();
  // Waits until every slot is released.
  void WaitEmpty();
  // The same for at most limit; false when slots are still taken.
  bool WaitEmptyFor(std::chrono::milliseconds limit);
  // Every connection still held, for a server that ends them all.
  std::vector<std::shared_ptr<SlotHolder>> Holders();
  size_t Count();

 private:
  struct Slot {
    std::string addr;
    std::weak_ptr<SlotHolder> holder;
    bool evicted = false;  // told to close; its owner is ending it
  };
  // The oldest slot that may go (of addr, when given); null when none.
  Slot* OldestEvictableLocked(const std::string* addr, std::shared_ptr<SlotHolder>* holder)
      REQUIRES(mu_);

  // Constant after construction.
  const size_t maxConnections_;
  const size_t maxPerAddress_;

  Mutex mu_;
  std::condition_variable empty_;
  std::map<uint64_t, Slot> slots_ GUARDED_BY(mu_);  // by accept order
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace hovar
