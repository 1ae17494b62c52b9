// The monitor's flight recorder: the last readings of the gripped input, with what the tick
// did, and the incidents cut out of them (a part lost, a grip without vacuum, a part that
// stayed on the cup after a release).
//
// The monitor thread is the only writer. A reading that repeats the last one costs the
// cycle one count in the newest row (repeat(), inline); a reading that differs starts a new
// row, out of line. So a row stands for a run of equal readings, one monitor period apart,
// and the ring of ROWS rows holds at least the last 30 s of readings however the input
// moves. Everything is reserved at construction as zero pages, which the system backs only
// once a row is written there (an idle device keeps next to nothing resident); the writer
// takes no lock, allocates nothing and never waits on a reader. Readers (any thread) copy rows and
// incidents under per-slot sequence counts and retry a slot that the writer is rewriting; they
// allocate what they return.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tolvan_gripper/records.h"

namespace vomu_tolvan_gripper {

/// Why an incident was kept. The numbers are part of the remote methods' answers.
enum class IncidentReason : std::int32_t {
  NONE = 0,
  PART_LOST = 1,   ///< GRIPPED -> RELEASED with the grip still on
  NO_VACUUM = 2,   ///< a grip with no GRIPPED reading within the vacuum deadline
  STUCK_PART = 3,  ///< the input stayed above the threshold too long after a release
};

/// "part_lost", "no_vacuum", "stuck_part" ("none" for NONE).
const char* incidentReasonName(IncidentReason reason);

/// Bits of TraceRow::outputs: what the tick last switched on.
constexpr std::uint32_t OUTPUT_GRIP = 1U;
constexpr std::uint32_t OUTPUT_RELEASE = 2U;

/// One run of equal readings, as a reader copies it.
struct TraceRow {
  std::int64_t at_ns = 0;      ///< steady clock of the run's first reading
  std::uint32_t readings = 0;  ///< readings in the run (at least 1), one period apart
  double volts = 0.0;          ///< the input's value; NaN while it is not found
  GripperStatus status = IDLE_OR_ERROR;
  GripperAction action = NONE;  ///< taken by the tick of the run's first reading
  std::uint32_t outputs = 0;    ///< OUTPUT_GRIP / OUTPUT_RELEASE after that tick
  std::uint64_t request = 0;    ///< the shared request counter at the last action taken
};

/// An incident as listed.
struct IncidentSummary {
  std::int64_t id = 0;  ///< 1 for the first of this device, counting up
  IncidentReason reason = IncidentReason::NONE;
  std::int64_t at_ns = 0;    ///< steady clock of the reading that showed it
  std::int64_t wall_ms = 0;  ///< the same moment in milliseconds since the Unix epoch
};

/// An incident with its trace: the rows from BEFORE before its moment to AFTER after it.
struct IncidentRecord {
  IncidentSummary summary;
  std::vector<TraceRow> rows;  ///< oldest first
};

class FlightRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  /// Rows in the ring: 30 s of readings at one per 10 ms fill 3000 at most.
  static constexpr std::size_t ROWS = 4096;
  /// The span a reader's trace() may ask for.
  static constexpr std::chrono::seconds SPAN{30};
  /// An incident's trace: from BEFORE before its moment to AFTER after it; it is kept once
  /// AFTER has passed. A no_vacuum incident's trace also holds the row of its grip, which
  /// may begin up to a monitor period before that span (the incident's reading comes that
  /// much after the deadline).
  static constexpr std::chrono::seconds BEFORE{2};
  static constexpr std::chrono::seconds AFTER{1};
  /// Incidents kept; older ones are dropped (and counted).
  static constexpr std::size_t INCIDENTS = 16;
  /// Rows an incident keeps: 3 s of readings at one per 10 ms, and the runs at both ends.
  static constexpr std::size_t INCIDENT_ROWS = 320;

  /// Reserves the ring and the kept incidents' rows; throws std::bad_alloc when the system
  /// has no address space for them.
  FlightRecorder();
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  // --- Writer: the monitor thread only ----------------------------------------------------

  /// The reading repeats the newest row's (same volts and status, the monitor still
  /// cycling): counted into it. A handful of instructions; the clock is read (out of line)
  /// only while an incident waits for its AFTER span.
  void repeat() {
    current_->readings.store(++current_readings_, std::memory_order_relaxed);
    if (__builtin_expect(current_readings_ >= check_at_, 0)) completeDue(Clock::now());
  }
  /// Whether record() needs a real time for a reading of `volts` and `status`: it starts a
  /// new row, or an incident waits. Otherwise record() may be given any time.
  bool wantsTime(double volts, GripperStatus status) const {
    return startsRow(volts, status) || check_at_ == 0;
  }
  /// A reading taken at `at`: a new row, unless it repeats the newest row's.
  void record(Clock::time_point at, double volts, GripperStatus status);
  /// The tick of the newest reading took `action` (GRIP or RELEASE) at `at`, with the
  /// request counter reading `request`: the reading gets a row of its own that shows it.
  void actionTaken(Clock::time_point at, GripperAction action, std::uint64_t request);
  /// The reading at `at` showed an incident: kept once AFTER has passed. Up to four wait at
  /// once; a fifth is dropped.
  void noteIncident(IncidentReason reason, Clock::time_point at);
  /// The monitor stopped, its outputs are switched off: the next reading starts a row.
  /// Incidents still waiting are kept at once, with what the ring holds.
  void monitorStopped();

  // --- Readers: any thread ----------------------------------------------------------------

  /// The rows of the last `span` (at most SPAN), oldest first: every row that ends inside
  /// it (a run that began before keeps its first reading's time).
  std::vector<TraceRow> trace(Clock::duration span) const;
  /// The incidents kept, oldest first.
  std::vector<IncidentSummary> incidents() const;
  /// Incidents found so far, kept or not, and how many of them are no longer kept (older
  /// than the newest INCIDENTS, or more than four waiting at once).
  std::int64_t incidentsFound() const { return found_.load(std::memory_order_acquire); }
  std::int64_t incidentsDropped() const;
  /// The incident `id` with its trace; false when it is not (or no longer) kept.
  bool incident(std::int64_t id, IncidentRecord& out) const;

 private:
  // Both live in zero pages from the system and are never constructed or destroyed: all
  // zero bytes are their empty state (a slot's index 0 holds no row, an incident's id 0 was
  // never written), so no member may have an initialiser.
  struct Slot {
    std::atomic<std::uint32_t> sequence;  ///< odd while the writer rewrites the slot
    std::atomic<std::uint32_t> readings;  ///< counted up in place, without the sequence
    std::atomic<std::uint64_t> index;     ///< 1 + which row of the history it holds; 0: none
    std::atomic<std::int64_t> at_ns;
    std::atomic<double> volts;
    std::atomic<std::int32_t> status;
    std::atomic<std::int32_t> action;
    std::atomic<std::uint32_t> outputs;
    std::atomic<std::uint64_t> request;
  };
  struct StoredIncident {
    std::atomic<std::uint32_t> sequence;
    std::atomic<std::int64_t> id;  ///< 0: never written
    std::atomic<std::int32_t> reason;
    std::atomic<std::int64_t> at_ns;
    std::atomic<std::int64_t> wall_ms;
    std::atomic<std::uint32_t> row_count;
    std::array<Slot, INCIDENT_ROWS> rows;
  };
  /// Returns the zero pages of the ring and the stored incidents to the system.
  struct Unmap {
    std::size_t size;
    void operator()(void* pages) const;
  };
  struct Waiting {
    IncidentReason reason;
    Clock::time_point at;
    std::int64_t id;
  };
  static constexpr std::size_t MAX_WAITING = 4;

  bool startsRow(double volts, GripperStatus status) const {
    return fresh_ || !(volts == current_volts_) || status != current_status_;
  }
  void startRow(std::int64_t at_ns, double volts, GripperStatus status, GripperAction action);
  [[gnu::noinline]] void completeDue(Clock::time_point now);
  void keep(const Waiting& waiting, Clock::time_point now);
  void renewCheck() { check_at_ = waiting_count_ > 0 ? 0 : UINT32_MAX; }
  /// How far before an incident's span its trace may reach back for the row of its grip.
  static constexpr std::chrono::seconds GRIP_REACH{1};
  /// The newest row from `first` back that holds a GRIP, when one begins no more than
  /// GRIP_REACH before `from_ns` and the rows up to `end` still fit an incident; else
  /// `first`. The writer's own view of the ring.
  std::uint64_t backToGrip(std::uint64_t first, std::uint64_t end, std::int64_t from_ns) const;
  /// Copies the slot if it still holds row `index`; false if it was rewritten meanwhile.
  static bool copySlot(const Slot& slot, std::uint64_t index, TraceRow& row);
  static void storeSlot(Slot& slot, std::uint64_t index, const TraceRow& row);
  /// Rows, newest first, from the ring back to the first that ends before `from_ns`.
  std::vector<TraceRow> rowsSince(std::int64_t from_ns) const;

  std::unique_ptr<void, Unmap> pages_;
  Slot* ring_;              ///< ROWS slots, in pages_
  StoredIncident* stored_;  ///< INCIDENTS incidents, in pages_ after the ring
  /// Rows ever started; the newest is row rows_started_ - 1. Written by the writer only.
  std::atomic<std::uint64_t> rows_started_{0};
  std::atomic<std::int64_t> found_{0};
  std::atomic<std::int64_t> kept_{0};        ///< incidents written to stored_
  std::atomic<std::int64_t> not_waited_{0};  ///< dropped because four already waited

  // The writer's own state.
  Slot* current_;
  std::uint32_t current_readings_ = 0;
  /// repeat() looks at the clock once the newest row's count reaches it: 0 while an
  /// incident waits, else never.
  std::uint32_t check_at_ = UINT32_MAX;
  bool fresh_ = true;
  double current_volts_ = 0.0;
  GripperStatus current_status_ = IDLE_OR_ERROR;
  std::uint32_t outputs_ = 0;
  std::uint64_t request_ = 0;
  std::array<Waiting, MAX_WAITING> waiting_{};
  std::size_t waiting_count_ = 0;
};

}  // namespace vomu_tolvan_gripper
