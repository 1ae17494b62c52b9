// Incidents of a running device on the simulated tool board, with the input scripted by the
// test, and the flight recorder's remote methods "getIncidents", "getIncidentTrace" and
// "getTrace": their answers and their faults.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using tq3_xmlrpc::ParamError;
using tq3_xmlrpc::Params;
using tq3_xmlrpc::Registry;
using tq3_xmlrpc::Value;

// Goes straight to the process-wide registry, with no server in between, so a fault reaches the
// test as a C++ exception (ParamError, UnknownMethod) that EXPECT_THROW can catch.
Value call(const char* method, std::vector<Value> params = {}) {
  return Registry::instance().dispatch(method, Params(std::move(params)));
}
int intMember(const Value::Struct& s, const char* name) { return s.at(name).asInt(); }
double doubleMember(const Value::Struct& s, const char* name) { return s.at(name).asDouble(); }

// Each helper ends on something observable, a switched output, a published reading or the trace's
// reach, instead of a fixed sleep. A failed ASSERT in a helper leaves only that helper; the
// calling test runs on.
class IncidentsDeviceTest : public DeviceTest {
 public:
  // Public: the table of causes scripts the input through them.
  /// Posts through "setGripper" and waits for the monitor to switch it.
  void post(bool grip) {
    ASSERT_EQ(call("setGripper", {Value(grip)}).asInt(), 1);
    // The answer 1 does not show that the output was switched, so the wait looks at the board
    // itself.
    const DUID port = grip ? gripPort(2) : releasePort(2);
    ASSERT_TRUE(waitUntil([&] { return board_->isOn(port); }));
  }
  /// Sets the input and waits until the monitor has read it.
  void input(double volts) {
    // Waiting for every value keeps a quick series from skipping one: 20.0 is read before 17.0 is
    // set. The comparison can be exact because the number is passed through unchanged. A value
    // equal to the current one ends the wait at once.
    board_->setInput(grippedInput(2), volts);
    ASSERT_TRUE(waitUntil([&] {
      return doubleMember(call("getGripStatistics").asStruct(), "input_volts") == volts;
    })) << volts;
  }
  /// Waits until the live trace reaches back `ms` milliseconds.
  void recordFor(double ms) {
    ASSERT_TRUE(waitUntil([&] {
      // A copy, since the answer it is taken from is a temporary. Asks for 30 s, the longest span
      // "getTrace" accepts, so the span does not limit the wait.
      const Value::Array rows =
          call("getTrace", {Value(Value::Int(30))}).asStruct().at("rows").asArray();
      // Rows run from oldest to newest and times before now are negative: for 2000 ms the first
      // row must be at -2000 or earlier.
      return !rows.empty() && doubleMember(rows.front().asStruct(), "t_ms") <= -ms;
    }));
  }
};

/// One cause of an incident, scripted on the input after a grip.
struct Cause {
  // The table below fills these fields by position, so a new or moved field means changing every
  // row there.
  const char* name;
  std::function<void(IncidentsDeviceTest&)> script;
  const char* reason;
  // Expected counters after the script. Exactly one of the three is 1 in each row of the table,
  // which also shows that an incident is not counted under a second cause.
  int parts_lost;
  int grips_without_vacuum;
  int releases_without_drop;
  /// The reading under way at the incident's moment, and the outputs then.
  GripperStatus status_then;
  int grip_then;
  int release_then;
  /// The last action taken before the moment.
  GripperAction last_action;
};

class IncidentCauseTest : public IncidentsDeviceTest,
                          public ::testing::WithParamInterface<Cause> {};

// Builds a quiet stretch, lets the script cause one incident, polls until it is listed, then
// compares the list, the statistics and the stored trace with the table row.
TEST_P(IncidentCauseTest, KeepsTheReasonTheCountsAndTheTraceAroundIt) {
  const Cause& cause = GetParam();
  activate(2);
  input(2.0);
  // Must come before the script: the trace is later expected to reach back 2 s from the incident,
  // and that much has to be recorded by then.
  recordFor(2000.0);
  captureLog();
  cause.script(*this);
  Value::Struct listed;
  ASSERT_TRUE(waitUntil([&] {
    // Assigned to the outer variable so that the checks below see the very answer that ended the
    // wait.
    listed = call("getIncidents").asStruct();
    return !listed.at("incidents").asArray().empty();
  }));
  capturedLog();

  EXPECT_EQ(intMember(listed, "success"), 1);
  EXPECT_EQ(intMember(listed, "found"), 1);
  EXPECT_EQ(intMember(listed, "dropped"), 0);
  ASSERT_EQ(listed.at("incidents").asArray().size(), 1U);
  const Value::Struct incident = listed.at("incidents").asArray()[0].asStruct();
  EXPECT_EQ(intMember(incident, "id"), 1);
  EXPECT_EQ(incident.at("reason").asString(), cause.reason);
  // "time" is in seconds since the epoch. The wide tolerance tells a wall clock time from some
  // other time base without depending on the machine's speed.
  const double now_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(doubleMember(incident, "time"), now_s, 120.0);

  const Value::Struct statistics = call("getGripStatistics").asStruct();
  EXPECT_EQ(intMember(statistics, "parts_lost"), cause.parts_lost);
  EXPECT_EQ(intMember(statistics, "grips_without_vacuum"), cause.grips_without_vacuum);
  EXPECT_EQ(intMember(statistics, "releases_without_drop"), cause.releases_without_drop);

  const Value::Struct trace = call("getIncidentTrace", {Value(Value::Int(1))}).asStruct();
  EXPECT_EQ(intMember(trace, "id"), 1);
  EXPECT_EQ(trace.at("reason").asString(), cause.reason);
  EXPECT_EQ(doubleMember(trace, "time"), doubleMember(incident, "time"));
  EXPECT_EQ(doubleMember(trace, "period_ms"), 10.0);
  const Value::Array& rows = trace.at("rows").asArray();
  ASSERT_FALSE(rows.empty());
  // From the run under way 2 s before the moment to the one under way 1 s after.
  EXPECT_LE(doubleMember(rows.front().asStruct(), "t_ms"), -2000.0);
  EXPECT_LE(doubleMember(rows.back().asStruct(), "t_ms"), 1000.0);
  // Both point into `rows`, which stays unchanged to the end of the test. After the loop `then` is
  // the last row starting at or before the moment: with rows at -40, 0 and 30 ms it is the one at
  // 0.
  const Value::Struct* then = nullptr;
  const Value::Struct* last_action = nullptr;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Value::Struct& row = rows[k].asStruct();
    if (k > 0) {
      // Strictly rising times are what makes the last match in this loop the latest one.
      ASSERT_GT(doubleMember(row, "t_ms"), doubleMember(rows[k - 1].asStruct(), "t_ms")) << k;
    }
    EXPECT_GE(intMember(row, "readings"), 1);
    if (doubleMember(row, "t_ms") > 0.0) continue;
    then = &row;
    // Kept apart from `then`, as the action may stand in an earlier row. In "stuck_part" the GRIP
    // row is replaced by the later RELEASE row.
    if (intMember(row, "action") != NONE) last_action = &row;
  }
  ASSERT_NE(then, nullptr);
  EXPECT_EQ(intMember(*then, "status"), cause.status_then);
  EXPECT_EQ(intMember(*then, "grip"), cause.grip_then);
  EXPECT_EQ(intMember(*then, "release"), cause.release_then);
  ASSERT_NE(last_action, nullptr);
  EXPECT_EQ(intMember(*last_action, "action"), cause.last_action);
  EXPECT_GE(intMember(*last_action, "request"), 1);

  // Asking again answers the same; nothing else was found meanwhile.
  EXPECT_EQ(call("getIncidentTrace", {Value(Value::Int(1))}), Value(trace));
  EXPECT_THROW(call("getIncidentTrace", {Value(Value::Int(2))}), ParamError);
}

// "slip" loses the part in one fall and "leak" in small steps; both must give the same reason,
// with the grip output still on because no release was posted.
const Cause kCauses[] = {
    {"slip",
     [](IncidentsDeviceTest& t) {
       t.post(true);
       t.input(20.0);
       t.input(0.5);
     },
     "part_lost", 1, 0, 0, RELEASED, 1, 0, GRIP},
    {"leak",
     [](IncidentsDeviceTest& t) {
       t.post(true);
       for (double volts : {20.0, 17.0, 14.5, 12.5, 11.5}) t.input(volts);
     },
     "part_lost", 1, 0, 0, RELEASED, 1, 0, GRIP},
    {"no_part",
     [](IncidentsDeviceTest& t) {
       // The 2.0 V set by the test before the script remain.
       t.post(true);  // the input stays low
     },
     "no_vacuum", 0, 1, 0, RELEASED, 1, 0, GRIP},
    {"stuck_part",
     [](IncidentsDeviceTest& t) {
       t.post(true);
       t.input(20.0);
       t.post(false);  // the input stays high
     },
     "stuck_part", 0, 0, 1, GRIPPED, 0, 1, RELEASE},
};

INSTANTIATE_TEST_SUITE_P(Causes, IncidentCauseTest, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique.
                           return std::string(info.param.name);
                         });

TEST_F(IncidentsDeviceTest, AReleaseThatDropsThePartIsNoIncident) {
  activate(2);
  post(true);
  input(20.0);
  post(false);
  input(1.0);
  // Well past the release deadline and an incident's second.
  recordFor(2500.0);
  const Value::Struct listed = call("getIncidents").asStruct();
  EXPECT_EQ(intMember(listed, "found"), 0);
  EXPECT_TRUE(listed.at("incidents").asArray().empty());
  EXPECT_EQ(intMember(call("getGripStatistics").asStruct(), "releases_without_drop"), 0);
}

TEST_F(IncidentsDeviceTest, TheHoldLevelIsTakenOnceTheVacuumSettled) {
  activate(2);
  post(true);
  // Set without input(), because the wait below is for the hold level and not for the single
  // reading.
  board_->setInput(grippedInput(2), 18.5);
  Value::Struct s;
  ASSERT_TRUE(waitUntil([&] {
    s = call("getGripStatistics").asStruct();
    // The level is negative until a first one has been taken.
    return doubleMember(s, "hold_volts_last") >= 0.0;
  }));
  EXPECT_EQ(doubleMember(s, "hold_volts_last"), 18.5);
  EXPECT_EQ(doubleMember(s, "hold_volts_p50"), 18.5);

  post(false);
  input(1.0);
  post(true);
  board_->setInput(grippedInput(2), 16.5);
  ASSERT_TRUE(waitUntil([&] {
    s = call("getGripStatistics").asStruct();
    // The 18.5 of the first grip is still reported at first, so waiting for a level of at least 0
    // would end too early.
    return doubleMember(s, "hold_volts_last") == 16.5;
  }));
  // The median of two levels is their mean: (18.5 + 16.5) / 2 = 17.5.
  EXPECT_EQ(doubleMember(s, "hold_volts_p50"), 17.5);
}

TEST_F(IncidentsDeviceTest, TheLiveTraceShowsTheLastSeconds) {
  // Nothing recorded, no monitor: an empty trace, "success" 0.
  Value::Struct trace = call("getTrace", {Value(Value::Int(5))}).asStruct();
  EXPECT_EQ(intMember(trace, "success"), 0);
  EXPECT_TRUE(trace.at("rows").asArray().empty());
  Value::Struct listed = call("getIncidents").asStruct();
  EXPECT_EQ(intMember(listed, "success"), 0);
  EXPECT_EQ(intMember(listed, "found"), 0);

  activate(2);
  input(3.0);
  post(true);
  input(21.0);
  trace = call("getTrace", {Value(0.5)}).asStruct();
  EXPECT_EQ(intMember(trace, "success"), 1);
  EXPECT_EQ(doubleMember(trace, "period_ms"), 10.0);
  const Value::Array& rows = trace.at("rows").asArray();
  ASSERT_FALSE(rows.empty());
  const Value::Struct& newest = rows.back().asStruct();
  // Times here are relative to the call, not to an incident, so no row lies after 0.
  EXPECT_LE(doubleMember(newest, "t_ms"), 0.0);
  EXPECT_EQ(doubleMember(newest, "volts"), 21.0);
  EXPECT_EQ(intMember(newest, "status"), GRIPPED);
  EXPECT_EQ(intMember(newest, "grip"), 1);
  EXPECT_EQ(intMember(newest, "release"), 0);
  // The whole span holds the grip's row and the readings before it.
  const Value::Array all =
      call("getTrace", {Value(Value::Int(30))}).asStruct().at("rows").asArray();
  int grips_seen = 0;
  for (const Value& row : all) {
    // The action is marked only in the row where it was taken, not in later ones while the output
    // stays on; hence exactly one GRIP.
    if (intMember(row.asStruct(), "action") != GRIP) continue;
    ++grips_seen;
    EXPECT_EQ(doubleMember(row.asStruct(), "volts"), 3.0);  // taken after that reading
  }
  EXPECT_EQ(grips_seen, 1);
}

TEST_F(IncidentsDeviceTest, BadArgumentsGetAFault) {
  activate(2);
  // "getIncidentTrace" refuses even 1.0, as it wants an integer, while "getTrace" takes integers
  // and doubles above 0 and up to 30. NaN needs its own row: it compares false with both bounds.
  const struct {
    const char* method;
    std::vector<Value> params;
  } faults[] = {
      {"getIncidentTrace", {}},
      {"getIncidentTrace", {Value("1")}},
      {"getIncidentTrace", {Value(1.0)}},
      {"getIncidentTrace", {Value(Value::Int(0))}},
      {"getIncidentTrace", {Value(Value::Int(-3))}},
      {"getIncidentTrace", {Value(Value::Int(1))}},  // none kept
      {"getTrace", {}},
      {"getTrace", {Value("5")}},
      {"getTrace", {Value(true)}},
      {"getTrace", {Value(Value::Int(0))}},
      {"getTrace", {Value(-1.0)}},
      {"getTrace", {Value(Value::Int(31))}},
      {"getTrace", {Value(30.5)}},
      {"getTrace", {Value(std::numeric_limits<double>::quiet_NaN())}},
      {"getTrace", {Value(std::numeric_limits<double>::infinity())}},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(std::string(fault.method) + " with " + std::to_string(fault.params.size()) +
                 " parameter(s)");
    // EXPECT rather than ASSERT, so one accepted argument does not hide the rows after it.
    EXPECT_THROW(call(fault.method, fault.params), ParamError);
  }
  // The edges of the range are answered.
  EXPECT_EQ(intMember(call("getTrace", {Value(Value::Int(30))}).asStruct(), "success"), 1);
  EXPECT_EQ(intMember(call("getTrace", {Value(0.01)}).asStruct(), "success"), 1);
}

TEST_F(IncidentsDeviceTest, WithdrawnWithTheDevice) {
  device_.reset();
  // The registry outlives the device, so its methods must be gone by name: UnknownMethod is
  // expected whatever the parameter, even for "getIncidents", which is called without one
  // elsewhere.
  for (const char* method : {"getIncidents", "getIncidentTrace", "getTrace"}) {
    EXPECT_THROW(call(method, {Value(Value::Int(1))}), tq3_xmlrpc::UnknownMethod) << method;
  }
}

}  // namespace
}  // namespace tolvan_test
