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

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/records.h"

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

/// What copyCellBytes() found besides the bytes.
struct CopyOutcome {
  bool owner_died = false;
  pid_t held_by = 0;
};

/// copyCell() for `size` bytes: copies the bytes at `value` into `out`, using `scratch` (as
/// large) for the second copy. Sleeps 1 ms between tries while the lock is held. Throws
/// nothing.
CopyOutcome copyCellBytes(unsigned char* out, unsigned char* scratch, const void* value,
                          std::size_t size, const void* mutex, std::chrono::milliseconds wait);

}  // namespace reader_detail

/// Copies the value at `value` guarded by the robust mutex at `mutex`, without taking the
/// lock. Any thread; throws nothing.
/// @param wait how long to wait for a lock that is held before copying what its holder left.
/// @return the copy; CellCopy::held_by says who held the lock all through the wait.
template <typename Value>
CellCopy<Value> copyCell(const void* value, const void* mutex, std::chrono::milliseconds wait) {
  static_assert(std::is_trivially_copyable<Value>::value, "cells hold plain values");
  unsigned char bytes[sizeof(Value)];
  unsigned char scratch[sizeof(Value)];
  const reader_detail::CopyOutcome outcome =
      reader_detail::copyCellBytes(bytes, scratch, value, sizeof(Value), mutex, wait);
  CellCopy<Value> copy;
  std::memcpy(&copy.value, bytes, sizeof(Value));
  copy.owner_died = outcome.owner_died;
  copy.held_by = outcome.held_by;
  return copy;
}

/// One shared-memory record file mapped read-only, whatever record it holds. Unmapped on
/// destruction. One thread opens it; once open, any thread may read it.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  /// Opens and maps the record of `suffix`, which must be `size` bytes long. Throws
  /// nothing but std::bad_alloc.
  /// @param[out] error why it cannot, naming the file.
  /// @param[out] missing true when the name does not exist.
  /// @return false with *error when it cannot (the file missing, refused by openShmFile(),
  /// of another size, not mappable).
  bool open(const char* suffix, std::size_t size, std::string* error, bool* missing);

  /// The mapped bytes; null before a successful open().
  const void* address() const { return address_; }
  /// The file's owner; -1 before a successful open().
  uid_t owner() const { return owner_; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
  uid_t owner_ = static_cast<uid_t>(-1);
};

/// One record mapped read-only. One thread opens it; once open, any thread may copy from it.
template <typename Record>
class RecordView {
 public:
  /// Opens and maps the record of `suffix` (see RecordFile::open). Throws nothing but
  /// std::bad_alloc.
  bool open(const char* suffix, std::string* error, bool* missing) {
    return file_.open(suffix, sizeof(Record), error, missing);
  }

  /// The record file's owner; -1 before a successful open().
  uid_t owner() const { return file_.owner(); }

  /// A copy of the record's value (see copyCell). Only after a successful open(); throws
  /// nothing.
  template <typename Value>
  CellCopy<Value> copy(std::chrono::milliseconds wait) const {
    const auto* base = static_cast<const unsigned char*>(file_.address());
    return copyCell<Value>(base + offsetof(Record, data_), base + offsetof(Record, mutex_), wait);
  }

 private:
  RecordFile file_;
};

}  // namespace vomu_tolvan_gripper
