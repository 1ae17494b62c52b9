// Grip-quality statistics of one monitor: how fast the vacuum builds and falls, parts lost,
// grips that never held.
//
// The monitor thread is the only writer: it reports each reading of the gripped input and
// each action it switches. Any other thread takes a consistent copy with snapshot(). The
// copy never waits on the writer's lock (there is none: the fields are published under a
// sequence counter), the writer never waits on a reader, and nothing allocates after
// construction.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tolvan_gripper/flight_recorder.h"
#include "tolvan_gripper/records.h"

namespace vomu_tolvan_gripper {

/// One consistent copy of the statistics. A time not measured yet is -1.
struct GripStatisticsSnapshot {
  std::int64_t grips = 0;                 ///< grip actions the monitor switched
  std::int64_t releases = 0;              ///< release actions the monitor switched
  std::int64_t parts_lost = 0;            ///< GRIPPED -> RELEASED with the grip still on
  std::int64_t grips_without_vacuum = 0;  ///< grips with no GRIPPED reading within 2 s
  double build_up_ms_last = -1.0;         ///< grip switched on -> status turned GRIPPED
  double build_up_ms_p50 = -1.0;          ///< over the last BUILD_UP_WINDOW build-ups
  double build_up_ms_p95 = -1.0;
  double release_ms_last = -1.0;  ///< release switched on -> status turned RELEASED
  double input_volts = -1.0;      ///< the last reading; NaN while the input is not found
  /// Releases after which the input stayed above the threshold for RELEASE_DEADLINE: a
  /// part stuck to the cup or a release that did not blow.
  std::int64_t releases_without_drop = 0;
  /// The input's level HOLD_SETTLE after a grip's build-up (the vacuum built up), for the
  /// latest settled grip and the median of the last HOLD_WINDOW: falling towards the
  /// threshold long before grips fail is a seal wearing out.
  double hold_volts_last = -1.0;
  double hold_volts_p50 = -1.0;
};

class GripStatistics {
 public:
  using Clock = std::chrono::steady_clock;

  /// How many of the latest build-up times the percentiles cover.
  static constexpr std::size_t BUILD_UP_WINDOW = 100;
  /// A grip with no GRIPPED reading for this long counts as a grip without vacuum.
  static constexpr std::chrono::milliseconds VACUUM_DEADLINE{2000};
  /// A release after which the input still reads GRIPPED this long counts as a release
  /// without drop. Releases measure tens of milliseconds; a second leaves room for a slow
  /// valve and none for a part that stays.
  static constexpr std::chrono::milliseconds RELEASE_DEADLINE{1000};
  /// How long after the build-up the input's level counts as the grip's hold level.
  static constexpr std::chrono::milliseconds HOLD_SETTLE{500};
  /// How many of the latest hold levels the median covers.
  static constexpr std::size_t HOLD_WINDOW = 100;

  GripStatistics() = default;
  GripStatistics(const GripStatistics&) = delete;
  GripStatistics& operator=(const GripStatistics&) = delete;

  // --- Writer: the monitor thread only ----------------------------------------------------

  /// The monitor stopped, after its last cycle: the action it switched is forgotten, since
  /// the outputs are switched off before it runs again.
  void monitorStopped();
  /// Whether the next reading's time is used: a grip or release awaits its figure. Without
  /// one, recordReading may be given any time, and the clock need not be read.
  bool wantsTime() const {
    return tracking_.grip_pending || tracking_.vacuum_pending || tracking_.release_pending ||
           tracking_.drop_pending || tracking_.hold_pending;
  }
  /// One reading of the gripped input, taken at `at`. `volts` is NaN when the input was not
  /// found; `status` is what the reading decided (GRIPPED, RELEASED or STATUS_ERROR).
  /// Returns the incident the reading showed (a part lost, a grip without vacuum, a release
  /// without drop), NONE for most.
  IncidentReason recordReading(Clock::time_point at, double volts, GripperStatus status) {
    if (repeats(volts, status)) return IncidentReason::NONE;
    return recordChangedReading(at, volts, status);
  }
  /// True if a reading of `volts` and `status` would change nothing: it repeats the last
  /// one and nothing is pending. Nearly every cycle's reading does, so the monitor checks
  /// this in its own frame (two compares) and calls recordReading only when it is false.
  bool repeats(double volts, GripperStatus status) const {
    return volts == tracking_.repeat_volts && status == tracking_.repeat_status;
  }
  /// The monitor switched `action` (GRIP or RELEASE; NONE is ignored) at `at`.
  void recordAction(Clock::time_point at, GripperAction action);

  // --- Readers: any thread ----------------------------------------------------------------

  /// A consistent copy. Retries while the monitor is writing (a few stores long); never
  /// blocks it.
  GripStatisticsSnapshot snapshot() const;

 private:
  /// The published fields: atomics, so a copy racing the writer is defined behaviour and
  /// the sequence counter decides whether it is kept.
  struct Published {
    std::atomic<std::int64_t> grips{0};
    std::atomic<std::int64_t> releases{0};
    std::atomic<std::int64_t> parts_lost{0};
    std::atomic<std::int64_t> grips_without_vacuum{0};
    std::atomic<double> build_up_ms_last{-1.0};
    std::atomic<double> build_up_ms_p50{-1.0};
    std::atomic<double> build_up_ms_p95{-1.0};
    std::atomic<double> release_ms_last{-1.0};
    std::atomic<double> input_volts{-1.0};
    std::atomic<std::int64_t> releases_without_drop{0};
    std::atomic<double> hold_volts_last{-1.0};
    std::atomic<double> hold_volts_p50{-1.0};
  };

  /// The writer's own state; only the monitor thread touches it.
  struct Tracking {
    GripStatisticsSnapshot values;
    GripperAction last_action = NONE;
    /// GRIPPED or RELEASED as last read; an unreadable input in between changes nothing.
    GripperStatus last_valid = IDLE_OR_ERROR;
    bool grip_pending = false;     ///< grip switched, build-up not measured yet
    bool vacuum_pending = false;   ///< grip switched, no GRIPPED reading yet, not counted
    bool release_pending = false;  ///< release switched, fall time not measured yet
    bool drop_pending = false;     ///< release switched, no RELEASED reading yet, not counted
    bool hold_pending = false;     ///< build-up measured, hold level not taken yet
    /// last_valid while nothing is pending, else NO_REPEAT: what repeats() compares a
    /// status with, so that it needs no look at the pending flags. Kept by settle().
    GripperStatus repeat_status = IDLE_OR_ERROR;
    /// The last reading's volts as read (NaN, which repeats nothing, for an unread input):
    /// what repeats() compares volts with.
    double repeat_volts = std::numeric_limits<double>::quiet_NaN();
    Clock::time_point grip_at{};     ///< when the pending grip was switched
    Clock::time_point release_at{};  ///< when the pending release was switched
    Clock::time_point held_at{};     ///< when the pending hold level's grip turned GRIPPED
    std::array<double, BUILD_UP_WINDOW> build_ups{};
    std::size_t build_up_count = 0;  ///< filled slots, up to BUILD_UP_WINDOW
    std::size_t build_up_next = 0;   ///< slot the next build-up goes to
    std::array<double, HOLD_WINDOW> holds{};
    std::size_t hold_count = 0;
    std::size_t hold_next = 0;
  };

  /// A status no reading has: repeat_status while a grip or release is pending.
  static constexpr GripperStatus NO_REPEAT = static_cast<GripperStatus>(-1);

  IncidentReason recordChangedReading(Clock::time_point at, double volts, GripperStatus status);
  /// Renews repeat_status after last_valid or a pending flag changed.
  void settle() { tracking_.repeat_status = wantsTime() ? NO_REPEAT : tracking_.last_valid; }
  void addBuildUp(double ms);
  void addHold(double volts);
  void publish();

  Tracking tracking_;
  /// What readers see now; publish() skips a cycle that changed nothing.
  GripStatisticsSnapshot shown_;
  std::atomic<std::uint64_t> sequence_{0};
  Published published_;
};

/// The q-quantile (0..1) of `count` values, interpolated linearly between the two nearest
/// ranks (the median of 1, 2, 3, 4 is 2.5). Sorts `values` in place; -1 when `count` is 0.
double interpolatedQuantile(double* values, std::size_t count, double q);

}  // namespace vomu_tolvan_gripper
