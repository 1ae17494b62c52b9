// The vacuum model against the tool board's state, with times given by the test.
#include "model/vacuum_model.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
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
  SLIP,
  EXPECT,  ///< the input equals `expected` (to rounding)
  ABOVE,   ///< the input is above the threshold: the device reads GRIPPED
  BELOW    ///< the input is below the threshold: the device reads RELEASED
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
constexpr double THRESHOLD = VacuumModel::THRESHOLD_VOLTAGE;
// Rise 100 ms, fall 50 ms in every case below.
constexpr int RISE = 100;
constexpr int FALL = 50;

// Power and suction on at 0 with a part: held from RISE on.
std::vector<Event> gripAt0(std::vector<Event> then) {
  std::vector<Event> events = {
      {0, Act::POWER_ON}, {0, Act::SUCTION_ON}, {RISE - 1, Act::BELOW}, {RISE + 1, Act::ABOVE}};
  events.insert(events.end(), then.begin(), then.end());
  return events;
}

// A board state and a clock the test moves.
class ModelBench : public ::testing::Test {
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
  double valueAt(VacuumModel& model, int at_ms) {
    double value = -1.0;
    EXPECT_TRUE(read(model, model.ports().gripped_input, at_ms, &value));
    return value;
  }
};

class VacuumModelCases : public ModelBench, public ::testing::WithParamInterface<Case> {};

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
      case Act::SLIP:
        model.slipPart(t0_ + milliseconds(e.at_ms));
        break;
      case Act::EXPECT:
      case Act::ABOVE:
      case Act::BELOW: {
        double value = -1.0;
        ASSERT_TRUE(read(model, ports.gripped_input, e.at_ms, &value))
            << "the gripped input has no record";
        if (e.act == Act::EXPECT) {
          EXPECT_NEAR(value, e.expected, 1e-9);
        } else if (e.act == Act::ABOVE) {
          EXPECT_GT(value, THRESHOLD);
        } else {
          EXPECT_LT(value, THRESHOLD);
        }
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, VacuumModelCases,
    ::testing::Values(
        Case{"RisesAfterVacuumTimeGen2", 2, true, gripAt0({})},
        Case{"RisesAfterVacuumTimeGen1", 1, true, gripAt0({})},
        // A first-order rise: at half the vacuum time it is 1 - 2^-0.5 of the way, and it
        // settles near the hold level.
        Case{"RiseIsFirstOrderAndSettles",
             2,
             true,
             {{0, Act::POWER_ON},
              {0, Act::SUCTION_ON},
              {0, Act::EXPECT, 0.0},
              {RISE / 2, Act::EXPECT, HELD*(1.0 - 1.0 / std::sqrt(2.0))},
              {RISE, Act::EXPECT, THRESHOLD},
              {2 * RISE, Act::EXPECT, HELD * 0.75},
              {20 * RISE, Act::EXPECT, HELD*(1.0 - std::pow(0.5, 20))}}},
        // The wait counts from the last of the conditions to become true.
        Case{"RiseCountsFromPowerOn",
             2,
             true,
             {{0, Act::SUCTION_ON},
              {30, Act::POWER_ON},
              {RISE + 29, Act::BELOW},
              {RISE + 31, Act::ABOVE}}},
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
              {200 + RISE - 1, Act::BELOW},
              {200 + RISE + 1, Act::ABOVE}}},
        Case{"ReleaseOnPreventsTheRise",
             2,
             true,
             {{0, Act::POWER_ON},
              {0, Act::RELEASE_ON},
              {0, Act::SUCTION_ON},
              {10 * RISE, Act::EXPECT, 0.0}}},
        Case{"NoPowerNoRise", 2, true, {{0, Act::SUCTION_ON}, {10 * RISE, Act::EXPECT, 0.0}}},
        // From the settled hold level the fall crosses the threshold at the release time.
        Case{"SuctionOffFallsAfterReleaseTime", 2, true,
             gripAt0({{2000, Act::SUCTION_OFF},
                      {2000 + FALL - 1, Act::ABOVE},
                      {2000 + FALL + 1, Act::BELOW},
                      {2000 + 40 * FALL, Act::EXPECT, 0.0}})},
        Case{"ReleaseOnFallsAfterReleaseTime", 1, true,
             gripAt0({{2000, Act::RELEASE_ON},
                      {2000 + FALL - 1, Act::ABOVE},
                      {2000 + FALL + 1, Act::BELOW}})},
        Case{"PartTakenAwayFallsAfterReleaseTime", 2, true,
             gripAt0({{2000, Act::PART_OUT},
                      {2000 + FALL - 1, Act::ABOVE},
                      {2000 + FALL + 1, Act::BELOW}})},
        // A slipping part lets the input fall with the grip still on, and a new grip on
        // the empty cup does not bring it back.
        Case{"SlippingPartFallsWhileTheGripIsOn", 2, true,
             gripAt0({{2000, Act::SLIP},
                      {2000 + FALL - 1, Act::ABOVE},
                      {2000 + FALL + 1, Act::BELOW},
                      {3000, Act::SUCTION_OFF},
                      {3010, Act::SUCTION_ON},
                      {3010 + 10 * RISE, Act::BELOW}})},
        Case{"PowerOffDropsAtOnce", 2, true,
             gripAt0({{200, Act::POWER_OFF}, {200, Act::EXPECT, 0.0}})},
        // A short interruption does not let the vacuum go, and the rise goes on from where
        // it was.
        Case{"ShortSuctionGapKeepsThePart", 2, true,
             gripAt0({{200, Act::SUCTION_OFF},
                      {210, Act::SUCTION_ON},
                      {211, Act::ABOVE},
                      {260, Act::ABOVE}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

void setOutput(tq3rc_api::SimulatedToolBoard& board, tq3rc_api::DUID id, bool on) {
  tq3rc_api::GPIOInt64 write;
  write.gpio_id_ = id;
  write.value_ = on ? 1 : 0;
  ASSERT_EQ(board.txGPIO({}, nullptr, 0, &write, 1, 0, 0).err_code_, tq3rc_api::ERR_OK);
}

VacuumConfig soundCup() {
  VacuumConfig config;
  config.vacuum_time = milliseconds(RISE);
  config.release_time = milliseconds(FALL);
  return config;
}

double ms(const boost::optional<std::chrono::duration<double, std::milli>>& time) {
  return time ? time->count() : -1.0;
}

using VacuumModelFaults = ModelBench;

// Hold level HELD * (1 - leak); the rise keeps its time constant, RISE / ln 2.
TEST_F(VacuumModelFaults, LeakLowersTheHoldLevelAndSlowsTheCrossing) {
  struct Leak {
    double fraction;
    double crossing_ms;  ///< -1: never crosses
  };
  const double tau = RISE / std::log(2.0);
  const std::vector<Leak> leaks = {{0.0, RISE},
                                   {0.25, tau * std::log(3.0)},
                                   {0.4, tau * std::log(6.0)},
                                   {0.5, -1.0},
                                   {0.9, -1.0}};
  for (const Leak& leak : leaks) {
    SCOPED_TRACE("leak " + std::to_string(leak.fraction));
    state_ = tq3rc_api::SimulatedToolBoard().state();
    VacuumModel model(soundCup());
    model.setLeak(leak.fraction, t0_);
    EXPECT_NEAR(ms(model.nextRiseTime()), leak.crossing_ms, 1e-9);
    write(model, model.ports().power, true, 0);
    write(model, model.ports().suction, true, 0);
    if (leak.crossing_ms < 0) {
      EXPECT_LE(valueAt(model, 100 * RISE), THRESHOLD);
    } else {
      const int crossing = static_cast<int>(leak.crossing_ms);
      EXPECT_LT(valueAt(model, crossing - 1), THRESHOLD);
      EXPECT_GT(valueAt(model, crossing + 1), THRESHOLD);
    }
    EXPECT_NEAR(valueAt(model, 200 * RISE), HELD * (1.0 - leak.fraction), 1e-6);
  }
}

// A hose that starts leaking under a held part lets the input sink to the new level.
TEST_F(VacuumModelFaults, LeakWhileHeldLowersTheInput) {
  VacuumModel model(soundCup());
  write(model, model.ports().power, true, 0);
  write(model, model.ports().suction, true, 0);
  EXPECT_NEAR(valueAt(model, 40 * RISE), HELD, 1e-6);
  model.setLeak(0.6, t0_ + milliseconds(40 * RISE));
  EXPECT_LT(valueAt(model, 45 * RISE), THRESHOLD);
  EXPECT_NEAR(valueAt(model, 100 * RISE), HELD * 0.4, 1e-6);
}

// Grip k on a cup wearing by w crosses at RISE * (1 + w k); fitting a cup starts over.
TEST_F(VacuumModelFaults, EachGripOnAWornCupRisesSlower) {
  VacuumModel model(soundCup());
  model.setWear(0.25);
  write(model, model.ports().power, true, 0);
  int now = 0;
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("grip " + std::to_string(k));
    const double crossing = RISE * (1.0 + 0.25 * k);
    EXPECT_NEAR(ms(model.nextRiseTime()), crossing, 1e-9);
    EXPECT_EQ(model.gripsOnCup(), k);
    write(model, model.ports().suction, true, now);
    EXPECT_LT(valueAt(model, now + static_cast<int>(crossing) - 1), THRESHOLD);
    EXPECT_GT(valueAt(model, now + static_cast<int>(crossing) + 1), THRESHOLD);
    now += 40 * RISE;
    write(model, model.ports().suction, false, now);
    now += 60 * FALL;
    EXPECT_NEAR(valueAt(model, now), 0.0, 1e-6);
  }
  model.setWear(0.0);
  EXPECT_EQ(model.gripsOnCup(), 0);
  EXPECT_NEAR(ms(model.nextRiseTime()), RISE, 1e-9);
}

// A wear too large for a double: the grips after the first never rise (none, not an
// infinity or NaN), the input stays a number, and a rise at once stays at once.
TEST_F(VacuumModelFaults, AWearPastWhatADoubleHoldsNeverRises) {
  struct Case {
    const char* what;
    int vacuum_ms;
    double wear;
    double second_rise_ms;  // -1: never
  };
  const Case cases[] = {
      {"huge wear", RISE, 1e308, -1.0},
      {"the largest double", RISE, DBL_MAX, -1.0},
      {"huge wear on a cup that holds at once", 0, 1e308, 0.0},
      {"no wear", RISE, 0.0, RISE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VacuumConfig config = soundCup();
    config.vacuum_time = milliseconds(c.vacuum_ms);
    VacuumModel model(config);
    model.setWear(c.wear);
    EXPECT_NEAR(ms(model.nextRiseTime()), c.vacuum_ms, 1e-9) << "the first grip is unworn";
    write(model, model.ports().power, true, 0);
    write(model, model.ports().suction, true, 0);
    write(model, model.ports().suction, false, 40 * RISE);
    EXPECT_EQ(model.gripsOnCup(), 1);
    EXPECT_NEAR(ms(model.nextRiseTime()), c.second_rise_ms, 1e-9);
    write(model, model.ports().suction, true, 100 * RISE);
    const double later = valueAt(model, 200 * RISE);
    EXPECT_FALSE(std::isnan(later));
    if (c.second_rise_ms < 0) {
      EXPECT_LT(later, THRESHOLD);
    }
  }
}

TEST(VacuumModel, RefusesALeakOrWearOutOfRange) {
  VacuumModel model(VacuumConfig{});
  const auto now = Clock::now();
  for (const double bad : {-0.1, 1.1, std::nan("")}) {
    EXPECT_THROW(model.setLeak(bad, now), std::invalid_argument) << bad;
  }
  for (const double bad : {-0.1, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(model.setWear(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(model.leak(), 0.0);
  EXPECT_EQ(model.wear(), 0.0);
}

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

// Once the input has settled, a refresh only checks it; whatever changes the vacuum or the
// board's slot after that must still reach the input on the next read.
TEST(VacuumModel, ASettledInputFollowsWhatComesAfter) {
  using Board = tq3rc_api::SimulatedToolBoard;
  struct After {
    std::string name;
    std::function<void(Board&, VacuumModel&)> act;
    std::vector<double> gripped_slots;  ///< the values the board then serves for the input
  };
  constexpr auto ID = tq3rc_api::FIXED_GRIPPED_INPUT_ID;
  const std::vector<After> cases = {
      {"nothing", [](Board&, VacuumModel&) {}, {HELD}},
      {"slot overwritten on the board",
       [](Board& b, VacuumModel&) { b.setInput(ID, 5.0); },
       {HELD}},
      {"slot removed from the board", [](Board& b, VacuumModel&) { b.removeInput(ID); }, {HELD}},
      {"a second slot added",
       [](Board& b, VacuumModel&) { b.addDuplicateRecord(ID, 3.0); },
       {HELD, HELD}},
      {"input record dropped", [](Board&, VacuumModel& m) { m.setInputPresent(false); }, {}},
      {"part taken away",
       [](Board&, VacuumModel& m) { m.setPartPresent(false, Clock::now()); },
       {0.0}},
      {"leak", [](Board&, VacuumModel& m) { m.setLeak(0.5, Clock::now()); }, {HELD * 0.5}},
      {"suction off",
       [](Board& b, VacuumModel& m) { setOutput(b, m.ports().suction, false); },
       {0.0}},
      {"board power loss", [](Board& b, VacuumModel&) { b.dropAllOutputs(); }, {0.0}},
  };
  for (const After& c : cases) {
    SCOPED_TRACE(c.name);
    VacuumConfig config;  // instant rise and fall: every change shows on the next read
    config.vacuum_time = milliseconds(0);
    config.release_time = milliseconds(0);
    auto board = boost::make_shared<Board>();
    auto model = boost::make_shared<VacuumModel>(config);
    board->setDynamics(model);
    setOutput(*board, model->ports().power, true);
    setOutput(*board, model->ports().suction, true);
    // Held and settled: these reads take the short way.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(board->input(ID).value_or(-1.0), HELD);
    c.act(*board, *model);
    std::vector<double> served;
    for (const auto& slot : board->state().inputs_) {
      if (slot && slot->gpio_id_ == ID) served.push_back(slot->value_);
    }
    EXPECT_EQ(served, c.gripped_slots);
  }
}

// The monitor's way of reading: refresh, then the records. Once the input has settled, the
// board's refresh no longer asks the model; a change made on another thread must still
// show on the next refresh.
TEST(VacuumModel, ASettledInputReadByRefreshFollowsChangesFromOtherThreads) {
  using Board = tq3rc_api::SimulatedToolBoard;
  struct Change {
    std::string name;
    std::function<void(Board&, VacuumModel&)> act;
    std::vector<double> gripped_slots;  ///< what the refreshed records then hold
  };
  constexpr auto ID = tq3rc_api::FIXED_GRIPPED_INPUT_ID;
  constexpr int ALL = tq3rc_api::IOData::IOTARGET_ALL;
  const std::vector<Change> cases = {
      {"nothing", [](Board&, VacuumModel&) {}, {HELD}},
      {"part taken away",
       [](Board&, VacuumModel& m) { m.setPartPresent(false, Clock::now()); },
       {0.0}},
      {"part slipped off", [](Board&, VacuumModel& m) { m.slipPart(Clock::now()); }, {0.0}},
      {"leak", [](Board&, VacuumModel& m) { m.setLeak(0.5, Clock::now()); }, {HELD * 0.5}},
      {"input record dropped", [](Board&, VacuumModel& m) { m.setInputPresent(false); }, {}},
      {"suction off",
       [](Board& b, VacuumModel& m) { setOutput(b, m.ports().suction, false); },
       {0.0}},
  };
  const auto refreshed = [](Board& board) {
    board.refresh(0);
    std::vector<double> served;
    for (std::int32_t i = 0; i < board.getGPIOFloatCount(ALL); ++i) {
      const auto record = board.getGPIOFloat(i, ALL);
      if (record && record->gpio_id_ == ID) served.push_back(record->value_);
    }
    return served;
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.name);
    VacuumConfig config;  // instant rise and fall: every change shows on the next refresh
    config.vacuum_time = milliseconds(0);
    config.release_time = milliseconds(0);
    auto board = boost::make_shared<Board>();
    auto model = boost::make_shared<VacuumModel>(config);
    board->setDynamics(model);
    setOutput(*board, model->ports().power, true);
    setOutput(*board, model->ports().suction, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refreshed(*board), std::vector<double>{HELD});
    std::thread([&] { c.act(*board, *model); }).join();
    EXPECT_EQ(refreshed(*board), c.gripped_slots);
  }
}

}  // namespace
}  // namespace tolvan_sim
