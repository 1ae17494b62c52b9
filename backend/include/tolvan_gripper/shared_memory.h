// Named POSIX shared-memory records and the locked cells inside them.
//
// Every type here is plain data without pointers, so its bytes mean the same in every
// process that maps them. The cell mutex is a robust, process-shared POSIX mutex: a
// process that dies while holding it does not freeze the other processes.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "tolvan_gripper/contract_error.h"
#include "tolvan_gripper/record_names.h"

namespace vomu_tolvan_gripper {

/// A robust, process-shared POSIX mutex in place (40 bytes on x86-64 Linux).
///
/// Works with boost::interprocess::scoped_lock. Only the process that creates the record
/// constructs it; attaching processes use it as they find it. When the owner died holding
/// it, lock() takes it over, marks it consistent and reports the recovery through
/// lockRecovering(); a mutex that cannot be recovered throws
/// boost::interprocess::lock_exception, as Boost's own mutexes do. Construction throws
/// ContractError with the system error when the mutex cannot be set up.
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
  if (rc != 0) throw ContractError(boost::interprocess::error_info(rc));
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw ContractError(boost::interprocess::error_info(rc));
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
  /// Stores `value` only while the cell holds `expected` (compared bytewise), in one
  /// locked step; true if it did.
  bool compareExchange(const T& expected, const T& value) {
    detail::CellLock<T> lock(mutex_, data_);
    if (std::memcmp(&data_, &expected, sizeof(T)) != 0) return false;
    data_ = value;
    return true;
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

/// What create() and attach() throw for an object they refuse or cannot set up: a
/// ContractError (so Boost's interprocess_exception) with its error code and system error
/// number, and a text that names the object and the reason.
class SharedMemoryError : public ContractError {
 public:
  SharedMemoryError(const boost::interprocess::error_info& error, std::string text)
      : ContractError(error, std::move(text)) {}
};

namespace detail {
/// `value` in decimal. (snprintf: std::to_string of wide types would leave weak template
/// symbols in the plug-in's export table.)
inline std::string decimal(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  return text;
}

/// An interprocess_exception with `error` (its code and, where there is one, the system
/// error number) and the text "shared memory object '<name>' <what>".
inline SharedMemoryError objectError(const boost::interprocess::error_info& error,
                                     const std::string& name, const std::string& what) {
  return SharedMemoryError(error, "shared memory object '" + name + "' " + what);
}

/// The error of `e`: its system error number where it has one, else its code.
inline boost::interprocess::error_info errorOf(
    const boost::interprocess::interprocess_exception& e) {
  namespace bip = boost::interprocess;
  return e.get_native_error() != 0 ? bip::error_info(e.get_native_error())
                                   : bip::error_info(e.get_error_code());
}

/// The system error `error` as its text and its name: "Read-only file system (EROFS)".
inline std::string systemError(int error) {
  const char* code = ::strerrorname_np(error);
  return std::system_category().message(error) + " (" + (code ? code : "?") + ")";
}

/// Removes the name `name`; 0 if it is gone (or was never there), else the system error
/// number of the refusal.
inline int removeName(const std::string& name) {
  const std::string posix_name = "/" + name;
  if (::shm_unlink(posix_name.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

/// Removes the name `name` only while it still refers to `own` (device and inode): another
/// process may have removed it and made a new object under it meanwhile, which is not
/// ours to remove.
inline void removeOwnObject(const std::string& name, const std::string& path,
                            const struct stat& own) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino) return;
  (void)removeName(name);
}

/// Creates the object `name` exclusively (`create` true: mode 0644, which Boost sets on the
/// new object itself, so the umask does not narrow it) or opens the existing one, for
/// reading and writing; a failure is thrown again with the object's name in its text.
/// `removal_error`: for creation, why the name could not be removed just before (0: it was
/// removed or absent), which tells an object that stayed from one made anew meanwhile.
inline boost::interprocess::shared_memory_object openObject(bool create, const std::string& name,
                                                            int removal_error = 0) {
  namespace bip = boost::interprocess;
  try {
    if (create) {
      return bip::shared_memory_object(bip::create_only, name.c_str(), bip::read_write,
                                       bip::permissions(0644));
    }
    return bip::shared_memory_object(bip::open_only, name.c_str(), bip::read_write);
  } catch (const bip::interprocess_exception& e) {
    if (e.get_error_code() == bip::already_exists_error) {
      // Exclusive creation: an object that is there now is refused, never reused.
      if (removal_error == 0) {
        throw objectError(bip::already_exists_error, name,
                          "was made anew by another process while this one made it "
                          "(two creators at once?): refused");
      }
      if (removal_error == EACCES || removal_error == EPERM) {
        // Another user made it in the sticky shared-memory folder.
        throw objectError(bip::already_exists_error, name,
                          "exists and cannot be removed (made by another user?): refused");
      }
      throw objectError(
          bip::error_info(removal_error), name,
          "exists and cannot be removed: " + systemError(removal_error) + ": refused");
    }
    const char* doing = create ? "cannot be created: " : "cannot be opened: ";
    throw objectError(errorOf(e), name, doing + std::string(e.what()));
  }
}

/// A kept descriptor is not handed to programs this process starts: a serving lock must
/// end with the process that took it.
inline void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

/// Maps all of `object` read-write and shared; a failure names the object.
inline boost::interprocess::mapped_region mapObject(
    const boost::interprocess::shared_memory_object& object, const std::string& name) {
  namespace bip = boost::interprocess;
  try {
    return bip::mapped_region(object, bip::read_write, 0, 0);
  } catch (const bip::interprocess_exception& e) {
    throw objectError(errorOf(e), name, std::string("cannot be mapped: ") + e.what());
  }
}

/// Refuses an object that another user could have forged or could change: it must be a
/// regular object with one name, owned by this process's user or by root, and writable by
/// its owner only. Throws SharedMemoryError (security_error) whose text names the object,
/// what was found and the rule; ContractError with the system error when fstat fails.
inline struct stat checkTrustedObject(int fd, const std::string& name) {
  namespace bip = boost::interprocess;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ContractError(bip::error_info(errno));
  std::string reason;
  if (!S_ISREG(st.st_mode)) {
    reason = "is not a regular shared-memory object";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    reason = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
             std::to_string(::geteuid()) +
             ") or root; only records made by this user or root are trusted";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
             std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
  } else if (st.st_nlink == 0) {
    // Its name went between opening and checking: another process removed it (another
    // creator making the object afresh, or a destroy).
    throw objectError(bip::not_found_error, name,
                      "was removed by another process while this one opened it: refused");
  } else if (st.st_nlink != 1) {
    // A second name may be a link another user made to a file of root's elsewhere.
    reason = "has " + decimal(static_cast<long long>(st.st_nlink)) + " links, not 1 (a hard link?)";
  }
  if (!reason.empty()) throw objectError(bip::security_error, name, reason + ": refused");
  return st;
}

/// Refuses an object whose size is not the record's: it is not a record of this kind,
/// and resizing it could make the first access fault on a full shared-memory folder.
inline void checkRecordSize(const struct stat& st, std::size_t expected, const std::string& name) {
  if (st.st_size == static_cast<off_t>(expected)) return;
  throw objectError(boost::interprocess::size_error, name,
                    "has " + decimal(st.st_size) + " bytes, a record has " +
                        decimal(static_cast<long long>(expected)) + ": refused");
}
}  // namespace detail

/// One named POSIX shared-memory object holding one record of type T.
///
/// create() replaces any object of the name with a fresh one (permission bits 0644,
/// whatever the umask); attach() maps an existing one; destroy() removes the name only.
/// Failures throw SharedMemoryError (a ContractError, so Boost's interprocess_exception)
/// whose text names the object, and leave the instance as it was.
///
/// Threads: create(), attach() and destroy() run on the host's lifecycle thread; lease(),
/// getData() and mapsCurrentObject() may be called on any thread at the same time, and
/// each HeldLease on the one thread that keeps it.
///
/// Mappings: attach() of the object already mapped keeps that mapping. A mapping that
/// create() or attach() replaces is unmapped as soon as no Lease (nor HeldLease) holds it,
/// at once when none does, so an operation that holds a lease never reads unmapped memory
/// while the host re-binds, and re-binding does not pile up mappings.
///
/// Trust: only regular objects with one link that this user (or root) made and nobody
/// else may write, of exactly the record's size, are used: attach() refuses any other
/// (security_error, size_error), and create() never takes over an object of the name that
/// it could not remove (already_exists_error; the system error where the removal failed
/// otherwise, e.g. EROFS on a read-only folder), so a forged record is never trusted.
///
/// Creators at once: create() removes and remakes the name whether or not other processes
/// are at it too. One that fails (another creator removed its new object, or made one of
/// its own in between; the text says so) leaves under the name what is there: its clean-up
/// removes only an object it made itself.
template <typename T>
class SharedMemoryObject {
 public:
  /// One mapping of the object, with the object's descriptor kept open beside it;
  /// unmapped and closed when the last Lease of it goes.
  ///
  /// Serving: a monitor that works on the mapping holds a shared open-file-description
  /// lock on the object (serve() .. unserve()). The kernel drops that lock when the
  /// description is closed, so a process that ends, however it ends, serves nothing any
  /// more. Any process asks with servedElsewhere(); this process's own serving shows in
  /// servedHere().
  class Mapping {
   public:
    Mapping(boost::interprocess::mapped_region region, T* record, const struct stat& st,
            const std::string* path, boost::interprocess::shared_memory_object object)
        : region_(std::move(region)),
          record_(record),
          dev_(st.st_dev),
          ino_(st.st_ino),
          path_(path),
          object_(std::move(object)) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    /// The record at the start of the mapping.
    T* record() const { return record_; }
    /// True if both map the same object (device and inode), whatever their addresses.
    bool sameObject(const Mapping& other) const { return dev_ == other.dev_ && ino_ == other.ino_; }
    /// True if `st` describes this mapping's object.
    bool isObject(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
    /// True while the name still refers to this mapping's object; false once the name was
    /// removed or remade. One stat() call, no allocation.
    bool isCurrentObject() const {
      struct stat st {};
      return ::stat(path_->c_str(), &st) == 0 && isObject(st);
    }

    /// Marks the object served by a monitor of this process: the first call takes the
    /// shared lock. False if the kernel refused the lock (the mark is kept, so this
    /// process still counts it served). Calls pair with unserve(); any thread.
    bool serve() const {
      if (servers_.fetch_add(1) != 0) return true;
      return lockObject(F_RDLCK);
    }
    /// Ends one serve(); the last one lets the lock go.
    void unserve() const {
      if (servers_.fetch_sub(1) == 1) (void)lockObject(F_UNLCK);
    }
    /// True while a monitor of this process serves the mapping. One atomic load.
    bool servedHere() const { return servers_.load(std::memory_order_acquire) != 0; }
    /// True while a monitor holds the serving lock on this object through another open
    /// description: one of another process, or of another instance of this one. One
    /// fcntl() call. Locks of this mapping's own description are not seen (servedHere()).
    bool servedElsewhere() const {
      struct flock probe {};
      probe.l_type = F_WRLCK;  // conflicts with any shared lock held elsewhere
      probe.l_whence = SEEK_SET;
      return ::fcntl(descriptor(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }
    /// True if a request posted to this mapping reaches a monitor: one serves it here or
    /// elsewhere, or the name still refers to the object (a monitor that attaches finds
    /// it). At most one fcntl() and one stat() call.
    bool isServed() const { return servedHere() || servedElsewhere() || isCurrentObject(); }

   private:
    int descriptor() const { return object_.get_mapping_handle().handle; }
    bool lockObject(short type) const {
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole object
      return ::fcntl(descriptor(), F_OFD_SETLK, &lock) == 0;
    }

    boost::interprocess::mapped_region region_;
    T* record_;
    dev_t dev_;
    ino_t ino_;
    const std::string* path_;  // the owning instance's; the instance outlives its leases
    boost::interprocess::shared_memory_object object_;  // open while mapped: the lock's
    mutable std::atomic<int> servers_{0};
  };
  /// Keeps one mapping mapped while held; null when the instance has none.
  using Lease = std::shared_ptr<const Mapping>;

  /// A lease that one thread keeps from call to call, renewed only when the instance has
  /// installed another mapping since: while nothing is replaced, a call is one atomic load
  /// and takes no lease. Whoever keeps it must release() it once it stops calling, or the
  /// mapping it holds stays mapped. Not for several threads at once; must not outlive the
  /// instance.
  class HeldLease {
   public:
    /// `serving`: the lease also serves the mapping it holds (Mapping::serve()), from the
    /// call that takes it until the lease moves on or is released: for a monitor.
    explicit HeldLease(const SharedMemoryObject& object, bool serving = false)
        : object_(object), serving_(serving) {}
    ~HeldLease() { release(); }
    HeldLease(const HeldLease&) = delete;
    HeldLease& operator=(const HeldLease&) = delete;

    /// The newest mapping's record, or null while the instance has none. Valid until the
    /// next call or release().
    T* record() {
      const std::uint64_t generation = object_.generation_.load(std::memory_order_acquire);
      if (__builtin_expect(generation != generation_, 0)) renew(generation);
      return record_;
    }
    /// Lets the mapping go; the next record() takes a new lease.
    void release() {
      if (serving_ && lease_) lease_->unserve();
      lease_.reset();
      record_ = nullptr;
      generation_ = NONE;
    }

   private:
    static constexpr std::uint64_t NONE = UINT64_MAX;  // a generation no instance reaches

    // Out of line: a lease is taken only after a create() or attach() mapped anew.
    [[gnu::noinline]] void renew(std::uint64_t generation) {
      Lease next = object_.lease();
      // The new mapping is served before the old one is let go: an object mapped by both
      // stays served throughout.
      if (serving_ && next) next->serve();
      if (serving_ && lease_) lease_->unserve();
      lease_ = std::move(next);
      record_ = lease_ ? lease_->record() : nullptr;
      generation_ = generation;
    }

    const SharedMemoryObject& object_;
    const bool serving_;
    Lease lease_;
    T* record_ = nullptr;
    std::uint64_t generation_ = NONE;
  };

  explicit SharedMemoryObject(std::string id) : id_(std::move(id)), path_(shmPath(id_)) {}
  /// Unmaps the newest mapping unless a lease still holds it. Leases must not outlive the
  /// instance.
  ~SharedMemoryObject() = default;
  SharedMemoryObject(const SharedMemoryObject&) = delete;
  SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

  /// Makes a fresh object of this name, reserves its memory, maps it and builds the record.
  void create();
  /// Maps the existing object of this name, or keeps the mapping if it is the same object.
  void attach();
  void destroy() { boost::interprocess::shared_memory_object::remove(id_.c_str()); }
  /// The newest mapping, held for as long as the caller keeps the lease. Any thread.
  Lease lease() const { return std::atomic_load(&mapping_); }
  /// The record of the newest mapping, or null while this instance has no mapping. The
  /// address stays valid until a create() or attach() maps another object; hold a lease()
  /// instead where the host may re-bind meanwhile.
  T* getData() const { return data_.load(std::memory_order_acquire); }
  const std::string& name() const { return id_; }

  /// True while the name still refers to the object of the newest mapping; false once the
  /// name was removed or remade, or before any mapping. One stat() call, no allocation.
  bool mapsCurrentObject() const {
    const Lease mapping = lease();
    return mapping != nullptr && mapping->isCurrentObject();
  }

 private:
  /// Makes `mapping` the newest; the one it replaces goes when its last lease does.
  void install(std::shared_ptr<const Mapping> mapping) {
    data_.store(mapping->record(), std::memory_order_release);
    std::atomic_store(&mapping_, std::move(mapping));
    // After the store: a HeldLease that sees the new count leases this mapping or a newer.
    generation_.fetch_add(1, std::memory_order_release);
  }

  std::string id_;
  std::string path_;
  std::shared_ptr<const Mapping> mapping_;  // read and replaced with the atomic functions
  std::atomic<T*> data_{nullptr};
  // Counts the mappings installed; written by install() only.
  std::atomic<std::uint64_t> generation_{0};
};

template <typename T>
void SharedMemoryObject<T>::create() {
  namespace bip = boost::interprocess;
  const int removal_error = detail::removeName(id_);
  bip::shared_memory_object object = detail::openObject(true, id_, removal_error);
  const int fd = object.get_mapping_handle().handle;
  struct stat own {};
  const bool own_known = ::fstat(fd, &own) == 0;
  try {
    detail::closeOnExec(fd);
    const struct stat st = detail::checkTrustedObject(fd, id_);
    // Reserve the pages now: on tmpfs a size alone reserves nothing, and the first write
    // to a page a full folder cannot supply would kill the process with SIGBUS.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(sizeof(T)));
    if (rc != 0) {
      throw detail::objectError(bip::error_info(rc), id_,
                                "cannot reserve " +
                                    detail::decimal(static_cast<long long>(sizeof(T))) +
                                    " bytes: " + detail::systemError(rc));
    }
    bip::mapped_region region = detail::mapObject(object, id_);
    // Build the record in the new mapping before giving up the old one, so a failure keeps
    // the old, still valid mapping and data_.
    void* address = region.get_address();
    std::memset(address, 0, sizeof(T));
    T* record = new (address) T();
    install(
        std::make_shared<const Mapping>(std::move(region), record, st, &path_, std::move(object)));
  } catch (...) {
    // A half-made object is no record: nobody may find it under the name. Only this
    // one: another creator may have made the name anew meanwhile.
    if (own_known) detail::removeOwnObject(id_, path_, own);
    throw;
  }
}

template <typename T>
void SharedMemoryObject<T>::attach() {
  namespace bip = boost::interprocess;
  bip::shared_memory_object object = detail::openObject(false, id_);
  const int fd = object.get_mapping_handle().handle;
  detail::closeOnExec(fd);
  const struct stat st = detail::checkTrustedObject(fd, id_);
  detail::checkRecordSize(st, sizeof(T), id_);
  // The object already mapped: mapping it again would only add a mapping.
  const Lease current = lease();
  if (current != nullptr && current->isObject(st)) return;
  bip::mapped_region region = detail::mapObject(object, id_);
  T* record = static_cast<T*>(region.get_address());
  install(
      std::make_shared<const Mapping>(std::move(region), record, st, &path_, std::move(object)));
}

}  // namespace vomu_tolvan_gripper
