/*
 * Writes whole lines to standard error or to the result descriptor, both under one mutex so that
 * lines from different threads do not mix. The result descriptor starts as standard output and
 * changes when the plug-in's output is routed elsewhere.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "tolvan_support/write_all.h"

namespace tolvan_sim {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

int result_fd = STDOUT_FILENO;

}  // namespace

void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(outputMutex());
  tolvan_support::writeAll(STDERR_FILENO, text);
}

void errorLine(const std::string& message) { logLine("tolvan-sim: " + message); }

void resultLine(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(outputMutex());
  // The plug-in writes through stdio; what it left in the buffer belongs before this.
  std::fflush(stdout);
  tolvan_support::writeAll(result_fd, text);
}

bool routePluginOutput(PluginOutput where) {
  if (where == PluginOutput::STDOUT) return true;
  // Text still buffered belongs to the old destination; unflushed, it would come out at the new
  // one.
  std::fflush(stdout);
  // Asking for 3 or higher keeps the copy clear of the standard descriptors, and close-on-exec
  // keeps it out of programs started later.
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return false;
  const int target =
      where == PluginOutput::STDERR ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0 || ::dup2(target, STDOUT_FILENO) < 0) {
    if (target > STDERR_FILENO) ::close(target);
    ::close(saved);
    return false;
  }
  if (target > STDERR_FILENO) ::close(target);
  // Set only after dup2 has succeeded, so after a failure results still go to the unchanged
  // descriptor 1.
  result_fd = saved;
  return true;
}

std::string formatResult(const tq3_program_api::CmdResult<void*>& result) {
  return std::string("result=") + tq3_program_api::toString(result.result_) +
         " code=" + std::to_string(result.code_) + " message=" + result.message_;
}

}  // namespace tolvan_sim
