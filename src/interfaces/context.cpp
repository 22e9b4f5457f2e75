/*
 * Keeps a context as one shared State, where its copies, waiters and descriptor meet, and ends it
 * through CancelState, which walks down to the children. A parent refers to its children weakly
 * and a child has no link upwards, so neither keeps the other alive. Deadlines are jobs on one
 * process-wide queue and end in the same CancelState as a cancel function. The rest wraps pthreads
 * directly, which allows a stack size and a name while keeping the ownership rules of std::thread.
 */
#include "interfaces/context.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "interfaces/delay_queue.h"
#include "interfaces/thread_annotations.h"

namespace hovar {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  int fd GUARDED_BY(mu) = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The first call sets the error and later ones return at once, so a cancel and a deadline may
// race. The children are swapped out and cancelled after the lock is released; WithCancel adds
// none to a done state, so the list stays empty from then on.
void CancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    MutexLock lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    if (s->fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(s->fd, &one, sizeof one);
    }
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, err);
  }
}

// One worker serves every deadline of the process, for as long as it runs.
DelayQueue& Deadlines() {
  // Left undeleted: the queue's destructor would flush it and so run deadlines before their time
  // while the process exits.
  static auto* queue = new DelayQueue("ctx-deadline");
  return *queue;
}

}  // namespace

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    MutexLock lock(parent.s_->mu);
    {
      MutexLock own(child->mu);  // nobody else has it yet: never waits
      child->deadline = parent.s_->deadline;
    }
    if (!parent.s_->done) {
      // Drop links to children that are gone, so a long-lived parent does not grow.
      auto& list = parent.s_->children;
      std::erase_if(list, [](const std::weak_ptr<State>& w) { return w.expired(); });
      list.push_back(child);
    }
  }
  // Covers a parent that was done before the call as well as one that ended just after the block
  // above. In the second case the child may be cancelled twice, which has no further effect.
  // Done() and Err() take the parent's lock themselves, so this comes after the block.
  if (parent.Done()) CancelState(child, parent.Err());
  std::weak_ptr<State> weak = child;
  // Weak, so a stored cancel function does not keep the state alive; once the state is gone,
  // calling it does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) CancelState(s, ErrCanceled);
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lock(ctx.s_->mu);
    // A deadline can only move earlier: with 5 s inherited and 10 s asked for, 5 s stays.
    if (!ctx.s_->deadline || at < *ctx.s_->deadline) ctx.s_->deadline = at;
  }
  if (at <= std::chrono::steady_clock::now()) {
    CancelState(ctx.s_, ErrDeadlineExceeded);
  } else {
    // The job stays queued until its time even when the context ends sooner; it then finds the
    // state gone or already done.
    Deadlines().At(at, [weak = std::weak_ptr<State>(ctx.s_)] {
      if (auto s = weak.lock()) CancelState(s, ErrDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

bool Context::Done() const {
  MutexLock lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  MutexLock lock(s_->mu);
  return s_->deadline;
}

bool Context::Wait(std::chrono::steady_clock::duration timeout) const {
  UniqueLock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&]() REQUIRES(s_->mu) { return s_->done; });
}

void Context::WaitDone() const {
  UniqueLock lock(s_->mu);
  s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return s_->done; });
}

int Context::Fd() const {
  MutexLock lock(s_->mu);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // CancelState signals a descriptor that exists by then; for one made afterwards the signal is
    // given here. Both hold mu, so the wake-up is not lost between them.
    if (s_->fd >= 0 && s_->done) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(s_->fd, &one, sizeof one);
    }
  }
  return s_->fd;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  // Overwriting the handle of a joinable thread would leave nobody able to join it.
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  if (::pthread_equal(handle_, ::pthread_self())) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  if (int rc = ::pthread_join(handle_, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category());
  }
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  ::pthread_detach(handle_);
  joinable_ = false;
}

std::thread::id Thread::get_id() const noexcept {
  // A joined, detached or moved-from thread gets the default id, as its handle may no longer name
  // it.
  return joinable_ ? std::thread::id(handle_) : std::thread::id();
}

Thread StartThread(std::string name, std::function<void()> fn, size_t stackSize) {
  struct Entry {
    std::string name;
    std::function<void()> fn;
  };
  auto entry = std::make_unique<Entry>(Entry{std::move(name), std::move(fn)});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  // A size below PTHREAD_STACK_MIN would be refused, so it is raised to that.
  if (stackSize > 0)
    ::pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  Thread t;
  int rc = ::pthread_create(
      &t.handle_, &attr,
      [](void* p) -> void* {
        // The name and fn, with what fn captured, are destroyed on this thread when it ends. Linux
        // takes thread names of 15 characters and a NUL, hence the cut; the messages below print
        // the full name.
        std::unique_ptr<Entry> e(static_cast<Entry*>(p));
        ::pthread_setname_np(::pthread_self(), e->name.substr(0, 15).c_str());
        try {
          e->fn();
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "thread %s: uncaught exception: %s\n", e->name.c_str(), ex.what());
        } catch (...) {
          std::fprintf(stderr, "thread %s: uncaught exception\n", e->name.c_str());
        }
        return nullptr;
      },
      entry.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Reached only when the thread exists; on failure the throw above lets entry free itself. The
  // thread may have deleted the object by now, but release() gives up the pointer without touching
  // it.
  entry.release();  // the thread's now
  t.joinable_ = true;
  return t;
}

void Go(std::string name, std::function<void()> fn) {
  StartThread(std::move(name), std::move(fn)).detach();
}

}  // namespace hovar
