// The polling worker behind the gripper monitor: start and stop handshakes, refusals,
// restarts, and what ValueMonitor reports. Nothing here relies on timing: tests block the
// worker on latches they release and wait for conditions with generous deadlines.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shm_test_support.h"
#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/value_monitor.h"

namespace vomu_tolvan_gripper {
namespace {

using tolvan_test::kDeadline;
using tolvan_test::waitUntil;

/// A gate the worker waits at until the test opens it (once open, it stays open).
using Latch = tolvan_test::Gate;

/// Counts calls of init and cycle.
struct Counters {
  std::atomic<int> inits{0};
  std::atomic<int> cycles{0};
};

constexpr int kSleepMs = 1;
constexpr int kTimeoutMs = 10000;

TEST(PeriodicThreadTest, StartRunsInitThenCyclesUntilStop) {
  Counters c;
  PeriodicThread thread([&] { ++c.inits; }, [&] { ++c.cycles; }, kSleepMs);
  ASSERT_TRUE(thread.start(kTimeoutMs));
  EXPECT_EQ(c.inits, 1) << "start returns true only once init has returned";
  EXPECT_TRUE(thread.holdsThread());
  EXPECT_TRUE(waitUntil([&] { return c.cycles >= 3; }));
  EXPECT_TRUE(thread.stop(kTimeoutMs));
  EXPECT_FALSE(thread.holdsThread());
}

TEST(PeriodicThreadTest, StopOnANeverStartedThreadIsTrue) {
  PeriodicThread thread([] {}, [] {}, kSleepMs);
  EXPECT_TRUE(thread.stop(0));
  EXPECT_FALSE(thread.holdsThread());
}

TEST(PeriodicThreadTest, StopDuringALongCycleFailsAndALaterStopJoins) {
  Latch in_cycle, release;
  PeriodicThread thread([] {},
                        [&] {
                          in_cycle.open();
                          release.wait();
                        },
                        kSleepMs);
  ASSERT_TRUE(thread.start(kTimeoutMs));
  ASSERT_TRUE(in_cycle.wait());

  EXPECT_FALSE(thread.stop(20)) << "the worker cannot leave its cycle yet";
  EXPECT_TRUE(thread.holdsThread()) << "not joined";
  EXPECT_FALSE(thread.start(20)) << "the unjoined worker is still held";

  release.open();
  EXPECT_TRUE(thread.stop(kTimeoutMs));
  EXPECT_FALSE(thread.holdsThread());
}

// What the worker keeps between cycles it lets go in its exit function: on the worker,
// after its last cycle, and before a successful stop() returns, once per run.
TEST(PeriodicThreadTest, ExitFunctionRunsOnTheWorkerAfterItsLastCycle) {
  Counters c;
  std::atomic<int> exits{0};
  std::atomic<int> cycles_at_exit{-1};
  std::thread::id cycle_thread, exit_thread;
  PeriodicThread thread([&] { ++c.inits; },
                        [&] {
                          cycle_thread = std::this_thread::get_id();
                          ++c.cycles;
                        },
                        kSleepMs,
                        [&] {
                          exit_thread = std::this_thread::get_id();
                          cycles_at_exit = c.cycles.load();
                          ++exits;
                        });
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(thread.start(kTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return c.cycles >= 2 * run; }));
    EXPECT_EQ(exits, run - 1) << "no exit while cycling";
    ASSERT_TRUE(thread.stop(kTimeoutMs));
    EXPECT_EQ(exits, run) << "run " << run << ": a successful stop finds the exit done";
    EXPECT_EQ(cycles_at_exit, c.cycles) << "no cycle after the exit function";
    EXPECT_EQ(exit_thread, cycle_thread) << "on the worker";
  }
}

// A worker that outlasted its stop() runs its exit function when it ends by itself.
TEST(PeriodicThreadTest, ExitFunctionRunsWhenAWorkerEndsAfterAFailedStop) {
  Latch in_cycle, release;
  std::atomic<int> exits{0};
  PeriodicThread thread([] {},
                        [&] {
                          in_cycle.open();
                          release.wait();
                        },
                        kSleepMs, [&] { ++exits; });
  ASSERT_TRUE(thread.start(kTimeoutMs));
  ASSERT_TRUE(in_cycle.wait());
  EXPECT_FALSE(thread.stop(20));
  EXPECT_EQ(exits, 0) << "the worker is still in its cycle";
  release.open();
  EXPECT_TRUE(waitUntil([&] { return exits == 1; })) << "the worker ended without a stop()";
  EXPECT_TRUE(thread.stop(kTimeoutMs));
  EXPECT_EQ(exits, 1);
}

TEST(PeriodicThreadTest, SecondStartIsRefusedAndTheWorkerKeepsRunning) {
  Counters c;
  PeriodicThread thread([&] { ++c.inits; }, [&] { ++c.cycles; }, kSleepMs);
  ASSERT_TRUE(thread.start(kTimeoutMs));
  EXPECT_FALSE(thread.start(kTimeoutMs));
  const int cycles_at_refusal = c.cycles;
  EXPECT_TRUE(waitUntil([&] { return c.cycles > cycles_at_refusal + 2; }))
      << "the worker stopped cycling after the refused start";
  EXPECT_EQ(c.inits, 1) << "no second init";
  EXPECT_TRUE(thread.stop(kTimeoutMs));
}

TEST(PeriodicThreadTest, RestartAfterStopRunsInitAgain) {
  Counters c;
  PeriodicThread thread([&] { ++c.inits; }, [&] { ++c.cycles; }, kSleepMs);
  ASSERT_TRUE(thread.start(kTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return c.cycles >= 1; }));
  ASSERT_TRUE(thread.stop(kTimeoutMs));
  const int cycles_before = c.cycles;

  ASSERT_TRUE(thread.start(kTimeoutMs));
  EXPECT_EQ(c.inits, 2);
  EXPECT_TRUE(waitUntil([&] { return c.cycles > cycles_before; })) << "cycling again";
  EXPECT_TRUE(thread.stop(kTimeoutMs));
}

TEST(PeriodicThreadTest, StartWithZeroTimeoutReturnsAtOnceAndTheWorkerStillStarts) {
  Counters c;
  Latch init_may_return;
  PeriodicThread thread(
      [&] {
        init_may_return.wait();
        ++c.inits;
      },
      [&] { ++c.cycles; }, kSleepMs);

  // If start waited for init, it would only return when the watchdog opens the latch.
  std::atomic<bool> returned{false};
  std::thread watchdog([&] {
    waitUntil([&] { return returned.load(); });
    init_may_return.open();
  });
  const bool started = thread.start(0);
  const bool opened_by_watchdog = init_may_return.isOpen();
  returned = true;
  watchdog.join();

  EXPECT_FALSE(opened_by_watchdog) << "start(0) waited for init";
  EXPECT_FALSE(started) << "init cannot have returned yet";
  EXPECT_TRUE(thread.holdsThread());
  EXPECT_TRUE(waitUntil([&] { return c.inits == 1 && c.cycles >= 1; }))
      << "the worker inits and cycles after start(0)";
  EXPECT_TRUE(thread.stop(kTimeoutMs));
}

// The worker's own stop() only requests the stop: it cannot wait for itself to end, and
// joining itself would end the process. From the init function no cycle follows, and the
// owner's stop() then joins. (The init call also meets start() while it is still assigning
// the thread object: the worker's stop() must not read it.)
enum class StopFrom { INIT, CYCLE, EXIT };

class WorkerStopsItself : public testing::TestWithParam<StopFrom> {};

TEST_P(WorkerStopsItself, StopOnTheWorkerIsFalseAndTheOwnerJoins) {
  const StopFrom from = GetParam();
  std::atomic<int> answers{0};
  std::atomic<int> refused{0};
  Counters c;
  std::unique_ptr<PeriodicThread> thread;
  const auto stopHere = [&] {
    const bool stopped = thread->stop(kTimeoutMs);
    if (!stopped) ++refused;
    ++answers;
  };
  thread = std::make_unique<PeriodicThread>(
      [&] {
        ++c.inits;
        if (from == StopFrom::INIT) stopHere();
      },
      [&] {
        ++c.cycles;
        if (from == StopFrom::CYCLE && c.cycles == 1) stopHere();
      },
      kSleepMs,
      [&] {
        if (from == StopFrom::EXIT) stopHere();
      });
  // A worker stopped during init is cycling only for a moment, which start()'s polls would
  // miss: from init, start() does not wait.
  thread->start(from == StopFrom::INIT ? 0 : kTimeoutMs);
  if (from == StopFrom::EXIT) {
    ASSERT_TRUE(waitUntil([&] { return c.cycles >= 1; }));
    EXPECT_TRUE(thread->stop(kTimeoutMs));
  } else {
    ASSERT_TRUE(waitUntil([&] { return answers == 1; })) << "the worker's stop() returned";
    EXPECT_TRUE(waitUntil([&] { return !thread->cycling(); })) << "the worker ended by itself";
    EXPECT_TRUE(thread->stop(kTimeoutMs)) << "the owner joins it";
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(refused, 1) << "false on the worker";
  EXPECT_FALSE(thread->holdsThread());
  if (from == StopFrom::INIT) {
    EXPECT_EQ(c.cycles, 0) << "no cycle after a stop during init";
  }
  if (from == StopFrom::CYCLE) {
    EXPECT_EQ(c.cycles, 1) << "no cycle after the stopping one";
  }
}

INSTANTIATE_TEST_SUITE_P(Places, WorkerStopsItself,
                         testing::Values(StopFrom::INIT, StopFrom::CYCLE, StopFrom::EXIT),
                         [](const testing::TestParamInfo<StopFrom>& info) {
                           switch (info.param) {
                             case StopFrom::INIT:
                               return std::string("Init");
                             case StopFrom::CYCLE:
                               return std::string("Cycle");
                             case StopFrom::EXIT:
                               break;
                           }
                           return std::string("Exit");
                         });

TEST(PeriodicThreadTest, DestroyingARunningThreadJoinsIt) {
  std::atomic<int> in_cycle{0};
  std::atomic<bool> about_to_destroy{false};
  Latch entered, release;
  auto thread = std::make_unique<PeriodicThread>([] {},
                                                 [&] {
                                                   ++in_cycle;
                                                   entered.open();
                                                   release.wait();
                                                   --in_cycle;
                                                 },
                                                 kSleepMs);
  ASSERT_TRUE(thread->start(kTimeoutMs));
  ASSERT_TRUE(entered.wait());

  // Lets the blocked cycle finish once destruction is under way.
  std::thread releaser([&] {
    waitUntil([&] { return about_to_destroy.load(); });
    release.open();
  });
  about_to_destroy = true;
  thread.reset();  // a joinable std::thread left behind would terminate the process
  EXPECT_EQ(in_cycle, 0) << "the destructor returned while a cycle was still running";
  releaser.join();
}

// --- ValueMonitor ---------------------------------------------------------------------------

/// Hands out a fixed sequence of readings, then repeats the last one.
class Readings {
 public:
  explicit Readings(std::vector<int> sequence) : sequence_(std::move(sequence)) {}
  int next() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int value = sequence_[std::min(index_, sequence_.size() - 1)];
    ++index_;
    return value;
  }

 private:
  std::mutex mutex_;
  std::vector<int> sequence_;
  std::size_t index_ = 0;
};

/// What the monitor reported, recorded from the worker.
class Reports {
 public:
  void tick(int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_.push_back(v);
  }
  void change(int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(v);
  }
  std::vector<int> ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  std::vector<int> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ticks_;
  std::vector<int> changes_;
};

constexpr int A = 1;
constexpr int B = 2;

TEST(ValueMonitorTest, ReportsEveryReadingAndEachChangeButNotTheFirstReading) {
  Readings readings({A, A, B, B, A});
  Reports reports;
  ValueMonitor<int> monitor([&] { return readings.next(); }, [&](int v) { reports.change(v); },
                            [&](int v) { reports.tick(v); }, kSleepMs);
  ASSERT_TRUE(monitor.start(kTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return reports.ticks().size() >= 4; }));
  ASSERT_TRUE(monitor.stop(kTimeoutMs));

  const auto ticks = reports.ticks();
  ASSERT_GE(ticks.size(), 4u);
  EXPECT_EQ(std::vector<int>(ticks.begin(), ticks.begin() + 4), (std::vector<int>{A, B, B, A}));
  for (std::size_t i = 4; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], A) << "tick #" << i;
  EXPECT_EQ(reports.changes(), (std::vector<int>{B, A}));
}

TEST(ValueMonitorTest, RestartTakesANewFirstReadingWithoutReportingIt) {
  // After the restart the value read by init (B) differs from the last one before the stop
  // (A); it is not a change, as on a first start.
  std::atomic<int> value{A};
  Reports reports;
  ValueMonitor<int> monitor([&] { return value.load(); }, [&](int v) { reports.change(v); },
                            [&](int v) { reports.tick(v); }, kSleepMs);
  ASSERT_TRUE(monitor.start(kTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return !reports.ticks().empty(); }));
  ASSERT_TRUE(monitor.stop(kTimeoutMs));
  value = B;
  const std::size_t ticks_before = reports.ticks().size();
  ASSERT_TRUE(monitor.start(kTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return reports.ticks().size() > ticks_before; }));
  ASSERT_TRUE(monitor.stop(kTimeoutMs));
  EXPECT_TRUE(reports.changes().empty());
}

}  // namespace
}  // namespace vomu_tolvan_gripper
