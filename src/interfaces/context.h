// Context: a cancellation tree with deadlines, and named threads.
//
// Cancelling a context cancels every context derived from it. Done() can be
// polled, waited on with a time-out (an interruptible sleep), or watched
// through Fd(), a descriptor that becomes readable once the context is done,
// so poll()-based loops wake at once.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "interfaces/error.h"

namespace hovar {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root of a tree: never done.
  static Context Background();

  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (or after the time-out).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration d);

  Context();  // same as Background()

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until done or the time-out passes; true when done.
  bool Wait(std::chrono::steady_clock::duration timeout) const;
  // Blocks until done.
  void WaitDone() const;

  // Readable (never drained) once the context is done; valid while any copy
  // of this context lives. -1 when no descriptor could be made.
  int Fd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A joinable thread, as std::thread, started by StartThread. Its owner joins
// it before tearing down what it uses; one still joinable at destruction ends
// the process, as std::thread does.
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  // As std::thread::join: a thread that joins itself gets std::system_error.
  void join();
  void detach();
  std::thread::id get_id() const noexcept;

 private:
  friend Thread StartThread(std::string, std::function<void()>, size_t);
  pthread_t handle_{};
  bool joinable_ = false;
};

// The one way to start a thread: named name (shown in /proc, 15 characters
// at most), with a stack of stackSize bytes (0: the system's default). Every
// exception is caught and reported on standard error, so a thread never ends
// the process. Throws std::system_error when no thread can be made, as
// std::thread does.
Thread StartThread(std::string name, std::function<void()> fn, size_t stackSize = 0);

// StartThread, detached: only for a thread that lives as long as the process
// (nothing waits for its end). Services never use it.
void Go(std::string name, std::function<void()> fn);

}  // namespace hovar
