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
// Everything here is inline (header only) and Linux-specific.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tolvan_gripper/record_names.h"

namespace vomu_tolvan_gripper {

namespace contract_detail {

inline std::string errnoText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

inline std::string modeText(mode_t mode) {
  return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
         std::to_string(mode & 7);
}

/// "uid 0 (root)" or "uid 65534".
inline std::string uidText(uid_t uid) {
  return "uid " + std::to_string(uid) + (uid == 0 ? " (root)" : "");
}

/// The length of the valid UTF-8 sequence at text[i] that is not a control character
/// (U+0080..U+009F), or 0.
inline std::size_t printableSequence(const std::string& text, std::size_t i) {
  const auto byte = [&text](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const unsigned lead = byte(i);
  const auto continuation = [&byte](std::size_t at) { return (byte(at) & 0xC0u) == 0x80u; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(i + 1) && !(lead == 0xC2 && byte(i + 1) < 0xA0) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace contract_detail

/// Text that came from a file or a peer, fit for a terminal: every control character
/// (below 0x20, DEL, and U+0080..U+009F) and every byte that is not valid UTF-8 is written
/// as \xNN, and a backslash as \\, so no escape sequence reaches the terminal and the
/// original bytes can still be told. Printable text comes back unchanged.
inline std::string printableText(const std::string& text) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? contract_detail::printableSequence(text, i) : 0;
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
    ++i;
  }
  return out;
}

/// Whether a reader believes files of this owner: its own user's, or root's (the rule the
/// plug-in's attach applies to the records).
inline bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

/// Opens a file in /dev/shm that another local user may have planted or replaced, safely:
/// never follows a symbolic link, never blocks (O_NONBLOCK: a FIFO does not hang the
/// caller), closes on exec, and refuses anything but a regular file with exactly one link
/// and no group or other write bit. `flags` are the access flags (O_RDONLY, O_RDWR, plus
/// O_CREAT/O_EXCL with `mode` if wanted). Returns the descriptor and fills *st, or returns
/// -1 with *error naming the path and the reason ("... is a symbolic link: refused").
/// Ownership is the caller's to check (st->st_uid).
inline int openShmFile(const std::string& path, int flags, mode_t mode, struct stat* st,
                       std::string* error) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int failure = errno;
    struct stat link {};
    if (failure == ELOOP || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      *error = path + " is a symbolic link: refused";
    } else if (failure == EACCES && ::lstat(path.c_str(), &link) == 0 &&
               link.st_uid != ::geteuid()) {
      *error = path + " belongs to uid " + std::to_string(link.st_uid) +
               " and may not be opened by this user (uid " + std::to_string(::geteuid()) + ")";
    } else if (failure == ENXIO) {
      *error = path + " is a FIFO or socket, not a regular file: refused";
    } else {
      *error = "cannot open " + path + ": " + contract_detail::errnoText(failure);
    }
    errno = failure;
    return -1;
  }
  std::string reason;
  if (::fstat(fd, st) != 0) {
    reason = "cannot be examined: " + contract_detail::errnoText(errno);
  } else if (!S_ISREG(st->st_mode)) {
    reason = "is not a regular file";
  } else if (st->st_nlink != 1) {
    reason = "has " + std::to_string(st->st_nlink) + " hard links";
  } else if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by other users (mode " + contract_detail::modeText(st->st_mode) + ")";
  }
  if (!reason.empty()) {
    ::close(fd);
    *error = path + " " + reason + ": refused";
    errno = EPERM;
    return -1;
  }
  return fd;
}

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

/// Reads DIR/stat and DIR/status of a /proc entry ("/proc/1234", "/proc/self"). Never throws.
inline ProcessInfo readProcessAt(const std::string& dir) {
  ProcessInfo info;
  std::ifstream stat_file(dir + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return info;
  // The command name (field 2) may hold spaces and parentheses: fields go on after the last ')'.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return info;
  std::istringstream fields(line.substr(close_paren + 1));
  std::string field;
  std::vector<std::string> rest;
  while (fields >> field) rest.push_back(field);
  // rest[0] is field 3 (state), so field 9 (flags) is rest[6] and 22 (start time) rest[19].
  if (rest.size() < 20 || rest[0].empty()) return info;
  info.listed = true;
  constexpr unsigned long PF_EXITING_FLAG = 0x4;  // the kernel's PF_EXITING
  info.state = rest[0][0];
  info.start_time = std::strtoull(rest[19].c_str(), nullptr, 10);
  info.exists = info.state != 'Z' && info.state != 'X' && info.state != 'x';
  info.dying = (std::strtoul(rest[6].c_str(), nullptr, 10) & PF_EXITING_FLAG) != 0;
  std::ifstream status_file(dir + "/status");
  while (std::getline(status_file, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      std::istringstream ids(line.substr(4));
      unsigned long real = 0;
      unsigned long effective = 0;
      if (ids >> real >> effective) info.euid = static_cast<uid_t>(effective);
    } else if (line.compare(0, 6, "NSpid:") == 0) {
      std::istringstream ids(line.substr(6));
      for (long id = 0; ids >> id;) info.own_pid = static_cast<pid_t>(id);
    }
  }
  return info;
}

/// The inode of this process's pid namespace, 0 when /proc does not tell it.
inline unsigned long long ownPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

/// Reads /proc/PID/stat and /proc/PID/status. Never throws.
inline ProcessInfo readProcess(pid_t pid) {
  if (pid <= 0) return ProcessInfo();
  return readProcessAt("/proc/" + std::to_string(pid));
}

/// The processes that hold a flock on the file (dev, ino), as /proc/locks lists them (every
/// user may read it, whatever hidepid says). A holder outside the pid namespace of the /proc
/// mount is listed as 0. *readable is false when /proc/locks cannot be read.
inline std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, bool* readable) {
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  *readable = static_cast<bool>(locks);
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a process still waiting for the
    // lock is listed as "1: -> FLOCK ..." and holds nothing.
    std::istringstream words(line);
    std::string number, type, advisory, access, pid, where;
    words >> number >> type;
    if (!(words >> advisory >> access >> pid >> where) || type != "FLOCK") continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number == major(dev) && minor_number == minor(dev) && inode == ino) {
      holders.push_back(static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10)));
    }
  }
  return holders;
}

/// The controller's lifecycle as it publishes it in the state file.
enum class ControllerPhase { STARTING, RUNNING, ACTIVATION_FAILED, STOPPING, EXITED };

/// "starting", "running", "activation-failed", "stopping", "exited".
inline const char* phaseName(ControllerPhase phase) {
  switch (phase) {
    case ControllerPhase::STARTING:
      return "starting";
    case ControllerPhase::RUNNING:
      return "running";
    case ControllerPhase::ACTIVATION_FAILED:
      return "activation-failed";
    case ControllerPhase::STOPPING:
      return "stopping";
    case ControllerPhase::EXITED:
      break;
  }
  return "exited";
}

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

  /// The file's text (see the top of this header).
  std::string format() const {
    std::string one_line = reason.substr(0, MAX_REASON);
    for (char& c : one_line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return "format=1\npid=" + std::to_string(pid) + "\nstart_time=" + std::to_string(start_time) +
           "\nstate=" + phaseName(phase) + "\nxmlrpc_port=" + std::to_string(xmlrpc_port) +
           "\nreason=" + one_line + "\npid_ns=" + std::to_string(pid_ns) + "\n";
  }

  /// Parses a state file's text; false when it is not one (no format=1, no pid, unknown state).
  bool parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    bool format_seen = false;
    bool state_seen = false;
    while (std::getline(lines, line)) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (key == "format") {
        format_seen = value == "1";
      } else if (key == "pid") {
        pid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
      } else if (key == "start_time") {
        start_time = std::strtoull(value.c_str(), nullptr, 10);
      } else if (key == "xmlrpc_port") {
        xmlrpc_port = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
      } else if (key == "reason") {
        reason = value;
      } else if (key == "pid_ns") {
        pid_ns = std::strtoull(value.c_str(), nullptr, 10);
      } else if (key == "state") {
        for (auto candidate : {ControllerPhase::STARTING, ControllerPhase::RUNNING,
                               ControllerPhase::ACTIVATION_FAILED, ControllerPhase::STOPPING,
                               ControllerPhase::EXITED}) {
          if (value == phaseName(candidate)) {
            phase = candidate;
            state_seen = true;
          }
        }
      }
    }
    return format_seen && state_seen && pid > 0;
  }
};

/// Reads the state file safely (see openShmFile). Returns false with *error when it is
/// missing (*missing set), untrustworthy or not a state file; *owner is the file's owner.
inline bool readStateFile(StateRecord* record, uid_t* owner, bool* missing, std::string* error) {
  const std::string path = controllerStatePath();
  *missing = false;
  struct stat st {};
  const int fd = openShmFile(path, O_RDONLY, 0, &st, error);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  *owner = st.st_uid;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!record->parse(text)) {
    *error = path + " is not a controller state file";
    return false;
  }
  return true;
}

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

  /// "running", "activation-failed", "stopped", "gone", ... (the JSON "phase").
  const char* name() const {
    static const char* const names[] = {"none",      "starting",  "running", "activation-failed",
                                        "stopping",  "stopped",   "gone",    "exited",
                                        "lock-lost", "untrusted", "unknown"};
    return names[kind];
  }

  /// One line for people; `records_exist` says whether the four records are there (the
  /// texts for a controller that is gone say who left them). Text taken from the state file
  /// is escaped (printableText).
  std::string describe(bool records_exist) const {
    const std::string n = std::to_string(pid);
    switch (kind) {
      case NONE:
        return records_exist
                   ? "not running (records left by a process that took no controller lock)"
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
};

namespace contract_detail {

/// The controller's process as this reader sees it: a holder of the lock whose own pid and
/// start time are the published ones (it may live in a child pid namespace), else the
/// published pid itself.
inline bool findController(const StateRecord& record, const std::vector<pid_t>& holders, pid_t* pid,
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

/// Whether a live process that does not hold the lock is on its way out: the kernel drops
/// its flock while it exits, before it becomes a zombie. Looks again for a moment.
inline bool leaving(pid_t pid, unsigned long long start_time) {
  for (int look = 0; look < 20; ++look) {
    const ProcessInfo now = readProcess(pid);
    if (!now.exists || now.dying || now.start_time != start_time) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace contract_detail

/// Probes the controller without taking the lock. `owner` is the records' owner when they
/// exist (the state file and its process must belong to it), or -1 when there are none.
/// The state file must belong to this process's user or root in any case.
inline ControllerState probeController(uid_t owner) {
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
  const auto untrusted = [&state](std::string why) {
    state.kind = ControllerState::UNTRUSTED;
    state.reason = std::move(why);
    state.xmlrpc_port = 0;
    return state;
  };
  const auto unknown = [&state](std::string why) {
    state.kind = ControllerState::UNKNOWN;
    state.reason = std::move(why);
    return state;
  };
  if (!trustedOwner(file_owner)) {
    return untrusted(controllerStatePath() + " belongs to " + contract_detail::uidText(file_owner) +
                     ", not to this user (" + contract_detail::uidText(::geteuid()) +
                     ") or root; only a controller of this user or root is trusted");
  }
  if (owner != static_cast<uid_t>(-1) && file_owner != owner) {
    return untrusted(controllerStatePath() + " belongs to uid " + std::to_string(file_owner) +
                     ", not to the records' owner (uid " + std::to_string(owner) + ")");
  }
  if (record.phase == ControllerPhase::EXITED) {
    state.kind = ControllerState::EXITED;
    state.xmlrpc_port = 0;
    return state;
  }
  struct stat lock {};
  bool readable = false;
  std::vector<pid_t> holders;
  const bool lock_there = ::lstat(controllerLockPath().c_str(), &lock) == 0 &&
                          S_ISREG(lock.st_mode) && lock.st_uid == file_owner;
  if (lock_there) holders = flockHolders(lock.st_dev, lock.st_ino, &readable);
  const std::string n = std::to_string(record.pid);
  pid_t seen_as = 0;
  ProcessInfo process;
  if (!contract_detail::findController(record, holders, &seen_as, &process)) {
    // A pid namespace this reader cannot see into: /proc/locks does not even list the lock.
    const unsigned long long reader_ns = ownPidNamespace();
    if (record.pid_ns != 0 && reader_ns != 0 && record.pid_ns != reader_ns) {
      return unknown("it runs in another pid namespace (pid:[" + std::to_string(record.pid_ns) +
                     "]), which this reader cannot see into");
    }
    for (const pid_t holder : holders) {
      if (holder == 0) {
        return unknown(
            "the controller lock is held by a process outside this reader's pid namespace");
      }
      if (!readProcess(holder).listed) {
        return unknown("pid " + std::to_string(holder) +
                       " holds the controller lock, but /proc does not show it to this user "
                       "(mounted with hidepid?)");
      }
    }
    if (!lock_there || !readable || !holders.empty()) {
      state.kind = ControllerState::GONE;
      state.xmlrpc_port = 0;
      return state;
    }
    // Nobody holds the lock. A process of that pid that /proc hides may still be the
    // controller, with its lock file replaced; one that is not there at all is gone.
    if (::kill(record.pid, 0) == 0 || errno == EPERM) {
      if (!readProcess(record.pid).listed) {
        return unknown("/proc does not show pid " + n + " to this user (mounted with hidepid?)");
      }
    }
    state.kind = ControllerState::GONE;
    state.xmlrpc_port = 0;
    return state;
  }
  state.pid = seen_as;
  if (process.euid != file_owner) {
    return untrusted("pid " + std::to_string(seen_as) + " runs as uid " +
                     std::to_string(process.euid) + ", not as the owner of " +
                     controllerStatePath() + " (uid " + std::to_string(file_owner) + ")");
  }
  bool holds = lock_there && !readable;  // without /proc/locks the live process is believed
  for (const pid_t holder : holders) holds = holds || holder == seen_as;
  if (!holds) {
    if (contract_detail::leaving(seen_as, record.start_time)) {
      state.kind = ControllerState::GONE;
      state.xmlrpc_port = 0;
      return state;
    }
    state.kind = ControllerState::LOCK_LOST;
    return state;
  }
  if (process.stopped()) {
    state.kind = ControllerState::PAUSED;
    return state;
  }
  switch (record.phase) {
    case ControllerPhase::STARTING:
      state.kind = ControllerState::STARTING;
      break;
    case ControllerPhase::RUNNING:
      state.kind = ControllerState::RUNNING;
      break;
    case ControllerPhase::ACTIVATION_FAILED:
      state.kind = ControllerState::ACTIVATION_FAILED;
      break;
    case ControllerPhase::STOPPING:
    case ControllerPhase::EXITED:
      state.kind = ControllerState::STOPPING;
      break;
  }
  return state;
}

/// Whether the process a probe found is still alive (the same process: a reused pid does
/// not count). Cheap (two small reads in /proc/PID): for a waiter that watches its controller.
inline bool stillAlive(const ControllerState& state) {
  const ProcessInfo process = readProcess(state.pid);
  return process.exists && process.start_time == state.start_time;
}

/// The owner of the records: the owner of the first of the four names that exists, or -1
/// when none does.
inline uid_t recordsOwner() {
  for (const char* suffix : RECORD_SUFFIXES) {
    struct stat st {};
    if (::lstat(recordPath(suffix).c_str(), &st) == 0) return st.st_uid;
  }
  return static_cast<uid_t>(-1);
}

/// probeController(recordsOwner()).
inline ControllerState probeController() { return probeController(recordsOwner()); }

/// The held controller lock. Its holder publishes its phase in the state file; on
/// destruction (a clean stop) it removes the state file and the lock file and releases the
/// lock. Not thread-safe: one thread (the controller's lifecycle thread) publishes.
class ControllerLock {
 public:
  /// Room reserved for the state file's next version (its text is shorter).
  static constexpr std::size_t STATE_ROOM = 4096;

  /// Takes the lock for this process, removes the state file's temporaries that an earlier
  /// controller of this user left when it was killed, and publishes "starting". Returns
  /// null when it cannot: *holder is then the pid of the controller that holds it (0 when
  /// that is not known), or -1 with *error saying why (an unsafe file at the lock's or the
  /// state's name, files of another user with the command that clears them, a live
  /// controller whose lock file was removed, ...). A lock that is busy is tried again for
  /// up to a second, for a process that holds it for a moment (a cleaning test, a
  /// controller on its way out).
  static std::unique_ptr<ControllerLock> acquire(pid_t* holder, std::string* error) {
    *holder = -1;
    const std::string path = controllerLockPath();
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Made here if missing (never through a planted link), then opened and checked as
      // any file found at the name.
      const int made = ::open(
          path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
      if (made >= 0) ::close(made);
      struct stat st {};
      const int fd = openShmFile(path, O_RDWR, 0, &st, error);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        if (errno == EACCES) *error = foreignLock(*error);
        return nullptr;
      }
      std::unique_ptr<ControllerLock> lock(new ControllerLock(fd));
      if (st.st_uid != ::geteuid()) {
        *error =
            foreignLock(path + " belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user (uid " + std::to_string(::geteuid()) + "): refused");
        return nullptr;
      }
      // The umask may have narrowed the new file, never widened it; an older lock file
      // readable by others is closed to them from now on.
      if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
        *error = "cannot restrict " + path + ": " + contract_detail::errnoText(errno);
        return nullptr;
      }
      if (!lock->lockFile(holder, error)) return nullptr;
      // Locked; but the name may have been removed (a clean stop) or replaced since it was
      // opened: then this is not the lock, and it starts over.
      struct stat now {};
      if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        continue;
      }
      lock->lock_ = st;
      if (!lock->checkNoLiveController(error)) return nullptr;
      removeStaleTemporaries();
      lock->record_.pid = ::getpid();
      // Its own entry: /proc/PID may name another process when /proc belongs to a parent
      // pid namespace.
      lock->record_.start_time = readProcessAt("/proc/self").start_time;
      lock->record_.pid_ns = ownPidNamespace();
      if (!lock->publish(ControllerPhase::STARTING, "", 0, error)) return nullptr;
      *holder = 0;
      return lock;
    }
    *error = path + " keeps being removed or replaced: refused";
    return nullptr;
  }

  /// A clean stop: removes the state file (first, so that no later controller's state is
  /// removed) and the lock file, then releases the lock.
  ~ControllerLock() {
    dropSpare();
    if (record_.pid > 0) {
      struct stat st {};
      const std::string state = controllerStatePath();
      const bool ours =
          ::lstat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
      if (!ours || ::unlink(state.c_str()) != 0) {
        std::string ignored;
        (void)publish(ControllerPhase::EXITED, "", 0, &ignored);
        dropSpare();
      }
      struct stat now {};
      const std::string path = controllerLockPath();
      if (::lstat(path.c_str(), &now) == 0 && now.st_dev == lock_.st_dev &&
          now.st_ino == lock_.st_ino) {
        (void)::unlink(path.c_str());
      }
    }
    ::close(fd_);
  }
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

  /// Replaces the state file with this phase, reason (ACTIVATION_FAILED) and port. The
  /// text goes into a temporary made (and its room reserved) beforehand, so a full
  /// /dev/shm does not stop it; the next one is made right after. False with *error when it
  /// cannot be written (another user's file at the name, a /dev/shm that was full already
  /// before the previous change).
  bool publish(ControllerPhase phase, const std::string& reason, int xmlrpc_port,
               std::string* error) {
    record_.phase = phase;
    record_.reason = reason;
    record_.xmlrpc_port = xmlrpc_port;
    const std::string path = controllerStatePath();
    if (spare_fd_ < 0 && !makeSpare(error)) return false;
    const std::string text = record_.format();
    bool written = ::ftruncate(spare_fd_, 0) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
      const ssize_t wrote =
          ::pwrite(spare_fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (wrote < 0 && errno == EINTR) continue;
      written = wrote > 0;
      if (written) done += static_cast<std::size_t>(wrote);
    }
    const int write_error = errno;
    if (!written || ::rename(spare_path_.c_str(), path.c_str()) != 0) {
      const int failure = written ? errno : write_error;
      dropSpare();
      *error = "cannot write " + path + ": " + contract_detail::errnoText(failure) +
               (failure == EPERM || failure == EACCES
                    ? " (another user's file is at the name; its owner or root may remove it: "
                      "sudo rm " +
                          path + ")"
                    : "");
      return false;
    }
    ::close(spare_fd_);
    spare_fd_ = -1;
    spare_path_.clear();
    std::string later;
    (void)makeSpare(&later);  // no room now: the next change tries again
    return true;
  }

 private:
  explicit ControllerLock(int fd) : fd_(fd) {}

  // The next version of the state file, made exclusively (never through a planted link),
  // readable by everyone, its room taken now.
  bool makeSpare(std::string* error) {
    const std::string path = controllerStatePath();
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot create " + path + ": " + contract_detail::errnoText(errno);
      return false;
    }
    int failure = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    if (failure == 0) {
      failure =
          ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(STATE_ROOM)) == 0 ? 0 : errno;
      if (failure == EOPNOTSUPP) failure = 0;  // a file system that cannot reserve
    }
    if (failure != 0) {
      ::close(fd);
      (void)::unlink(temporary.c_str());
      *error = "cannot write " + path + ": " + contract_detail::errnoText(failure);
      return false;
    }
    spare_fd_ = fd;
    spare_path_ = temporary;
    return true;
  }

  void dropSpare() {
    if (spare_fd_ < 0) return;
    ::close(spare_fd_);
    (void)::unlink(spare_path_.c_str());
    spare_fd_ = -1;
    spare_path_.clear();
  }

  // Temporaries of the state file ("NAME.XXXXXX") that belong to this user: left by a
  // controller of this user that was killed while it wrote one (or held its spare). The
  // lock is held, so no other controller of this user writes one now.
  static void removeStaleTemporaries() {
    for (const std::string& path : stateTemporaries()) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        (void)::unlink(path.c_str());
      }
    }
  }

  // The paths in /dev/shm that look like the state file's temporaries ("NAME.XXXXXX").
  static std::vector<std::string> stateTemporaries() {
    std::vector<std::string> found;
    const std::string prefix = recordName(STATE_SUFFIX) + ".";
    std::error_code failed;
    for (std::filesystem::directory_iterator entry(SHM_FOLDER, failed), end;
         !failed && entry != end; entry.increment(failed)) {
      const std::string name = entry->path().filename().string();
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(shmPath(name));
      }
    }
    return found;
  }

  // The refusal of a lock file of another user, with what to do: stop that user's
  // controller, or (none holds it) remove what a killed one left, as that user or root.
  static std::string foreignLock(const std::string& refusal) {
    const std::string path = controllerLockPath();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return refusal;
    bool readable = false;
    const auto holders = flockHolders(st.st_dev, st.st_ino, &readable);
    const std::string owner = contract_detail::uidText(st.st_uid);
    if (!holders.empty()) {
      const pid_t pid = holders.front();
      return refusal + " (a controller of " + owner + " holds it" +
             (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
             ": only one controller runs at a time; stop it first)";
    }
    std::string left;
    const auto add = [&left, &st](const std::string& name) {
      struct stat file {};
      if (::lstat(name.c_str(), &file) == 0 && file.st_uid == st.st_uid) left += " " + name;
    };
    add(path);
    add(controllerStatePath());
    for (const char* suffix : RECORD_SUFFIXES) add(recordPath(suffix));
    for (const std::string& temporary : stateTemporaries()) add(temporary);
    return refusal + " (no process holds it: a controller of " + owner +
           " ended without a clean stop and left its files; that user or root removes them "
           "with: sudo rm -f" +
           left + ")";
  }

  bool lockFile(pid_t* holder, std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        *error = "cannot lock " + controllerLockPath() + ": " + contract_detail::errnoText(errno);
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return refuseBusy(holder, error);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool refuseBusy(pid_t* holder, std::string* error) {
    struct stat st {};
    bool readable = false;
    pid_t other = 0;
    if (::fstat(fd_, &st) == 0) {
      for (const pid_t pid : flockHolders(st.st_dev, st.st_ino, &readable)) other = pid;
    }
    const ProcessInfo process = readProcess(other);
    if (other > 0 && process.exists && process.euid != ::geteuid()) {
      *error = "the controller lock " + controllerLockPath() + " is held by pid " +
               std::to_string(other) + " of uid " + std::to_string(process.euid) +
               ", which is not a controller of this user (it opened the file while others "
               "could read it): remove the file and start again";
      return false;
    }
    *holder = other;
    return false;
  }

  // A controller whose lock file was removed under it still holds its records: a second
  // controller must not create them anew.
  bool checkNoLiveController(std::string* error) const {
    StateRecord previous;
    uid_t owner = 0;
    bool missing = false;
    std::string ignored;
    if (!readStateFile(&previous, &owner, &missing, &ignored)) return true;
    if (owner != ::geteuid() || previous.pid == ::getpid() ||
        previous.phase == ControllerPhase::EXITED) {
      return true;
    }
    const ProcessInfo process = readProcess(previous.pid);
    if (!process.exists || process.start_time != previous.start_time) return true;
    const std::string pid = std::to_string(previous.pid);
    *error = "controller pid " + pid + " still serves the records, although the controller lock " +
             controllerLockPath() + " was removed or replaced under it; stop it first (kill " +
             pid + ")";
    return false;
  }

  int fd_;
  struct stat lock_ {};  ///< the lock file as locked, to remove only that one
  StateRecord record_;
  int spare_fd_ = -1;  ///< the state file's next version, made and reserved beforehand
  std::string spare_path_;
};

}  // namespace vomu_tolvan_gripper
