// Copying the records' cells without their locks, from read-only mappings.
#include "tolvan_gripper/record_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "contract_text.h"

#ifndef __GLIBC__
#error "record_reader.cpp reads glibc's robust-mutex word; port it to this C library"
#endif

namespace vomu_tolvan_gripper {
namespace reader_detail {
namespace {

// glibc: the first int of pthread_mutex_t is the lock word; for a robust mutex it holds
// the owner's thread id, FUTEX_WAITERS and FUTEX_OWNER_DIED.
constexpr std::uint32_t OWNER_DIED_BIT = 0x40000000U;
constexpr std::uint32_t OWNER_TID_MASK = 0x3fffffffU;

std::uint32_t lockWord(const void* mutex) {
  return __atomic_load_n(static_cast<const std::uint32_t*>(mutex), __ATOMIC_ACQUIRE);
}

// Acquire loads, so the lock word read after the copy cannot be read before any of its
// bytes (a fence would do the same, but ThreadSanitizer does not model fences).
void copyBytes(unsigned char* out, const void* from, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) out[i] = __atomic_load_n(in + i, __ATOMIC_ACQUIRE);
}

}  // namespace

CopyOutcome copyCellBytes(unsigned char* out, unsigned char* scratch, const void* value,
                          std::size_t size, const void* mutex, std::chrono::milliseconds wait) {
  CopyOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::uint32_t before = lockWord(mutex);
    const std::uint32_t owner = before & OWNER_TID_MASK;
    copyBytes(out, value, size);
    copyBytes(scratch, value, size);
    const std::uint32_t after = lockWord(mutex);
    const bool settled = std::memcmp(out, scratch, size) == 0 && before == after;
    if (settled && owner == 0) {
      outcome.owner_died = (before & OWNER_DIED_BIT) != 0;
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still held: the copy is what the holder left; say who holds it.
      outcome.held_by = static_cast<pid_t>(owner);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace reader_detail

RecordFile::~RecordFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

bool RecordFile::open(const char* suffix, std::size_t size, std::string* error, bool* missing) {
  const std::string path = recordPath(suffix);
  struct stat st {};
  const int fd = openShmFile(path, O_RDONLY, 0, &st, error);
  *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return false;
  if (static_cast<std::size_t>(st.st_size) != size) {
    ::close(fd);
    *error = path + " has " + std::to_string(st.st_size) + " bytes, not the record's " +
             std::to_string(size) + ": not a record of this kind";
    return false;
  }
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int failure = errno;
  ::close(fd);
  if (address == MAP_FAILED) {
    *error = "cannot map " + path + ": " + contract_detail::errnoText(failure);
    return false;
  }
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = address;
  size_ = size;
  owner_ = st.st_uid;
  return true;
}

}  // namespace vomu_tolvan_gripper
