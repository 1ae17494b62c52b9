// The lock that keeps a second controller from wiping the first one's records.
#include "host/controller_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tolvan_sim {
namespace {

// Runs `body` in a forked child and returns its exit code (-1 if it did not exit).
template <typename Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ControllerLock, OneHolderAtATimeAndReadersTellAliveFromGone) {
  pid_t holder = 0;
  std::string error;
  {
    auto lock = ControllerLock::acquire(&holder, &error);
    ASSERT_TRUE(lock) << "is a controller running? " << error << " holder " << holder;
    const ControllerState held = probeController();
    EXPECT_EQ(held.kind, ControllerState::RUNNING);
    EXPECT_EQ(held.pid, ::getpid());

    // A second process is refused and told who holds the lock.
    const pid_t self = ::getpid();
    EXPECT_EQ(inChild([self] {
                pid_t other = 0;
                std::string why;
                const auto second = ControllerLock::acquire(&other, &why);
                return !second && other == self ? 0 : 1;
              }),
              0);
  }
  // A clean release leaves no pid behind.
  const ControllerState released = probeController();
  EXPECT_EQ(released.kind, ControllerState::STOPPED);
  EXPECT_EQ(released.pid, 0);

  // A holder that dies leaves its pid: the records it made are then known to be orphaned.
  const pid_t dead = ::fork();
  if (dead == 0) {
    pid_t other = 0;
    std::string why;
    auto lock = ControllerLock::acquire(&other, &why);
    ::_exit(lock ? 0 : 1);  // no destructor: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const ControllerState gone = probeController();
  EXPECT_EQ(gone.kind, ControllerState::STOPPED);
  EXPECT_EQ(gone.pid, dead);
  EXPECT_EQ(gone.describe(),
            "not running (records left by pid " + std::to_string(dead) + ", which is gone)");

  // The next controller takes over the lock of a dead one.
  auto next = ControllerLock::acquire(&holder, &error);
  EXPECT_TRUE(next) << error;
}

}  // namespace
}  // namespace tolvan_sim
