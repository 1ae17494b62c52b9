#include "tolvan_support/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

std::atomic<int> interrupts{0};
void countInterrupt(int /*signo*/) { interrupts.fetch_add(1); }

// A pipe whose ends close with the fixture; SIGPIPE is ignored so that writing to a pipe
// without a reader fails with EPIPE instead of ending the test.
class WriteAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    closeEnd(fds_[0]);
    closeEnd(fds_[1]);
    std::signal(SIGPIPE, old_pipe_);
  }
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string readAll() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  void (*old_pipe_)(int) = SIG_DFL;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

TEST_F(WriteAllTest, WritesEmptyAndShortBuffers) {
  EXPECT_TRUE(tolvan_support::writeAll(fds_[1], std::string()));
  EXPECT_TRUE(tolvan_support::writeAll(fds_[1], std::string("line\n")));
  closeEnd(fds_[1]);
  EXPECT_EQ(readAll(), "line\n");
}

TEST_F(WriteAllTest, ReportsAnErrorInsteadOfLoopingOrClaimingSuccess) {
  closeEnd(fds_[0]);
  errno = 0;
  EXPECT_FALSE(tolvan_support::writeAll(fds_[1], std::string("lost")));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(tolvan_support::writeAll(-1, std::string("x")));
  EXPECT_EQ(errno, EBADF);
}

// True once thread `tid` of this process sleeps inside write(2), as the kernel reports it.
bool blockedInWrite(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  return static_cast<bool>(in >> call) && call == std::to_string(SYS_write);
}

// The pipe is full before the writer starts, so its first write call takes nothing and a
// signal there fails it with EINTR; later calls take the buffer in parts as the reader makes
// room. Every byte must still arrive once, in order, and the result say so.
TEST_F(WriteAllTest, FinishesThroughInterruptedCallsAndPartialWrites) {
  const int room = ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  struct sigaction action {};
  action.sa_handler = countInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: an interrupted write returns to the caller
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  const std::string text = pattern(static_cast<std::size_t>(room) * 8);
  ASSERT_EQ(::write(fds_[1], text.data(), static_cast<std::size_t>(room)), room);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    writer_tid = ::gettid();
    ok = tolvan_support::writeAll(fds_[1], text.data() + room, text.size() - room);
    done = true;
  });

  const auto deadline = Clock::now() + kDeadline;
  const auto waitUntilBlocked = [&] {
    while (Clock::now() < deadline && !done.load()) {
      const pid_t tid = writer_tid.load();
      if (tid != 0 && blockedInWrite(tid)) return true;
      std::this_thread::yield();
    }
    return false;
  };
  const auto interrupt = [&] {
    const int before = interrupts.load();
    ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
    while (interrupts.load() == before && Clock::now() < deadline) std::this_thread::yield();
  };
  // Twice while the call has taken nothing: it fails with EINTR.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(waitUntilBlocked()) << "round " << round;
    interrupt();
  }
  // Once after the call took one pipe's worth: it returns that part only.
  std::string received(static_cast<std::size_t>(room), '\0');
  for (std::size_t got = 0; got < received.size();) {
    const ssize_t n = ::read(fds_[0], &received[got], received.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  int queued = 0;
  while (queued < room && Clock::now() < deadline && !done.load()) {
    ASSERT_EQ(::ioctl(fds_[0], FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  ASSERT_TRUE(waitUntilBlocked());
  interrupt();
  // A writer that gave up after an interrupted call is done by now, or soon; one that went
  // on sleeps in write again.
  EXPECT_TRUE(waitUntilBlocked());

  std::thread closer([&] {
    writer.join();
    closeEnd(fds_[1]);
  });
  received += readAll();
  closer.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(interrupts.load(), 3);
  EXPECT_TRUE(ok);
  ASSERT_EQ(received.size(), text.size());
  EXPECT_EQ(received, text);
}

}  // namespace
