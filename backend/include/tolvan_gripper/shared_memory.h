// Named POSIX shared-memory records and the locked cells inside them.
//
// Every type here is plain data without pointers, so its bytes mean the same in every
// process that maps them. The cell mutex is a robust, process-shared POSIX mutex: a
// process that dies while holding it does not freeze the other processes.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace vomu_tolvan_gripper {

/// A robust, process-shared POSIX mutex in place (40 bytes on x86-64 Linux).
///
/// Works with boost::interprocess::scoped_lock. Only the process that creates the record
/// constructs it; attaching processes use it as they find it. When the owner died holding
/// it, lock() takes it over, marks it consistent and reports the recovery through
/// lockRecovering(); a mutex that cannot be recovered throws
/// boost::interprocess::lock_exception.
class RobustMutex {
 public:
  RobustMutex();
  RobustMutex(const RobustMutex&) = delete;
  RobustMutex& operator=(const RobustMutex&) = delete;
  // Never destroyed: the record lives as long as any process maps it.
  ~RobustMutex() = default;

  void lock() { (void)lockRecovering(); }
  /// Locks; true if the previous owner had died holding the lock.
  bool lockRecovering();
  bool try_lock();
  void unlock();

 private:
  /// The slow path of lockRecovering(): an owner died (take over) or locking failed (throw).
  [[gnu::cold, gnu::noinline]] bool recoverLock(int rc) {
    if (rc == EOWNERDEAD) {
      if (pthread_mutex_consistent(&mutex_) != 0) {
        pthread_mutex_unlock(&mutex_);
        throw boost::interprocess::lock_exception();
      }
      return true;
    }
    throw boost::interprocess::lock_exception();
  }

  pthread_mutex_t mutex_;
};

inline RobustMutex::RobustMutex() {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) throw boost::interprocess::interprocess_exception(rc);
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw boost::interprocess::interprocess_exception(rc);
}

inline bool RobustMutex::lockRecovering() {
  const int rc = pthread_mutex_lock(&mutex_);
  // The common case stays small enough to inline into every cell operation.
  if (__builtin_expect(rc == 0, 1)) return false;
  return recoverLock(rc);
}

inline bool RobustMutex::try_lock() {
  const int rc = pthread_mutex_trylock(&mutex_);
  if (rc == 0) return true;
  if (rc == EBUSY) return false;
  if (rc == EOWNERDEAD) {
    if (pthread_mutex_consistent(&mutex_) != 0) {
      pthread_mutex_unlock(&mutex_);
      throw boost::interprocess::lock_exception();
    }
    return true;
  }
  throw boost::interprocess::lock_exception();
}

inline void RobustMutex::unlock() { pthread_mutex_unlock(&mutex_); }

static_assert(sizeof(RobustMutex) == 40, "the cell mutex occupies 40 bytes in every record");

/// What a cell does with its value when it takes over the lock of a process that died
/// holding it. Values copied in one store need nothing; wider values specialise this.
template <typename T>
struct OwnerDiedRepair {
  static void apply(T&) {}
};

namespace detail {
/// Holds a cell's lock for one operation and repairs the value after an owner died.
template <typename T>
class CellLock {
 public:
  CellLock(RobustMutex& mutex, T& value) : mutex_(mutex) {
    if (__builtin_expect(mutex_.lockRecovering(), false)) repair(value);
  }
  ~CellLock() { mutex_.unlock(); }
  CellLock(const CellLock&) = delete;
  CellLock& operator=(const CellLock&) = delete;

 private:
  // Out of line, so that a repair as heavy as rebuilding the zero load does not widen the
  // frame of every lock/copy/unlock.
  [[gnu::cold, gnu::noinline]] static void repair(T& value) { OwnerDiedRepair<T>::apply(value); }

  RobustMutex& mutex_;
};
}  // namespace detail

/// A value guarded by a process-shared mutex. Each operation is one lock, one plain copy
/// and one unlock.
template <typename T>
class SynchronizedData {
  static_assert(std::is_trivially_copyable<T>::value, "cells hold plain values");

 public:
  SynchronizedData() : data_() {}

  /// A copy of the value, taken under the lock.
  T get() {
    detail::CellLock<T> lock(mutex_, data_);
    return data_;
  }
  /// Stores `value` under the lock. Taken by reference, so that an 80-byte payload is
  /// copied once, straight into the record.
  void set(const T& value) {
    detail::CellLock<T> lock(mutex_, data_);
    data_ = value;
  }
  /// Stores `value` and returns the previous value, in one locked step.
  T exchange(const T& value) {
    detail::CellLock<T> lock(mutex_, data_);
    T old = data_;
    data_ = value;
    return old;
  }

  T data_;
  RobustMutex mutex_;
};

/// The shared request counter.
class SynchronizedIncrement {
 public:
  SynchronizedIncrement() : data_(0) {}

  /// Adds 1 and returns the new value (1 on a fresh counter).
  std::uint64_t increment() {
    detail::CellLock<std::uint64_t> lock(mutex_, data_);
    return ++data_;
  }
  std::uint64_t get() {
    detail::CellLock<std::uint64_t> lock(mutex_, data_);
    return data_;
  }

  std::uint64_t data_;
  RobustMutex mutex_;
};

/// One named POSIX shared-memory object holding one record of type T.
///
/// create() replaces any object of the name with a fresh one (permission bits 0644,
/// whatever the umask); attach() maps an existing one; destroy() removes the name only.
/// Failures throw boost::interprocess::interprocess_exception and leave the instance as it
/// was: getData() never yields the address of a mapping that is gone.
template <typename T>
class SharedMemoryObject {
 public:
  explicit SharedMemoryObject(std::string id) : id_(std::move(id)) {}
  ~SharedMemoryObject() = default;  // the mapped_region unmaps
  SharedMemoryObject(const SharedMemoryObject&) = delete;
  SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

  void create();
  void attach();
  void destroy() { boost::interprocess::shared_memory_object::remove(id_.c_str()); }
  /// The record, or null while this instance has no mapping.
  T* getData() const { return data_; }
  const std::string& name() const { return id_; }

 private:
  std::string id_;
  boost::interprocess::mapped_region shm_region_;
  T* data_ = nullptr;
};

template <typename T>
void SharedMemoryObject<T>::create() {
  namespace bip = boost::interprocess;
  destroy();
  // Boost sets the bits on the new object itself, so the umask does not narrow them.
  bip::shared_memory_object object(bip::create_only, id_.c_str(), bip::read_write,
                                   bip::permissions(0644));
  object.truncate(sizeof(T));
  bip::mapped_region region(object, bip::read_write, 0, 0);
  // Build the record in the new mapping before giving up the old one, so a failure keeps
  // the old, still valid mapping and data_.
  void* address = region.get_address();
  std::memset(address, 0, sizeof(T));
  T* record = new (address) T();
  shm_region_.swap(region);
  data_ = record;
}

template <typename T>
void SharedMemoryObject<T>::attach() {
  namespace bip = boost::interprocess;
  bip::shared_memory_object object(bip::open_only, id_.c_str(), bip::read_write);
  object.truncate(sizeof(T));
  bip::mapped_region region(object, bip::read_write, 0, 0);
  shm_region_.swap(region);
  data_ = static_cast<T*>(shm_region_.get_address());
}

}  // namespace vomu_tolvan_gripper
