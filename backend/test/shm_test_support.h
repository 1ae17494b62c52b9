// Helpers for tests that share records between processes: name guards, forked children
// that never return into GoogleTest, pipes read with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include "test_support.h"
#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/records.h"
#include "tolvan_support/system_text.h"
#include "tolvan_support/write_all.h"

namespace tolvan_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// Long enough for a loaded 2-core machine; only a hang reaches it.
constexpr milliseconds kDeadline{platform_test::DEADLINE};

using platform_test::Gate;

/// The four machine-wide names every process of the device uses.
inline const std::vector<std::string>& fixedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    all.reserve(vomu_tolvan_gripper::RECORD_SUFFIXES.size());
    for (const char* suffix : vomu_tolvan_gripper::RECORD_SUFFIXES) {
      all.push_back(vomu_tolvan_gripper::recordName(suffix));
    }
    return all;
  }();
  return names;
}

using vomu_tolvan_gripper::shmPath;

inline void removeShm(const std::string& name) {
  boost::interprocess::shared_memory_object::remove(name.c_str());
}

inline bool shmExists(const std::string& name) {
  struct stat st;
  return ::stat(shmPath(name).c_str(), &st) == 0;
}

/// The lock a controller (tolvan-sim run or demo) holds beside the records while it owns
/// them: an exclusive flock on the controller's lock file. A test that creates the fixed
/// names takes it too, so that running the tests beside a live controller fails instead of
/// wiping its records. (A controller also publishes a state file; a test publishes none.)
class ControllerLockGuard {
 public:
  ControllerLockGuard() {
    // Once a controller was found, the other tests of this process give up at once.
    static bool found_controller = false;
    if (found_controller) {
      error_ = "a controller was found by an earlier test";
      return;
    }
    take();
    found_controller = fd_ < 0 && holder_ >= 0;
  }
  /// Removes the lock file it locked (not one made anew meanwhile) and lets the lock go.
  ~ControllerLockGuard() {
    if (fd_ < 0) return;
    struct stat now {};
    const std::string path = vomu_tolvan_gripper::controllerLockPath();
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == locked_.st_dev &&
        now.st_ino == locked_.st_ino) {
      (void)::unlink(path.c_str());
    }
    ::close(fd_);
  }
  ControllerLockGuard(const ControllerLockGuard&) = delete;
  ControllerLockGuard& operator=(const ControllerLockGuard&) = delete;

  bool held() const { return fd_ >= 0; }
  /// Why the lock was not taken.
  std::string refusal() const {
    const std::string why =
        holder_ >= 0 ? "another controller is running (pid " + std::to_string(holder_) + ")"
                     : error_;
    return why + "; stop it before running the tests that use the fixed shared-memory names";
  }

 private:
  // A busy lock is tried again for a while: a child of an earlier test may still hold the
  // description it inherited.
  void take() {
    const std::string path = vomu_tolvan_gripper::controllerLockPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fstat(fd, &locked_) != 0) {
      error_ = "cannot open " + path + ": " + tolvan_support::errnoText(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    const auto deadline = Clock::now() + kDeadline;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int failure = errno;
      if (failure == EINTR) continue;
      if (failure != EWOULDBLOCK || Clock::now() > deadline) {
        error_ = "cannot lock " + path + ": " + tolvan_support::errnoText(failure);
        if (failure == EWOULDBLOCK) {
          bool readable = false;
          const auto holders =
              vomu_tolvan_gripper::flockHolders(locked_.st_dev, locked_.st_ino, &readable);
          holder_ = holders.empty() ? 0 : holders.front();
        }
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    fd_ = fd;
  }

  int fd_ = -1;
  struct stat locked_ {};
  pid_t holder_ = -1;
  std::string error_;
};

/// For tests that use the fixed names: takes the controller lock (failing at once when a
/// controller holds it), removes leftovers first and the test's own objects afterwards,
/// also when an assertion failed.
class FixedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = std::make_unique<ControllerLockGuard>();
    ASSERT_TRUE(lock_->held()) << lock_->refusal();
    removeAll();
  }
  void TearDown() override {
    // Without the lock the names belong to the controller that holds it.
    if (lock_ && lock_->held()) removeAll();
    lock_.reset();
  }

 private:
  static void removeAll() {
    for (const auto& name : fixedNames()) removeShm(name);
  }

  std::unique_ptr<ControllerLockGuard> lock_;
};

/// A name no other test process uses; removed when the guard goes.
class UniqueShmName {
 public:
  explicit UniqueShmName(const std::string& tag) {
    static std::atomic<int> serial{0};
    name_ =
        "tolvan_test." + std::to_string(::getpid()) + "." + tag + "." + std::to_string(serial++);
    removeShm(name_);
  }
  ~UniqueShmName() { removeShm(name_); }
  UniqueShmName(const UniqueShmName&) = delete;
  UniqueShmName& operator=(const UniqueShmName&) = delete;

  const std::string& str() const { return name_; }
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
};

/// Both ends of a pipe, closed on destruction.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0 && fds_[1] >= 0; }
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

  /// Writes all bytes; false on error.
  bool writeAll(const void* data, std::size_t size) const {
    return tolvan_support::writeAll(fds_[1], data, size);
  }

  /// Reads exactly `size` bytes before `timeout`; false on timeout, error or end of file.
  bool readExact(void* data, std::size_t size, milliseconds timeout = kDeadline) const {
    const auto deadline = Clock::now() + timeout;
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = readSome(p, size, deadline);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  /// Waits until every writer has closed, with nothing written: the signal of a gate.
  bool waitForEnd(milliseconds timeout = kDeadline) const {
    std::string data;
    return readToEnd(data, timeout) && data.empty();
  }

  /// Reads until every writer has closed; false if that does not happen before `timeout`.
  bool readToEnd(std::string& out, milliseconds timeout = kDeadline) const {
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
      const ssize_t n = readSome(buffer, sizeof buffer, deadline);
      if (n == 0) return true;
      if (n < 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // >0 bytes read, 0 end of file, -1 error or deadline passed.
  ssize_t readSome(char* p, std::size_t size, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd pfd{fds_[0], POLLIN, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return -1;
      const ssize_t n = ::read(fds_[0], p, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fds_[2];
};

/// Runs `body` in a forked child whose exit status is the body's result. The child never
/// returns into GoogleTest: it leaves through _exit(), with 125 for an exception.
inline pid_t forkChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // buffered output would otherwise be written twice
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 125;
  try {
    code = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child %d: exception: %s\n", static_cast<int>(::getpid()), e.what());
  } catch (...) {
    std::fprintf(stderr, "child %d: unknown exception\n", static_cast<int>(::getpid()));
  }
  std::fflush(nullptr);
  ::_exit(code);
}

/// How a child ended.
struct ChildExit {
  bool timed_out = false;  ///< still running at the deadline; it has been killed
  bool exited = false;
  int code = -1;   ///< exit code when exited
  int signal = 0;  ///< terminating signal otherwise
  bool success() const { return !timed_out && exited && code == 0; }
};

inline std::ostream& operator<<(std::ostream& os, const ChildExit& e) {
  if (e.timed_out) return os << "still running at the deadline (killed)";
  if (e.exited) return os << "exit code " << e.code;
  return os << "killed by signal " << e.signal;
}

/// Reaps `pid`; kills it if it has not ended before `timeout`, so that a regression fails
/// the test instead of hanging the suite.
inline ChildExit waitChild(pid_t pid, milliseconds timeout = kDeadline) {
  ChildExit result;
  if (pid < 0) return result;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) break;
    if (rc < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      return result;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

/// Forks `body` and waits for it with the deadline.
inline ChildExit runInChild(const std::function<int()>& body, milliseconds timeout = kDeadline) {
  return waitChild(forkChild(body), timeout);
}

/// In a child: reports a failed check on stderr (the parent's test log) and yields the
/// child's exit code for it.
inline int childFailure(const char* what) {
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), what);
  return 1;
}

/// Polls `condition` until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool waitUntil(Condition condition, milliseconds timeout = kDeadline) {
  return platform_test::eventually(condition, timeout);
}

}  // namespace tolvan_test
