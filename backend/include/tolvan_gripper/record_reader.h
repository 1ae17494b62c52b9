// Reading the four shared records from outside the plug-in, read-only: for tools that
// inspect the records of any user without changing them (no lock taken, nothing resized,
// no repair written).
//
// A record is opened read-only and safely (no symbolic link followed, no FIFO waited on,
// one link, not writable by group or others), must have exactly its record's size, and is
// mapped PROT_READ. A cell is copied without its lock: the copy is taken while the lock is
// free and kept only when two copies agree, so a writer in the middle of a store is never
// seen half-way. A lock that stays held (by a stopped or stuck process) is waited for a
// bounded time and then reported, never waited on for ever.
//
// The lock state is read from the cell's mutex word, as glibc lays it out for a robust
// mutex (owner's thread id, with a bit the kernel sets when that owner died).
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/records.h"

#ifndef __GLIBC__
#error "record_reader.h reads glibc's robust-mutex word; port it to this C library"
#endif

namespace vomu_tolvan_gripper {

/// A copy of one cell's value, taken without its lock.
template <typename Value>
struct CellCopy {
  Value value{};
  /// The last holder of the cell's lock died holding it: the value may be torn. The next
  /// process that takes the lock repairs it (the payload becomes the zero load).
  bool owner_died = false;
  /// The thread id that held the lock all through the wait (0: the copy is a settled one).
  pid_t held_by = 0;
};

namespace reader_detail {

// glibc: the first int of pthread_mutex_t is the lock word; for a robust mutex it holds
// the owner's thread id, FUTEX_WAITERS and FUTEX_OWNER_DIED.
constexpr std::uint32_t OWNER_DIED_BIT = 0x40000000U;
constexpr std::uint32_t OWNER_TID_MASK = 0x3fffffffU;

inline std::uint32_t lockWord(const void* mutex) {
  return __atomic_load_n(static_cast<const std::uint32_t*>(mutex), __ATOMIC_ACQUIRE);
}

// Acquire loads, so the lock word read after the copy cannot be read before any of its
// bytes (a fence would do the same, but ThreadSanitizer does not model fences).
inline void copyBytes(unsigned char* out, const void* from, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) out[i] = __atomic_load_n(in + i, __ATOMIC_ACQUIRE);
}

}  // namespace reader_detail

/// Copies the value at `value` guarded by the robust mutex at `mutex`, waiting up to `wait`
/// for a lock that is held.
template <typename Value>
CellCopy<Value> copyCell(const void* value, const void* mutex, std::chrono::milliseconds wait) {
  static_assert(std::is_trivially_copyable<Value>::value, "cells hold plain values");
  CellCopy<Value> copy;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  unsigned char first[sizeof(Value)];
  unsigned char second[sizeof(Value)];
  for (;;) {
    const std::uint32_t before = reader_detail::lockWord(mutex);
    const std::uint32_t owner = before & reader_detail::OWNER_TID_MASK;
    reader_detail::copyBytes(first, value, sizeof(Value));
    reader_detail::copyBytes(second, value, sizeof(Value));
    const std::uint32_t after = reader_detail::lockWord(mutex);
    const bool settled = std::memcmp(first, second, sizeof(Value)) == 0 && before == after;
    if (settled && owner == 0) {
      copy.owner_died = (before & reader_detail::OWNER_DIED_BIT) != 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still held: the copy is what the holder left; say who holds it.
      copy.held_by = static_cast<pid_t>(owner);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::memcpy(&copy.value, first, sizeof(Value));
  return copy;
}

/// One record mapped read-only.
template <typename Record>
class RecordView {
 public:
  RecordView() = default;
  ~RecordView() {
    if (address_ != nullptr) ::munmap(address_, sizeof(Record));
  }
  RecordView(const RecordView&) = delete;
  RecordView& operator=(const RecordView&) = delete;

  /// Opens and maps the record of `suffix`. False with *error when it cannot (*missing
  /// when the name does not exist).
  bool open(const char* suffix, std::string* error, bool* missing) {
    const std::string path = recordPath(suffix);
    struct stat st {};
    const int fd = openShmFile(path, O_RDONLY, 0, &st, error);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return false;
    if (static_cast<std::size_t>(st.st_size) != sizeof(Record)) {
      ::close(fd);
      *error = path + " has " + std::to_string(st.st_size) + " bytes, not the record's " +
               std::to_string(sizeof(Record)) + ": not a record of this kind";
      return false;
    }
    void* address = ::mmap(nullptr, sizeof(Record), PROT_READ, MAP_SHARED, fd, 0);
    const int failure = errno;
    ::close(fd);
    if (address == MAP_FAILED) {
      *error = "cannot map " + path + ": " + contract_detail::errnoText(failure);
      return false;
    }
    address_ = address;
    owner_ = st.st_uid;
    return true;
  }

  uid_t owner() const { return owner_; }

  /// A copy of the record's value (see copyCell).
  template <typename Value>
  CellCopy<Value> copy(std::chrono::milliseconds wait) const {
    const auto* base = static_cast<const unsigned char*>(address_);
    return copyCell<Value>(base + offsetof(Record, data_), base + offsetof(Record, mutex_), wait);
  }

 private:
  void* address_ = nullptr;
  uid_t owner_ = static_cast<uid_t>(-1);
};

}  // namespace vomu_tolvan_gripper
