// ServiceRun: the runs of one service, one at a time.
//
// A run is one call of the service's body with a context of its own, a child
// of the service's parent context. The registry's Start runs it on the
// calling thread; a configuration change restarts it: the current run's
// context ends, and a thread of this object waits until that run has
// returned, then begins the next. The newest request wins: a run that a later
// Start, Restart or Stop supersedes before it begins never begins. A Stop that
// comes first wins: after Stop no run begins, and Stop returns only once every
// run and every restart thread has ended.
//
// Thread-safety: safe for concurrent use. Start, Restart and Stop may also be
// called from within a run (a run that changes its own section, a stop
// sequence the run sets off); a Stop there does not wait for its own run.
// Declare a ServiceRun after the members its body uses, so that it is
// destroyed, and its runs have ended, before them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "interfaces/context.h"
#include "interfaces/thread_annotations.h"

namespace hovar {

class ServiceRun {
 public:
  struct Run {
    Context ctx;          // ends when the run is superseded or stopped
    uint64_t number = 0;  // 1 for the first run that begins, then counting up
  };
  using Body = std::function<void(const Run&)>;

  // restartThread names the restart threads (15 characters at most).
  // between, when given, runs before every run but the first, once the run
  // before has returned: it clears what that run left for the service's
  // Stop (a pipeline, rules), so the next run starts from a clean state.
  ServiceRun(Context parent, std::string restartThread, Body body,
             std::function<void()> between = {});
  ~ServiceRun();  // Stop
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // The registry's start: ends the current run, waits for it, then runs the
  // body on this thread and returns when it returns. Returns at once after
  // Stop, and without running when a newer request came meanwhile.
  void Start();

  // A configuration change: ends the current run and returns at once; a
  // restart thread waits for that run to return and then runs the body.
  // Does nothing after Stop.
  void Restart();

  // Ends the current run and every later one; returns once every run and
  // restart thread has ended. Called from within a run, it ends the runs and
  // returns at once: later restart threads wait for the calling run.
  void Stop();

 private:
  // Waits until no run is active, then runs the body unless generation has
  // been superseded.
  void RunIfNewest(uint64_t generation);

  const Context parent_;
  const std::string restartThread_;
  const Body body_;
  const std::function<void()> between_;

  Mutex mu_;
  std::condition_variable changed_;
  uint64_t wanted_ GUARDED_BY(mu_) = 0;  // the newest request
  uint64_t runs_ GUARDED_BY(mu_) = 0;    // the runs begun
  bool running_ GUARDED_BY(mu_) = false;
  std::thread::id runner_ GUARDED_BY(mu_);  // the thread of the active run
  CancelFunc cancel_ GUARDED_BY(mu_);       // ends the active run
  bool stopped_ GUARDED_BY(mu_) = false;
  int restarters_ GUARDED_BY(mu_) = 0;  // restart threads not yet at their end
  Thread restarter_ GUARDED_BY(mu_);    // the newest; it joins the one before
};

}  // namespace hovar
