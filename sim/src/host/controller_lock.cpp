// The controller's lock file and state file, as the controller writes them.
#include "host/controller_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

namespace vtg = vomu_tolvan_gripper;
using tolvan_support::errnoText;
using vtg::controllerStatePath;
using vtg::flockHolders;
using vtg::openShmFile;
using vtg::ProcessInfo;
using vtg::readProcess;
using vtg::readProcessAt;
using vtg::RECORD_SUFFIXES;
using vtg::recordName;
using vtg::recordPath;
using vtg::SHM_FOLDER;
using vtg::shmPath;
using vtg::STATE_SUFFIX;

// The paths in /dev/shm that look like the state file's temporaries ("NAME.XXXXXX").
std::vector<std::string> stateTemporaries() {
  std::vector<std::string> found;
  const std::string prefix = recordName(STATE_SUFFIX) + ".";
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(SHM_FOLDER, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    const std::string name = entry->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      found.push_back(shmPath(name));
    }
  }
  return found;
}

// Temporaries of the state file ("NAME.XXXXXX") that belong to this user: left by a
// controller of this user that was killed while it wrote one (or held its spare). The
// lock is held, so no other controller of this user writes one now.
void removeStaleTemporaries() {
  for (const std::string& path : stateTemporaries()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      (void)::unlink(path.c_str());
    }
  }
}

// The refusal of a lock file of another user, with what to do: stop that user's
// controller, or (none holds it) remove what a killed one left, as that user or root.
std::string foreignLock(const std::string& refusal) {
  const std::string path = controllerLockPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return refusal;
  bool readable = false;
  const auto holders = flockHolders(st.st_dev, st.st_ino, &readable);
  const std::string owner = vtg::uidText(st.st_uid);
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

}  // namespace

std::unique_ptr<ControllerLock> ControllerLock::acquire(pid_t* holder, std::string* error) {
  *holder = -1;
  const std::string path = controllerLockPath();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Made here if missing (never through a planted link), then opened and checked as
    // any file found at the name.
    const int made =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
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
      *error = foreignLock(path + " belongs to uid " + std::to_string(st.st_uid) +
                           ", not to this user (uid " + std::to_string(::geteuid()) + "): refused");
      return nullptr;
    }
    // The umask may have narrowed the new file, never widened it; an older lock file
    // readable by others is closed to them from now on.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
      *error = "cannot restrict " + path + ": " + errnoText(errno);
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
    lock->record_.pid_ns = vtg::ownPidNamespace();
    if (!lock->publish(ControllerPhase::STARTING, "", 0, error)) return nullptr;
    *holder = 0;
    return lock;
  }
  *error = path + " keeps being removed or replaced: refused";
  return nullptr;
}

ControllerLock::~ControllerLock() {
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

bool ControllerLock::publish(ControllerPhase phase, const std::string& reason, int xmlrpc_port,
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
    *error = "cannot write " + path + ": " + errnoText(failure) +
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

bool ControllerLock::makeSpare(std::string* error) {
  const std::string path = controllerStatePath();
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + errnoText(errno);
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
    *error = "cannot write " + path + ": " + errnoText(failure);
    return false;
  }
  spare_fd_ = fd;
  spare_path_ = temporary;
  return true;
}

void ControllerLock::dropSpare() {
  if (spare_fd_ < 0) return;
  ::close(spare_fd_);
  (void)::unlink(spare_path_.c_str());
  spare_fd_ = -1;
  spare_path_.clear();
}

bool ControllerLock::lockFile(pid_t* holder, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *error = "cannot lock " + controllerLockPath() + ": " + errnoText(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return refuseBusy(holder, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ControllerLock::refuseBusy(pid_t* holder, std::string* error) {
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

bool ControllerLock::checkNoLiveController(std::string* error) const {
  vtg::StateRecord previous;
  uid_t owner = 0;
  bool missing = false;
  std::string ignored;
  if (!vtg::readStateFile(&previous, &owner, &missing, &ignored)) return true;
  if (owner != ::geteuid() || previous.pid == ::getpid() ||
      previous.phase == ControllerPhase::EXITED) {
    return true;
  }
  const ProcessInfo process = readProcess(previous.pid);
  if (!process.exists || process.start_time != previous.start_time) return true;
  const std::string pid = std::to_string(previous.pid);
  *error = "controller pid " + pid + " still serves the records, although the controller lock " +
           controllerLockPath() + " was removed or replaced under it; stop it first (kill " + pid +
           ")";
  return false;
}

}  // namespace tolvan_sim
