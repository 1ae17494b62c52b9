#include "cli/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace tolvan_sim {
namespace {

using Clock = std::chrono::steady_clock;

// The process descriptor of a child of this process; -1 with errno when there is none.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Spawn attributes that give the child the default handling of the signals this process
// blocks or catches, since the mask and the ignored signals would be inherited.
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attr_); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

ChildProcess spawnSelf(std::vector<std::string> words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ChildProcess child;
  const DefaultSignals attr;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) {
    child.error_ = rc;
    return child;
  }
  child.pid_ = pid;
  child.pidfd_ = openPidfd(pid);
  // Without a descriptor the child cannot be waited for with a deadline: it is stopped.
  if (child.pidfd_ < 0) {
    child.error_ = errno;
    child.kill();
    child.pid_ = 0;
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      error_(other.error_),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess::Outcome ChildProcess::reap() {
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (done != pid_) return {End::FAILED, 0};
  if (WIFEXITED(status)) return {End::EXITED, WEXITSTATUS(status)};
  return {End::SIGNALLED, WTERMSIG(status)};
}

ChildProcess::Outcome ChildProcess::waitUntil(Clock::time_point deadline, int signal_fd) {
  if (pid_ <= 0 || reaped_) return {End::FAILED, 0};
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  const nfds_t count = signal_fd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(fds, count, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {End::FAILED, 0};
    // The child's end first: a child that ended as the signal came is reported as it ended.
    if (fds[0].revents != 0) return reap();
    if (count == 2 && fds[1].revents != 0) return {End::INTERRUPTED, 0};
    if (ready == 0) return {End::TIMED_OUT, 0};
  }
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap();
}

}  // namespace tolvan_sim
