#pragma once
// Clang's thread-safety attributes (empty on other compilers) and a mutex that
// carries them: libstdc++'s std::mutex is not annotated, so fields guarded by
// one are not checked. Clang builds warn with -Wthread-safety and fail on it.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZELKO_THREAD_ATTR(x) __attribute__((x))
#else
#define ZELKO_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) ZELKO_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY ZELKO_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) ZELKO_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) ZELKO_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZELKO_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZELKO_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZELKO_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELKO_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELKO_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELKO_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELKO_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZELKO_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELKO_THREAD_ATTR(no_thread_safety_analysis)

namespace zelko {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a mutex already locked (after a try_lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope, with early unlock and a condition variable's wait.
// A wait releases and retakes the mutex inside; to the analysis it stays held.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lock_, t);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelko
