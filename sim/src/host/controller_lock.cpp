/*
 * Uses an exclusive flock on one file in /dev/shm as the sign that a controller is alive, with the
 * file's text naming its pid. acquire takes the lock and writes the pid; the destructor empties
 * the file before letting go. probeController tries a shared lock on the same file, and describe
 * puts what it found into words.
 */
#include "host/controller_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tolvan_gripper/tolvan_gripper.h"
#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

// A probe holds the lock for microseconds; a controller holds it for its whole life.
constexpr std::chrono::seconds BUSY_RETRY_TIME{1};

// Gives 0 for an empty, unreadable or non-numeric file. The last buffer byte stays zero so that
// strtol ends; the text 4321 plus a newline gives 4321.
pid_t readPid(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return 0;
  const long pid = std::strtol(buffer, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::string controllerLockPath() {
  return std::string("/dev/shm/") + vomu_tolvan_gripper::SHM_PREFIX + ".lock";
}

std::unique_ptr<ControllerLock> ControllerLock::acquire(pid_t* holder, std::string* error) {
  const std::string path = controllerLockPath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *holder = -1;
    *error = "cannot open " + path + ": " + tolvan_support::errnoText(errno);
    return nullptr;
  }
  // A probe's brief shared lock also blocks this one, so a busy file is retried every 10 ms for
  // about a second before acquire gives up.
  const auto deadline = std::chrono::steady_clock::now() + BUSY_RETRY_TIME;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
      // Saved first, since readPid and close may change errno. A busy lock reports the holder's
      // pid, or 0 if none can be read, and leaves error untouched.
      const int failure = errno;
      *holder = failure == EWOULDBLOCK ? readPid(fd) : -1;
      if (failure != EWOULDBLOCK)
        *error = "cannot lock " + path + ": " + tolvan_support::errnoText(failure);
      ::close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *holder = -1;
    *error = "cannot write " + path + ": " + tolvan_support::errnoText(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ControllerLock>(new ControllerLock(fd));
}

ControllerLock::~ControllerLock() {
  // Emptied while still held: a reader that finds no pid knows the controller stopped.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

std::string ControllerState::describe() const {
  switch (kind) {
    case RUNNING:
      return pid > 0 ? "running (pid " + std::to_string(pid) + ")" : "running";
    case STOPPED:
      if (pid > 0) {
        return "not running (records left by pid " + std::to_string(pid) + ", which is gone)";
      }
      return "not running (records left by a process that is gone)";
    case NO_LOCK_FILE:
      break;
  }
  return "not running (records left by a process that took no controller lock)";
}

ControllerState probeController() {
  ControllerState state;
  const int fd = ::open(controllerLockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return state;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // An exclusive holder makes the shared attempt fail, so failure counts as running. A pid found
  // after success was left by a holder that never emptied the file.
  state.kind = rc == 0 ? ControllerState::STOPPED : ControllerState::RUNNING;
  state.pid = readPid(fd);
  ::close(fd);  // drops the shared lock, if taken
  return state;
}

}  // namespace tolvan_sim
