// The controller's lock and the state it publishes beside the records: the writer's side of
// the protocol that tolvan_gripper/controller_state.h describes and every tool reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "tolvan_gripper/controller_state.h"

namespace tolvan_sim {

using vomu_tolvan_gripper::controllerLockPath;
using vomu_tolvan_gripper::ControllerPhase;
using vomu_tolvan_gripper::ControllerState;
using vomu_tolvan_gripper::probeController;

/// The held controller lock. Its holder publishes its phase in the state file; on
/// destruction (a clean stop) it removes the state file and the lock file and releases the
/// lock. Not thread-safe: one thread (the controller's lifecycle thread) publishes.
class ControllerLock {
 public:
  /// Room reserved for the state file's next version (its text is shorter).
  static constexpr std::size_t STATE_ROOM = 4096;

  /// Takes the lock for this process, removes the state file's temporaries that an earlier
  /// controller of this user left when it was killed, and publishes "starting". A lock that
  /// is busy is tried again for up to a second, for a process that holds it for a moment (a
  /// cleaning test, a controller on its way out). Throws nothing but std::bad_alloc.
  /// @param[out] holder when the lock is held: the pid of the controller that holds it (0
  /// when that is not known); -1 when it failed otherwise.
  /// @param[out] error with *holder -1, why: an unsafe file at the lock's or the state's
  /// name, files of another user with the command that clears them, a live controller whose
  /// lock file was removed, ...
  /// @return the lock; null when it cannot be taken.
  static std::unique_ptr<ControllerLock> acquire(pid_t* holder, std::string* error);

  /// A clean stop: removes the state file (first, so that no later controller's state is
  /// removed) and the lock file, then releases the lock.
  ~ControllerLock();
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

  /// Replaces the state file with this phase, reason (ACTIVATION_FAILED) and port. The
  /// text goes into a temporary made (and its room reserved) beforehand, so a full
  /// /dev/shm does not stop it; the next one is made right after. Throws nothing but
  /// std::bad_alloc.
  /// @param[out] error why it cannot be written (another user's file at the name, a
  /// /dev/shm that was full already before the previous change).
  /// @return false with *error when it cannot be written.
  bool publish(ControllerPhase phase, const std::string& reason, int xmlrpc_port,
               std::string* error);

 private:
  explicit ControllerLock(int fd) : fd_(fd) {}

  // The next version of the state file, made exclusively (never through a planted link),
  // readable by everyone, its room taken now.
  bool makeSpare(std::string* error);
  void dropSpare();
  // Takes the flock, waiting up to a second for a holder that lets it go.
  bool lockFile(pid_t* holder, std::string* error);
  bool refuseBusy(pid_t* holder, std::string* error);
  // A controller whose lock file was removed under it still holds its records: a second
  // controller must not create them anew.
  bool checkNoLiveController(std::string* error) const;

  int fd_;
  struct stat lock_ {};  ///< the lock file as locked, to remove only that one
  vomu_tolvan_gripper::StateRecord record_;
  int spare_fd_ = -1;  ///< the state file's next version, made and reserved beforehand
  std::string spare_path_;
};

}  // namespace tolvan_sim
