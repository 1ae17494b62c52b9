// One controller at a time: the process that owns the four shared records holds an
// exclusive lock on a file beside them, with its pid written in it.
//
// The file lives in /dev/shm next to the records, so a private /dev/shm (a container, a
// test's own mount namespace) isolates the lock together with the records. It is never
// removed: removing a lock file that another process has open lets two holders exist.
// A clean release empties it; a holder that died leaves its pid behind, which is how a
// reader tells a crashed controller from one that stopped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tolvan_sim {

/// "/dev/shm/vomu_tolvan_gripper.tgr.lock"
std::string controllerLockPath();

/// The held lock; released (and the file emptied) on destruction.
class ControllerLock {
 public:
  /// Takes the lock and writes this process's pid into the file. When another process
  /// holds it, returns null with *holder set to its pid (0 if it wrote none). Other
  /// failures (the file cannot be opened) return null with *holder -1 and *error set.
  /// A reader probing the lock holds it for a moment, so a busy lock is tried again for
  /// up to a second before it counts as held.
  static std::unique_ptr<ControllerLock> acquire(pid_t* holder, std::string* error);
  ~ControllerLock();
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

 private:
  explicit ControllerLock(int fd) : fd_(fd) {}
  int fd_;
};

/// What a reader can tell about the controller without disturbing it.
struct ControllerState {
  enum Kind {
    NO_LOCK_FILE,  ///< no controller has run here since /dev/shm was made
    RUNNING,       ///< a process holds the lock
    STOPPED,       ///< nobody holds it; pid is that of a holder that died, 0 after a clean stop
  } kind = NO_LOCK_FILE;
  pid_t pid = 0;

  bool running() const { return kind == RUNNING; }
  /// "running (pid N)", "not running (records left by pid N, which is gone)", ...
  std::string describe() const;
};

/// Probes the lock with a shared, non-blocking attempt (released at once).
ControllerState probeController();

}  // namespace tolvan_sim
