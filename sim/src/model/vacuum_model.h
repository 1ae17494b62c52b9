// The physics behind the simulated tool board: a vacuum cup that holds a part.
//
// The holding condition is power and suction on, release off and a part under the cup.
// While it lasts, the gripped input rises as a first-order system towards the hold level
// (HELD_VOLTAGE, less a leak): with a sound cup and no leak it crosses THRESHOLD_VOLTAGE
// exactly vacuum_time after the condition began and then settles near HELD_VOLTAGE. When
// the condition ends it decays towards 0 and falls below THRESHOLD_VOLTAGE release_time
// after it ended from the full hold level (sooner from a lower one); without power it
// drops at once. Without a part it never rises.
//
// Faults a cell meets: a leak lowers the hold level (from a leak of 0.5 on the input never
// reaches the threshold), cup wear makes each grip's rise a little slower than the one
// before, and a part that slips off the cup lets the input fall while the grip is on.
// Which outputs mean suction and release, and which input reports the vacuum, follow the
// robot generation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include <boost/optional.hpp>

#include "tq3rc_api/io_data.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {

/// The port ids of one robot generation.
struct GenerationPorts {
  tq3rc_api::DUID power = 0;
  tq3rc_api::DUID suction = 0;
  tq3rc_api::DUID release = 0;
  tq3rc_api::DUID gripped_input = 0;

  /// Generation 1 uses the digital outputs and an analog input, every other value the
  /// second generation's supply outputs and fixed input id.
  static GenerationPorts forGeneration(int generation);
};

struct VacuumConfig {
  int generation = 2;
  std::chrono::milliseconds vacuum_time{50};
  std::chrono::milliseconds release_time{50};
  bool part_present = true;
};

/// Board dynamics for the vacuum gripper. The board calls onWrite/update under its lock;
/// the other members may be called from any thread. Once the input has settled (it reads
/// its target exactly) and nothing was written or set since, update only checks that the
/// board still holds that value: no lock, no clock arithmetic, no output lookup.
class VacuumModel : public tq3rc_api::BoardDynamics {
 public:
  /// The level a sound cup without a leak settles at.
  static constexpr double HELD_VOLTAGE = 24.0;
  /// The device's threshold: above it a part is held.
  static constexpr double THRESHOLD_VOLTAGE = 12.0;

  explicit VacuumModel(const VacuumConfig& config);

  void onWrite(tq3rc_api::BoardState& state, const tq3rc_api::GPIOInt64& written,
               Clock::time_point now) override;
  void update(tq3rc_api::BoardState& state, Clock::time_point now) override;
  /// Settled, and nothing written or set since: the board's idle refresh need not ask.
  bool atRest() const override { return settled_.load(); }

  /// A part is put under the cup or taken away at `now`.
  void setPartPresent(bool present, Clock::time_point now);
  bool partPresent() const;
  /// The part slips off the cup at `now` (it is gone, as taken away): the input falls
  /// even though the grip stays on.
  void slipPart(Clock::time_point now);
  /// Without the input, the board serves no record of the gripped input's id.
  void setInputPresent(bool present);
  bool inputPresent() const;

  /// A leak from `now` on: the hold level becomes HELD_VOLTAGE * (1 - fraction). 0 is
  /// tight; 0.5 and more never reach the threshold. Throws std::invalid_argument outside
  /// 0..1.
  void setLeak(double fraction, Clock::time_point now);
  double leak() const;
  /// A fitted cup that wears by `per_grip`: grip k after this call (k = 0, 1, ...) rises
  /// with a time constant (1 + per_grip * k) times that of a sound cup. 0 is a cup that
  /// never wears. Throws std::invalid_argument for a negative or non-finite value.
  void setWear(double per_grip);
  double wear() const;
  /// Grips (starts of the holding condition) since the cup was fitted (setWear).
  std::int64_t gripsOnCup() const;

  /// How long the next grip will take from its start to the input crossing the threshold,
  /// from 0 V, with the present leak and wear; none when it never crosses (also when the
  /// wear makes the time too long to be told).
  boost::optional<std::chrono::duration<double, std::milli>> nextRiseTime() const;

  const GenerationPorts& ports() const { return ports_; }

  /// Called after each change the model is told of: an output written, a part put under
  /// the cup or taken away, the input record dropped or restored, a leak. It runs on the
  /// thread that made the change (for a write, under the board's lock) and must not call
  /// back into the model or the board. Null calls nothing.
  void setChangeListener(std::function<void()> listener);

 private:
  struct Outputs {
    bool power = false;
    bool suction = false;
    bool release = false;
  };
  /// One stretch of first-order motion: from `from` at `start` towards `target`.
  struct Segment {
    Clock::time_point start{};
    double from = 0.0;
    double target = 0.0;
    double tau_ms = 0.0;  ///< 0: at the target at once
    double at(Clock::time_point now) const;
  };
  Outputs readOutputs(const tq3rc_api::BoardState& state) const;
  /// Starts a new segment when the holding condition or the hold level changed; caller
  /// holds mutex_.
  void track(Clock::time_point now, bool level_changed = false);
  void apply(tq3rc_api::BoardState& state, Clock::time_point now);
  /// True when a full update would leave `state` as it is: settled, nothing changed since,
  /// and the board's gripped-input slots still as the last update left them.
  bool unchanged(const tq3rc_api::BoardState& state) const;
  /// Something the next update must see happened (a write, a setter); caller holds mutex_
  /// or the board's lock. The board's next refresh runs update again.
  void unsettle() {
    settled_.store(false);
    wake();
  }
  void notifyChange();
  double holdLevel() const;
  double riseTauMs(std::int64_t grip_index) const;

  const GenerationPorts ports_;
  // Time constants of a sound cup: the rise crosses the threshold at vacuum_time, the fall
  // from HELD_VOLTAGE at release_time.
  const double rise_tau_ms_;
  const double fall_tau_ms_;

  mutable std::mutex mutex_;
  Outputs outputs_;
  bool part_present_;
  bool input_present_ = true;
  bool holding_ = false;
  double leak_ = 0.0;
  double wear_ = 0.0;
  std::int64_t grips_on_cup_ = 0;
  Segment segment_;
  double level_ = 0.0;

  // Set by update when the input reads its segment's target and so stays there; cleared by
  // every write and setter. Read without mutex_, so that an idle refresh takes no lock.
  // Sequentially consistent with the board's refresh flag: the board clears its flag and
  // then reads this, a setter clears this and then sets the flag, so no change is missed.
  std::atomic<bool> settled_{false};
  // What the last full update left on the board. Only update and onWrite touch these, and
  // the board calls both under its own lock.
  double applied_level_ = 0.0;
  bool applied_input_present_ = true;

  // Its own lock, held while the listener runs, so that after setChangeListener returns the
  // old listener is not running and will not run.
  std::mutex listener_mutex_;
  std::function<void()> listener_;
};

}  // namespace tolvan_sim
