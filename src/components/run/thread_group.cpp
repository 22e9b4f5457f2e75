#include "components/run/thread_group.h"

#include <system_error>
#include <utility>

#include "interfaces/thread_annotations.h"

namespace hovar {

ThreadGroup::~ThreadGroup() { Wait(); }

bool ThreadGroup::Start(std::string name, std::function<void()> fn) {
  MutexLock lock(mu_);
  ReapLocked();
  auto member = members_.emplace(members_.end());
  try {
    // Under mu_: the thread marks its end only once its handle is stored.
    member->thread = StartThread(
        std::move(name),
        [this, member, fn = std::move(fn)] {
          fn();
          MutexLock done(mu_);
          member->ended = true;
          ended_.notify_all();
        },
        stackSize_);
  } catch (const std::system_error&) {
    members_.erase(member);
    return false;
  }
  return true;
}

void ThreadGroup::Wait() {
  UniqueLock lock(mu_);
  while (!members_.empty()) {
    ended_.wait(lock, [&]() REQUIRES(mu_) {
      for (const Member& m : members_) {
        if (m.ended) return true;
      }
      return false;
    });
    ReapLocked();
  }
}

size_t ThreadGroup::Running() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const Member& m : members_) n += m.ended ? 0 : 1;
  return n;
}

void ThreadGroup::ReapLocked() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // Past its last use of the group: the join is at most a moment.
    it->thread.join();
    it = members_.erase(it);
  }
}

}  // namespace hovar
