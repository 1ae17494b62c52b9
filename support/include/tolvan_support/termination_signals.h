// The termination signals of a program with threads, read from a file descriptor instead of
// a handler: tolvan-sim and tolvan-exporter stop through their own teardown this way.
#pragma once

#include <pthread.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>

#include "tolvan_support/system_text.h"

namespace tolvan_support {

/// Blocks SIGINT, SIGTERM and SIGHUP (a closed terminal ends a command as a kill does,
/// through its teardown) and returns a close-on-exec signalfd that reads them. Call before
/// any thread is started, so every thread inherits the mask and the signals are only read
/// from that descriptor. Throws std::runtime_error ("cannot block SIGINT/SIGTERM/SIGHUP",
/// "signalfd: ...") when it cannot. SIGPIPE keeps its default.
inline int blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw std::runtime_error("cannot block SIGINT/SIGTERM/SIGHUP");
  }
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + errnoText(errno));
  return fd;
}

}  // namespace tolvan_support
