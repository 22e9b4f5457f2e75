// The lifecycle both mixers share: which packers are subscribed, the encoder
// starts each one owes a stop for, and the one removal thread that drops a
// packer once it has closed.
//
// A mixer keeps its members (a packer and what the mixer knows of it) in
// slots, one per stream type it serves, each under a key. Enter puts a new
// member in place: kReuse keeps a running member already under the key,
// kReplace closes it. A packer reports its close through the CloseReport that
// ReportTo made for its member; the report queues the member for the removal
// thread, which logs "remove <type>" (with " <key>" when there is one), takes
// it out of its slot unless a newer member holds the key by then, and sends
// one StreamStop for each start counted for it once the linger has passed:
// a consumer that comes meanwhile finds the encoder running, so quick comings
// and goings neither stop and start it nor wait for each other. Start asks for
// a member's encoder and counts the start; a start that returns after its
// member was removed gets its stop at once, so every stop follows its start.
// Close sends every lingering stop at once.
//
// Threads: the removal thread, started by the constructor and ended by Close.
//
// Thread-safety: safe for concurrent use. No lock of the table is held while
// a packer is closed, the encoder control runs or a line is logged, so a
// close report (which takes the table's lock) may come from any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/internal/containers.h"
#include "services/streamd/internal/mixers.h"

namespace hovar::streamd {

// The part of a member the table keeps; a mixer's member type derives from
// it and adds `packer`, a pointer to something with Close() and Closed().
class Member {
 public:
  Member(size_t slot, StreamType type, std::string key)
      : slot(slot), type(type), key(std::move(key)) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Constant after construction.
  const size_t slot;
  const StreamType type;  // the stream whose encoder the member starts
  const std::string key;  // empty where a slot holds one member

 private:
  template <class>
  friend class PackerTable;
  uint64_t id_ = 0;       // set by ReportTo, before Enter
  int owed_ = 0;          // guarded by the table's lock: starts counted, no stop sent yet
  bool removed_ = false;  // guarded by the table's lock
};

template <class E>
class PackerTable {
 public:
  using List = std::vector<std::shared_ptr<E>>;
  enum class Join { kReuse, kReplace };

  // name ("rtp", "mp4") names the removal thread "<name>-remove" and the
  // error of a closed table "<name> mixer: canceled". Throws
  // std::system_error when the removal thread does not start.
  PackerTable(size_t slots, std::string name, Logger& log, std::shared_ptr<EncoderControl> encoders,
              std::chrono::milliseconds linger)
      : name_(std::move(name)),
        log_(log),
        encoders_(std::move(encoders)),
        linger_(linger),
        slots_(slots),
        live_(slots, std::make_shared<const List>()),
        all_(std::make_shared<const List>()),
        remover_(StartThread(name_ + "-remove", [this] { Run(); })) {}
  ~PackerTable() { Close(); }
  PackerTable(const PackerTable&) = delete;
  PackerTable& operator=(const PackerTable&) = delete;

  // The report to build e's packer with. Once per member, before Enter. A
  // report of a member that never entered changes nothing.
  CloseReport ReportTo(E& e) {
    e.id_ = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
    return [inbox = std::weak_ptr<Inbox>(inbox_), id = e.id_] {
      auto in = inbox.lock();
      if (!in) return;
      {
        MutexLock lock(in->mu);
        in->closed.push_back(id);
      }
      in->cv.notify_one();
    };
  }

  // The member under the key, running or closed, or null; refused once the
  // table closes.
  Result<std::shared_ptr<E>> Find(size_t slot, const std::string& key) const {
    MutexLock lock(inbox_->mu);
    if (closing_) return Canceled();
    const auto& members = slots_.at(slot);
    auto it = members.find(key);
    return it == members.end() ? nullptr : it->second;
  }

  // Enters e, whose packer was built with ReportTo(*e), and returns the
  // member in force: e, or under kReuse a running member found in its place.
  // Refused once the table closes.
  Result<std::shared_ptr<E>> Enter(std::shared_ptr<E> e, Join how) {
    std::shared_ptr<E> old;
    {
      MutexLock lock(inbox_->mu);
      if (closing_) return Canceled();
      std::shared_ptr<E>& at = slots_.at(e->slot)[e->key];
      if (at && how == Join::kReuse && !at->packer->Closed()) return at;
      // A closed member replaced here is still open until its report is
      // taken, which removes it and sends its stops.
      old = std::exchange(at, e);
      open_.emplace(e->id_, e);
      RebuildLocked(e->slot);
    }
    if (old) old->packer->Close();
    return e;
  }

  // Asks for the encoder of e (entered) and counts the start.
  void Start(E& e) {
    Error err = encoders_->StreamStart(e.type);
    if (err) log_.Errorf("stream %v error: %s", e.type, err);
    // Nobody took the request: nothing was counted and no stop is owed, which
    // would take away another consumer's start.
    if (err == ErrNotFound) return;
    bool removed;
    {
      MutexLock lock(inbox_->mu);
      removed = e.removed_;
      if (!removed) ++e.owed_;
    }
    // The member went while this start was on its way. Its stop must follow
    // the start: a stop that overtook it would find nothing to count down.
    if (removed) Stop(e.type);
  }

  // Calls fn(member) for each member of the slot, or of every slot, with no
  // lock held: the frame paths and the change handlers. The lists are
  // replaced whole, never changed in place, so a caller walks a consistent
  // one without holding the lock.
  template <class Fn>
  void ForEachIn(size_t slot, Fn&& fn) const {
    const std::shared_ptr<const List> members = Members(slot);
    for (const auto& e : *members) fn(*e);
  }
  // The members of the slot as they are now, for a caller that hands them on
  // together.
  std::shared_ptr<const List> Members(size_t slot) const {
    MutexLock lock(inbox_->mu);
    return live_.at(slot);
  }
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::shared_ptr<const List> members;
    {
      MutexLock lock(inbox_->mu);
      members = all_;
    }
    for (const auto& e : *members) fn(*e);
  }

  // Refuses later members, closes every open one, waits until each is
  // removed with its stops sent, and ends the removal thread. Later calls
  // return at once.
  void Close() {
    MutexLock serial(closeMu_);
    List open;
    {
      MutexLock lock(inbox_->mu);
      closing_ = true;
      for (const auto& [id, e] : open_) open.push_back(e);
    }
    inbox_->cv.notify_one();
    // Each reports now, or has already: a member whose close is under way on
    // a feeding thread stays open until its report arrives.
    for (const auto& e : open) e->packer->Close();
    if (remover_.joinable()) remover_.join();
  }

 private:
  // Shared with the close reports, which may outlive the table.
  struct Inbox {
    Mutex mu;  // the table's lock
    std::condition_variable cv;
    std::deque<uint64_t> closed GUARDED_BY(mu);  // ids reported, not yet taken
  };

  Error Canceled() const { return Error::Wrap(name_ + " mixer", ErrCanceled); }

  void Run() {
    for (;;) {
      std::vector<StreamType> due;  // lingering stops whose time has come
      std::shared_ptr<E> e;         // a member to remove
      {
        UniqueLock lock(inbox_->mu);
        for (;;) {
          while (!lingering_.empty() &&
                 (closing_ || std::chrono::steady_clock::now() >= lingering_.front().due)) {
            due.push_back(lingering_.front().type);
            lingering_.pop_front();
          }
          if (!due.empty()) break;
          if (!inbox_->closed.empty()) {
            const uint64_t id = inbox_->closed.front();
            inbox_->closed.pop_front();
            auto it = open_.find(id);
            if (it == open_.end()) continue;  // never entered
            e = it->second;
            break;
          }
          if (closing_ && open_.empty()) return;
          if (lingering_.empty()) {
            inbox_->cv.wait(lock);
          } else {
            inbox_->cv.wait_until(lock, lingering_.front().due);
          }
        }
      }
      for (StreamType t : due) Stop(t);
      if (e) Remove(e);
    }
  }

  void Remove(const std::shared_ptr<E>& e) {
    if (e->key.empty()) {
      log_.Infof("remove %s", e->type);
    } else {
      log_.Infof("remove %s %s", e->type, e->key);
    }
    int stops;
    {
      MutexLock lock(inbox_->mu);
      auto& members = slots_[e->slot];
      // By identity: the key may belong to a newer member by now.
      if (auto it = members.find(e->key); it != members.end() && it->second == e) {
        members.erase(it);
        RebuildLocked(e->slot);
      }
      open_.erase(e->id_);
      e->removed_ = true;
      stops = std::exchange(e->owed_, 0);
      if (!closing_ && linger_.count() > 0) {
        // The linger is the same for all, so the queue stays in due order.
        const auto due = std::chrono::steady_clock::now() + linger_;
        for (; stops > 0; --stops) lingering_.push_back({due, e->type});
      }
    }
    for (int k = 0; k < stops; ++k) Stop(e->type);
  }

  void Stop(StreamType t) {
    if (Error err = encoders_->StreamStop(t)) log_.Errorf("%v", err);
  }

  void RebuildLocked(size_t slot) REQUIRES(inbox_->mu) {
    List one;
    for (const auto& [key, e] : slots_[slot]) one.push_back(e);
    live_[slot] = std::make_shared<const List>(std::move(one));
    List all;
    for (const auto& l : live_) all.insert(all.end(), l->begin(), l->end());
    all_ = std::make_shared<const List>(std::move(all));
  }

  // Constant after construction.
  const std::string name_;
  Logger& log_;
  const std::shared_ptr<EncoderControl> encoders_;
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  const std::chrono::milliseconds linger_;

  std::atomic<uint64_t> nextId_{0};
  Mutex closeMu_;  // serialises Close

  // Under inbox_->mu, the table's lock.
  std::vector<std::map<std::string, std::shared_ptr<E>>> slots_ GUARDED_BY(inbox_->mu);
  std::map<uint64_t, std::shared_ptr<E>> open_ GUARDED_BY(inbox_->mu);  // entered, not yet removed
  struct Lingering {
    std::chrono::steady_clock::time_point due;
    StreamType type;
  };
  std::deque<Lingering> lingering_
      GUARDED_BY(inbox_->mu);  // stops owed once their linger has passed
  std::vector<std::shared_ptr<const List>> live_ GUARDED_BY(inbox_->mu);
  std::shared_ptr<const List> all_ GUARDED_BY(inbox_->mu);
  bool closing_ GUARDED_BY(inbox_->mu) = false;

  Thread remover_;  // last: starts once the rest exists; joined by Close
};

}  // namespace hovar::streamd
