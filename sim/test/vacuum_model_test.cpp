// The vacuum model against the tool board's state, with times given by the test.
#include "model/vacuum_model.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tolvan_gripper/ports.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {
namespace {

using std::chrono::milliseconds;
using tq3rc_api::BoardState;
using Clock = VacuumModel::Clock;

enum class Act {
  POWER_ON,
  POWER_OFF,
  SUCTION_ON,
  SUCTION_OFF,
  RELEASE_ON,
  PART_IN,
  PART_OUT,
  EXPECT
};

struct Event {
  int at_ms;
  Act act;
  double expected = 0.0;  ///< for EXPECT: the gripped input's value
};

struct Case {
  std::string name;
  int generation;
  bool part_present;
  std::vector<Event> events;
};

constexpr double HELD = VacuumModel::HELD_VOLTAGE;
// Rise 100 ms, fall 50 ms in every case below.
constexpr int RISE = 100;
constexpr int FALL = 50;

// Power and suction on at 0 with a part: held from RISE on.
std::vector<Event> gripAt0(std::vector<Event> then) {
  std::vector<Event> events = {{0, Act::POWER_ON}, {0, Act::SUCTION_ON}, {RISE, Act::EXPECT, HELD}};
  events.insert(events.end(), then.begin(), then.end());
  return events;
}

class VacuumModelCases : public ::testing::TestWithParam<Case> {
 protected:
  // A board's real initial inputs, so the model works on the slots it will meet.
  BoardState state_ = tq3rc_api::SimulatedToolBoard().state();
  Clock::time_point t0_ = Clock::now();

  void write(VacuumModel& model, tq3rc_api::DUID id, bool on, int at_ms) {
    tq3rc_api::GPIOInt64 record;
    record.gpio_id_ = id;
    record.value_ = on ? 1 : 0;
    state_.outputs_[id] = tq3rc_api::OutputState{record.value_, 0};
    model.onWrite(state_, record, t0_ + milliseconds(at_ms));
  }

  /// The gripped input's value at `at_ms`; false when the board holds no record of it.
  bool read(VacuumModel& model, tq3rc_api::DUID id, int at_ms, double* value) {
    model.update(state_, t0_ + milliseconds(at_ms));
    for (const auto& slot : state_.inputs_) {
      if (slot && slot->gpio_id_ == id) {
        *value = slot->value_;
        return true;
      }
    }
    return false;
  }
};

TEST_P(VacuumModelCases, InputFollowsOutputsPartAndTime) {
  const Case& c = GetParam();
  VacuumConfig config;
  config.generation = c.generation;
  config.vacuum_time = milliseconds(RISE);
  config.release_time = milliseconds(FALL);
  config.part_present = c.part_present;
  VacuumModel model(config);
  const GenerationPorts ports = model.ports();

  for (const Event& e : c.events) {
    SCOPED_TRACE("at " + std::to_string(e.at_ms) + " ms");
    switch (e.act) {
      case Act::POWER_ON:
        write(model, ports.power, true, e.at_ms);
        break;
      case Act::POWER_OFF:
        write(model, ports.power, false, e.at_ms);
        break;
      case Act::SUCTION_ON:
        write(model, ports.suction, true, e.at_ms);
        break;
      case Act::SUCTION_OFF:
        write(model, ports.suction, false, e.at_ms);
        break;
      case Act::RELEASE_ON:
        write(model, ports.release, true, e.at_ms);
        break;
      case Act::PART_IN:
        model.setPartPresent(true, t0_ + milliseconds(e.at_ms));
        break;
      case Act::PART_OUT:
        model.setPartPresent(false, t0_ + milliseconds(e.at_ms));
        break;
      case Act::EXPECT: {
        double value = -1.0;
        ASSERT_TRUE(read(model, ports.gripped_input, e.at_ms, &value))
            << "the gripped input has no record";
        EXPECT_DOUBLE_EQ(value, e.expected);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, VacuumModelCases,
    ::testing::Values(
        Case{"RisesAfterVacuumTimeGen2",
             2,
             true,
             {{0, Act::POWER_ON},
              {0, Act::SUCTION_ON},
              {RISE - 1, Act::EXPECT, 0.0},
              {RISE, Act::EXPECT, HELD}}},
        Case{"RisesAfterVacuumTimeGen1",
             1,
             true,
             {{0, Act::POWER_ON},
              {0, Act::SUCTION_ON},
              {RISE - 1, Act::EXPECT, 0.0},
              {RISE, Act::EXPECT, HELD}}},
        // The wait counts from the last of the conditions to become true.
        Case{"RiseCountsFromPowerOn",
             2,
             true,
             {{0, Act::SUCTION_ON},
              {30, Act::POWER_ON},
              {RISE + 29, Act::EXPECT, 0.0},
              {RISE + 30, Act::EXPECT, HELD}}},
        Case{"NoPartNeverRises",
             2,
             false,
             {{0, Act::POWER_ON}, {0, Act::SUCTION_ON}, {10 * RISE, Act::EXPECT, 0.0}}},
        Case{"PartArrivingStartsTheRise",
             2,
             false,
             {{0, Act::POWER_ON},
              {0, Act::SUCTION_ON},
              {200, Act::PART_IN},
              {200 + RISE - 1, Act::EXPECT, 0.0},
              {200 + RISE, Act::EXPECT, HELD}}},
        Case{"ReleaseOnPreventsTheRise",
             2,
             true,
             {{0, Act::POWER_ON},
              {0, Act::RELEASE_ON},
              {0, Act::SUCTION_ON},
              {10 * RISE, Act::EXPECT, 0.0}}},
        Case{"NoPowerNoRise", 2, true, {{0, Act::SUCTION_ON}, {10 * RISE, Act::EXPECT, 0.0}}},
        Case{"SuctionOffFallsAfterReleaseTime", 2, true,
             gripAt0({{200, Act::SUCTION_OFF},
                      {200 + FALL - 1, Act::EXPECT, HELD},
                      {200 + FALL, Act::EXPECT, 0.0}})},
        Case{"ReleaseOnFallsAfterReleaseTime", 1, true,
             gripAt0({{200, Act::RELEASE_ON},
                      {200 + FALL - 1, Act::EXPECT, HELD},
                      {200 + FALL, Act::EXPECT, 0.0}})},
        Case{"PartTakenAwayFallsAfterReleaseTime", 2, true,
             gripAt0({{200, Act::PART_OUT},
                      {200 + FALL - 1, Act::EXPECT, HELD},
                      {200 + FALL, Act::EXPECT, 0.0}})},
        Case{"PowerOffDropsAtOnce", 2, true,
             gripAt0({{200, Act::POWER_OFF}, {200, Act::EXPECT, 0.0}})},
        // A short interruption does not let the vacuum go, and the rise does not restart.
        Case{"ShortSuctionGapKeepsThePart", 2, true,
             gripAt0({{200, Act::SUCTION_OFF}, {210, Act::SUCTION_ON}, {260, Act::EXPECT, HELD}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(VacuumModel, ZeroVacuumTimeHoldsOnTheNextReading) {
  VacuumConfig config;
  config.vacuum_time = milliseconds(0);
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  auto model = boost::make_shared<VacuumModel>(config);
  board->setDynamics(model);
  const GenerationPorts ports = model->ports();
  tq3rc_api::GPIOInt64 writes[2];
  writes[0].gpio_id_ = ports.power;
  writes[0].value_ = 1;
  writes[1].gpio_id_ = ports.suction;
  writes[1].value_ = 1;
  ASSERT_EQ(board->txGPIO({}, nullptr, 0, writes, 2, 0, 0).err_code_, tq3rc_api::ERR_OK);
  EXPECT_EQ(board->input(tq3rc_api::FIXED_GRIPPED_INPUT_ID).value_or(-1.0),
            VacuumModel::HELD_VOLTAGE);

  // A power loss of the board is no write; the model still sees the outputs go.
  board->dropAllOutputs();
  EXPECT_EQ(board->input(tq3rc_api::FIXED_GRIPPED_INPUT_ID).value_or(-1.0), 0.0);
}

TEST(VacuumModel, InputServedUnderTheConfiguredGenerationsId) {
  for (const int generation : {1, 2}) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    VacuumConfig config;
    config.generation = generation;
    config.vacuum_time = milliseconds(0);
    auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
    auto model = boost::make_shared<VacuumModel>(config);
    board->setDynamics(model);
    const auto gen1_input = vomu_tolvan_gripper::portsForGeneration(1)->is_gripped;
    const auto configured = generation == 1 ? gen1_input : tq3rc_api::FIXED_GRIPPED_INPUT_ID;
    const auto other = generation == 1 ? tq3rc_api::FIXED_GRIPPED_INPUT_ID : gen1_input;
    EXPECT_EQ(model->ports().gripped_input, configured);

    tq3rc_api::GPIOInt64 writes[2];
    writes[0].gpio_id_ = model->ports().power;
    writes[0].value_ = 1;
    writes[1].gpio_id_ = model->ports().suction;
    writes[1].value_ = 1;
    board->txGPIO({}, nullptr, 0, writes, 2, 0, 0);
    EXPECT_EQ(board->input(configured).value_or(-1.0), VacuumModel::HELD_VOLTAGE);
    EXPECT_EQ(board->input(other).value_or(-1.0), 0.0);

    // Dropping the record takes it out of what the board serves, and restoring brings it
    // back with the current value.
    model->setInputPresent(false);
    EXPECT_FALSE(board->input(configured).has_value());
    board->refresh(0);
    for (std::int32_t i = 0; i < board->getGPIOFloatCount(tq3rc_api::IOData::IOTARGET_ALL); ++i) {
      const auto record = board->getGPIOFloat(i, tq3rc_api::IOData::IOTARGET_ALL);
      if (record) {
        EXPECT_NE(record->gpio_id_, configured);
      }
    }
    model->setInputPresent(true);
    EXPECT_EQ(board->input(configured).value_or(-1.0), VacuumModel::HELD_VOLTAGE);
  }
}

}  // namespace
}  // namespace tolvan_sim
