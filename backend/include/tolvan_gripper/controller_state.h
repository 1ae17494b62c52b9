// Which process serves the four shared records, and what became of it: the controller's
// lock, the state file it publishes beside the records, and how any process (of any user)
// reads both without disturbing the controller.
//
// Two files live in /dev/shm next to the records, so a private /dev/shm (a container, a
// test's mount namespace) isolates them together with the records:
//
//   vomu_tolvan_gripper.tgr.lock   mode 0600, empty. The controller holds an exclusive
//       flock on it for its whole life. Only its owner can open it, so no other user can
//       take it, hold it or block it. A clean stop removes it while still holding it (after
//       the state file); a controller that locked the file and then finds the name gone or
//       replaced starts over, so there is never more than one holder.
//   vomu_tolvan_gripper.tgr.state  mode 0644, written by the lock holder only, replaced
//       whole at each change (written under a temporary name, then renamed), so a reader
//       never sees half of it. The next temporary is made, and its room reserved, before it
//       is needed, so a full /dev/shm cannot stop a later change from being published. A
//       clean stop removes the file. Text, one "key=value" per line, in this order:
//         format=1            this layout
//         pid=1234            the controller's process id (in its own pid namespace)
//         start_time=98765    its start (field 22 of /proc/PID/stat), so that a later
//                             process that reuses the pid is not taken for it
//         state=running       starting | running | activation-failed | stopping | exited
//         xmlrpc_port=8080    the port of its XML-RPC endpoint, 0 when it serves none
//         reason=TEXT         why the activation failed (one line); empty otherwise
//         pid_ns=4026531836   the inode of its pid namespace, so that a reader in another
//                             one knows that it cannot see the process (later key; a reader
//                             finding none does without)
//       Readers ignore keys they do not know.
//
// What a reader trusts: a file is only read when it is a regular file with one link and no
// group or other write bit, opened without following a symbolic link and without blocking
// (a FIFO planted at a name cannot hang anyone). The state file must belong to the reader's
// own user or root (as the records must for the plug-in's attach) and to the records'
// owner; "running" means that the process it names is alive, has the recorded start time,
// runs as that owner and holds the flock on the lock file. Readers learn the holder from
// /proc/locks, which every user may read, so no reader ever takes the lock. A holder in
// another pid namespace is found by its namespace pid; one that /proc does not show (another
// namespace, or /proc mounted with hidepid) is reported as not known. Every text a reader
// takes from the file is passed through printableText() before it is shown.
//
// This header is the reader's side; the controller writes the two files. Linux-specific.
// Every call here may be made on any thread, and reports what it finds as a result:
// none throws anything but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "tolvan_gripper/process_info.h"
#include "tolvan_gripper/record_names.h"
#include "tolvan_gripper/shm_file.h"

namespace vomu_tolvan_gripper {

/// The controller's lifecycle as it publishes it in the state file.
enum class ControllerPhase { STARTING, RUNNING, ACTIVATION_FAILED, STOPPING, EXITED };

/// The phase as the state file spells it: "starting", "running", "activation-failed",
/// "stopping", "exited". Throws nothing.
/// @return a static string.
const char* phaseName(ControllerPhase phase) noexcept;

/// The contents of the state file.
struct StateRecord {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  ControllerPhase phase = ControllerPhase::STARTING;
  int xmlrpc_port = 0;
  std::string reason;
  unsigned long long pid_ns = 0;  ///< the writer's pid namespace (inode); 0 not known

  /// Longest reason kept, so that the text fits in the room reserved for it.
  static constexpr std::size_t MAX_REASON = 2048;

  /// The file's text (see the top of this header): every key in its order, the reason cut
  /// to MAX_REASON bytes and kept on one line.
  std::string format() const;

  /// Parses a state file's text into this record; keys it does not know are skipped.
  /// @return false when the text is not a state file (no format=1, no pid, no known state).
  bool parse(const std::string& text);
};

/// Reads the state file safely (see openShmFile).
/// @param[out] record what it holds, when it is one.
/// @param[out] owner the file's owner, once it was opened.
/// @param[out] missing true when there is no state file.
/// @param[out] error why it was not read.
/// @return false with *error when it is missing (*missing set), untrustworthy or not a
/// state file.
bool readStateFile(StateRecord* record, uid_t* owner, bool* missing, std::string* error);

/// What a reader can tell about the controller without disturbing it.
struct ControllerState {
  enum Kind {
    NONE,               ///< no state file: none runs here (none ran, or the last stopped cleanly)
    STARTING,           ///< alive, holds the lock, starting the device
    RUNNING,            ///< alive, holds the lock, its device activated
    ACTIVATION_FAILED,  ///< alive and holds the lock, but the device's activation failed
    STOPPING,           ///< alive, holds the lock, tearing the device down (takes no commands)
    PAUSED,             ///< holds the lock but is stopped by a signal (SIGSTOP, job control)
    GONE,               ///< died (or was killed) without a clean stop
    EXITED,             ///< stopped cleanly, but its state file was left
    LOCK_LOST,          ///< alive, but no longer holds the lock (its lock file was replaced)
    UNTRUSTED,          ///< the state file or its process belong to a user not trusted
    UNKNOWN,            ///< this reader cannot see the process (pid namespace, hidepid)
  } kind = NONE;
  pid_t pid = 0;  ///< as this reader's /proc knows it when found there, else as published
  unsigned long long start_time = 0;  ///< the process's start, to tell it from a reused pid
  int xmlrpc_port = 0;                ///< 0: none (or not known)
  std::string reason;  ///< ACTIVATION_FAILED: the failure; UNTRUSTED, UNKNOWN: why (raw)

  /// A live process that holds the lock (whatever became of its device).
  bool alive() const {
    return kind == STARTING || kind == RUNNING || kind == ACTIVATION_FAILED || kind == STOPPING ||
           kind == PAUSED;
  }
  /// Alive, not stopped by a signal: it can carry out a command already posted.
  bool running() const { return alive() && kind != PAUSED; }
  /// Running and not on its way out: a new command may be posted.
  bool takesCommands() const { return running() && kind != STOPPING; }

  /// "running", "activation-failed", "stopped", "gone", ... (the JSON "phase"). Throws
  /// nothing.
  /// @return a static string.
  const char* name() const noexcept;

  /// One line for people. Text taken from the state file is escaped (printableText).
  /// @param records_exist whether the four records are there (the texts for a controller
  /// that is gone say who left them).
  std::string describe(bool records_exist) const;
};

/// Probes the controller without taking the lock: reads the state file, finds its process
/// in /proc and its flock in /proc/locks. A controller that dropped its lock is looked at
/// again for up to about 200 ms, to tell one on its way out from one whose lock file was
/// replaced.
/// @param owner the records' owner when they exist (the state file and its process must
/// belong to it), or -1 when there are none. The state file must belong to this process's
/// user or root in any case.
/// @return what the reader can tell; UNTRUSTED and UNKNOWN with the reason.
ControllerState probeController(uid_t owner);

/// probeController(recordsOwner()).
ControllerState probeController();

/// Whether the process a probe found is still alive (the same process: a reused pid does
/// not count). Cheap (two small reads in /proc/PID): for a waiter that watches its
/// controller.
bool stillAlive(const ControllerState& state);

/// The owner of the records: the owner of the first of the four names that exists.
/// @return the uid; -1 when none exists.
uid_t recordsOwner();

}  // namespace vomu_tolvan_gripper
