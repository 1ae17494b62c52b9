// Named POSIX shared-memory records and the locked cells inside them.
//
// Every type here is plain data without pointers, so its bytes mean the same in every
// process that maps them. The cell mutex is a robust, process-shared POSIX mutex: a
// process that dies while holding it does not freeze the other processes.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/interprocess/errors.hpp>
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
  recoverLock(rc);  // a dead owner's lock is taken over; any other failure throws
  return true;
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

namespace detail {
/// Where Linux keeps the POSIX shared-memory object of `name`.
inline std::string shmFilePath(const std::string& name) { return "/dev/shm/" + name; }

/// Refuses an object that another user could have forged or could change: it must be a
/// regular object owned by this process's user or by root, and writable by its owner only.
/// Throws boost::interprocess::interprocess_exception (security_error) with the reason.
inline struct stat checkTrustedObject(int fd, const std::string& name) {
  namespace bip = boost::interprocess;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw bip::interprocess_exception(bip::error_info(errno));
  std::string reason;
  if (!S_ISREG(st.st_mode)) {
    reason = "is not a regular shared-memory object";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    reason = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user or root";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
             std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
  }
  if (!reason.empty()) {
    const std::string message = "shared memory object '" + name + "' " + reason + ": refused";
    throw bip::interprocess_exception(bip::error_info(bip::security_error), message.c_str());
  }
  return st;
}
}  // namespace detail

/// One named POSIX shared-memory object holding one record of type T.
///
/// create() replaces any object of the name with a fresh one (permission bits 0644,
/// whatever the umask); attach() maps an existing one; destroy() removes the name only.
/// Failures throw boost::interprocess::interprocess_exception and leave the instance as it
/// was: getData() never yields the address of a mapping that is gone.
///
/// Threads: create(), attach() and destroy() run on the host's lifecycle thread; getData()
/// may be called on any thread at the same time. A mapping that create() or attach()
/// replaces stays mapped until the instance is destroyed, so an address that getData()
/// handed out earlier stays readable and writable while a command or the monitor still
/// uses it. Their number is bounded by the lifecycle calls (one page each).
///
/// Only objects this user (or root) made and nobody else may write are used: attach()
/// refuses any other with a security_error, and create() never takes over an object of
/// the name that it could not remove (already_exists_error), so a forged record is never
/// trusted.
template <typename T>
class SharedMemoryObject {
 public:
  explicit SharedMemoryObject(std::string id)
      : id_(std::move(id)), path_(detail::shmFilePath(id_)) {}
  ~SharedMemoryObject() = default;  // the mapped_regions unmap
  SharedMemoryObject(const SharedMemoryObject&) = delete;
  SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

  void create();
  void attach();
  void destroy() { boost::interprocess::shared_memory_object::remove(id_.c_str()); }
  /// The record of the newest mapping, or null while this instance has no mapping.
  T* getData() const { return data_.load(std::memory_order_acquire); }
  const std::string& name() const { return id_; }

  /// True while the name still refers to the object this instance mapped; false once the
  /// name was removed or remade (e.g. by a new controller's create()), or before any
  /// mapping. One stat() call, no allocation; callable from any thread.
  bool mapsCurrentObject() const {
    if (getData() == nullptr) return false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    return st.st_dev == mapped_dev_.load(std::memory_order_relaxed) &&
           st.st_ino == mapped_ino_.load(std::memory_order_relaxed);
  }

 private:
  /// Makes `region` the current mapping with its record at `record`; the mapping it
  /// replaces is kept, not unmapped.
  void install(boost::interprocess::mapped_region& region, T* record);
  /// Remembers which object the newest mapping shows, for mapsCurrentObject().
  void remember(const struct stat& st) {
    mapped_dev_.store(st.st_dev, std::memory_order_relaxed);
    mapped_ino_.store(st.st_ino, std::memory_order_relaxed);
  }

  std::string id_;
  std::string path_;
  boost::interprocess::mapped_region shm_region_;
  std::vector<boost::interprocess::mapped_region> replaced_regions_;
  std::atomic<T*> data_{nullptr};
  // Written by create()/attach(), read by waiting commands on other threads.
  std::atomic<dev_t> mapped_dev_{0};
  std::atomic<ino_t> mapped_ino_{0};
};

template <typename T>
void SharedMemoryObject<T>::install(boost::interprocess::mapped_region& region, T* record) {
  // Reserve first: once the new mapping is taken over, nothing may throw.
  if (shm_region_.get_address() != nullptr) replaced_regions_.reserve(replaced_regions_.size() + 1);
  shm_region_.swap(region);
  if (region.get_address() != nullptr) replaced_regions_.push_back(std::move(region));
  data_.store(record, std::memory_order_release);
}

template <typename T>
void SharedMemoryObject<T>::create() {
  namespace bip = boost::interprocess;
  destroy();
  // Exclusive creation: an object that is still there could not be removed (another user
  // made it in the sticky shared-memory folder) and is refused, never reused.
  bip::shared_memory_object object;
  try {
    // Boost sets the bits on the new object itself, so the umask does not narrow them.
    bip::shared_memory_object created(bip::create_only, id_.c_str(), bip::read_write,
                                      bip::permissions(0644));
    object.swap(created);
  } catch (const bip::interprocess_exception& e) {
    if (e.get_error_code() != bip::already_exists_error) throw;
    const std::string message = "shared memory object '" + id_ +
                                "' exists and cannot be removed (made by another user?): refused";
    throw bip::interprocess_exception(bip::error_info(bip::already_exists_error), message.c_str());
  }
  const struct stat st = detail::checkTrustedObject(object.get_mapping_handle().handle, id_);
  object.truncate(sizeof(T));
  bip::mapped_region region(object, bip::read_write, 0, 0);
  // Build the record in the new mapping before giving up the old one, so a failure keeps
  // the old, still valid mapping and data_.
  void* address = region.get_address();
  std::memset(address, 0, sizeof(T));
  T* record = new (address) T();
  remember(st);
  install(region, record);
}

template <typename T>
void SharedMemoryObject<T>::attach() {
  namespace bip = boost::interprocess;
  bip::shared_memory_object object(bip::open_only, id_.c_str(), bip::read_write);
  const struct stat st = detail::checkTrustedObject(object.get_mapping_handle().handle, id_);
  object.truncate(sizeof(T));
  bip::mapped_region region(object, bip::read_write, 0, 0);
  remember(st);
  install(region, static_cast<T*>(region.get_address()));
}

}  // namespace vomu_tolvan_gripper
