// Lock ownership the compiler can check: clang's thread-safety attributes behind macros (empty
// under GCC), and Mutex / MutexLock, a std::mutex and its scoped lock carrying them. Shared
// members say which mutex guards them with GUARDED_BY; helpers that expect the lock held say
// REQUIRES. Used by every component that shares state between threads. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTRANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KESTRANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KESTRANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KESTRANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KESTRANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KESTRANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kestrane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For std::condition_variable and friends, which need the standard mutex itself.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for one scope. It is also a lock std::condition_variable_any can wait with: the
// wait lets go of the mutex through unlock() and takes it again through lock() before it
// returns, so a predicate passed to it runs with the mutex held (annotate it REQUIRES).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  // Takes over `mutex`, held already (by a TryLock that succeeded).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { mutex_.Lock(); }
  void unlock() RELEASE() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

// Waits on `cv` with `mutex` held (released while waiting, held again on return), like
// std::condition_variable::wait_for with a predicate; true when `ready` holds.
template <typename Duration, typename Predicate>
bool WaitFor(std::condition_variable& cv, Mutex& mutex, Duration timeout, Predicate ready) REQUIRES(mutex) {
  std::unique_lock lock(mutex.native(), std::adopt_lock);
  const bool result = cv.wait_for(lock, timeout, ready);
  lock.release();  // the caller's MutexLock still owns it
  return result;
}

// Waits on `cv` with `mutex` held (released while waiting, held again on return) until a
// notification, or a spurious wake-up: the caller's loop checks what it waits for.
inline void Wait(std::condition_variable& cv, Mutex& mutex) REQUIRES(mutex) {
  std::unique_lock lock(mutex.native(), std::adopt_lock);
  cv.wait(lock);
  lock.release();  // the caller's MutexLock still owns it
}

// The same with a predicate: returns once `ready` holds.
template <typename Predicate>
void Wait(std::condition_variable& cv, Mutex& mutex, Predicate ready) REQUIRES(mutex) {
  std::unique_lock lock(mutex.native(), std::adopt_lock);
  cv.wait(lock, ready);
  lock.release();  // the caller's MutexLock still owns it
}

}  // namespace kestrane
