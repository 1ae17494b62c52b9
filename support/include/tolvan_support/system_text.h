// Thread-safe forms of the C library's error texts, for the programs and tests (not the
// plug-in): strerror and strsignal share one buffer between threads, and dlerror reports the
// last failure of whichever dl call ran before it.
#pragma once

#include <dlfcn.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace tolvan_support {

/// strerror's text for an errno value.
inline std::string errnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or in static storage.
  return ::strerror_r(error, buffer, sizeof buffer);
}

/// strsignal's text for a signal number (the C locale's: "Interrupt", "Terminated", ...).
inline std::string signalText(int signo) {
  const char* text = ::sigdescr_np(signo);
  return text != nullptr ? text : "Unknown signal " + std::to_string(signo);
}

namespace detail {
/// Held across each dl call and the dlerror that follows it.
inline std::mutex& dlMutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::string dlErrorText() {
  // Only under dlMutex(), right after the failed call, so the text is that call's.
  const char* text = ::dlerror();  // NOLINT(concurrency-mt-unsafe)
  return text != nullptr ? text : "";
}
}  // namespace detail

/// dlopen(path, flags). Null on failure, with dlerror's text ("" if none) in *error.
inline void* openLibrary(const std::string& path, int flags, std::string* error) {
  std::lock_guard<std::mutex> lock(detail::dlMutex());
  void* handle = ::dlopen(path.c_str(), flags);
  if (handle == nullptr) *error = detail::dlErrorText();
  return handle;
}

/// dlclose(handle). False on failure, with dlerror's text ("" if none) in *error.
inline bool closeLibrary(void* handle, std::string* error) {
  std::lock_guard<std::mutex> lock(detail::dlMutex());
  if (::dlclose(handle) == 0) return true;
  *error = detail::dlErrorText();
  return false;
}

}  // namespace tolvan_support
