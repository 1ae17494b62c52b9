/*
 * Turns status readings and grip or release actions into counts, delays and quantiles.
 * recordAction() raises pending flags and notes the time; later calls of recordChangedReading()
 * settle them by a measurement, a missed deadline or a lost part, and return the incident found.
 * Both work on tracking_ without a lock, as does monitorStopped(), so they belong to one thread.
 * publish() copies changed values into atomics under a sequence count, from which snapshot() may
 * read on other threads.
 */
#include "tolvan_gripper/grip_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace vomu_tolvan_gripper {

namespace {

double millisecondsBetween(GripStatistics::Clock::time_point from,
                           GripStatistics::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Sorts `values` in place, so callers pass a copy, and expects q from 0 to 1. For 10, 20, 30, 40
// and q = 0.95 the rank is 2.85, which lies 0.85 of the way from 30 to 40 and gives 38.5. No
// values give -1.
double interpolatedQuantile(double* values, std::size_t count, double q) {
  if (count == 0) return -1.0;
  std::sort(values, values + count);
  const double rank = q * static_cast<double>(count - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // With q = 1 or a single value, `below` is already the last index; the limit keeps the read
  // inside the array.
  const std::size_t above = std::min(below + 1, count - 1);
  const double fraction = rank - static_cast<double>(below);
  return values[below] + (values[above] - values[below]) * fraction;
}

// Drops whatever was pending but keeps the counts and sample windows. With last_action and
// last_valid reset, a first RELEASED reading after a restart is not taken for a lost part.
void GripStatistics::monitorStopped() {
  Tracking& t = tracking_;
  t.last_action = NONE;
  t.last_valid = IDLE_OR_ERROR;
  t.grip_pending = false;
  t.vacuum_pending = false;
  t.release_pending = false;
  t.drop_pending = false;
  t.hold_pending = false;
  settle();
}

IncidentReason GripStatistics::recordChangedReading(Clock::time_point at, double volts,
                                                    GripperStatus status) {
  Tracking& t = tracking_;
  IncidentReason incident = IncidentReason::NONE;
  // -1 rather than NaN: the value travels as an XML-RPC double, which has no NaN.
  t.values.input_volts = std::isfinite(volts) ? volts : -1.0;
  t.repeat_volts = volts;
  if (status == GRIPPED) {
    // Only a rise measures the build-up: a grip while a part is held already has none.
    if (t.grip_pending && t.last_valid != GRIPPED) {
      addBuildUp(millisecondsBetween(t.grip_at, at));
      t.hold_pending = true;
      t.held_at = at;
    }
    // Taken once per measured build-up, at the first GRIPPED reading at least HOLD_SETTLE after
    // the rise, so the volts are not those of the build-up itself.
    if (t.hold_pending && t.last_action == GRIP && at - t.held_at >= HOLD_SETTLE) {
      addHold(volts);
      t.hold_pending = false;
    }
    t.grip_pending = false;
    t.vacuum_pending = false;
  } else if (status == RELEASED && t.last_valid == GRIPPED) {
    // The part went while the last action was still a grip, so nobody asked for its release. If
    // the last action was a release, the same change ends the release time instead.
    if (t.last_action == GRIP) {
      ++t.values.parts_lost;
      incident = IncidentReason::PART_LOST;
    } else if (t.release_pending) {
      t.values.release_ms_last = millisecondsBetween(t.release_at, at);
    }
    t.release_pending = false;
    t.hold_pending = false;
  }
  if (status == RELEASED) {
    // The part dropped; a release with no part under the cup has no fall to measure.
    t.drop_pending = false;
    // With no part held there was no fall to time; an old release must not be the start for a
    // later one.
    if (t.last_valid == RELEASED) t.release_pending = false;
  }
  // A GRIPPED reading has already cleared vacuum_pending above, so a grip confirmed late by this
  // very reading is not counted. grip_pending stays set, so vacuum that comes after the deadline
  // still gives a build-up time.
  if (t.vacuum_pending && at - t.grip_at >= VACUUM_DEADLINE) {
    ++t.values.grips_without_vacuum;
    t.vacuum_pending = false;
    incident = IncidentReason::NO_VACUUM;
  }
  // A RELEASED reading has cleared the flag above, and an idle or error reading says nothing about
  // the part, so GRIPPED is required. Clearing the flag counts each release once.
  if (t.drop_pending && status == GRIPPED && at - t.release_at >= RELEASE_DEADLINE) {
    ++t.values.releases_without_drop;
    t.drop_pending = false;
    incident = IncidentReason::STUCK_PART;
  }
  // Updated after the checks, which need the previous value. Idle and error readings are passed
  // over, so GRIPPED, error, RELEASED still counts as a change from GRIPPED to RELEASED.
  if (status == GRIPPED || status == RELEASED) t.last_valid = status;
  settle();
  publish();
  return incident;
}

// Each action cancels what the opposite one was waiting for. A second GRIP before vacuum is
// reached counts as another grip and restarts both the build-up time and the deadline.
void GripStatistics::recordAction(Clock::time_point at, GripperAction action) {
  Tracking& t = tracking_;
  if (action == GRIP) {
    ++t.values.grips;
    t.grip_pending = true;
    t.vacuum_pending = true;
    t.release_pending = false;
    t.drop_pending = false;
    t.grip_at = at;
  } else if (action == RELEASE) {
    ++t.values.releases;
    t.release_pending = true;
    t.drop_pending = true;
    t.grip_pending = false;
    t.vacuum_pending = false;
    t.hold_pending = false;
    t.release_at = at;
  } else {
    return;
  }
  t.last_action = action;
  settle();
  publish();
}

void GripStatistics::addBuildUp(double ms) {
  Tracking& t = tracking_;
  t.values.build_up_ms_last = ms;
  // Until the window is full the samples lie in places 0 to count - 1; afterwards the oldest is
  // overwritten. Their order does not matter, since the quantiles sort a copy.
  t.build_ups[t.build_up_next] = ms;
  t.build_up_next = (t.build_up_next + 1) % BUILD_UP_WINDOW;
  t.build_up_count = std::min(t.build_up_count + 1, BUILD_UP_WINDOW);
  // Once per grip, on at most 100 values, in a copy on the stack.
  std::array<double, BUILD_UP_WINDOW> sorted = t.build_ups;
  t.values.build_up_ms_p50 = interpolatedQuantile(sorted.data(), t.build_up_count, 0.50);
  t.values.build_up_ms_p95 = interpolatedQuantile(sorted.data(), t.build_up_count, 0.95);
}

void GripStatistics::addHold(double volts) {
  Tracking& t = tracking_;
  t.values.hold_volts_last = volts;
  t.holds[t.hold_next] = volts;
  t.hold_next = (t.hold_next + 1) % HOLD_WINDOW;
  t.hold_count = std::min(t.hold_count + 1, HOLD_WINDOW);
  std::array<double, HOLD_WINDOW> sorted = t.holds;
  t.values.hold_volts_p50 = interpolatedQuantile(sorted.data(), t.hold_count, 0.50);
}

namespace {

// Bit for bit, so that a NaN equals itself and -0 differs from 0: what a reader would see.
bool sameBits(double a, double b) {
  std::uint64_t bits_a = 0;
  std::uint64_t bits_b = 0;
  std::memcpy(&bits_a, &a, sizeof a);
  std::memcpy(&bits_b, &b, sizeof b);
  return bits_a == bits_b;
}

// Every field of the snapshot has to be compared here: a change in a field left out would not be
// published until another one changed too. publish() and snapshot() need the same fields.
bool sameValues(const GripStatisticsSnapshot& a, const GripStatisticsSnapshot& b) {
  return a.grips == b.grips && a.releases == b.releases && a.parts_lost == b.parts_lost &&
         a.grips_without_vacuum == b.grips_without_vacuum &&
         sameBits(a.build_up_ms_last, b.build_up_ms_last) &&
         sameBits(a.build_up_ms_p50, b.build_up_ms_p50) &&
         sameBits(a.build_up_ms_p95, b.build_up_ms_p95) &&
         sameBits(a.release_ms_last, b.release_ms_last) && sameBits(a.input_volts, b.input_volts) &&
         a.releases_without_drop == b.releases_without_drop &&
         sameBits(a.hold_volts_last, b.hold_volts_last) &&
         sameBits(a.hold_volts_p50, b.hold_volts_p50);
}

}  // namespace

void GripStatistics::publish() {
  const GripStatisticsSnapshot& v = tracking_.values;
  // Most cycles read the same volts and change no count: nothing to show.
  if (sameValues(v, shown_)) return;
  shown_ = v;
  Published& p = published_;
  const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  // Odd while writing. Each field is stored with release: a reader that loads (acquire) a
  // value written after the odd count sees at least that count when it reads the counter
  // again, and retries.
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  constexpr auto order = std::memory_order_release;
  p.grips.store(v.grips, order);
  p.releases.store(v.releases, order);
  p.parts_lost.store(v.parts_lost, order);
  p.grips_without_vacuum.store(v.grips_without_vacuum, order);
  p.build_up_ms_last.store(v.build_up_ms_last, order);
  p.build_up_ms_p50.store(v.build_up_ms_p50, order);
  p.build_up_ms_p95.store(v.build_up_ms_p95, order);
  p.release_ms_last.store(v.release_ms_last, order);
  p.input_volts.store(v.input_volts, order);
  p.releases_without_drop.store(v.releases_without_drop, order);
  p.hold_volts_last.store(v.hold_volts_last, order);
  p.hold_volts_p50.store(v.hold_volts_p50, order);
  // Even again, stored with release: a reader that acquires this count sees all the fields above.
  sequence_.store(sequence + 2, std::memory_order_release);
}

GripStatisticsSnapshot GripStatistics::snapshot() const {
  const Published& p = published_;
  GripStatisticsSnapshot copy;
  while (true) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    constexpr auto order = std::memory_order_acquire;
    copy.grips = p.grips.load(order);
    copy.releases = p.releases.load(order);
    copy.parts_lost = p.parts_lost.load(order);
    copy.grips_without_vacuum = p.grips_without_vacuum.load(order);
    copy.build_up_ms_last = p.build_up_ms_last.load(order);
    copy.build_up_ms_p50 = p.build_up_ms_p50.load(order);
    copy.build_up_ms_p95 = p.build_up_ms_p95.load(order);
    copy.release_ms_last = p.release_ms_last.load(order);
    copy.input_volts = p.input_volts.load(order);
    copy.releases_without_drop = p.releases_without_drop.load(order);
    copy.hold_volts_last = p.hold_volts_last.load(order);
    copy.hold_volts_p50 = p.hold_volts_p50.load(order);
    // Relaxed is enough here, because the acquire loads above cannot move below it. A changed
    // count means the fields may be mixed, and the loop copies them again.
    if (sequence_.load(std::memory_order_relaxed) == before) return copy;
  }
}

}  // namespace vomu_tolvan_gripper
