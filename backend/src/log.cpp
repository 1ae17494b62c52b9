#include "log.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "tolvan_gripper/log_sink.h"

namespace vomu_tolvan_gripper {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  std::swap(currentSink(), sink);
  return sink;
}

namespace detail {

void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  const LogSink& sink = currentSink();
  if (sink) {
    sink(line);
  } else {
    // The line and its end in one insertion: a host that writes to standard output from
    // threads of its own never finds half a line in the buffer.
    std::cout << (line + '\n') << std::flush;
  }
}

}  // namespace detail
}  // namespace vomu_tolvan_gripper
