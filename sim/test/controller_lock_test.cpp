// The controller lock and state: one controller at a time, the truth about it for every
// reader, and no harm from whatever another local user leaves at the names in /dev/shm.
// Runs in the test's own /dev/shm (ctest's resource lock keeps other suites away).
#include "host/controller_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

namespace vtg = vomu_tolvan_gripper;

// Drives ControllerLock::acquire, its publish() and probeController() with real files, processes
// and signals. A test either takes the lock itself or forks a child that does, then reads the
// state back through probeController() with the uid it expects to own it. The tests share the two
// names LOCK and STATE, so they must not run in parallel, and the fixture clears both names around
// each test. Children report through a pipe or their exit status, because a gtest failure recorded
// in a child would not reach the parent.
const std::string LOCK = vtg::controllerLockPath();
const std::string STATE = vtg::controllerStatePath();

// A file that cannot be opened yields an empty string, so a deleted file also fails a comparison
// with its expected text.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state file's temporaries ("NAME.XXXXXX") in /dev/shm.
std::vector<std::string> stateTemporaries() {
  std::vector<std::string> found;
  const std::string prefix = vtg::recordName(vtg::STATE_SUFFIX) + ".";
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(vtg::SHM_FOLDER, failed), end;
       !failed && entry != end; entry.increment(failed)) {
    const std::string name = entry->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(vtg::shmPath(name));
  }
  return found;
}

void removeNames() {
  ::unlink(LOCK.c_str());
  ::unlink(STATE.c_str());
  for (const auto& temporary : stateTemporaries()) ::unlink(temporary.c_str());
}

// Waits (generously) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  // The limit only matters on failure: a condition that holds ends the wait within about one 5 ms
  // poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child process that takes the lock and then waits to be killed (or exits at once, as if
// killed while holding it, when `linger` is false).
class Holder {
 public:
  // Returns only after the child has reported, so held() is final and the lock is already taken
  // when the test goes on.
  explicit Holder(bool linger = true) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      pid_t other = 0;
      std::string why;
      auto lock = ControllerLock::acquire(&other, &why);
      const char ok = lock ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      if (!linger) ::_exit(0);  // no destructor: as if killed
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so a child that dies before writing makes read
    // return 0 instead of blocking, and held_ stays false.
    char ok = '0';
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
    // Without the wait the dead child would remain a zombie that still owns its pid, and the probe
    // could not find it gone.
    if (!linger) reap();
  }
  // SIGKILL also ends a child halted by SIGSTOP. Waiting for it means its descriptors are closed,
  // and its lock with them, before the next test starts.
  ~Holder() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  // Two copies would kill and wait for the same pid.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  bool held() const { return held_; }
  void reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once waited for, the pid may be reused by an unrelated process, so the destructor must not
    // signal it again.
    reaped_ = true;
  }

 private:
  // Stays -1 when the pipe fails. The destructor's check for a positive pid matters then, as
  // kill(-1) would signal every process this user may signal.
  pid_t pid_ = -1;
  bool held_ = false;
  bool reaped_ = false;
};

class ControllerLockTest : public ::testing::Test {
 protected:
  // Objects in /dev/shm outlive the process that made them, so an aborted earlier run may have
  // left its names behind.
  void SetUp() override { removeNames(); }
  void TearDown() override { removeNames(); }
};

TEST_F(ControllerLockTest, OneHolderAtATimeAndItsPhasesReachEveryReader) {
  pid_t holder = 0;
  std::string error;
  {
    auto lock = ControllerLock::acquire(&holder, &error);
    ASSERT_TRUE(lock) << error;
    struct stat st {};
    ASSERT_EQ(::stat(LOCK.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may open (and so flock) the lock";
    ASSERT_EQ(::stat(STATE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const pid_t self = ::getpid();
    const auto probe = [] { return probeController(::geteuid()); };
    EXPECT_EQ(probe().kind, ControllerState::STARTING);
    EXPECT_EQ(probe().pid, self);

    // A second process is refused and told who holds the lock.
    const pid_t child = ::fork();
    if (child == 0) {
      pid_t other = 0;
      std::string why;
      const auto second = ControllerLock::acquire(&other, &why);
      ::_exit(!second && other == self ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct Row {
      vtg::ControllerPhase phase;
      const char* reason;
      ControllerState::Kind kind;
      std::string text;
    };
    const std::string n = std::to_string(self);
    const Row rows[] = {
        {vtg::ControllerPhase::RUNNING, "", ControllerState::RUNNING, "running (pid " + n + ")"},
        {vtg::ControllerPhase::ACTIVATION_FAILED, "Invalid activation parameters.\nsecond line",
         ControllerState::ACTIVATION_FAILED,
         "running (pid " + n +
             "), but its activation failed: Invalid activation parameters. second line"},
        {vtg::ControllerPhase::STOPPING, "", ControllerState::STOPPING, "stopping (pid " + n + ")"},
    };
    for (const auto& row : rows) {
      ASSERT_TRUE(lock->publish(row.phase, row.reason, 4321, &error)) << error;
      const ControllerState state = probe();
      EXPECT_EQ(state.kind, row.kind) << row.text;
      EXPECT_EQ(state.describe(true), row.text);
      EXPECT_EQ(state.xmlrpc_port, 4321);
      EXPECT_TRUE(state.running());
    }
  }
  // A clean stop leaves nothing: another user's controller may start next.
  const ControllerState released = probeController(::geteuid());
  EXPECT_EQ(released.kind, ControllerState::NONE);
  EXPECT_FALSE(released.running());
  EXPECT_EQ(released.describe(false), "not running (no controller runs here)");
  struct stat st {};
  EXPECT_NE(::lstat(LOCK.c_str(), &st), 0) << "the lock file is removed";
  EXPECT_NE(::lstat(STATE.c_str(), &st), 0) << "the state file is removed";
  EXPECT_EQ(stateTemporaries(), std::vector<std::string>{});
}

TEST_F(ControllerLockTest, ReadersTellAGoneAStoppedAndAnUntrustedHolder) {
  {
    Holder dead(false);
    ASSERT_TRUE(dead.held());
    const ControllerState gone = probeController(::geteuid());
    EXPECT_EQ(gone.kind, ControllerState::GONE);
    // The argument picks the wording: true speaks of records left behind, false only of the pid.
    EXPECT_EQ(gone.describe(true), "not running (records left by pid " +
                                       std::to_string(dead.pid()) + ", which is gone)");
    EXPECT_EQ(gone.describe(false), "not running (pid " + std::to_string(dead.pid()) + " is gone)");
  }
  {
    // The next controller takes over the lock of a dead one.
    pid_t holder = 0;
    std::string error;
    // The returned lock is a temporary, released at the end of this statement, so the next Holder
    // finds it free.
    EXPECT_TRUE(ControllerLock::acquire(&holder, &error)) << error;
  }
  Holder live;
  ASSERT_TRUE(live.held());
  ASSERT_TRUE(
      eventually([] { return probeController(::geteuid()).kind == ControllerState::STARTING; }));
  ASSERT_EQ(::kill(live.pid(), SIGSTOP), 0);
  // kill() may return before the child has actually stopped, so the state is polled rather than
  // read once.
  ASSERT_TRUE(
      eventually([] { return probeController(::geteuid()).kind == ControllerState::PAUSED; }));
  const std::string n = std::to_string(live.pid());
  const ControllerState paused = probeController(::geteuid());
  // A stopped controller is alive but not running.
  EXPECT_FALSE(paused.running());
  EXPECT_TRUE(paused.alive());
  EXPECT_EQ("controller " + paused.describe(true),
            "controller pid " + n + " is stopped (resume it with fg or kill -CONT " + n + ")");
  ASSERT_EQ(::kill(live.pid(), SIGCONT), 0);
  // The child never publishes a phase, so running() must hold for a controller that is still
  // starting.
  ASSERT_TRUE(eventually([] { return probeController(::geteuid()).running(); }));

  // State that does not belong to the records' owner is not believed.
  const ControllerState foreign = probeController(::geteuid() + 1);
  EXPECT_EQ(foreign.kind, ControllerState::UNTRUSTED);
  EXPECT_FALSE(foreign.running());
  EXPECT_NE(foreign.describe(true).find("not to the records' owner"), std::string::npos)
      << foreign.describe(true);
}

TEST_F(ControllerLockTest, RemovingTheLockUnderALiveControllerDoesNotLetASecondOneIn) {
  Holder live;
  ASSERT_TRUE(live.held());
  // The child keeps its lock on the unlinked inode, while a new file at this name would be a
  // different inode with a free lock. The lock alone could not refuse a second controller here;
  // the published state has to.
  ASSERT_EQ(::unlink(LOCK.c_str()), 0);
  const ControllerState lost = probeController(::geteuid());
  EXPECT_EQ(lost.kind, ControllerState::LOCK_LOST);
  EXPECT_FALSE(lost.running());

  pid_t holder = 0;
  std::string error;
  EXPECT_FALSE(ControllerLock::acquire(&holder, &error));
  // holder started at 0, so -1 shows that acquire() set it. The live pid is given in the error
  // text only.
  EXPECT_EQ(holder, -1);
  EXPECT_NE(
      error.find("controller pid " + std::to_string(live.pid()) + " still serves the records"),
      std::string::npos)
      << error;
}

// What another local user may leave at the lock's name (or the state's) in the world-writable
// /dev/shm: each is refused with a clear reason, nothing outside /dev/shm is touched, and
// nothing blocks.
TEST_F(ControllerLockTest, HostileFilesAtTheNamesAreRefusedAndNothingOutsideIsTouched) {
  char folder_template[] = "/tmp/controller_lock_test.XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  ASSERT_NE(folder, nullptr);
  const std::string victim = std::string(folder) + "/victim";
  const std::string absent = std::string(folder) + "/made-through-a-link";
  // Placed in /dev/shm because a hard link cannot cross file systems.
  const std::string other = vtg::shmPath("some-other-object");
  const auto plant_victim = [&victim] {
    std::ofstream(victim) << "victim's bytes\n";
    return ::symlink(victim.c_str(), LOCK.c_str());
  };
  struct Row {
    const char* what;
    std::function<int()> plant;  // 0 on success
    const char* refusal;
  };
  // The first row also writes the victim file, whose bytes are compared after each row, so it must
  // stay first.
  const Row rows[] = {
      {"symbolic link to a file", plant_victim, "is a symbolic link: refused"},
      {"dangling symbolic link", [&absent] { return ::symlink(absent.c_str(), LOCK.c_str()); },
       "is a symbolic link: refused"},
      {"FIFO", [] { return ::mkfifo(LOCK.c_str(), 0600); }, "is not a regular file: refused"},
      {"lock writable by everyone",
       [] {
         const int fd = ::open(LOCK.c_str(), O_CREAT | O_WRONLY, 0600);
         // fchmod is needed because the umask would strip bits from open's mode. The single |
         // evaluates both calls, so the descriptor is closed even if fchmod fails, and the result
         // is 0 only if both succeed.
         return fd < 0 ? -1 : ::fchmod(fd, 0666) | ::close(fd);
       },
       "is writable by other users (mode 666): refused"},
      {"hard link to another object",
       [&other] {
         const int fd = ::open(other.c_str(), O_CREAT | O_WRONLY, 0600);
         return fd < 0 ? -1 : ::close(fd) | ::link(other.c_str(), LOCK.c_str());
       },
       "has 2 hard links: refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // symlink, mkfifo and link fail when the name exists, so the previous row's file has to go
    // first.
    removeNames();
    ::unlink(other.c_str());
    ASSERT_EQ(row.plant(), 0) << tolvan_support::errnoText(errno);
    pid_t holder = 0;
    std::string error;
    EXPECT_FALSE(ControllerLock::acquire(&holder, &error));
    EXPECT_EQ(holder, -1);
    EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
    EXPECT_EQ(contents(victim), "victim's bytes\n") << "the file a link points to is untouched";
    EXPECT_NE(::access(absent.c_str(), F_OK), 0) << "nothing is made where a link points";
    struct stat st {};
    EXPECT_NE(::stat(STATE.c_str(), &st), 0) << "no state is published without the lock";
  }
  ::unlink(other.c_str());

  // A link at the state's name is replaced, not followed; a reader refuses it before.
  removeNames();
  ASSERT_EQ(::symlink(victim.c_str(), STATE.c_str()), 0);
  EXPECT_EQ(probeController(::geteuid()).kind, ControllerState::UNTRUSTED);
  ::unlink(STATE.c_str());
  // A plain blocking open of a FIFO for reading would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(STATE.c_str(), 0644), 0);
  EXPECT_EQ(probeController(::geteuid()).kind, ControllerState::UNTRUSTED) << "and never hangs";
  ::unlink(STATE.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), STATE.c_str()), 0);
  {
    pid_t holder = 0;
    std::string error;
    auto lock = ControllerLock::acquire(&holder, &error);
    ASSERT_TRUE(lock) << error;
    struct stat st {};
    // lstat looks at the name itself. stat would follow a surviving link to the victim, also a
    // regular file, and the check would pass wrongly.
    ASSERT_EQ(::lstat(STATE.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(contents(victim), "victim's bytes\n");
  ::unlink(victim.c_str());
  ::rmdir(folder);
}

// Root only: files of another user (uid 65534) at the names, and that user holding the lock
// of a lock file it opened while it was readable.
TEST_F(ControllerLockTest, AnotherUsersFilesAndFlockAreRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
  constexpr uid_t NOBODY = 65534;
  {
    const int fd = ::open(LOCK.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, NOBODY, NOBODY), 0);
    ::close(fd);
    pid_t holder = 0;
    std::string error;
    EXPECT_FALSE(ControllerLock::acquire(&holder, &error));
    EXPECT_NE(error.find("belongs to uid 65534, not to this user (uid 0): refused"),
              std::string::npos)
        << error;
  }
  removeNames();
  {
    // An older lock file readable by everyone, opened and flocked by another user.
    const int fd = ::open(LOCK.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Sets the mode regardless of the umask; the other user needs the read bit to open the file.
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: after setuid the process no longer has the right to change it.
      if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
      const int lock = ::open(LOCK.c_str(), O_RDONLY);
      // flock works on a read-only descriptor, and even a shared lock keeps an exclusive one out.
      const char ok = lock >= 0 && ::flock(lock, LOCK_SH) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    char ok = '0';
    // Waits for the child's byte, so its lock attempt is over before acquire() is tried.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    pid_t holder = 0;
    std::string error;
    // The outcome is stored and checked only after the child is killed, since a failing ASSERT
    // returns at once and would leave the child running.
    const bool taken = static_cast<bool>(ControllerLock::acquire(&holder, &error));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Without the child's lock in place the refusal below would prove nothing.
    ASSERT_EQ(ok, '1');
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find("is held by pid " + std::to_string(child) + " of uid 65534"),
              std::string::npos)
        << error;
    struct stat st {};
    ASSERT_EQ(::stat(LOCK.c_str(), &st), 0);
    // Even the refused attempt narrows the mode from 0644 to 0600, so other users cannot open the
    // file anew.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "closed to others from now on";
  }
  removeNames();
  {
    // A state file forged by another user is not believed.
    const int fd = ::open(STATE.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The text claims a running controller under a pid that really is alive; the file's owner, uid
    // 65534, is what gives it away.
    const std::string forged = "format=1\npid=" + std::to_string(::getpid()) +
                               "\nstart_time=0\nstate=running\nxmlrpc_port=1\nreason=\n";
    ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    ASSERT_EQ(::fchown(fd, NOBODY, NOBODY), 0);
    ::close(fd);
    EXPECT_EQ(probeController(0).kind, ControllerState::UNTRUSTED);
  }
}

// A clean stop removes the lock file while it still holds it; a controller that was
// waiting for it then finds the name gone and starts over. However many take turns, never
// two hold the lock at once.
TEST_F(ControllerLockTest, ControllersTakingTurnsNeverHoldTheLockTogether) {
  constexpr int PROCESSES = 4;
  constexpr int TURNS = 25;
  auto* shared = static_cast<int*>(
      ::mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  shared[0] = 0;  // holders now
  shared[1] = 0;  // most at once
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int turn = 0; turn < TURNS;) {
        if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
        pid_t holder = 0;
        std::string error;
        auto lock = ControllerLock::acquire(&holder, &error);
        if (!lock) continue;  // busy, or the name kept changing: try again
        const int now = __atomic_add_fetch(&shared[0], 1, __ATOMIC_SEQ_CST);
        int most = __atomic_load_n(&shared[1], __ATOMIC_SEQ_CST);
        while (now > most && !__atomic_compare_exchange_n(&shared[1], &most, now, false,
                                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        __atomic_sub_fetch(&shared[0], 1, __ATOMIC_SEQ_CST);
        lock.reset();
        ++turn;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process did not get its turns";
  }
  EXPECT_EQ(shared[1], 1) << "two processes held the controller lock at once";
  ::munmap(shared, 2 * sizeof(int));
  struct stat st {};
  EXPECT_NE(::lstat(LOCK.c_str(), &st), 0);
  EXPECT_NE(::lstat(STATE.c_str(), &st), 0);
}

// A controller killed while it held its state's next version (or wrote one) leaves a
// temporary; the next controller of the same user removes it, and leaves another user's.
TEST_F(ControllerLockTest, TheNextControllerRemovesItsUsersStaleTemporaries) {
  {
    Holder killed;  // killed by its destructor, holding its state's next version
    ASSERT_TRUE(killed.held());
  }
  const std::string own = STATE + ".Ab12Cd";
  const std::string longer = STATE + ".not-a-temporary";
  const std::string foreign = STATE + ".Zz98Yy";
  for (const auto& path : {own, longer}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    const int fd = ::open(foreign.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);
  }
  std::vector<std::string> left = stateTemporaries();
  EXPECT_NE(std::find(left.begin(), left.end(), own), left.end());
  const std::size_t before = left.size();
  {
    pid_t holder = 0;
    std::string error;
    auto lock = ControllerLock::acquire(&holder, &error);
    ASSERT_TRUE(lock) << error;
    left = stateTemporaries();
    EXPECT_EQ(std::find(left.begin(), left.end(), own), left.end()) << "its own stale one";
    EXPECT_NE(std::find(left.begin(), left.end(), longer), left.end()) << "not a temporary";
    if (root) {
      EXPECT_NE(std::find(left.begin(), left.end(), foreign), left.end());
    }
    // What is left besides: the other names above and this controller's own next version.
    EXPECT_EQ(left.size(), (root ? 3u : 2u)) << "was " << before;
  }
  left = stateTemporaries();
  EXPECT_EQ(left.size(), (root ? 2u : 1u)) << "a clean stop leaves none of its own";
  ::unlink(longer.c_str());
  ::unlink(foreign.c_str());
}

// Runs `body` in a child process with a private mount namespace whose /dev/shm is a tmpfs
// of `size`; its text is what failed (empty: all held). Skips where namespaces are refused.
std::string inSmallDevShm(const char* size, const std::function<std::string()>& body,
                          bool* skipped) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      text = std::string("no private /dev/shm: ") + tolvan_support::errnoText(errno);
      code = 77;
    } else {
      text = body();
    }
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) code = 2;
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  if (!WIFEXITED(status)) return "the child died: " + text;
  return text;
}

// Fills /dev/shm to the last byte.
void fillDevShm() {
  const std::string filler = vtg::shmPath("filler");
  const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
  const std::vector<char> block(4096, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  for (std::size_t size = 2048; fd >= 0 && size > 0; size /= 2) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
}

// A /dev/shm that filled up after the controller started cannot make its state lie: every
// later phase is published, and the clean stop still removes what it made.
TEST_F(ControllerLockTest, AFullDevShmDoesNotStopALaterPublish) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private, small /dev/shm";
  bool skipped = false;
  const std::string failed = inSmallDevShm(
      "64k",
      [] {
        std::string failures;
        const auto expect = [&failures](bool holds, const std::string& what) {
          if (!holds) failures += what + "; ";
        };
        pid_t holder = 0;
        std::string error;
        auto lock = ControllerLock::acquire(&holder, &error);
        if (!lock) return "acquire: " + error;
        const pid_t self = ::getpid();
        struct Row {
          vtg::ControllerPhase phase;
          const char* reason;
          ControllerState::Kind kind;
        };
        const Row rows[] = {
            {vtg::ControllerPhase::RUNNING, "", ControllerState::RUNNING},
            {vtg::ControllerPhase::ACTIVATION_FAILED, "no port",
             ControllerState::ACTIVATION_FAILED},
            {vtg::ControllerPhase::STOPPING, "", ControllerState::STOPPING},
        };
        for (const auto& row : rows) {
          fillDevShm();  // full again before each change
          const bool published = lock->publish(row.phase, row.reason, 4321, &error);
          expect(published, std::string("publish ") + vtg::phaseName(row.phase) + ": " + error);
          const ControllerState state = probeController(::geteuid());
          expect(
              state.kind == row.kind && state.pid == self,
              std::string("a reader sees ") + state.name() + " after " + vtg::phaseName(row.phase));
        }
        lock.reset();
        struct stat st {};
        expect(::lstat(STATE.c_str(), &st) != 0, "the state file is left after a clean stop");
        expect(::lstat(LOCK.c_str(), &st) != 0, "the lock file is left after a clean stop");
        expect(stateTemporaries().empty(), "a temporary is left");
        expect(probeController(::geteuid()).kind == ControllerState::NONE, "a reader sees a state");
        return failures;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << failed;
  EXPECT_EQ(failed, "");
}

// The kernel drops a dying process's flock before the process becomes a zombie: readers
// that probe all through a kill say "gone", never "lock lost".
TEST_F(ControllerLockTest, AHolderKilledWhileReadersProbeIsGoneNeverLockLost) {
  int lock_lost = 0;
  int kills = 0;
  for (int round = 0; round < 60; ++round) {
    Holder live;
    ASSERT_TRUE(live.held());
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::vector<std::thread> readers;
    readers.reserve(2);
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&done, &lost] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline) {
          const ControllerState state = probeController(::geteuid());
          if (state.kind == ControllerState::GONE) return;
          if (state.kind != ControllerState::STARTING) ++lost;  // lock lost, or any other
        }
        ++lost;  // never told gone
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    ASSERT_EQ(::kill(live.pid(), SIGKILL), 0);
    ++kills;
    for (auto& reader : readers) reader.join();
    done = true;
    lock_lost += lost;
  }
  EXPECT_EQ(lock_lost, 0) << "wrong readings in " << kills << " kills";
}

// Text from the state file reaches a terminal only escaped.
TEST(PrintableText, ControlCharactersAndBrokenBytesAreEscaped) {
  const struct {
    std::string raw;
    std::string shown;
  } rows[] = {
      {"plain text, 24 V", "plain text, 24 V"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},
      {"kg\xc2\xb7m\xc2\xb2 \xe2\x82\xac", "kg\xc2\xb7m\xc2\xb2 \xe2\x82\xac"},
      {"lone \xff and cut \xe2\x82", "lone \\xff and cut \\xe2\\x82"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& row : rows) EXPECT_EQ(vtg::printableText(row.raw), row.shown) << row.raw;
}

}  // namespace
}  // namespace tolvan_sim
