// Lock rules the compiler checks: a member a lock guards says so with
// GUARDED_BY(mu_), a function that expects the lock held with REQUIRES(mu_),
// and clang's -Wthread-safety proves every access holds it. The macros are
// empty under other compilers, and Mutex, SharedMutex and the scoped locks
// below cost what the std types they wrap cost.
//
// Thread-safety: Mutex and SharedMutex are safe for concurrent use; a lock
// object belongs to the thread that made it.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define HOVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HOVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HOVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HOVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HOVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HOVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HOVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HOVAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HOVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HOVAR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HOVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HOVAR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HOVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) HOVAR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) HOVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HOVAR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) HOVAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS HOVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace hovar {

class UniqueLock;

// std::mutex with its rules visible to the analysis. lock/unlock keep the
// standard names so that std::condition_variable_any and the std lock helpers
// still take it, though only MutexLock and UniqueLock are checked.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the lock is held where it cannot see it taken: in a
  // callback its caller runs under the lock, or when the lock was taken under
  // another name. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// std::shared_mutex: exclusive for writers, shared for readers.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a mutex for its scope, as std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a shared mutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a shared mutex shared for its scope, as std::shared_lock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A lock that may be let go and taken again within its scope, and that a
// std::condition_variable waits with, as std::unique_lock<std::mutex>. A wait
// lets go and retakes the lock unseen by the analysis, which is sound: the lock
// is held again when the wait returns.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable's wait family, which take the std lock.
  operator std::unique_lock<std::mutex>&() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace hovar
