// Reading a record read-only: what is not a record is refused, and a lock that stays held or
// whose owner died is reported instead of waited on or repaired.
#include "tolvan_gripper/record_reader.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace vtg = vomu_tolvan_gripper;
using std::chrono::milliseconds;

TEST(RecordReader, RefusesAMissingNameAndOneOfAnotherSize) {
  const std::string path = vtg::recordPath(vtg::STATUS_RECORD_SUFFIX);
  ::unlink(path.c_str());
  vtg::RecordView<vtg::StatusRecord> view;
  std::string error;
  bool missing = false;
  EXPECT_FALSE(view.open(vtg::STATUS_RECORD_SUFFIX, &error, &missing));
  EXPECT_TRUE(missing);

  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(view.open(vtg::STATUS_RECORD_SUFFIX, &error, &missing));
  EXPECT_FALSE(missing);
  EXPECT_NE(error.find("has 0 bytes, not the record's 48"), std::string::npos) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "a reader never resizes what it finds";
  ::unlink(path.c_str());
}

TEST(RecordReader, ReportsAHeldLockAndADeadOwnerWithoutRepairing) {
  vtg::StatusRecord record;
  record.set(vtg::GRIPPED);
  const auto copy = [&record] {
    return vtg::copyCell<vtg::GripperStatus>(&record.data_, &record.mutex_, milliseconds(20));
  };
  const auto free_copy = copy();
  EXPECT_EQ(free_copy.value, vtg::GRIPPED);
  EXPECT_EQ(free_copy.held_by, 0);
  EXPECT_FALSE(free_copy.owner_died);

  // A thread that holds the lock until told to let go.
  std::mutex gate;
  std::condition_variable changed;
  bool locked = false;
  bool let_go = false;
  pid_t holder_tid = 0;
  std::thread holder([&] {
    record.mutex_.lock();
    std::unique_lock<std::mutex> lock(gate);
    holder_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    locked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
    record.mutex_.unlock();
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [&] { return locked; });
  }
  const auto held_copy = copy();
  EXPECT_EQ(held_copy.held_by, holder_tid);
  EXPECT_EQ(held_copy.value, vtg::GRIPPED);
  {
    std::lock_guard<std::mutex> lock(gate);
    let_go = true;
  }
  changed.notify_all();
  holder.join();

  // A thread that ends while holding the robust lock: the kernel marks its owner dead.
  std::thread([&record] { record.mutex_.lock(); }).join();
  const auto orphaned = copy();
  EXPECT_TRUE(orphaned.owner_died);
  EXPECT_EQ(orphaned.held_by, 0);
  EXPECT_TRUE(copy().owner_died) << "reading repaired nothing";
  EXPECT_TRUE(record.mutex_.lockRecovering()) << "the next holder still recovers it";
  record.mutex_.unlock();
  EXPECT_FALSE(copy().owner_died);
}

}  // namespace
