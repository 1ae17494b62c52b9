// Telling, from outside, whether the controller that published the state file still runs
// and holds its lock.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "tolvan_gripper/controller_state.h"

namespace vomu_tolvan_gripper {
namespace {

// The controller lock file as a reader finds it.
struct LockFile {
  bool there = false;     // a regular file of the state file's owner
  bool readable = false;  // /proc/locks could be read
  std::vector<pid_t> holders;
};

// The published controller that holds the lock shows it among its own open files: then
// that is what /proc/locks would list (the lock is exclusive), without the wait its reading
// costs. Otherwise, or for a process this user may not look into, /proc/locks tells.
LockFile lookAtLock(uid_t file_owner, pid_t published) {
  LockFile lock;
  struct stat st {};
  lock.there = ::lstat(controllerLockPath().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_uid == file_owner;
  if (!lock.there) return lock;
  if (holdsFlock(published, st.st_dev, st.st_ino)) {
    lock.readable = true;
    lock.holders.push_back(published);
    return lock;
  }
  lock.holders = flockHolders(st.st_dev, st.st_ino, &lock.readable);
  return lock;
}

ControllerState untrusted(ControllerState state, std::string why) {
  state.kind = ControllerState::UNTRUSTED;
  state.reason = std::move(why);
  state.xmlrpc_port = 0;
  return state;
}

ControllerState unknown(ControllerState state, std::string why) {
  state.kind = ControllerState::UNKNOWN;
  state.reason = std::move(why);
  return state;
}

ControllerState gone(ControllerState state) {
  state.kind = ControllerState::GONE;
  state.xmlrpc_port = 0;
  return state;
}

// The controller's process as this reader sees it: a holder of the lock whose own pid and
// start time are the published ones (it may live in a child pid namespace), else the
// published pid itself.
bool findController(const StateRecord& record, const std::vector<pid_t>& holders, pid_t* pid,
                    ProcessInfo* process) {
  for (const pid_t holder : holders) {
    if (holder <= 0) continue;
    const ProcessInfo info = readProcess(holder);
    if (info.exists && info.start_time == record.start_time &&
        (holder == record.pid || info.own_pid == record.pid)) {
      *pid = holder;
      *process = info;
      return true;
    }
  }
  const ProcessInfo info = readProcess(record.pid);
  if (info.exists && info.start_time == record.start_time) {
    *pid = record.pid;
    *process = info;
    return true;
  }
  return false;
}

// Whether a live process that does not hold the lock is on its way out: the kernel drops
// its flock while it exits, before it becomes a zombie. Looks again for a moment.
bool leaving(pid_t pid, unsigned long long start_time) {
  for (int look = 0; look < 20; ++look) {
    const ProcessInfo now = readProcess(pid);
    if (!now.exists || now.dying || now.start_time != start_time) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The published process is not found alive: gone, or hidden from this reader.
ControllerState notFound(const ControllerState& state, const StateRecord& record,
                         const LockFile& lock) {
  // A pid namespace this reader cannot see into: /proc/locks does not even list the lock.
  const unsigned long long reader_ns = ownPidNamespace();
  if (record.pid_ns != 0 && reader_ns != 0 && record.pid_ns != reader_ns) {
    return unknown(state, "it runs in another pid namespace (pid:[" +
                              std::to_string(record.pid_ns) +
                              "]), which this reader cannot see into");
  }
  for (const pid_t holder : lock.holders) {
    if (holder == 0) {
      return unknown(state,
                     "the controller lock is held by a process outside this reader's pid "
                     "namespace");
    }
    if (!readProcess(holder).listed) {
      return unknown(state, "pid " + std::to_string(holder) +
                                " holds the controller lock, but /proc does not show it to "
                                "this user (mounted with hidepid?)");
    }
  }
  if (!lock.there || !lock.readable || !lock.holders.empty()) return gone(state);
  // Nobody holds the lock. A process of that pid that /proc hides may still be the
  // controller, with its lock file replaced; one that is not there at all is gone.
  if (::kill(record.pid, 0) == 0 || errno == EPERM) {
    if (!readProcess(record.pid).listed) {
      return unknown(state, "/proc does not show pid " + std::to_string(record.pid) +
                                " to this user (mounted with hidepid?)");
    }
  }
  return gone(state);
}

ControllerState::Kind kindOf(ControllerPhase phase) {
  switch (phase) {
    case ControllerPhase::STARTING:
      return ControllerState::STARTING;
    case ControllerPhase::RUNNING:
      return ControllerState::RUNNING;
    case ControllerPhase::ACTIVATION_FAILED:
      return ControllerState::ACTIVATION_FAILED;
    case ControllerPhase::STOPPING:
    case ControllerPhase::EXITED:
      break;
  }
  return ControllerState::STOPPING;
}

// The published process is alive as `seen_as`: whether it still is the lock's holder.
ControllerState found(ControllerState state, const StateRecord& record, const LockFile& lock,
                      pid_t seen_as, const ProcessInfo& process, uid_t file_owner) {
  state.pid = seen_as;
  if (process.euid != file_owner) {
    return untrusted(state, "pid " + std::to_string(seen_as) + " runs as uid " +
                                std::to_string(process.euid) + ", not as the owner of " +
                                controllerStatePath() + " (uid " + std::to_string(file_owner) +
                                ")");
  }
  bool holds = lock.there && !lock.readable;  // without /proc/locks the live process is believed
  for (const pid_t holder : lock.holders) holds = holds || holder == seen_as;
  if (!holds) {
    if (leaving(seen_as, record.start_time)) return gone(state);
    state.kind = ControllerState::LOCK_LOST;
    return state;
  }
  state.kind = process.stopped() ? ControllerState::PAUSED : kindOf(record.phase);
  return state;
}

}  // namespace

const char* ControllerState::name() const noexcept {
  static const char* const names[] = {"none",      "starting",  "running", "activation-failed",
                                      "stopping",  "stopped",   "gone",    "exited",
                                      "lock-lost", "untrusted", "unknown"};
  return names[kind];
}

std::string ControllerState::describe(bool records_exist) const {
  const std::string n = std::to_string(pid);
  switch (kind) {
    case NONE:
      return records_exist ? "not running (records left by a process that took no controller lock)"
                           : "not running (no controller runs here)";
    case STARTING:
      return "starting (pid " + n + ")";
    case RUNNING:
      return "running (pid " + n + ")";
    case ACTIVATION_FAILED:
      return "running (pid " + n + "), but its activation failed: " + printableText(reason);
    case STOPPING:
      return "stopping (pid " + n + ")";
    case PAUSED:
      return "pid " + n + " is stopped (resume it with fg or kill -CONT " + n + ")";
    case GONE:
      return records_exist ? "not running (records left by pid " + n + ", which is gone)"
                           : "not running (pid " + n + " is gone)";
    case EXITED:
      return records_exist ? "not running (pid " + n + " exited; these records are not its own)"
                           : "not running (pid " + n + " exited cleanly)";
    case LOCK_LOST:
      return "not trusted (pid " + n +
             " is alive but no longer holds the controller lock: the lock file was removed or "
             "replaced)";
    case UNKNOWN:
      return "cannot tell whether pid " + n + " runs (" + printableText(reason) + ")";
    case UNTRUSTED:
      break;
  }
  return "not trusted (" + printableText(reason) + ")";
}

ControllerState probeController(uid_t owner) {
  ControllerState state;
  StateRecord record;
  uid_t file_owner = 0;
  bool missing = false;
  std::string error;
  if (!readStateFile(&record, &file_owner, &missing, &error)) {
    if (!missing) {
      state.kind = ControllerState::UNTRUSTED;
      state.reason = error;
    }
    return state;
  }
  state.pid = record.pid;
  state.start_time = record.start_time;
  state.xmlrpc_port = record.xmlrpc_port;
  state.reason = record.reason;
  if (!trustedOwner(file_owner)) {
    return untrusted(state, controllerStatePath() + " belongs to " + uidText(file_owner) +
                                ", not to this user (" + uidText(::geteuid()) +
                                ") or root; only a controller of this user or root is trusted");
  }
  if (owner != static_cast<uid_t>(-1) && file_owner != owner) {
    return untrusted(state, controllerStatePath() + " belongs to uid " +
                                std::to_string(file_owner) + ", not to the records' owner (uid " +
                                std::to_string(owner) + ")");
  }
  if (record.phase == ControllerPhase::EXITED) {
    state.kind = ControllerState::EXITED;
    state.xmlrpc_port = 0;
    return state;
  }
  const LockFile lock = lookAtLock(file_owner, record.pid);
  pid_t seen_as = 0;
  ProcessInfo process;
  if (!findController(record, lock.holders, &seen_as, &process)) {
    return notFound(state, record, lock);
  }
  return found(state, record, lock, seen_as, process, file_owner);
}

ControllerState probeController() { return probeController(recordsOwner()); }

bool stillAlive(const ControllerState& state) {
  const ProcessInfo process = readProcess(state.pid);
  return process.exists && process.start_time == state.start_time;
}

uid_t recordsOwner() {
  for (const char* suffix : RECORD_SUFFIXES) {
    struct stat st {};
    if (::lstat(recordPath(suffix).c_str(), &st) == 0) return st.st_uid;
  }
  return static_cast<uid_t>(-1);
}

}  // namespace vomu_tolvan_gripper
