// A host process killed while it holds a cell's lock must not freeze the others: the next
// operation in another process takes the lock over. Operations that could hang run in a
// forked checker child with a deadline, so a regression fails instead of hanging the suite.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "shm_test_support.h"
#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {
namespace {

using tolvan_test::childFailure;
using tolvan_test::Pipe;
using tolvan_test::UniqueShmName;

/// A child that holds `mutex` (and ran `while_locked` under it) until it is killed.
class LockHolder {
 public:
  explicit LockHolder(RobustMutex& mutex, const std::function<void()>& while_locked = {}) {
    if (!locked_.ok()) return;
    pid_ = tolvan_test::forkChild([&] {
      locked_.closeRead();
      mutex.lock();
      if (while_locked) while_locked();
      const char byte = 'L';
      if (!locked_.writeAll(&byte, 1)) return childFailure("pipe write");
      for (;;) ::pause();
    });
    locked_.closeWrite();
    char byte = 0;
    holding_ = locked_.readExact(&byte, 1);
  }
  ~LockHolder() { killNow(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }

  /// SIGKILL, as a crash or the OOM killer would end a host; true once it is reaped.
  bool killNow() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    const auto end = tolvan_test::waitChild(pid_);
    pid_ = -1;
    return !end.exited && end.signal == SIGKILL;
  }

 private:
  Pipe locked_;
  pid_t pid_ = -1;
  bool holding_ = false;
};

/// Locks the record's mutex in a child and kills the child while it holds it.
template <typename Record>
::testing::AssertionResult ownerDiesHoldingLock(Record& record,
                                                const std::function<void()>& while_locked = {}) {
  LockHolder holder(record.mutex_, while_locked);
  if (!holder.holding()) return ::testing::AssertionFailure() << "child did not take the lock";
  if (!holder.killNow()) return ::testing::AssertionFailure() << "child was not killed";
  return ::testing::AssertionSuccess();
}

/// Runs `op` in a checker child and hands back its result.
template <typename Result>
::testing::AssertionResult resultInChecker(const std::function<Result()>& op, Result& out) {
  Pipe pipe;
  if (!pipe.ok()) return ::testing::AssertionFailure() << "no pipe";
  const pid_t pid = tolvan_test::forkChild([&] {
    pipe.closeRead();
    const Result result = op();
    return pipe.writeAll(&result, sizeof result) ? 0 : childFailure("pipe write");
  });
  pipe.closeWrite();
  const bool read = pipe.readExact(&out, sizeof out);
  // Without a result the checker is stuck or gone: no need to wait the full deadline again.
  const auto end =
      tolvan_test::waitChild(pid, read ? tolvan_test::kDeadline : std::chrono::milliseconds(1000));
  if (!end.success()) return ::testing::AssertionFailure() << "checker: " << end;
  if (!read) return ::testing::AssertionFailure() << "checker sent no result";
  return ::testing::AssertionSuccess();
}

// --- Every operation of every cell completes after the owner died --------------------------

struct OperationCase {
  const char* label;
  std::function<void(const std::string& name)> run;
  friend void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.label; }
};

template <typename Record>
void operationCompletesAfterOwnerDied(const std::string& name,
                                      const std::function<void(Record&)>& op) {
  SharedMemoryObject<Record> shm(name);
  shm.create();
  Record& record = *shm.getData();
  ASSERT_TRUE(ownerDiesHoldingLock(record));
  // The second call finds the lock consistent again, not unrecoverable.
  const auto checker = tolvan_test::runInChild([&] {
    op(record);
    op(record);
    return 0;
  });
  ASSERT_TRUE(checker.success()) << checker;
  op(record);  // and in this process too
}

template <typename Record>
OperationCase operationCase(const char* label, std::function<void(Record&)> op) {
  return {label, [op](const std::string& name) { operationCompletesAfterOwnerDied(name, op); }};
}

const std::vector<OperationCase> kOperationCases = {
    operationCase<LoadRecord>("load_get", [](LoadRecord& r) { r.get(); }),
    operationCase<LoadRecord>("load_set", [](LoadRecord& r) { r.set(LoadData()); }),
    operationCase<LoadRecord>("load_exchange", [](LoadRecord& r) { r.exchange(LoadData()); }),
    operationCase<StatusRecord>("status_get", [](StatusRecord& r) { r.get(); }),
    operationCase<StatusRecord>("status_set", [](StatusRecord& r) { r.set(GRIPPED); }),
    operationCase<StatusRecord>("status_exchange", [](StatusRecord& r) { r.exchange(NO_PART); }),
    operationCase<ActionRecord>("action_get", [](ActionRecord& r) { r.get(); }),
    operationCase<ActionRecord>("action_set", [](ActionRecord& r) { r.set(RELEASE); }),
    operationCase<ActionRecord>("action_exchange", [](ActionRecord& r) { r.exchange(NONE); }),
    operationCase<CounterRecord>("counter_get", [](CounterRecord& r) { r.get(); }),
    operationCase<CounterRecord>("counter_increment", [](CounterRecord& r) { r.increment(); }),
};

class OwnerDied : public ::testing::TestWithParam<OperationCase> {};

TEST_P(OwnerDied, NextOperationInAnotherProcessCompletes) {
  UniqueShmName name(GetParam().label);
  GetParam().run(name);
}

INSTANTIATE_TEST_SUITE_P(Cells, OwnerDied, ::testing::ValuesIn(kOperationCases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- What the cell holds after the owner died ----------------------------------------------

std::array<double, 10> fieldsOf(const LoadData& d) {
  return {d.mass, d.x, d.y, d.z, d.xx, d.yy, d.zz, d.xy, d.xz, d.yz};
}

// A writer killed mid-copy may leave a torn payload; the robot must get the zero load, never
// a mix of two payloads.
TEST(OwnerDiedValue, PayloadWrittenHalfwayIsReadAsTheZeroLoad) {
  UniqueShmName name("load");
  SharedMemoryObject<LoadRecord> shm(name);
  shm.create();
  LoadRecord& record = *shm.getData();
  LoadData payload;
  payload.mass = 3.0;
  payload.x = 0.1;
  payload.zz = 0.5;
  record.set(payload);

  ASSERT_TRUE(ownerDiesHoldingLock(record, [&record] {
    record.data_.mass = 9.0;  // the first fields of a new payload, then the crash
    record.data_.x = 0.9;
  }));
  LoadData seen;
  ASSERT_TRUE(resultInChecker<LoadData>([&record] { return record.get(); }, seen));
  const std::array<double, 10> zero_load = {0, 0, 0, 0, 0.001, 0.001, 0.001, 0, 0, 0};
  EXPECT_EQ(fieldsOf(seen), zero_load);
  EXPECT_EQ(fieldsOf(record.get()), zero_load) << "the repair is stored, not only returned";
}

TEST(OwnerDiedValue, PayloadSetAfterOwnerDiedStoresTheNewValue) {
  UniqueShmName name("load");
  SharedMemoryObject<LoadRecord> shm(name);
  shm.create();
  LoadRecord& record = *shm.getData();
  ASSERT_TRUE(ownerDiesHoldingLock(record));
  LoadData payload;
  payload.mass = 1.5;
  LoadData previous;
  ASSERT_TRUE(resultInChecker<LoadData>([&] { return record.exchange(payload); }, previous));
  EXPECT_EQ(previous.mass, 0.0) << "exchange hands back the repaired value";
  EXPECT_EQ(record.get().mass, 1.5);
}

struct KeptValueCase {
  const char* label;
  std::function<void(const std::string& name)> run;
  friend void PrintTo(const KeptValueCase& c, std::ostream* os) { *os << c.label; }
};

// One-word cells are written in one store: whatever they hold is a whole value, kept as is.
template <typename Record, typename Value>
KeptValueCase keptValueCase(const char* label, Value value) {
  return {label, [value](const std::string& name) {
            SharedMemoryObject<Record> shm(name);
            shm.create();
            Record& record = *shm.getData();
            record.data_ = value;
            ASSERT_TRUE(ownerDiesHoldingLock(record));
            Value seen{};
            ASSERT_TRUE(resultInChecker<Value>([&record] { return record.get(); }, seen));
            EXPECT_EQ(seen, value);
          }};
}

const std::vector<KeptValueCase> kKeptValueCases = {
    keptValueCase<StatusRecord>("status", GRIPPED),
    keptValueCase<ActionRecord>("action", RELEASE),
    keptValueCase<CounterRecord>("counter", std::uint64_t{41}),
};

class OwnerDiedKeeps : public ::testing::TestWithParam<KeptValueCase> {};

TEST_P(OwnerDiedKeeps, OneWordCellKeepsItsValue) {
  UniqueShmName name(GetParam().label);
  GetParam().run(name);
}

INSTANTIATE_TEST_SUITE_P(Cells, OwnerDiedKeeps, ::testing::ValuesIn(kKeptValueCases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The mutex itself ----------------------------------------------------------------------

TEST(RobustMutexTest, TryLockIsBusyWhileHeldAndTakesOverAfterOwnerDied) {
  UniqueShmName name("mutex");
  SharedMemoryObject<StatusRecord> shm(name);
  shm.create();
  RobustMutex& mutex = shm.getData()->mutex_;

  LockHolder holder(mutex);
  ASSERT_TRUE(holder.holding());
  {
    boost::interprocess::scoped_lock<RobustMutex> lock(mutex, boost::interprocess::try_to_lock);
    EXPECT_FALSE(lock.owns()) << "another process holds it";
  }
  ASSERT_TRUE(holder.killNow());
  {
    boost::interprocess::scoped_lock<RobustMutex> lock(mutex, boost::interprocess::try_to_lock);
    EXPECT_TRUE(lock.owns()) << "the dead owner's lock is taken over";
  }
  boost::interprocess::scoped_lock<RobustMutex> again(mutex, boost::interprocess::try_to_lock);
  EXPECT_TRUE(again.owns()) << "and left consistent";
}

TEST(RobustMutexTest, LockRecoveringReportsTheDeadOwnerOnce) {
  UniqueShmName name("mutex");
  SharedMemoryObject<StatusRecord> shm(name);
  shm.create();
  RobustMutex& mutex = shm.getData()->mutex_;
  ASSERT_TRUE(ownerDiesHoldingLock(*shm.getData()));

  bool recovered = false;
  ASSERT_TRUE(resultInChecker<bool>(
      [&mutex] {
        const bool first = mutex.lockRecovering();
        mutex.unlock();
        const bool second = mutex.lockRecovering();
        mutex.unlock();
        return first && !second;
      },
      recovered));
  EXPECT_TRUE(recovered);
}

}  // namespace
}  // namespace vomu_tolvan_gripper
