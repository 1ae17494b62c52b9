// The records' contract as other processes rely on it: the names of the values the records
// hold and the codes "getStatus" reports for them, the state file's text, and one exception
// root that the usual catch clauses still catch.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>

#include "shm_test_support.h"
#include "tolvan_gripper/contract_error.h"
#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/process_info.h"
#include "tolvan_gripper/records.h"
#include "tolvan_gripper/shared_memory.h"

namespace tolvan_test {
namespace {

namespace bip = boost::interprocess;
namespace vtg = vomu_tolvan_gripper;

// Tools, the exporter and the front end take these names and codes as they are.
TEST(StatusTable, EachStatusHasItsNameAndItsGetStatusCode) {
  struct Row {
    vtg::GripperStatus status;
    const char* name;
    std::int32_t code;
  };
  const std::vector<Row> rows = {
      {vtg::IDLE_OR_ERROR, "IDLE_OR_ERROR", 0},
      {vtg::RELEASED, "RELEASED", 3},
      {vtg::NO_PART, "NO_PART", 2},
      {vtg::GRIPPED, "GRIPPED", 1},
      {vtg::STATUS_ERROR, "STATUS_ERROR", 0},
  };
  for (const Row& row : rows) {
    ASSERT_NE(vtg::statusName(row.status), nullptr) << row.name;
    EXPECT_STREQ(vtg::statusName(row.status), row.name);
    EXPECT_EQ(vtg::statusText(row.status), row.name);
    EXPECT_EQ(vtg::remoteStatusCode(row.status), row.code) << row.name;
  }
}

TEST(ActionTable, EachActionHasItsName) {
  EXPECT_STREQ(vtg::actionName(vtg::GRIP), "GRIP");
  EXPECT_STREQ(vtg::actionName(vtg::RELEASE), "RELEASE");
  EXPECT_STREQ(vtg::actionName(vtg::NONE), "NONE");
}

// A forged or torn record may hold any 32-bit value: it has no name, says its number, and
// getStatus would report it as nothing published.
TEST(ValueTables, AValueOutsideTheTableIsNamedByItsNumber) {
  for (const std::int32_t value : {-1, 5, 7, INT32_MIN, INT32_MAX}) {
    const std::string text = "UNKNOWN(" + std::to_string(value) + ")";
    EXPECT_EQ(vtg::statusName(value), nullptr) << value;
    EXPECT_EQ(vtg::statusText(value), text);
    EXPECT_EQ(vtg::remoteStatusCode(static_cast<vtg::GripperStatus>(value)), vtg::REMOTE_NONE);
    EXPECT_EQ(vtg::actionName(value), nullptr) << value;
    EXPECT_EQ(vtg::actionText(value), text);
  }
  EXPECT_EQ(vtg::actionName(3), nullptr);
  EXPECT_EQ(vtg::actionText(3), "UNKNOWN(3)");
}

TEST(StateRecord, ItsTextReadsBackAndTheReasonStaysOnOneLine) {
  vtg::StateRecord written;
  written.pid = 4321;
  written.start_time = 98765;
  written.phase = vtg::ControllerPhase::ACTIVATION_FAILED;
  written.xmlrpc_port = 8080;
  written.reason = "no input\nstate=running";
  written.pid_ns = 4026531836ULL;
  vtg::StateRecord read;
  ASSERT_TRUE(read.parse(written.format() + "later_key=1\n"));
  EXPECT_EQ(read.pid, 4321);
  EXPECT_EQ(read.start_time, 98765ULL);
  EXPECT_EQ(read.phase, vtg::ControllerPhase::ACTIVATION_FAILED) << "the reason set no state";
  EXPECT_EQ(read.xmlrpc_port, 8080);
  EXPECT_EQ(read.reason, "no input state=running");
  EXPECT_EQ(read.pid_ns, 4026531836ULL);
}

TEST(StateRecord, TextThatIsNoStateFileIsRefused) {
  const std::vector<std::string> texts = {
      "",
      "pid=12\nstate=running\n",            // no format
      "format=2\npid=12\nstate=running\n",  // a later layout
      "format=1\npid=0\nstate=running\n",   // no process
      "format=1\npid=12\nstate=sleeping\n",
      "format=1\npid=12\n",
  };
  for (const std::string& text : texts) {
    vtg::StateRecord record;
    EXPECT_FALSE(record.parse(text)) << text;
  }
}

// What attach() throws for a name that does not exist, caught each way a caller may.
void attachMissing() {
  UniqueShmName name("contract_error");
  vtg::SharedMemoryObject<vtg::StatusRecord> shm(name);
  shm.attach();
}

TEST(ContractError, ARefusedAttachIsCaughtAsTheRootAsBoostsAndAsAStandardException) {
  try {
    attachMissing();
    ADD_FAILURE() << "attach of a missing name did not throw";
  } catch (const vtg::ContractError& e) {
    EXPECT_EQ(e.get_native_error(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("shared memory object 'tolvan_test.", 0), 0u) << e.what();
  }
  EXPECT_THROW(attachMissing(), vtg::SharedMemoryError);
  EXPECT_THROW(attachMissing(), bip::interprocess_exception);
  // One std::exception base: a second one would make this clause miss it.
  bool standard = false;
  try {
    attachMissing();
  } catch (const std::exception& e) {
    standard = std::string(e.what()).find("cannot be opened") != std::string::npos;
  } catch (...) {
  }
  EXPECT_TRUE(standard);
}

TEST(ContractError, WithoutATextItSaysWhatBoostSays) {
  const vtg::ContractError error(bip::error_info(EROFS));
  EXPECT_STREQ(error.what(), bip::interprocess_exception(bip::error_info(EROFS)).what());
  EXPECT_EQ(error.get_native_error(), EROFS);
  const vtg::ContractError named(bip::error_info(bip::size_error), "the text");
  EXPECT_STREQ(named.what(), "the text");
  EXPECT_EQ(named.get_error_code(), bip::size_error);
}

}  // namespace
}  // namespace tolvan_test

namespace flock_holders {

// A child process that holds an exclusive flock on `path` until its pipe closes.
struct LockingChild {
  pid_t pid = -1;
  int to_child = -1;

  explicit LockingChild(const std::string& path) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char byte = 0;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    to_child = hold[1];
    char ok = 'n';
    if (pid < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y') pid = -1;
    ::close(ready[0]);
  }
  ~LockingChild() { release(); }
  void release() {
    if (to_child >= 0) ::close(to_child);
    to_child = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// Whether a process holds the lock, told by its own open files, agrees with /proc/locks;
// the same file open without the lock, another file, and a process gone hold nothing.
TEST(FlockHolders, AProcessOwnOpenFilesTellTheLockTheListTells) {
  char locked_path[] = "/tmp/tolvan_flock_XXXXXX";
  char other_path[] = "/tmp/tolvan_flock_XXXXXX";
  const int locked_fd = ::mkstemp(locked_path);
  const int other_fd = ::mkstemp(other_path);
  ASSERT_GE(locked_fd, 0);
  ASSERT_GE(other_fd, 0);
  struct stat locked {};
  struct stat other {};
  ASSERT_EQ(::fstat(locked_fd, &locked), 0);
  ASSERT_EQ(::fstat(other_fd, &other), 0);
  {
    LockingChild child(locked_path);
    ASSERT_GT(child.pid, 0);
    bool readable = false;
    EXPECT_EQ(vomu_tolvan_gripper::flockHolders(locked.st_dev, locked.st_ino, &readable),
              std::vector<pid_t>{child.pid});
    EXPECT_TRUE(vomu_tolvan_gripper::holdsFlock(child.pid, locked.st_dev, locked.st_ino));
    EXPECT_FALSE(vomu_tolvan_gripper::holdsFlock(::getpid(), locked.st_dev, locked.st_ino));
    EXPECT_FALSE(vomu_tolvan_gripper::holdsFlock(child.pid, other.st_dev, other.st_ino));
    const pid_t gone = child.pid;
    child.release();
    EXPECT_FALSE(vomu_tolvan_gripper::holdsFlock(gone, locked.st_dev, locked.st_ino));
  }
  ::close(locked_fd);
  ::close(other_fd);
  ::unlink(locked_path);
  ::unlink(other_path);
}

}  // namespace flock_holders
