#include "model/vacuum_model.h"

#include <algorithm>

#include "tolvan_gripper/ports.h"

namespace tolvan_sim {

using tq3rc_api::BoardState;
using tq3rc_api::GPIOFloat;

GenerationPorts GenerationPorts::forGeneration(int generation) {
  // The device's own wiring table; every generation but 1 is wired as the second.
  const auto wiring = *vomu_tolvan_gripper::portsForGeneration(generation == 1 ? 1 : 2);
  GenerationPorts ports;
  ports.power = wiring.power_supply;
  ports.suction = wiring.suction;
  ports.release = wiring.release;
  ports.gripped_input = wiring.is_gripped;
  return ports;
}

VacuumModel::VacuumModel(const VacuumConfig& config)
    : ports_(GenerationPorts::forGeneration(config.generation)),
      vacuum_time_(config.vacuum_time),
      release_time_(config.release_time),
      part_present_(config.part_present) {}

void VacuumModel::onWrite(BoardState& state, const tq3rc_api::GPIOInt64& /*written*/,
                          Clock::time_point now) {
  update(state, now);
}

void VacuumModel::update(BoardState& state, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Outputs are read from the state rather than from the write, so a board-wide drop of
  // the outputs (which is no write) is seen as well.
  outputs_ = readOutputs(state);
  track(now);
  apply(state, now);
}

void VacuumModel::setPartPresent(bool present, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  part_present_ = present;
  track(now);
}

bool VacuumModel::partPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return part_present_;
}

void VacuumModel::setInputPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_present_ = present;
}

bool VacuumModel::inputPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_present_;
}

VacuumModel::Outputs VacuumModel::readOutputs(const BoardState& state) const {
  const auto on = [&state](tq3rc_api::DUID id) {
    const auto it = state.outputs_.find(id);
    return it != state.outputs_.end() && it->second.value_ != 0;
  };
  return Outputs{on(ports_.power), on(ports_.suction), on(ports_.release)};
}

void VacuumModel::track(Clock::time_point now) {
  const bool holding = outputs_.power && outputs_.suction && !outputs_.release && part_present_;
  if (holding != holding_) {
    holding_ = holding;
    changed_at_ = now;
  }
}

void VacuumModel::apply(BoardState& state, Clock::time_point now) {
  const auto since = now - changed_at_;
  // Three physical cases, two of which drop the input: kept apart on purpose.
  if (!outputs_.power) {  // NOLINT(bugprone-branch-clone)
    level_ = 0.0;
  } else if (holding_ && since >= vacuum_time_) {
    level_ = HELD_VOLTAGE;
  } else if (!holding_ && since >= release_time_) {
    level_ = 0.0;
  }

  auto& inputs = state.inputs_;
  const auto is_gripped_input = [this](const boost::optional<GPIOFloat>& slot) {
    return slot && slot->gpio_id_ == ports_.gripped_input;
  };
  if (!input_present_) {
    inputs.erase(std::remove_if(inputs.begin(), inputs.end(), is_gripped_input), inputs.end());
    return;
  }
  bool found = false;
  for (auto& slot : inputs) {
    if (is_gripped_input(slot)) {
      slot->value_ = level_;
      found = true;
    }
  }
  if (!found) {
    GPIOFloat record;
    record.gpio_id_ = ports_.gripped_input;
    record.value_ = level_;
    inputs.emplace_back(record);
  }
}

}  // namespace tolvan_sim
