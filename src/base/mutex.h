#pragma once
// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) can follow, a reader-writer mutex with
// its two scoped locks, and the annotations that tie data to the mutex
// guarding it:
//
//   base::Mutex mu_;
//   int count_ SITE_GUARDED_BY(mu_) = 0;
//   void Bump() SITE_EXCLUDES(mu_) { base::MutexLock lock(mu_); ++count_; }
//
// The types are std::mutex, std::unique_lock, std::condition_variable and
// std::shared_mutex underneath, with the same cost. Under compilers without the
// analysis (g++) the annotations expand to nothing.
//
// Thread-safety: Mutex and CondVar are meant to be shared between threads;
// a MutexLock belongs to the thread that made it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define SITE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SITE_THREAD_ANNOTATION(x)
#endif

// The data is read and written only with the mutex held.
#define SITE_GUARDED_BY(x) SITE_THREAD_ANNOTATION(guarded_by(x))
// The pointed-to data is read and written only with the mutex held.
#define SITE_PT_GUARDED_BY(x) SITE_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the mutex held, and returns with it held.
#define SITE_REQUIRES(...) \
  SITE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called with the mutex held at least shared (for reading).
#define SITE_REQUIRES_SHARED(...) \
  SITE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the mutex itself: callers must not hold it.
#define SITE_EXCLUDES(...) SITE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SITE_ACQUIRE(...) \
  SITE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SITE_ACQUIRE_SHARED(...) \
  SITE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SITE_RELEASE(...) \
  SITE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SITE_RELEASE_SHARED(...) \
  SITE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SITE_TRY_ACQUIRE(...) \
  SITE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SITE_ASSERT_CAPABILITY(x) SITE_THREAD_ANNOTATION(assert_capability(x))
#define SITE_CAPABILITY(x) SITE_THREAD_ANNOTATION(capability(x))
#define SITE_SCOPED_CAPABILITY SITE_THREAD_ANNOTATION(scoped_lockable)
// For the rare function whose locking the analysis cannot follow; say why
// beside it.
#define SITE_NO_THREAD_SAFETY_ANALYSIS \
  SITE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace site::base {

class CondVar;
class MutexLock;

class SITE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() SITE_ACQUIRE() { mu_.lock(); }
  void Unlock() SITE_RELEASE() { mu_.unlock(); }
  bool TryLock() SITE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the mutex is held here (checked by nothing).
  void AssertHeld() const SITE_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; Unlock and Lock let go of it
// for a while in between.
class SITE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) SITE_ACQUIRE(mu) : lock_(mu.mu_) {}
  // Takes over `mu`, which this thread already holds (after TryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) SITE_REQUIRES(mu)
      : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() SITE_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() SITE_RELEASE() { lock_.unlock(); }
  void Lock() SITE_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits release the lock's mutex while they block and hold it again when
// they return; wake-ups may be spurious, so callers wait in a loop over
// their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A mutex that readers may hold together: a WriterLock holds it alone, a
// ReaderLock beside other ReaderLocks. Data SITE_GUARDED_BY it is read
// under either lock and written only under a WriterLock.
class SITE_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() SITE_ACQUIRE() { mu_.lock(); }
  void Unlock() SITE_RELEASE() { mu_.unlock(); }
  void LockShared() SITE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() SITE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` alone from construction to destruction.
class SITE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) SITE_ACQUIRE(mu) : mu_(mu) {
    mu_.Lock();
  }
  ~WriterLock() SITE_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared from construction to destruction.
class SITE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) SITE_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReaderLock() SITE_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace site::base
