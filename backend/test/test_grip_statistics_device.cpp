// The device's grip-quality figures and the remote method "getGripStatistics", on the
// simulated tool board with the input set by the test.
#include <functional>
#include <utility>
#include <vector>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using tq3_xmlrpc::Params;
using tq3_xmlrpc::Registry;
using tq3_xmlrpc::Value;

// Asks by name through the registry, as a remote caller would, so each call is a fresh answer and
// throws UnknownMethod once the method is no longer registered.
Value::Struct gripStatistics() {
  return Registry::instance().dispatch("getGripStatistics", Params()).asStruct();
}
int intMember(const Value::Struct& s, const char* name) { return s.at(name).asInt(); }
double doubleMember(const Value::Struct& s, const char* name) { return s.at(name).asDouble(); }

class GripStatisticsDeviceTest : public DeviceTest {
 protected:
  /// Posts through "setGripper" and waits for the monitor to switch it.
  void post(bool grip) {
    // A failed ASSERT here leaves only post(), not the calling test. The answer 1 comes before the
    // switch is known to be done, hence the wait on the output below.
    ASSERT_EQ(Registry::instance().dispatch("setGripper", Params({Value(grip)})).asInt(), 1);
    // Grip and release have separate outputs, and both are looked up for 2, so a test has to call
    // activate(2) before it posts.
    const DUID port = grip ? gripPort(2) : releasePort(2);
    ASSERT_TRUE(waitUntil([&] { return board_->isOn(port); }));
  }
  /// Waits until the figures satisfy `condition`; the last answer either way.
  Value::Struct waitFor(const std::function<bool(const Value::Struct&)>& condition) {
    // The result of waitUntil is dropped on purpose: after a timeout the caller gets the figures
    // as they stood, so each test checks them again and a failure shows the real value.
    Value::Struct answer;
    waitUntil([&] {
      answer = gripStatistics();
      return condition(answer);
    });
    return answer;
  }
};

TEST_F(GripStatisticsDeviceTest, NothingMeasuredAndNoMonitorAnswersSuccessZero) {
  // Compares the whole struct, so an extra or missing member fails as well. Counts are integers
  // starting at 0; times and volts are doubles, with -1.0 for not measured.
  const Value::Struct expected = {{"success", Value(Value::Int(0))},
                                  {"grips", Value(Value::Int(0))},
                                  {"releases", Value(Value::Int(0))},
                                  {"parts_lost", Value(Value::Int(0))},
                                  {"grips_without_vacuum", Value(Value::Int(0))},
                                  {"build_up_ms_last", Value(-1.0)},
                                  {"build_up_ms_p50", Value(-1.0)},
                                  {"build_up_ms_p95", Value(-1.0)},
                                  {"release_ms_last", Value(-1.0)},
                                  {"input_volts", Value(-1.0)},
                                  {"releases_without_drop", Value(Value::Int(0))},
                                  {"hold_volts_last", Value(-1.0)},
                                  {"hold_volts_p50", Value(-1.0)}};
  EXPECT_EQ(Value(gripStatistics()), Value(expected));
  // Bound but not activated: commands run here, but no monitor measures them.
  createAndBind();
  EXPECT_EQ(intMember(gripStatistics(), "success"), 0);
}

TEST_F(GripStatisticsDeviceTest, MeasuresGripsReleasesAndALostPartWithoutALogLine) {
  activate(2);
  EXPECT_EQ(intMember(gripStatistics(), "success"), 1);
  captureLog();

  post(true);
  // The input may rise only after post() has seen the output on. A reading above the 12.0
  // threshold before the grip would mean a part already held, with no build-up to measure.
  board_->setInput(grippedInput(2), 23.5);
  Value::Struct s =
      waitFor([](const Value::Struct& a) { return doubleMember(a, "build_up_ms_last") >= 0.0; });
  EXPECT_EQ(intMember(s, "grips"), 1);
  EXPECT_GT(doubleMember(s, "build_up_ms_last"), 0.0);
  // With a single build-up recorded, the median is that value itself.
  EXPECT_EQ(doubleMember(s, "build_up_ms_p50"), doubleMember(s, "build_up_ms_last"));
  EXPECT_EQ(doubleMember(s, "input_volts"), 23.5);

  post(false);
  board_->setInput(grippedInput(2), 1.5);
  s = waitFor([](const Value::Struct& a) { return doubleMember(a, "release_ms_last") >= 0.0; });
  EXPECT_EQ(intMember(s, "releases"), 1);
  EXPECT_GT(doubleMember(s, "release_ms_last"), 0.0);
  EXPECT_EQ(doubleMember(s, "input_volts"), 1.5);
  EXPECT_EQ(intMember(s, "parts_lost"), 0);

  // The input falls while the grip is on: a part lost.
  post(true);
  board_->setInput(grippedInput(2), 20.0);
  // The monitor has to see the part held before the input falls; otherwise the drop to 0.0 would
  // be a grip still waiting for vacuum, not a loss. The build-up time can't serve as the signal
  // here, as it is already set by the first grip.
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == GRIPPED; }));
  board_->setInput(grippedInput(2), 0.0);
  s = waitFor([](const Value::Struct& a) { return intMember(a, "parts_lost") == 1; });
  EXPECT_EQ(intMember(s, "parts_lost"), 1);
  EXPECT_EQ(intMember(s, "grips"), 2);
  EXPECT_EQ(intMember(s, "grips_without_vacuum"), 0);

  // Three posts give three lines; the measurements and the lost part add none.
  expectLog(capturedLog(), {{"INFO", "execute", "RPC/Settings gripper to: grip"},
                            {"INFO", "execute", "RPC/Settings gripper to: release"},
                            {"INFO", "execute", "RPC/Settings gripper to: grip"}});

  // The figures outlive the monitor; only "success" tells that it stopped.
  ASSERT_EQ(device_->onDeactivate().result_, tq3_program_api::OK);
  s = gripStatistics();
  EXPECT_EQ(intMember(s, "success"), 0);
  EXPECT_EQ(intMember(s, "grips"), 2);
  EXPECT_EQ(intMember(s, "parts_lost"), 1);
}

TEST_F(GripStatisticsDeviceTest, AGripThatNeverHoldsIsCountedAfterTwoSeconds) {
  activate(2);
  // The input is never raised, so the grip stays without vacuum. The wait that follows has to last
  // longer than the two seconds before it is counted.
  post(true);
  const Value::Struct s =
      waitFor([](const Value::Struct& a) { return intMember(a, "grips_without_vacuum") == 1; });
  EXPECT_EQ(intMember(s, "grips_without_vacuum"), 1);
  EXPECT_EQ(doubleMember(s, "build_up_ms_last"), -1.0);
  EXPECT_EQ(intMember(s, "parts_lost"), 0);
}

// The input gone, or a read that fails after the input's record: no volts, not stale ones.
TEST_F(GripStatisticsDeviceTest, AnUnreadInputReadsMinusOneVolts) {
  activate(2);
  // Each fault is switched on with true and undone with false, so the next round starts from a
  // readable input.
  const std::vector<std::pair<const char*, std::function<void(bool)>>> faults = {
      {"input removed",
       [this](bool on) {
         if (on) {
           board_->removeInput(grippedInput(2));
         } else {
           board_->setInput(grippedInput(2), 7.0);
         }
       }},
      {"read throws",
       [this](bool on) {
         board_->throwOnRead(on ? SimulatedToolBoard::ReadFault::FLOAT_RECORD
                                : SimulatedToolBoard::ReadFault::NONE);
       }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.first);
    board_->setInput(grippedInput(2), 7.0);
    const auto volts = [](const Value::Struct& a) { return doubleMember(a, "input_volts"); };
    // Seeing 7.0 first proves that the later -1.0 comes from this fault, since -1.0 is also the
    // value before any reading and may remain from the previous round.
    EXPECT_EQ(volts(waitFor([&](const Value::Struct& a) { return volts(a) == 7.0; })), 7.0);
    captureLog();
    fault.second(true);
    EXPECT_EQ(volts(waitFor([&](const Value::Struct& a) { return volts(a) == -1.0; })), -1.0);
    fault.second(false);
    capturedLog();
  }
}

TEST_F(GripStatisticsDeviceTest, WithdrawnWithTheDevice) {
  // Deactivating leaves the method answering with success 0; destroying the device is what removes
  // it.
  device_.reset();
  EXPECT_THROW(gripStatistics(), tq3_xmlrpc::UnknownMethod);
}

}  // namespace
}  // namespace tolvan_test
