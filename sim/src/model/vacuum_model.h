// The physics behind the simulated tool board: a vacuum cup that holds a part.
//
// The gripped input rises to HELD_VOLTAGE once power and suction are on, release is off and
// a part is present, and that has lasted vacuum_ms. When that condition ends the input
// falls to 0 after release_ms; without power it drops at once. Without a part it never
// rises. Which outputs mean suction and release, and which input reports the vacuum,
// follow the robot generation.
#pragma once

#include <chrono>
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
/// the setters may be called from any thread.
class VacuumModel : public tq3rc_api::BoardDynamics {
 public:
  static constexpr double HELD_VOLTAGE = 24.0;

  explicit VacuumModel(const VacuumConfig& config);

  void onWrite(tq3rc_api::BoardState& state, const tq3rc_api::GPIOInt64& written,
               Clock::time_point now) override;
  void update(tq3rc_api::BoardState& state, Clock::time_point now) override;

  /// A part is put under the cup or taken away at `now`.
  void setPartPresent(bool present, Clock::time_point now);
  bool partPresent() const;
  /// Without the input, the board serves no record of the gripped input's id.
  void setInputPresent(bool present);
  bool inputPresent() const;

  const GenerationPorts& ports() const { return ports_; }

 private:
  struct Outputs {
    bool power = false;
    bool suction = false;
    bool release = false;
  };
  Outputs readOutputs(const tq3rc_api::BoardState& state) const;
  /// Notes when the holding condition begins or ends; caller holds mutex_.
  void track(Clock::time_point now);
  void apply(tq3rc_api::BoardState& state, Clock::time_point now);

  const GenerationPorts ports_;
  const std::chrono::milliseconds vacuum_time_;
  const std::chrono::milliseconds release_time_;

  mutable std::mutex mutex_;
  Outputs outputs_;
  bool part_present_;
  bool input_present_ = true;
  bool holding_ = false;
  Clock::time_point changed_at_{};
  double level_ = 0.0;
};

}  // namespace tolvan_sim
