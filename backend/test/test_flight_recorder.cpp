// The flight recorder against readings with given times: rows across the ring's wrap-around,
// incidents' spans and limits, and readers copying while the writer records.
#include "tolvan_gripper/flight_recorder.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vomu_tolvan_gripper::FlightRecorder;
using vomu_tolvan_gripper::GRIP;
using vomu_tolvan_gripper::GRIPPED;
using vomu_tolvan_gripper::GripperStatus;
using vomu_tolvan_gripper::IncidentReason;
using vomu_tolvan_gripper::IncidentRecord;
using vomu_tolvan_gripper::IncidentSummary;
using vomu_tolvan_gripper::NONE;
using vomu_tolvan_gripper::OUTPUT_GRIP;
using vomu_tolvan_gripper::OUTPUT_RELEASE;
using vomu_tolvan_gripper::RELEASE;
using vomu_tolvan_gripper::RELEASED;
using vomu_tolvan_gripper::TraceRow;
using Clock = FlightRecorder::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

GripperStatus statusOf(double volts) { return volts > 12.0 ? GRIPPED : RELEASED; }

std::int64_t ns(Clock::time_point at) {
  return std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
}

// The writer's readings: each one different (volts = its number), `step` apart, ending now.
struct Timeline {
  Clock::time_point start;
  milliseconds step;
  Clock::time_point at(int i) const { return start + step * i; }
};

TEST(FlightRecorderTest, RepeatsCountIntoOneRowAndAnActionGetsARowOfItsOwn) {
  FlightRecorder recorder;
  const Clock::time_point t0 = Clock::now() - milliseconds(1000);
  recorder.record(t0, 5.0, RELEASED);
  recorder.repeat();
  recorder.record(t0 + milliseconds(20), 5.0, RELEASED);  // a repeat given through record()
  recorder.actionTaken(t0 + milliseconds(25), GRIP, 7);   // splits the third reading off
  recorder.repeat();
  recorder.record(t0 + milliseconds(40), 20.0, GRIPPED);
  recorder.actionTaken(t0 + milliseconds(45), RELEASE, 8);  // the row's only reading: in place

  const std::vector<TraceRow> rows = recorder.trace(std::chrono::seconds(30));
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].at_ns, ns(t0));
  EXPECT_EQ(rows[0].readings, 2U);
  EXPECT_EQ(rows[0].action, NONE);
  EXPECT_EQ(rows[0].outputs, 0U);
  EXPECT_EQ(rows[1].at_ns, ns(t0 + milliseconds(25)));
  EXPECT_EQ(rows[1].readings, 2U);
  EXPECT_EQ(rows[1].volts, 5.0);
  EXPECT_EQ(rows[1].action, GRIP);
  EXPECT_EQ(rows[1].outputs, OUTPUT_GRIP);
  EXPECT_EQ(rows[1].request, 7U);
  EXPECT_EQ(rows[2].at_ns, ns(t0 + milliseconds(40)));
  EXPECT_EQ(rows[2].status, GRIPPED);
  EXPECT_EQ(rows[2].action, RELEASE);
  EXPECT_EQ(rows[2].outputs, OUTPUT_RELEASE);
  EXPECT_EQ(rows[2].request, 8U);

  // After a stop the outputs are off and the next reading starts a row, repeat or not.
  recorder.monitorStopped();
  recorder.record(t0 + milliseconds(100), 20.0, GRIPPED);
  const std::vector<TraceRow> after = recorder.trace(std::chrono::seconds(30));
  ASSERT_EQ(after.size(), 4U);
  EXPECT_EQ(after[3].outputs, 0U);
  EXPECT_EQ(after[3].readings, 1U);
}

// The ring and the stored incidents start as zero bytes: none of it may read as a row or an
// incident (a zero row would say GRIP, whose value is 0), before or after the first rows.
TEST(FlightRecorderTest, NothingWrittenReadsAsARowOrAnIncident) {
  FlightRecorder recorder;
  IncidentRecord record;
  EXPECT_TRUE(recorder.trace(std::chrono::seconds(30)).empty());
  EXPECT_TRUE(recorder.incidents().empty());
  for (std::int64_t id = 0; id <= static_cast<std::int64_t>(FlightRecorder::INCIDENTS); ++id) {
    EXPECT_FALSE(recorder.incident(id, record)) << id;
  }
  EXPECT_EQ(recorder.incidentsFound(), 0);
  EXPECT_EQ(recorder.incidentsDropped(), 0);

  const Clock::time_point now = Clock::now();
  recorder.record(now - milliseconds(20), 3.0, RELEASED);
  recorder.noteIncident(IncidentReason::PART_LOST, now - milliseconds(10));
  recorder.record(now - milliseconds(10), 4.0, RELEASED);
  recorder.monitorStopped();
  const std::vector<TraceRow> rows = recorder.trace(std::chrono::seconds(30));
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].volts, 3.0);
  EXPECT_EQ(rows[0].action, NONE);
  EXPECT_EQ(rows[1].volts, 4.0);
  ASSERT_EQ(recorder.incidents().size(), 1U);
  ASSERT_TRUE(recorder.incident(1, record));
  ASSERT_EQ(record.rows.size(), 2U);
  EXPECT_EQ(record.rows[0].volts, 3.0);
  EXPECT_EQ(record.rows[1].volts, 4.0);
  EXPECT_FALSE(recorder.incident(2, record));
}

TEST(FlightRecorderTest, KeepsTheNewestRowsAcrossTheWrapAroundAndTrimsToTheSpan) {
  FlightRecorder recorder;
  const int total = static_cast<int>(FlightRecorder::ROWS) * 2 + 123;
  // 5 ms apart: all of them lie within the last 30 s, so only the ring's size limits.
  const Timeline line{Clock::now() - milliseconds(5) * total, milliseconds(5)};
  for (int i = 0; i < total; ++i) recorder.record(line.at(i), i, statusOf(i));

  std::vector<TraceRow> rows = recorder.trace(std::chrono::seconds(30));
  ASSERT_EQ(rows.size(), FlightRecorder::ROWS);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const int i = total - static_cast<int>(FlightRecorder::ROWS) + static_cast<int>(k);
    ASSERT_EQ(rows[k].volts, i) << k;
    ASSERT_EQ(rows[k].at_ns, ns(line.at(i))) << k;
    ASSERT_EQ(rows[k].status, statusOf(i)) << k;
  }

  // A shorter span: the rows that end within it, the first one begun before it.
  const Clock::time_point before = Clock::now();
  rows = recorder.trace(milliseconds(1000));
  const Clock::time_point after = Clock::now();
  ASSERT_GE(rows.size(), 2U);
  EXPECT_LE(rows.front().at_ns, ns(after - milliseconds(1000)));
  EXPECT_GT(rows[1].at_ns, ns(before - milliseconds(1000)));
  EXPECT_EQ(rows.back().volts, total - 1);
  // More than the ring's span is cut to it.
  EXPECT_EQ(recorder.trace(std::chrono::hours(1)).size(), FlightRecorder::ROWS);
}

struct IncidentCase {
  const char* name;
  int readings;  ///< 10 ms apart, each one different
  int moment;    ///< the reading that shows the incident
  std::size_t expected_rows;
  std::int64_t first_row_ms;  ///< from the moment
};

// The trace runs from the run under way 2 s before the moment to the one under way 1 s
// after; nothing is kept before the second after the moment has passed.
TEST(FlightRecorderTest, AnIncidentKeepsTwoSecondsBeforeAndOneAfter) {
  const IncidentCase cases[] = {
      {"changing readings", 500, 300, 301, -2000},
      {"started after the span's start", 500, 100, 201, -1000},
  };
  for (const IncidentCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlightRecorder recorder;
    const Timeline line{Clock::now() - milliseconds(10) * c.readings, milliseconds(10)};
    for (int i = 0; i < c.readings; ++i) {
      recorder.record(line.at(i), i, statusOf(i));
      if (i == c.moment) recorder.noteIncident(IncidentReason::PART_LOST, line.at(i));
      if (i == c.moment + 99) {
        EXPECT_TRUE(recorder.incidents().empty());
      }
    }
    const std::vector<IncidentSummary> list = recorder.incidents();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].reason, IncidentReason::PART_LOST);
    EXPECT_EQ(list[0].at_ns, ns(line.at(c.moment)));
    IncidentRecord record;
    ASSERT_TRUE(recorder.incident(1, record));
    ASSERT_EQ(record.rows.size(), c.expected_rows);
    const std::int64_t moment = ns(line.at(c.moment));
    EXPECT_EQ((record.rows.front().at_ns - moment) / 1000000, c.first_row_ms);
    EXPECT_EQ(record.rows.back().at_ns - moment, 1000000000);
    for (std::size_t k = 1; k < record.rows.size(); ++k) {
      ASSERT_EQ(record.rows[k].volts, record.rows[k - 1].volts + 1) << k;
    }
    EXPECT_FALSE(recorder.incident(2, record));
    EXPECT_FALSE(recorder.incident(0, record));
  }
}

struct GripCase {
  const char* name;
  IncidentReason reason;
  bool grip_on_a_repeat;  ///< the grip's reading repeats the one before: its own row
  bool keeps_grip;        ///< the trace begins with the grip's row
};

// A grip without vacuum shows at the first reading 2 s after the grip, here 2010 ms after
// it: the span's start falls on the row after the grip's, and the trace must still hold the
// grip. Other incidents keep their plain span.
TEST(FlightRecorderTest, ANoVacuumTraceHoldsItsGrip) {
  const GripCase cases[] = {
      {"no vacuum, the grip's row is its reading's", IncidentReason::NO_VACUUM, false, true},
      {"no vacuum, the grip splits a run", IncidentReason::NO_VACUUM, true, true},
      {"part lost", IncidentReason::PART_LOST, false, false},
  };
  for (const GripCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlightRecorder recorder;
    const Timeline line{Clock::now() - milliseconds(10) * 400, milliseconds(10)};
    recorder.record(line.at(-1), -1.0, RELEASED);
    recorder.record(line.at(0), c.grip_on_a_repeat ? -1.0 : 0.0, RELEASED);
    recorder.actionTaken(line.at(0) + milliseconds(1), GRIP, 1);
    for (int i = 1; i < 400; ++i) {
      recorder.record(line.at(i), i, RELEASED);
      if (i == 201) recorder.noteIncident(c.reason, line.at(i));
    }
    IncidentRecord record;
    ASSERT_TRUE(recorder.incident(1, record));
    ASSERT_FALSE(record.rows.empty());
    const TraceRow& first = record.rows.front();
    if (c.keeps_grip) {
      EXPECT_EQ(first.action, GRIP);
      EXPECT_LE(first.at_ns, ns(line.at(0) + milliseconds(1)));
    } else {
      EXPECT_EQ(first.at_ns, ns(line.at(1)));
    }
    EXPECT_EQ(record.rows.back().at_ns, ns(line.at(301)));
  }
}

// While the input holds still the cycle only counts: the recorder itself looks at the clock
// while an incident waits, and keeps it once the second has passed.
TEST(FlightRecorderTest, AnIncidentIsKeptDuringARunOfRepeats) {
  FlightRecorder recorder;
  const Clock::time_point start = Clock::now() - milliseconds(3000);
  recorder.record(start, 20.0, GRIPPED);
  const Clock::time_point moment = Clock::now();
  recorder.noteIncident(IncidentReason::STUCK_PART, moment);
  const Clock::time_point deadline = moment + std::chrono::seconds(60);
  while (recorder.incidents().empty() && Clock::now() < deadline) {
    recorder.repeat();
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(recorder.incidents().size(), 1U);
  EXPECT_GE(Clock::now() - moment, FlightRecorder::AFTER);
  IncidentRecord record;
  ASSERT_TRUE(recorder.incident(1, record));
  ASSERT_EQ(record.rows.size(), 1U);
  EXPECT_EQ(record.rows[0].at_ns, ns(start));
  EXPECT_GE(record.rows[0].readings, 2U);
}

TEST(FlightRecorderTest, KeepsTheNewestSixteenAndCountsTheDropped) {
  FlightRecorder recorder;
  const int incidents = static_cast<int>(FlightRecorder::INCIDENTS) + 5;
  const Timeline line{Clock::now() - milliseconds(10) * 200 * incidents, milliseconds(10)};
  int i = 0;
  for (int n = 0; n < incidents; ++n) {
    recorder.noteIncident(n % 2 == 0 ? IncidentReason::NO_VACUUM : IncidentReason::STUCK_PART,
                          line.at(i));
    for (int k = 0; k < 200; ++k, ++i) recorder.record(line.at(i), i, statusOf(i));
  }
  const std::vector<IncidentSummary> list = recorder.incidents();
  ASSERT_EQ(list.size(), FlightRecorder::INCIDENTS);
  EXPECT_EQ(list.front().id, 6);
  EXPECT_EQ(list.back().id, incidents);
  EXPECT_EQ(list.back().reason,
            incidents % 2 == 1 ? IncidentReason::NO_VACUUM : IncidentReason::STUCK_PART);
  EXPECT_EQ(recorder.incidentsFound(), incidents);
  EXPECT_EQ(recorder.incidentsDropped(), 5);
  IncidentRecord record;
  EXPECT_FALSE(recorder.incident(5, record));
  EXPECT_TRUE(recorder.incident(6, record));

  // Five at once: four wait, the fifth is dropped; a stop keeps the waiting ones at once.
  FlightRecorder burst;
  const Clock::time_point now = Clock::now();
  burst.record(now, 1.0, RELEASED);
  for (int n = 0; n < 5; ++n) burst.noteIncident(IncidentReason::PART_LOST, now);
  EXPECT_TRUE(burst.incidents().empty());
  burst.monitorStopped();
  EXPECT_EQ(burst.incidents().size(), 4U);
  EXPECT_EQ(burst.incidentsFound(), 5);
  EXPECT_EQ(burst.incidentsDropped(), 1);
}

// Readers copy while the writer goes round the ring many times: every copy is a run of
// consecutive rows, each whole (its time, volts and status belong together). Under
// ThreadSanitizer this also shows that copying races nothing.
TEST(FlightRecorderTest, ReadersCopyWholeRowsWhileTheWriterWraps) {
  FlightRecorder recorder;
  // Close enough to now for the incidents' spans to reach back into the ring.
  const Clock::time_point base = Clock::now() - std::chrono::seconds(20);
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::vector<std::string> failures(3);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < failures.size(); ++r) {
    readers.emplace_back([&, r] {
      while (!done.load() && failures[r].empty()) {
        std::vector<TraceRow> rows;
        IncidentRecord record;
        if (r == 2) {
          for (const IncidentSummary& s : recorder.incidents()) {
            if (recorder.incident(s.id, record)) rows = record.rows;
          }
        } else {
          rows = recorder.trace(std::chrono::seconds(30));
        }
        for (std::size_t k = 0; k < rows.size() && failures[r].empty(); ++k) {
          const TraceRow& row = rows[k];
          const auto i = static_cast<std::int64_t>(row.volts);
          // The newest row may still be counting its repeat.
          const bool counted = k + 1 == rows.size() || row.readings == (i % 3 == 0 ? 2U : 1U);
          if (row.at_ns != ns(base + std::chrono::microseconds(i)) ||
              row.status != statusOf(row.volts) || !counted) {
            failures[r] = "torn row at volts " + std::to_string(row.volts);
          } else if (k > 0 && row.volts != rows[k - 1].volts + 1) {
            failures[r] = "gap before volts " + std::to_string(row.volts);
          }
        }
        copies.fetch_add(1);
      }
    });
  }
  // Rows 1 us apart, all within the span; every third reading repeats once. Enough to go
  // round the ring many times, and at least a few copies per reader.
  std::int64_t i = 0;
  for (; i < 1000000 || copies.load() < 300; ++i) {
    recorder.record(base + std::chrono::microseconds(i), static_cast<double>(i),
                    statusOf(static_cast<double>(i)));
    if (i % 3 == 0) recorder.repeat();
    if (i % 50000 == 0) {
      recorder.noteIncident(IncidentReason::PART_LOST, base + std::chrono::microseconds(i));
    }
    if (i % 50000 == 10) recorder.monitorStopped();  // keeps it now
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_GE(recorder.incidents().size(), 1U);
}

}  // namespace
