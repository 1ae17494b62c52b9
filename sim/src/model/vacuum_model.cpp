#include "model/vacuum_model.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "tolvan_gripper/ports.h"

namespace tolvan_sim {

using tq3rc_api::BoardState;
using tq3rc_api::GPIOFloat;

namespace {

// Both time constants put the threshold, half the hold level, at the configured time.
double halfLifeTau(std::chrono::milliseconds time) {
  return std::chrono::duration<double, std::milli>(time).count() / std::log(2.0);
}

}  // namespace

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

double VacuumModel::Segment::at(Clock::time_point now) const {
  if (tau_ms <= 0.0) return target;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(now - start).count();
  return target + (from - target) * std::exp(-std::max(elapsed_ms, 0.0) / tau_ms);
}

VacuumModel::VacuumModel(const VacuumConfig& config)
    : ports_(GenerationPorts::forGeneration(config.generation)),
      rise_tau_ms_(halfLifeTau(config.vacuum_time)),
      fall_tau_ms_(halfLifeTau(config.release_time)),
      part_present_(config.part_present) {}

void VacuumModel::onWrite(BoardState& state, const tq3rc_api::GPIOInt64& /*written*/,
                          Clock::time_point now) {
  unsettle();
  update(state, now);
  notifyChange();
}

void VacuumModel::update(BoardState& state, Clock::time_point now) {
  // The board refreshes every monitor cycle; while the vacuum is still, that is this check.
  if (settled_.load(std::memory_order_acquire) && unchanged(state)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Outputs are read from the state rather than from the write, so a board-wide drop of
  // the outputs (which is no write) is seen as well.
  outputs_ = readOutputs(state);
  track(now);
  if (source_ && applySource(state, now)) {
    applied_level_ = level_;
    applied_input_present_ = input_present_;
    return;  // never settled while a source speaks
  }
  apply(state, now);
  applied_level_ = level_;
  applied_input_present_ = input_present_;
  // An exponential that reads its target exactly reads it from then on.
  settled_.store(level_ == segment_.target, std::memory_order_release);
}

bool VacuumModel::unchanged(const BoardState& state) const {
  bool found = false;
  for (const auto& slot : state.inputs_) {
    if (slot && slot->gpio_id_ == ports_.gripped_input) {
      // A slot set from outside, or one that should not be there: let apply put it right.
      if (!applied_input_present_ || slot->value_ != applied_level_) return false;
      found = true;
    }
  }
  return found == applied_input_present_;
}

void VacuumModel::setPartPresent(bool present, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    part_present_ = present;
    track(now);
    unsettle();
  }
  notifyChange();
}

void VacuumModel::setChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

void VacuumModel::notifyChange() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_) listener_();
}

bool VacuumModel::partPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return part_present_;
}

void VacuumModel::slipPart(Clock::time_point now) { setPartPresent(false, now); }

void VacuumModel::stickPart(bool stuck, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stuck_ = stuck;
    track(now);
    unsettle();
  }
  notifyChange();
}

bool VacuumModel::partStuck() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuck_;
}

void VacuumModel::setInputSource(InputSource source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
    unsettle();
  }
  notifyChange();
}

bool VacuumModel::applySource(BoardState& state, Clock::time_point now) {
  const boost::optional<double> given = source_(now);
  if (!given) {
    // The vacuum goes on from where the source left the input.
    source_ = nullptr;
    input_present_ = true;
    segment_ = Segment{now, level_, segment_.target, segment_.tau_ms};
    return false;
  }
  input_present_ = !std::isnan(*given);
  if (input_present_) level_ = *given;
  writeInput(state, input_present_, level_);
  return true;
}

void VacuumModel::setInputPresent(bool present) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_present_ = present;
    unsettle();
  }
  notifyChange();
}

bool VacuumModel::inputPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_present_;
}

void VacuumModel::setLeak(double fraction, Clock::time_point now) {
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    throw UsageError("leak must be a fraction from 0 to 1");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leak_ = fraction;
    track(now, true);
    unsettle();
  }
  notifyChange();
}

double VacuumModel::leak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leak_;
}

void VacuumModel::setWear(double per_grip) {
  if (!(per_grip >= 0.0 && std::isfinite(per_grip))) {
    throw UsageError("wear per grip must be a finite number, not negative");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  wear_ = per_grip;
  grips_on_cup_ = 0;
}

double VacuumModel::wear() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wear_;
}

std::int64_t VacuumModel::gripsOnCup() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grips_on_cup_;
}

boost::optional<std::chrono::duration<double, std::milli>> VacuumModel::nextRiseTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const double hold = holdLevel();
  if (hold <= THRESHOLD_VOLTAGE) return boost::none;
  const double tau = riseTauMs(grips_on_cup_);
  const double ms = -tau * std::log(1.0 - THRESHOLD_VOLTAGE / hold);
  // A cup worn so far that the time overflows never gets there.
  if (!std::isfinite(ms)) return boost::none;
  return std::chrono::duration<double, std::milli>(ms);
}

double VacuumModel::holdLevel() const { return HELD_VOLTAGE * (1.0 - leak_); }

double VacuumModel::riseTauMs(std::int64_t grip_index) const {
  // A rise at once stays at once however worn the cup (0 times an infinity is no number).
  if (rise_tau_ms_ <= 0.0) return 0.0;
  // Infinite for a cup worn past what a double holds: it never rises.
  return rise_tau_ms_ * (1.0 + wear_ * static_cast<double>(grip_index));
}

VacuumModel::Outputs VacuumModel::readOutputs(const BoardState& state) const {
  const auto on = [&state](tq3rc_api::DUID id) {
    const auto it = state.outputs_.find(id);
    return it != state.outputs_.end() && it->second.value_ != 0;
  };
  return Outputs{on(ports_.power), on(ports_.suction), on(ports_.release)};
}

void VacuumModel::track(Clock::time_point now, bool level_changed) {
  // A stuck part stays held once held, whatever suction and release do.
  const bool sucking = outputs_.suction && !outputs_.release;
  const bool holding = outputs_.power && part_present_ && (sucking || (stuck_ && holding_));
  if (holding == holding_ && !level_changed) return;
  const bool grip_begins = holding && !holding_;
  holding_ = holding;
  const double current = segment_.at(now);
  if (holding) {
    // A changed leak keeps the grip's own time constant; a new grip wears the cup.
    const double tau = grip_begins ? riseTauMs(grips_on_cup_++) : segment_.tau_ms;
    segment_ = Segment{now, current, holdLevel(), tau};
  } else {
    segment_ = Segment{now, current, 0.0, fall_tau_ms_};
  }
}

void VacuumModel::apply(BoardState& state, Clock::time_point now) {
  if (!outputs_.power) {
    // Without power the sensor reads nothing, and no vacuum is left to decay.
    segment_ = Segment{now, 0.0, 0.0, 0.0};
  }
  level_ = segment_.at(now);

  writeInput(state, input_present_, level_);
}

void VacuumModel::writeInput(BoardState& state, bool present, double level) const {
  auto& inputs = state.inputs_;
  const auto is_gripped_input = [this](const boost::optional<GPIOFloat>& slot) {
    return slot && slot->gpio_id_ == ports_.gripped_input;
  };
  if (!present) {
    inputs.erase(std::remove_if(inputs.begin(), inputs.end(), is_gripped_input), inputs.end());
    return;
  }
  bool found = false;
  for (auto& slot : inputs) {
    if (is_gripped_input(slot)) {
      slot->value_ = level;
      found = true;
    }
  }
  if (!found) {
    GPIOFloat record;
    record.gpio_id_ = ports_.gripped_input;
    record.value_ = level;
    inputs.emplace_back(record);
  }
}

}  // namespace tolvan_sim
