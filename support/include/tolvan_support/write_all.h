// Writing a whole buffer to a descriptor: write(2) may take only part of it (a pipe with little
// room, a signal arriving mid-way), and a signal before any byte is taken fails it with EINTR.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tolvan_support {

/// Writes all `size` bytes at `data` to `fd`, in as many write calls as it takes, retrying a
/// call that a signal interrupted. Any thread. True once every byte is written; false on an
/// error (errno says which) or if the descriptor takes no byte, with an unknown part written.
inline bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

/// writeAll for the bytes of `text`.
inline bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, text.data(), text.size());
}

}  // namespace tolvan_support
