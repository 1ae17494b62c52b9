/*
 * Writes log lines to standard error with raw write calls under one mutex, and formats a command
 * result as text.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tolvan_sim {

void logLine(const std::string& line) {
  static std::mutex mutex;
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(mutex);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text; the loop sends the rest while the mutex keeps other
    // threads' lines out.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace tolvan_sim

namespace tolvan_sim {

std::string formatResult(const tq3_program_api::CmdResult<void*>& result) {
  return std::string("result=") + tq3_program_api::toString(result.result_) +
         " code=" + std::to_string(result.code_) + " message=" + result.message_;
}

}  // namespace tolvan_sim
