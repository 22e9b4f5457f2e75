// ClosedReaper: how a mixer gets rid of the packers that have closed.
//
// Each item gets a waiter thread that blocks until the item closes and then
// hands it to one removal thread (Run), which joins that waiter and removes
// the item. Removal is done on one thread, in hand-over order, so a mixer's
// removal step never runs twice at once. Drain lets Run return once every
// waiter started so far has handed its item over and that item is removed.
//
// Thread-safety: Start, Drain and the waiters may run on any thread; Run runs
// on exactly one. The reaper's lock is held only while its lists change, never
// while an item is waited for or removed, so a caller may call Start under its
// own lock (that lock comes first) and remove may take that lock. A Start
// after Drain is the caller's mistake: the mixers refuse new packers first.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "interfaces/context.h"

namespace hovar::streamd {

template <class Item>
class ClosedReaper {
 public:
  ClosedReaper() = default;
  ClosedReaper(const ClosedReaper&) = delete;
  ClosedReaper& operator=(const ClosedReaper&) = delete;

  // Starts item's waiter on a thread called name: wait(item) returns once the
  // item has closed, and the waiter then hands the item over. The waiter
  // counts before its thread starts, so a Drain that follows waits for it.
  // Throws std::system_error when no thread starts; nothing counts then.
  template <class Wait>
  void Start(Item item, std::string name, Wait wait) {
    std::lock_guard lock(mu_);
    auto it = waiting_.emplace(waiting_.end(), std::move(item));
    try {
      it->thread = StartThread(std::move(name), [this, it, wait] {
        wait(it->item);
        HandOver(it);
      });
    } catch (...) {
      waiting_.erase(it);
      throw;
    }
  }

  // The removal loop: joins each handed-over item's waiter, then calls
  // remove(item) with no lock of the reaper held. Returns after Drain once
  // every waiter is done and every item removed.
  template <class Remove>
  void Run(Remove remove) {
    for (;;) {
      std::list<Entry> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !closed_.empty() || (draining_ && waiting_.empty()); });
        if (closed_.empty()) return;
        next.splice(next.end(), closed_, closed_.begin());
      }
      next.front().thread.join();
      remove(next.front().item);
    }
  }

  // Lets Run return once the waiters started so far are done.
  void Drain() {
    {
      std::lock_guard lock(mu_);
      draining_ = true;
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    explicit Entry(Item i) : item(std::move(i)) {}
    Item item;           // set before the waiter starts; read by it, then by Run
    std::thread thread;  // guarded by mu_ until handed over, then Run's
  };
  using Iter = typename std::list<Entry>::iterator;

  void HandOver(Iter it) {
    {
      std::lock_guard lock(mu_);
      closed_.splice(closed_.end(), waiting_, it);
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Entries move between the lists without being copied, so a waiter's
  // iterator stays valid. The waiters not yet done are waiting_.size().
  std::list<Entry> waiting_;  // guarded by mu_: waiter started, item not closed
  std::list<Entry> closed_;   // guarded by mu_: handed over, not yet removed
  bool draining_ = false;     // guarded by mu_
};

}  // namespace hovar::streamd
