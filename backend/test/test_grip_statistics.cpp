// Grip-quality statistics against timelines of readings and actions with given times.
#include "tolvan_gripper/grip_statistics.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vomu_tolvan_gripper::GripperAction;
using vomu_tolvan_gripper::GripperStatus;
using vomu_tolvan_gripper::GripStatistics;
using vomu_tolvan_gripper::GripStatisticsSnapshot;
using vomu_tolvan_gripper::IncidentReason;
using vomu_tolvan_gripper::interpolatedQuantile;
using Clock = GripStatistics::Clock;
using std::chrono::milliseconds;

constexpr double NAN_VOLTS = std::numeric_limits<double>::quiet_NaN();

enum class Step { START, READ, GRIP, RELEASE };

struct Event {
  int at_ms;
  Step step;
  double volts = 0.0;  ///< for READ; the status follows the device's 12.0 threshold
};

struct Expected {
  std::int64_t grips;
  std::int64_t releases;
  std::int64_t parts_lost;
  std::int64_t grips_without_vacuum;
  double build_up_ms_last;
  double release_ms_last;
  double input_volts;
};

struct Case {
  std::string name;
  std::vector<Event> events;
  Expected expected;
};

GripperStatus statusOf(double volts) {
  if (std::isnan(volts)) return vomu_tolvan_gripper::STATUS_ERROR;
  return volts > 12.0 ? vomu_tolvan_gripper::GRIPPED : vomu_tolvan_gripper::RELEASED;
}

GripStatisticsSnapshot run(const std::vector<Event>& events) {
  GripStatistics statistics;
  const Clock::time_point t0 = Clock::now();
  for (const Event& e : events) {
    const Clock::time_point at = t0 + milliseconds(e.at_ms);
    switch (e.step) {
      case Step::START:  // a new run: the one before it ended
        statistics.monitorStopped();
        break;
      case Step::READ:
        statistics.recordReading(at, e.volts, statusOf(e.volts));
        break;
      case Step::GRIP:
        statistics.recordAction(at, vomu_tolvan_gripper::GRIP);
        break;
      case Step::RELEASE:
        statistics.recordAction(at, vomu_tolvan_gripper::RELEASE);
        break;
    }
  }
  return statistics.snapshot();
}

Event read(int at_ms, double volts) { return {at_ms, Step::READ, volts}; }
Event grip(int at_ms) { return {at_ms, Step::GRIP}; }
Event release(int at_ms) { return {at_ms, Step::RELEASE}; }
Event start(int at_ms) { return {at_ms, Step::START}; }

// Readings every 10 ms from `from` to `to` inclusive, all at `volts`.
std::vector<Event> readings(int from, int to, double volts) {
  std::vector<Event> events;
  for (int t = from; t <= to; t += 10) events.push_back(read(t, volts));
  return events;
}

std::vector<Event> concat(std::initializer_list<std::vector<Event>> parts) {
  std::vector<Event> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Started released, grip switched at 5 ms, the input above the threshold from the reading
// at 35 ms on: a build-up of 30 ms.
std::vector<Event> heldGrip() {
  return {start(0), read(0, 0.0), grip(5), read(15, 4.0), read(25, 11.9), read(35, 12.1)};
}

class GripStatisticsTimeline : public ::testing::TestWithParam<Case> {};

TEST_P(GripStatisticsTimeline, CountsAndTimesFollowTheReadings) {
  const Case& c = GetParam();
  const GripStatisticsSnapshot s = run(c.events);
  const Expected& e = c.expected;
  EXPECT_EQ(s.grips, e.grips);
  EXPECT_EQ(s.releases, e.releases);
  EXPECT_EQ(s.parts_lost, e.parts_lost);
  EXPECT_EQ(s.grips_without_vacuum, e.grips_without_vacuum);
  EXPECT_DOUBLE_EQ(s.build_up_ms_last, e.build_up_ms_last);
  EXPECT_DOUBLE_EQ(s.release_ms_last, e.release_ms_last);
  EXPECT_DOUBLE_EQ(s.input_volts, e.input_volts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GripStatisticsTimeline,
    ::testing::Values(
        Case{"NothingMeasuredYet", {}, {0, 0, 0, 0, -1.0, -1.0, -1.0}},
        Case{"BuildUpFromTheSwitchToTheFirstReadingAbove",
             heldGrip(),
             {1, 0, 0, 0, 30.0, -1.0, 12.1}},
        // Exactly 12.0 is not above the threshold.
        Case{"ThresholdItselfIsNotHeld",
             {start(0), read(0, 0.0), grip(0), read(10, 12.0), read(20, 24.0)},
             {1, 0, 0, 0, 20.0, -1.0, 24.0}},
        Case{"ReleaseTimeFromTheSwitchToTheStatusTurningReleased",
             concat({heldGrip(), {release(100), read(110, 20.0), read(120, 13.0), read(130, 3.0)}}),
             {1, 1, 0, 0, 30.0, 30.0, 3.0}},
        Case{"PartLostWhileTheGripIsOnIsCountedOnce",
             concat(
                 {heldGrip(), readings(45, 95, 24.0), {read(105, 11.0)}, readings(115, 200, 0.0)}),
             {1, 0, 1, 0, 30.0, -1.0, 0.0}},
        // An unreadable input between the two readings does not hide the loss.
        Case{"PartLostAcrossAnUnreadableInput",
             concat({heldGrip(), {read(45, NAN_VOLTS), read(55, 2.0)}}),
             {1, 0, 1, 0, 30.0, -1.0, 2.0}},
        Case{"ReleasedAfterAReleaseIsNoLoss",
             concat({heldGrip(), {release(50), read(60, 5.0)}}),
             {1, 1, 0, 0, 30.0, 10.0, 5.0}},
        // Counted at the first reading 2 s after the switch, once.
        Case{"GripWithoutVacuumAfterTwoSeconds",
             concat({{start(0), read(0, 0.0), grip(5)}, readings(15, 2000, 8.0)}),
             {1, 0, 0, 0, -1.0, -1.0, 8.0}},
        Case{"GripWithoutVacuumCountedOnceAtTheDeadline",
             concat({{start(0), read(0, 0.0), grip(5)}, readings(15, 4005, 8.0)}),
             {1, 0, 0, 1, -1.0, -1.0, 8.0}},
        // A vacuum that builds late still has its build-up time, and counted as late.
        Case{"LateVacuumIsCountedAndMeasured",
             concat(
                 {{start(0), read(0, 0.0), grip(5)}, readings(15, 2505, 8.0), {read(2515, 12.5)}}),
             {1, 0, 0, 1, 2510.0, -1.0, 12.5}},
        Case{"ReleaseBeforeTheDeadlineIsNoGripWithoutVacuum",
             concat({{start(0), read(0, 0.0), grip(5), release(500)}, readings(505, 3000, 0.0)}),
             {1, 1, 0, 0, -1.0, -1.0, 0.0}},
        // A grip while a part is held has no rise to measure and did not fail.
        Case{"GripWhileHeldMeasuresNothing",
             concat({{start(0), read(0, 20.0), grip(5)}, readings(15, 3000, 20.0)}),
             {1, 0, 0, 0, -1.0, -1.0, 20.0}},
        // A restarted monitor switched the outputs off in between: not a lost part.
        Case{"RestartForgetsTheLastGrip",
             concat({heldGrip(), {start(500), read(500, 0.0)}, readings(510, 3000, 0.0)}),
             {1, 0, 0, 0, 30.0, -1.0, 0.0}},
        // After a restart the first reading counts even where it repeats the last one: the
        // part is known held, so the grip that follows has no rise to measure.
        Case{"RestartThenTheSameReadingStillCounts",
             concat(
                 {heldGrip(), {start(500), read(500, 12.1), grip(505)}, readings(515, 600, 12.1)}),
             {2, 0, 0, 0, 30.0, -1.0, 12.1}},
        Case{"InputNotFoundReadsMinusOne",
             {start(0), read(0, 20.0), read(10, NAN_VOLTS)},
             {0, 0, 0, 0, -1.0, -1.0, -1.0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// What the readings show beyond the counts above: incidents, releases without drop, the hold
// level, and whether the statistics still want the clock afterwards.
struct IncidentCase {
  std::string name;
  std::vector<Event> events;
  std::vector<IncidentReason> incidents;
  std::int64_t releases_without_drop;
  double hold_volts_last;
  bool wants_time_after;
};

TEST(GripStatistics, IncidentsReleasesWithoutDropAndTheHoldLevel) {
  const IncidentCase cases[] = {
      {"HeldGripSettles", concat({heldGrip(), readings(45, 600, 18.0)}), {}, 0, 18.0, false},
      {"LostBeforeItSettled",
       concat({heldGrip(), readings(45, 300, 18.0), readings(310, 900, 2.0)}),
       {IncidentReason::PART_LOST},
       0,
       -1.0,
       false},
      {"NoVacuum",
       concat({{start(0), read(0, 0.0), grip(5)}, readings(15, 2500, 3.0)}),
       {IncidentReason::NO_VACUUM},
       0,
       -1.0,
       true},  // a late build-up is still measured
      // Still gripped at the first reading 1 s after the release: once.
      {"StuckAfterARelease",
       concat({heldGrip(), {release(100)}, readings(110, 3000, 20.0)}),
       {IncidentReason::STUCK_PART},
       1,
       -1.0,
       true},  // a late drop still has its fall time measured
      {"DropsJustBeforeTheDeadline",
       concat({heldGrip(), {release(100)}, readings(110, 1090, 20.0), readings(1095, 3000, 2.0)}),
       {},
       0,
       -1.0,
       false},
      // A release with nothing held has no fall to wait for: the clock is no longer wanted.
      {"ReleaseWithNothingHeld",
       {start(0), read(0, 0.0), release(5), read(15, 0.0)},
       {},
       0,
       -1.0,
       false},
  };
  for (const IncidentCase& c : cases) {
    SCOPED_TRACE(c.name);
    GripStatistics statistics;
    std::vector<IncidentReason> found;
    const Clock::time_point t0 = Clock::now();
    for (const Event& e : c.events) {
      const Clock::time_point at = t0 + milliseconds(e.at_ms);
      if (e.step == Step::START) statistics.monitorStopped();
      if (e.step == Step::GRIP) statistics.recordAction(at, vomu_tolvan_gripper::GRIP);
      if (e.step == Step::RELEASE) statistics.recordAction(at, vomu_tolvan_gripper::RELEASE);
      if (e.step != Step::READ) continue;
      const IncidentReason reason = statistics.recordReading(at, e.volts, statusOf(e.volts));
      if (reason != IncidentReason::NONE) found.push_back(reason);
    }
    EXPECT_EQ(found, c.incidents);
    const GripStatisticsSnapshot s = statistics.snapshot();
    EXPECT_EQ(s.releases_without_drop, c.releases_without_drop);
    EXPECT_EQ(s.hold_volts_last, c.hold_volts_last);
    EXPECT_EQ(s.hold_volts_p50, c.hold_volts_last);
    EXPECT_EQ(statistics.wantsTime(), c.wants_time_after);
  }
}

TEST(GripStatistics, ActionNoneChangesNothing) {
  GripStatistics statistics;
  statistics.recordAction(Clock::now(), vomu_tolvan_gripper::NONE);
  EXPECT_EQ(statistics.snapshot().grips, 0);
  EXPECT_EQ(statistics.snapshot().releases, 0);
}

TEST(GripStatistics, PercentilesCoverTheLastHundredBuildUps) {
  GripStatistics statistics;
  const Clock::time_point t0 = Clock::now();
  int now_ms = 0;
  // Grip n (1-based) builds up in n ms.
  const auto gripOnce = [&](int build_up_ms) {
    statistics.recordAction(t0 + milliseconds(now_ms), vomu_tolvan_gripper::GRIP);
    statistics.recordReading(t0 + milliseconds(now_ms + build_up_ms), 20.0,
                             vomu_tolvan_gripper::GRIPPED);
    now_ms += build_up_ms + 10;
    statistics.recordAction(t0 + milliseconds(now_ms), vomu_tolvan_gripper::RELEASE);
    statistics.recordReading(t0 + milliseconds(now_ms + 5), 0.0, vomu_tolvan_gripper::RELEASED);
    now_ms += 20;
  };
  gripOnce(1);
  GripStatisticsSnapshot s = statistics.snapshot();
  EXPECT_DOUBLE_EQ(s.build_up_ms_p50, 1.0);
  EXPECT_DOUBLE_EQ(s.build_up_ms_p95, 1.0);

  for (int n = 2; n <= 100; ++n) gripOnce(n);
  s = statistics.snapshot();
  EXPECT_DOUBLE_EQ(s.build_up_ms_p50, 50.5);
  EXPECT_DOUBLE_EQ(s.build_up_ms_p95, 95.05);

  // 50 slower grips push the first 50 out of the window: it holds 51..100 and 50 x 500.
  for (int n = 0; n < 50; ++n) gripOnce(500);
  s = statistics.snapshot();
  EXPECT_EQ(s.grips, 150);
  EXPECT_EQ(s.releases, 150);
  EXPECT_DOUBLE_EQ(s.build_up_ms_last, 500.0);
  EXPECT_DOUBLE_EQ(s.build_up_ms_p50, 300.0);  // between 100 and 500
  EXPECT_DOUBLE_EQ(s.build_up_ms_p95, 500.0);
}

TEST(GripStatistics, InterpolatedQuantiles) {
  struct Q {
    std::vector<double> values;
    double q;
    double expected;
  };
  const std::vector<Q> cases = {{{}, 0.5, -1.0},
                                {{7.0}, 0.95, 7.0},
                                {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.5},
                                {{1.0, 2.0, 3.0}, 0.5, 2.0},
                                {{10.0, 20.0}, 0.95, 19.5},
                                {{5.0, 1.0}, 0.0, 1.0},
                                {{5.0, 1.0}, 1.0, 5.0}};
  for (Q c : cases) {
    EXPECT_DOUBLE_EQ(interpolatedQuantile(c.values.data(), c.values.size(), c.q), c.expected)
        << c.values.size() << " values, q " << c.q;
  }
}

// The writer alternates grips and releases and gives grip n a build-up of n ms; a copy
// taken at any moment must show one moment of that sequence, never a mix of two.
TEST(GripStatistics, ReadersNeverSeeATornCopy) {
  GripStatistics statistics;
  constexpr int GRIPS = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const Clock::time_point t0 = Clock::now();
    for (int n = 1; n <= GRIPS; ++n) {
      const Clock::time_point at = t0 + std::chrono::seconds(n);
      statistics.recordAction(at, vomu_tolvan_gripper::GRIP);
      statistics.recordReading(at + milliseconds(n), 20.0, vomu_tolvan_gripper::GRIPPED);
      statistics.recordAction(at + milliseconds(n + 1), vomu_tolvan_gripper::RELEASE);
      statistics.recordReading(at + milliseconds(n + 2), 0.0, vomu_tolvan_gripper::RELEASED);
    }
    done = true;
  });
  std::int64_t copies = 0;
  std::int64_t torn = 0;
  while (!done || copies == 0) {
    const GripStatisticsSnapshot s = statistics.snapshot();
    ++copies;
    const bool grip_step = s.grips == s.releases + 1;
    const bool release_step = s.grips == s.releases;
    const bool build_up_fits = s.grips == 0 ? s.build_up_ms_last < 0
                                            : s.build_up_ms_last == double(s.grips) ||
                                                  s.build_up_ms_last == double(s.grips - 1) ||
                                                  (s.grips == 1 && s.build_up_ms_last < 0);
    // Release n falls in 1 ms; only before the first fall is the time unmeasured.
    const bool release_fits =
        s.release_ms_last == 1.0 || (s.releases <= 1 && s.release_ms_last < 0);
    if (!(grip_step || release_step) || !build_up_fits || !release_fits) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << copies << " copies";
  const GripStatisticsSnapshot s = statistics.snapshot();
  EXPECT_EQ(s.grips, GRIPS);
  EXPECT_EQ(s.releases, GRIPS);
  EXPECT_EQ(s.parts_lost, 0);
}

}  // namespace
