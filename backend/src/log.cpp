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
    std::cout << line << std::endl;
  }
}

}  // namespace detail
}  // namespace vomu_tolvan_gripper
