// Another run of this program as a child process, and waiting for it to end without
// polling: on a process descriptor, together with the signals that cut the wait short.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvan_sim {

/// A child started by spawnSelf; `pid` 0 and `error` (an errno value) when it did not start.
/// Owns the child's process descriptor, and reaps the child at destruction if no wait did
/// (killing it first if it still runs).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// How a wait ended.
  enum class End { EXITED, SIGNALLED, TIMED_OUT, INTERRUPTED, FAILED };
  struct Outcome {
    End end = End::FAILED;
    int code = 0;  ///< the exit code (EXITED) or the signal's number (SIGNALLED)
  };

  bool started() const { return pid_ > 0; }
  int error() const { return error_; }

  /// Waits until the child ends or `deadline` passes; also ends (INTERRUPTED, the signal
  /// left unread) when `signal_fd` (a signalfd, or -1 for none) turns readable. The child is
  /// reaped when it ends. Any thread that owns the child.
  Outcome waitUntil(std::chrono::steady_clock::time_point deadline, int signal_fd = -1);
  /// Sends `signal` to the child if it was not reaped yet.
  void signal(int signal);
  /// SIGKILL, then waits for it to end.
  void kill();

 private:
  friend ChildProcess spawnSelf(std::vector<std::string> words);
  Outcome reap();

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int error_ = 0;
  bool reaped_ = false;
};

/// Starts this program (/proc/self/exe) with `words` as its argument vector (the first the
/// program's name), with the default handling and no block of SIGINT, SIGTERM, SIGHUP and
/// SIGPIPE, whatever this process does with them.
ChildProcess spawnSelf(std::vector<std::string> words);

}  // namespace tolvan_sim
