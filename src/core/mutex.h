// Mutexes the compiler can check. Under clang with -Wthread-safety (AVTO_THREAD_SAFETY,
// scripts/check-thread-safety.sh) a member marked GUARDED_BY(mu_) may only be touched while
// mu_ is held, a function marked REQUIRES(mu_) only called with it held and one marked
// EXCLUDES(mu_) only without it. Under other compilers the macros expand to nothing.
//
// std::lock_guard and std::scoped_lock carry no annotations, so the analysis cannot see what
// they hold: lock a Mutex with MutexLock, a SharedMutex with WriterLock or ReaderLock. A
// condition variable waits on the Mutex itself (std::condition_variable_any); a wait predicate
// is analysed on its own and needs REQUIRES(mu_).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define AVTO_TSA(x) __attribute__((x))
#else
#define AVTO_TSA(x)
#endif

#define CAPABILITY(x) AVTO_TSA(capability(x))
#define SCOPED_CAPABILITY AVTO_TSA(scoped_lockable)
#define GUARDED_BY(x) AVTO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) AVTO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) AVTO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) AVTO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) AVTO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) AVTO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) AVTO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) AVTO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) AVTO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) AVTO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) AVTO_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AVTO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) AVTO_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) AVTO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS AVTO_TSA(no_thread_safety_analysis)

namespace avto {

// std::mutex with annotations; usable with std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex with annotations: one writer or many readers.
class CAPABILITY("mutex") SharedMutex {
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

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace avto
