/*
 * Keeps a trace of readings and actions as runs in a ring of slots and, when an incident is noted,
 * copies the rows around it into a second ring of stored incidents. record() opens a row or
 * repeats the current one, actionTaken() marks the row of the reading it follows, noteIncident()
 * fills a waiting list, and completeDue() stores an entry through keep() once AFTER has passed.
 * These calls and monitorStopped() change plain fields without a lock, so they belong to one
 * thread. trace(), incidents() and incident() may run on others: they load atomics under sequence
 * counts and copy again when the writer came in between.
 */
#include "tolvan_gripper/flight_recorder.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <thread>
#include <type_traits>

namespace vomu_tolvan_gripper {

namespace {

std::int64_t nanosecondsOf(FlightRecorder::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

constexpr std::int64_t nanosecondsOf(std::chrono::nanoseconds span) { return span.count(); }

/// Runs `read` until it has copied while `sequence` stayed even and unchanged, and `read`
/// itself found its copy whole (it returns false to be run again). The writer makes the
/// count odd while it rewrites, so a copy taken across a rewrite is taken again; readers
/// never make the writer wait.
template <typename Read>
void readConsistent(const std::atomic<std::uint32_t>& sequence, Read&& read) {
  while (true) {
    // `read` may run several times, so it has to overwrite its whole result on each run. Example:
    // the count is 4 here and the writer raises it to 5 and then 6 during the copy. A copy that
    // holds a new field makes the second load give 5 or 6, not 4, and is taken again.
    const std::uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    const bool whole = read();
    if (whole && sequence.load(std::memory_order_acquire) == before) return;
  }
}

}  // namespace

// The switch has no default, so a value outside the enumeration ends at the last return, like
// NONE. The strings are literals: the caller may keep the pointer and must not free it.
const char* incidentReasonName(IncidentReason reason) {
  switch (reason) {
    case IncidentReason::PART_LOST:
      return "part_lost";
    case IncidentReason::NO_VACUUM:
      return "no_vacuum";
    case IncidentReason::STUCK_PART:
      return "stuck_part";
    case IncidentReason::NONE:
      break;
  }
  return "none";
}

namespace {

// The ring and the stored incidents are taken as they lie in zero pages: no constructor may
// write them (that would make every page resident at once) and none need run at the end.
template <typename T>
constexpr bool LIES_IN_ZERO_PAGES =
    std::is_trivially_default_constructible<T>::value&& std::is_trivially_destructible<T>::value;

/// Private anonymous pages, zero until first written and only then backed by memory.
void* mapZeroPages(std::size_t size) {
  // A failed mmap returns MAP_FAILED, not null, so a null test would miss it.
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

}  // namespace

// munmap needs the length, which the pointer does not carry, so the deleter holds it. No
// destructors run first; the constructor's assertion on the slot types allows that.
void FlightRecorder::Unmap::operator()(void* pages) const { munmap(pages, size); }

// One mapping holds both arrays, the stored incidents straight after the ring. pages_ owns it
// while ring_ and stored_ point into it, so pages_ has to be initialised first, and the size given
// to the mapping and to the deleter has to stay the same.
FlightRecorder::FlightRecorder()
    : pages_(mapZeroPages(sizeof(Slot[ROWS]) + sizeof(StoredIncident[INCIDENTS])),
             Unmap{sizeof(Slot[ROWS]) + sizeof(StoredIncident[INCIDENTS])}),
      ring_(static_cast<Slot*>(pages_.get())),
      stored_(reinterpret_cast<StoredIncident*>(ring_ + ROWS)),
      current_(ring_) {
  static_assert(LIES_IN_ZERO_PAGES<Slot> && LIES_IN_ZERO_PAGES<StoredIncident>,
                "the recorder's slots must be valid as all zero bytes");
  static_assert(sizeof(Slot[ROWS]) % alignof(StoredIncident) == 0,
                "the stored incidents follow the ring, aligned");
}

// A slot may have one writer at a time: the count is loaded and raised in separate steps, so two
// writers could both leave it even over mixed fields.
void FlightRecorder::storeSlot(Slot& slot, std::uint64_t index, const TraceRow& row) {
  const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  // Odd while writing; each field with release, so that a reader that sees a new value
  // sees the odd count when it reads the counter again (as the grip statistics do).
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  constexpr auto order = std::memory_order_release;
  slot.index.store(index + 1, order);  // 0 is a slot never written
  slot.readings.store(row.readings, order);
  slot.at_ns.store(row.at_ns, order);
  slot.volts.store(row.volts, order);
  slot.status.store(row.status, order);
  slot.action.store(row.action, order);
  slot.outputs.store(row.outputs, order);
  slot.request.store(row.request, order);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

// Returns whether the slot still holds row `index`, since one slot serves every ROWS-th row. Asked
// for row 5 after row 5 + ROWS was written there, it finds `held` at 6 + ROWS instead of 6 and
// returns false. `row` is filled in either case.
bool FlightRecorder::copySlot(const Slot& slot, std::uint64_t index, TraceRow& row) {
  std::uint64_t held = 0;
  readConsistent(slot.sequence, [&] {
    constexpr auto order = std::memory_order_acquire;
    held = slot.index.load(order);
    row.readings = slot.readings.load(order);
    row.at_ns = slot.at_ns.load(order);
    row.volts = slot.volts.load(order);
    row.status = static_cast<GripperStatus>(slot.status.load(order));
    row.action = static_cast<GripperAction>(slot.action.load(order));
    row.outputs = slot.outputs.load(order);
    row.request = slot.request.load(order);
    return true;
  });
  return held == index + 1;
}

void FlightRecorder::startRow(std::int64_t at_ns, double volts, GripperStatus status,
                              GripperAction action) {
  const std::uint64_t index = rows_started_.load(std::memory_order_relaxed);
  Slot& slot = ring_[index % ROWS];
  TraceRow row;
  row.at_ns = at_ns;
  row.readings = 1;
  row.volts = volts;
  row.status = status;
  row.action = action;
  row.outputs = outputs_;
  row.request = request_;
  storeSlot(slot, index, row);
  // Raised after the slot is complete, so a reader that acquires the new count also sees the row
  // it counts.
  rows_started_.store(index + 1, std::memory_order_release);
  current_ = &slot;
  current_readings_ = 1;
  current_volts_ = volts;
  current_status_ = status;
  fresh_ = false;
}

void FlightRecorder::record(Clock::time_point at, double volts, GripperStatus status) {
  if (!startsRow(volts, status)) {
    repeat();
    return;
  }
  startRow(nanosecondsOf(at), volts, status, NONE);
  if (check_at_ == 0) completeDue(at);
}

// The action is tied to the latest reading, so that reading has to be recorded first. outputs_ and
// request_ stay set and go into each later row until another action changes them; a stop clears
// the outputs.
void FlightRecorder::actionTaken(Clock::time_point at, GripperAction action,
                                 std::uint64_t request) {
  if (action == GRIP) {
    outputs_ = OUTPUT_GRIP;
  } else if (action == RELEASE) {
    outputs_ = OUTPUT_RELEASE;
  } else {
    return;
  }
  request_ = request;
  // After a stop there is no current reading to attach the action to, so it gets a row of its own
  // with the last known volts and status.
  if (fresh_) {
    startRow(nanosecondsOf(at), current_volts_, current_status_, action);
    return;
  }
  // The reading this action follows leaves its run and gets a row of its own.
  if (current_readings_ > 1) {
    // A run of 5 readings becomes 4, and the new row takes the fifth together with the action, so
    // the total stays 5. One atomic field changes here, so the slot's sequence count can stay as
    // it is.
    current_->readings.store(--current_readings_, std::memory_order_relaxed);
    startRow(nanosecondsOf(at), current_volts_, current_status_, action);
    return;
  }
  // The row holds just this one reading, so it is rewritten in place under the same index and
  // keeps its time and volts. A second action after the same reading therefore replaces the first.
  const std::uint64_t index = rows_started_.load(std::memory_order_relaxed) - 1;
  TraceRow row;
  copySlot(*current_, index, row);
  row.action = action;
  row.outputs = outputs_;
  row.request = request_;
  storeSlot(*current_, index, row);
}

void FlightRecorder::noteIncident(IncidentReason reason, Clock::time_point at) {
  // Each incident takes an id, even one that finds the waiting list full, so the ids of stored
  // incidents can have gaps.
  const std::int64_t id = found_.load(std::memory_order_relaxed) + 1;
  found_.store(id, std::memory_order_release);
  if (waiting_count_ == MAX_WAITING) {
    not_waited_.fetch_add(1, std::memory_order_release);
    return;
  }
  waiting_[waiting_count_++] = Waiting{reason, at, id};
  renewCheck();
}

void FlightRecorder::completeDue(Clock::time_point now) {
  std::size_t left = 0;
  for (std::size_t i = 0; i < waiting_count_; ++i) {
    if (now - waiting_[i].at >= AFTER) {
      keep(waiting_[i], now);
    } else {
      // Entries not yet due move down over the stored ones and keep their order: if the first of
      // three is due, the others go to places 0 and 1 and the count becomes 2. `left` never passes
      // `i`, so no unread entry is overwritten.
      waiting_[left++] = waiting_[i];
    }
  }
  waiting_count_ = left;
  renewCheck();
}

// No later reading will complete the waiting incidents, so they are stored now with whatever rows
// followed them, even if AFTER has not passed.
void FlightRecorder::monitorStopped() {
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < waiting_count_; ++i) keep(waiting_[i], now);
  waiting_count_ = 0;
  renewCheck();
  outputs_ = 0;
  fresh_ = true;
}

// Walks from the newest row to the oldest and returns them in that order. The writer overwrites
// the oldest rows first, so a row lost during the walk ends it and leaves an unbroken recent
// stretch.
std::vector<TraceRow> FlightRecorder::rowsSince(std::int64_t from_ns) const {
  std::vector<TraceRow> rows;
  const std::uint64_t started = rows_started_.load(std::memory_order_acquire);
  const std::uint64_t oldest = started > ROWS ? started - ROWS : 0;
  for (std::uint64_t index = started; index > oldest; --index) {
    TraceRow row;
    // Rewritten meanwhile: the writer went round the ring, and older rows are gone too.
    if (!copySlot(ring_[(index - 1) % ROWS], index - 1, row)) break;
    rows.push_back(row);
    if (row.at_ns <= from_ns) break;  // this run began before `from_ns`: the last one wanted
  }
  return rows;
}

// Looks for the GRIP row at or before `first` and returns its index, or `first` if there is none
// within reach. The walk stops at the oldest row in the ring, at GRIP_REACH before the span, and
// where the incident would exceed INCIDENT_ROWS.
std::uint64_t FlightRecorder::backToGrip(std::uint64_t first, std::uint64_t end,
                                         std::int64_t from_ns) const {
  if (first == end) return first;  // no rows at all
  const std::uint64_t started = rows_started_.load(std::memory_order_relaxed);
  const std::uint64_t oldest = started > ROWS ? started - ROWS : 0;
  const std::uint64_t fits = end > INCIDENT_ROWS ? end - INCIDENT_ROWS : 0;
  const std::int64_t reach_ns = from_ns - nanosecondsOf(GRIP_REACH);
  for (std::uint64_t row = first + 1; row > std::max(oldest, fits);) {
    const Slot& slot = ring_[--row % ROWS];
    if (slot.at_ns.load(std::memory_order_relaxed) < reach_ns) break;
    if (slot.action.load(std::memory_order_relaxed) == GRIP) return row;
  }
  return first;
}

void FlightRecorder::keep(const Waiting& waiting, Clock::time_point now) {
  const std::int64_t at_ns = nanosecondsOf(waiting.at);
  const std::int64_t from_ns = at_ns - nanosecondsOf(BEFORE);
  const std::int64_t until_ns = at_ns + nanosecondsOf(AFTER);
  // The writer reads its own ring: no row changes under it, and nothing is allocated (this
  // runs on the monitor's thread, which must not throw). Rows [first, end) are the span's:
  // from the run under way at its start to the one under way at its end.
  const std::uint64_t started = rows_started_.load(std::memory_order_relaxed);
  const std::uint64_t oldest = started > ROWS ? started - ROWS : 0;
  std::uint64_t end = started;
  // Example with rows starting at 0, 4, 9 and 12 and a span from 5 to 10: this loop leaves out 12,
  // and the next one goes back through 9 to 4, the run under way at 5. Rows 4 and 9 are kept.
  while (end > oldest && ring_[(end - 1) % ROWS].at_ns.load(std::memory_order_relaxed) > until_ns) {
    --end;
  }
  std::uint64_t first = end;
  // The walk starts at the end, so when the span has more than INCIDENT_ROWS rows its oldest ones
  // are left out.
  while (first > oldest && first + INCIDENT_ROWS > end) {
    --first;
    if (ring_[first % ROWS].at_ns.load(std::memory_order_relaxed) <= from_ns) break;
  }
  // A missing vacuum is noticed a deadline after the grip, so the grip itself may lie before the
  // normal span.
  if (waiting.reason == IncidentReason::NO_VACUUM) first = backToGrip(first, end, from_ns);
  const auto count = static_cast<std::uint32_t>(end - first);

  const std::int64_t index = kept_.load(std::memory_order_relaxed);
  StoredIncident& stored = stored_[static_cast<std::size_t>(index) % INCIDENTS];
  const std::uint32_t sequence = stored.sequence.load(std::memory_order_relaxed);
  // This count covers the header and all the rows together; each row slot also has its own count,
  // which storeSlot() raises.
  stored.sequence.store(sequence + 1, std::memory_order_relaxed);
  constexpr auto order = std::memory_order_release;
  stored.id.store(waiting.id, order);
  stored.reason.store(static_cast<std::int32_t>(waiting.reason), order);
  stored.at_ns.store(at_ns, order);
  // The wall time is the present one less the incident's age: noted 5 s ago and stored at
  // 12:00:10, it gets 12:00:05.
  const auto wall_at =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - waiting.at);
  stored.wall_ms.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall_at.time_since_epoch()).count(),
      order);
  stored.row_count.store(count, order);
  for (std::uint32_t i = 0; i < count; ++i) {
    TraceRow row;
    (void)copySlot(ring_[(first + i) % ROWS], first + i, row);
    // Rows are renumbered from 0 within the incident, and incident() asks for them by that number.
    storeSlot(stored.rows[i], i, row);
  }
  stored.sequence.store(sequence + 2, std::memory_order_release);
  kept_.store(index + 1, std::memory_order_release);
}

// Returns the rows oldest first, for at most SPAN. The first row may begin well before the span
// asked for, because the run under way at its start is included whole.
std::vector<TraceRow> FlightRecorder::trace(Clock::duration span) const {
  const Clock::duration wanted = std::min<Clock::duration>(span, SPAN);
  std::vector<TraceRow> rows = rowsSince(nanosecondsOf(Clock::now() - wanted));
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// Adds the stored incidents since overwritten to those that found the waiting list full: INCIDENTS
// + 2 stored and 1 turned away give 3.
std::int64_t FlightRecorder::incidentsDropped() const {
  const std::int64_t kept = kept_.load(std::memory_order_acquire);
  const auto limit = static_cast<std::int64_t>(INCIDENTS);
  return (kept > limit ? kept - limit : 0) + not_waited_.load(std::memory_order_acquire);
}

std::vector<IncidentSummary> FlightRecorder::incidents() const {
  std::vector<IncidentSummary> list;
  IncidentRecord record;
  const std::int64_t kept = kept_.load(std::memory_order_acquire);
  const auto limit = static_cast<std::int64_t>(INCIDENTS);
  // Indexes count all incidents ever stored. After INCIDENTS + 2 of them the walk begins at index
  // 2, the oldest still held, and ends in slots 0 and 1 with the newest.
  for (std::int64_t index = kept > limit ? kept - limit : 0; index < kept; ++index) {
    const StoredIncident& stored = stored_[static_cast<std::size_t>(index) % INCIDENTS];
    IncidentSummary summary;
    readConsistent(stored.sequence, [&] {
      constexpr auto order = std::memory_order_acquire;
      summary.id = stored.id.load(order);
      summary.reason = static_cast<IncidentReason>(stored.reason.load(order));
      summary.at_ns = stored.at_ns.load(order);
      summary.wall_ms = stored.wall_ms.load(order);
      return true;
    });
    if (summary.id != 0) list.push_back(summary);
  }
  // A slot rewritten meanwhile holds a newer incident than its neighbours.
  std::sort(list.begin(), list.end(),
            [](const IncidentSummary& a, const IncidentSummary& b) { return a.id < b.id; });
  list.erase(
      std::unique(list.begin(), list.end(),
                  [](const IncidentSummary& a, const IncidentSummary& b) { return a.id == b.id; }),
      list.end());
  return list;
}

// Searches every slot, because gaps in the ids break any fixed relation between id and slot. An id
// of 0 is refused since unused slots read as 0. `out` has a meaning only when the result is true:
// a slot rewritten during the copy can leave parts of it behind.
bool FlightRecorder::incident(std::int64_t id, IncidentRecord& out) const {
  if (id <= 0) return false;
  for (std::size_t slot = 0; slot < INCIDENTS; ++slot) {
    const StoredIncident& stored = stored_[slot];
    bool found = false;
    readConsistent(stored.sequence, [&] {
      constexpr auto order = std::memory_order_acquire;
      found = stored.id.load(order) == id;
      if (!found) return true;
      out.summary.id = id;
      out.summary.reason = static_cast<IncidentReason>(stored.reason.load(order));
      out.summary.at_ns = stored.at_ns.load(order);
      out.summary.wall_ms = stored.wall_ms.load(order);
      const std::uint32_t count =
          std::min<std::uint32_t>(stored.row_count.load(order), INCIDENT_ROWS);
      out.rows.resize(count);
      bool whole = true;
      for (std::uint32_t i = 0; i < count && whole; ++i) {
        // A row's number is its place in the incident, the same for every incident stored here, so
        // this check fails just for a row slot not yet written. A mix of two incidents is caught
        // by the outer count.
        whole = copySlot(stored.rows[i], i, out.rows[i]);
      }
      return whole;
    });
    if (found) return true;
  }
  return false;
}

}  // namespace vomu_tolvan_gripper
