// What /proc tells a reader about another process, and which processes hold a flock on a
// file, without signalling or disturbing any of them.
//
// Linux-specific. Every call here may be made on any thread, at any time, and throws
// nothing but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vomu_tolvan_gripper {

/// What /proc tells about a process.
struct ProcessInfo {
  bool listed = false;                ///< /proc shows it (alive or a zombie)
  bool exists = false;                ///< alive (a zombie counts as gone)
  bool dying = false;                 ///< on its way out (PF_EXITING): its files are closing
  char state = '?';                   ///< R, S, D, T (stopped), t (traced), ...
  unsigned long long start_time = 0;  ///< clock ticks after boot
  uid_t euid = static_cast<uid_t>(-1);
  pid_t own_pid = 0;  ///< its pid in its own pid namespace (the last of NSpid), 0 unknown

  /// Stopped by a signal (SIGSTOP, a terminal's job control) or held by a tracer.
  bool stopped() const { return exists && (state == 'T' || state == 't'); }
};

/// Reads DIR/stat and DIR/status of a /proc entry.
/// @param dir the entry: "/proc/1234", "/proc/self".
/// @return what they tell; a default ProcessInfo (not listed) when the entry cannot be read.
ProcessInfo readProcessAt(const std::string& dir);

/// readProcessAt("/proc/PID"); a default ProcessInfo for a pid of 0 or below.
ProcessInfo readProcess(pid_t pid);

/// The inode of this process's pid namespace; 0 when /proc does not tell it.
unsigned long long ownPidNamespace();

/// The processes that hold a flock on the file (dev, ino), as /proc/locks lists them
/// (every user may read it, whatever hidepid says). A process that waits for the lock holds
/// nothing and is not listed.
/// @param[out] readable false when /proc/locks cannot be read.
/// @return their pids, in the list's order; a holder outside the pid namespace of the /proc
/// mount as 0.
std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, bool* readable);

/// Whether the process `pid` (as this /proc numbers it) holds a flock on the file (dev, ino)
/// through one of its open files, as its /proc/PID/fd and fdinfo show: the same entry
/// flockHolders() would list for it. Cheap where /proc/locks is not (reading that waits
/// for an RCU grace period of the kernel, often 10-30 ms); only a process this user may
/// look into (its own, or any as root) can be told so.
/// @return false when it does not, or when that cannot be seen.
bool holdsFlock(pid_t pid, dev_t dev, ino_t ino);

}  // namespace vomu_tolvan_gripper
