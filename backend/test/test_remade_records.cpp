// Commands whose records are removed or made afresh around them, driven through the
// lifecycle calls as a host does: a command reports success only where a monitor carries
// it out. Also: re-binding keeps the number of mappings bounded, and a host without an
// event bus can create and drop a device.
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using tq3_program_api::EXCEPTION;
using tq3_program_api::OK;

/// A part waits at the gripper once `present` is set: the input reads 20 V while the grip
/// output is on and the part is there, 0 V otherwise. Counts the monitor's readings.
class PartAtTheGripper : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState&, const tq3rc_api::GPIOInt64& written,
               Clock::time_point) override {
    if (written.gpio_id_ == gripPort(1)) suction_ = written.value_ != 0;
  }
  void update(tq3rc_api::BoardState& state, Clock::time_point) override {
    ++readings;
    for (auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == grippedInput(1)) {
        slot->value_ = suction_ && present ? 20.0 : 0.0;
      }
    }
  }
  std::atomic<bool> present{false};
  std::atomic<int> readings{0};

 private:
  std::atomic<bool> suction_{false};
};

// Who removes or remakes the records the commanding instance uses.
enum class Remake {
  NONE,                // nobody
  OWN_RESTART,         // the commanding instance itself: onDestroy, onCreate, onBind
  CONTROLLER_RESTART,  // the instance that made and serves them (commander only bound):
                       // onDestroy, onCreate, onBind, activate
  CREATOR_DESTROYS,    // the instance that made them removes them; the commander is
                       // activated, its own monitor serves them
  SIBLING_SERVES,      // as CREATOR_DESTROYS, but a third instance of the process is the
                       // activated one, the commander only bound
};
enum class When { BEFORE_COMMAND, DURING_WAIT };

struct RemakeCase {
  const char* name;
  Remake remake;
  When when;
  bool blocking;
  bool part;       // a part is at the gripper (during a wait: once the records were remade)
  bool succeeds;   // else Exception "Bad status"
  bool output_on;  // the grip output at the end
  bool untouched;  // the records the commander had mapped keep their values
};

void PrintTo(const RemakeCase& c, std::ostream* os) { *os << c.name; }

class RemadeRecordsTest : public FixedNamesTest, public testing::WithParamInterface<RemakeCase> {};

std::unique_ptr<DeviceProbe> newDevice(
    const boost::shared_ptr<tq3_program_api::ProgramInterface>& api, const char* label) {
  return std::make_unique<DeviceProbe>(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", label));
}

// A tool board with a part, and three devices of one host: the one that commands, one that
// may make the records first, one that may serve them.
struct RemakeCell {
  boost::shared_ptr<SimulatedToolBoard> board = boost::make_shared<SimulatedToolBoard>();
  boost::shared_ptr<PartAtTheGripper> part = boost::make_shared<PartAtTheGripper>();
  boost::shared_ptr<tq3_program_api::ProgramInterface> api;
  std::unique_ptr<DeviceProbe> commander;
  std::unique_ptr<DeviceProbe> other;
  std::unique_ptr<DeviceProbe> sibling;

  RemakeCell() {
    board->setDynamics(part);
    api = tq3_program_api::ProgramInterface::make(board);
    commander = newDevice(api, "commander");
    other = newDevice(api, "other");
    sibling = newDevice(api, "sibling");
  }

  static bool activate(DeviceProbe& d) { return d.activate(activationTree(1)).ok(); }

  // Who made the records and who serves them; false when an activation failed.
  bool makeRecords(Remake remake) {
    switch (remake) {
      case Remake::NONE:
      case Remake::OWN_RESTART:
        commander->onCreate();
        commander->onBind();
        return activate(*commander);
      case Remake::CONTROLLER_RESTART:
        other->onCreate();
        other->onBind();
        if (!activate(*other)) return false;
        commander->onBind();
        return true;
      case Remake::CREATOR_DESTROYS:
        other->onCreate();
        other->onBind();
        commander->onBind();
        return activate(*commander);
      case Remake::SIBLING_SERVES:
        other->onCreate();
        other->onBind();
        sibling->onBind();
        if (!activate(*sibling)) return false;
        commander->onBind();
        return true;
    }
    return false;
  }

  // The records made afresh or left unserved; false when a re-activation failed.
  bool remakeRecords(Remake remake) {
    switch (remake) {
      case Remake::NONE:
        break;
      case Remake::OWN_RESTART:
        commander->onDestroy();
        commander->onCreate();
        commander->onBind();
        break;
      case Remake::CONTROLLER_RESTART:
        other->onDestroy();
        other->onCreate();
        other->onBind();
        if (!activate(*other)) return false;
        break;
      case Remake::CREATOR_DESTROYS:
      case Remake::SIBLING_SERVES:
        other->onDestroy();
        break;
    }
    return true;
  }

  void destroyAll() {
    commander->onDestroy();
    other->onDestroy();
    sibling->onDestroy();
  }
};

// What the commander's records hold before the command.
struct RecordsBefore {
  std::uint64_t counter;
  GripperAction action;
  double mass;
};

// The command's result and what it left on the board and in the records; the failures.
int checkOutcome(const RemakeCase& c, RemakeCell& cell, const CmdResult<void*>& result,
                 const RecordsBefore& before, CounterRecord* counter, ActionRecord* posted,
                 LoadRecord* stored) {
  int failures = 0;
  if (c.succeeds && result.result_ != OK) {
    failures += childFailure(("expected success, got: " + result.message_).c_str());
  }
  if (!c.succeeds && (result.result_ != EXCEPTION || result.message_ != "Bad status")) {
    failures += childFailure(("expected Bad status, got: " + result.message_).c_str());
  }
  if (c.output_on) {
    if (!waitUntil([&] { return cell.board->isOn(gripPort(1)); })) {
      failures += childFailure("the grip output never came on");
    }
  } else {
    // A running monitor has had three more cycles to take anything posted.
    const int seen = cell.part->readings;
    if (c.remake != Remake::OWN_RESTART) {
      waitUntil([&] { return cell.part->readings >= seen + 3; });
    }
    if (cell.board->isOn(gripPort(1))) failures += childFailure("the grip output is on");
  }
  if (c.untouched && (counter->get() != before.counter || posted->get() != before.action ||
                      stored->get().mass != before.mass)) {
    failures += childFailure("a record nobody serves was written");
  }
  return failures;
}

// All in a forked child: the devices' threads live there and a crash is the child's.
int runRemakeCase(const RemakeCase& c) {
  RemakeCell cell;
  DeviceProbe& commander = *cell.commander;
  captureLog();  // the lines are not what this test checks
  if (!cell.makeRecords(c.remake)) return childFailure("activation");
  if (!waitUntil([&] { return commander.shm_status_.getData()->get() == RELEASED; })) {
    return childFailure("no first status");
  }
  CounterRecord* const counter = commander.shm_request_id_.getData();
  ActionRecord* const posted = commander.shm_action_.getData();
  LoadRecord* const stored = commander.shm_load_.getData();
  const RecordsBefore before{counter->get(), posted->get(), stored->get().mass};
  // Leases keep them readable after the remake for the final check.
  const auto keep = std::make_tuple(commander.shm_request_id_.lease(),
                                    commander.shm_action_.lease(), commander.shm_load_.lease());

  if (c.when == When::BEFORE_COMMAND) {
    if (!cell.remakeRecords(c.remake)) return childFailure("re-activation");
    cell.part->present = c.part;
  }
  auto command =
      std::async(std::launch::async, [&] { return commander.grip(c.blocking, makeLoad(0.7)); });
  if (c.when == When::DURING_WAIT) {
    // Carried out (grip output on) and so in its wait.
    if (!waitUntil([&] { return cell.board->isOn(gripPort(1)); }))
      return childFailure("not carried out");
    // The wait reads its counter first: holding that lock, the whole remake falls between
    // two of its readings.
    counter->mutex_.lock();
    const bool remade = cell.remakeRecords(c.remake);
    counter->mutex_.unlock();
    if (!remade) return childFailure("re-activation");
    cell.part->present = c.part;
  }
  if (command.wait_for(kDeadline) != std::future_status::ready) {
    return childFailure("the command did not return");
  }
  const int failures = checkOutcome(c, cell, command.get(), before, counter, posted, stored);
  capturedLog();
  cell.destroyAll();
  return failures == 0 ? 0 : 1;
}

TEST_P(RemadeRecordsTest, ACommandSucceedsOnlyWhereAMonitorCarriesItOut) {
  const RemakeCase c = GetParam();
  const ChildExit child = runInChild([&] { return runRemakeCase(c); }, kDeadline * 3);
  EXPECT_TRUE(child.success()) << child;
}

constexpr When BEFORE = When::BEFORE_COMMAND;
constexpr When DURING = When::DURING_WAIT;

// name, remake, when, blocking, part, succeeds, output_on, untouched
INSTANTIATE_TEST_SUITE_P(
    Cases, RemadeRecordsTest,
    testing::Values(
        RemakeCase{"Untouched_Blocking", Remake::NONE, BEFORE, true, true, true, true, false},
        RemakeCase{"Untouched_Posted", Remake::NONE, BEFORE, false, true, true, true, false},
        // The instance's own records made afresh under its wait: its GRIP is in records
        // nobody reads, and the fresh counter's 0 is no newer request.
        RemakeCase{"OwnRestart_DuringWait", Remake::OWN_RESTART, DURING, true, false, false, false,
                   false},
        // Posted into the fresh records: they are the named ones, a monitor may come.
        RemakeCase{"OwnRestart_ThenPosted", Remake::OWN_RESTART, BEFORE, false, true, true, false,
                   false},
        RemakeCase{"ControllerRestart_ThenPosted", Remake::CONTROLLER_RESTART, BEFORE, false, true,
                   false, false, true},
        RemakeCase{"ControllerRestart_ThenBlocking", Remake::CONTROLLER_RESTART, BEFORE, true, true,
                   false, false, true},
        RemakeCase{"ControllerRestart_DuringWait", Remake::CONTROLLER_RESTART, DURING, true, false,
                   false, false, false},
        // Nameless records that this process's own running monitor serves.
        RemakeCase{"CreatorDestroys_ThenBlocking", Remake::CREATOR_DESTROYS, BEFORE, true, true,
                   true, true, false},
        RemakeCase{"CreatorDestroys_ThenPosted", Remake::CREATOR_DESTROYS, BEFORE, false, true,
                   true, true, false},
        RemakeCase{"CreatorDestroys_DuringWait", Remake::CREATOR_DESTROYS, DURING, true, true, true,
                   true, false},
        // The same, served by another instance's monitor in this process.
        RemakeCase{"SiblingServes_ThenBlocking", Remake::SIBLING_SERVES, BEFORE, true, true, true,
                   true, false},
        RemakeCase{"SiblingServes_DuringWait", Remake::SIBLING_SERVES, DURING, true, true, true,
                   true, false}),
    [](const testing::TestParamInfo<RemakeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Mappings stay bounded over re-binds

/// Lines of /proc/self/maps that map one of the four records.
int recordMappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(std::string("/") + SHM_PREFIX + ".") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(DeviceTest, RebindingKeepsTheMappingCountWhereItStarted) {
  activate(1);
  // Status queries hold leases while the host re-binds and remakes.
  std::atomic<bool> stop{false};
  std::thread queries([&] {
    while (!stop) {
      try {
        (void)device_->isReleased();
      } catch (const GripperException&) {
        // between a remake and the monitor's first publication
      }
    }
  });
  const int start = recordMappings();
  EXPECT_EQ(start, 4) << "one mapping per record";
  constexpr int kBinds = 100000;
  constexpr int kRemakes = 1000;
  int after_binds = -1;
  try {
    for (int i = 0; i < kBinds; ++i) {
      device_->onUnbind();
      device_->onBind();
    }
    after_binds = recordMappings();
    for (int i = 0; i < kRemakes; ++i) {
      device_->onDestroy();
      device_->onCreate();
      device_->onBind();
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a lifecycle call threw: " << e.what() << " (" << recordMappings()
                  << " mappings)";
  }
  stop = true;
  queries.join();
  EXPECT_EQ(after_binds, start) << "after " << kBinds << " onUnbind/onBind";
  EXPECT_EQ(recordMappings(), start) << "after " << kRemakes << " onDestroy/onCreate/onBind";
}

// The monitor keeps its leases of the status and action records between cycles. Records
// made afresh while it runs are taken up at its next cycle (it publishes there, and the
// replaced mappings go); records made afresh after it stopped are not kept mapped by it.
enum class MonitorAtRemake { RUNNING, DEACTIVATED };

class MonitorLeases : public DeviceTest, public testing::WithParamInterface<MonitorAtRemake> {};

TEST_P(MonitorLeases, RecordsMadeAfreshAreNotKeptMappedByTheMonitor) {
  activate(1);
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; })) << "the monitor cycles";
  const bool running = GetParam() == MonitorAtRemake::RUNNING;
  if (!running) {
    ASSERT_EQ(device_->onDeactivate().result_, OK);
  }
  ASSERT_EQ(device_->onCreate(), 0);  // fresh records, status IDLE_OR_ERROR
  ASSERT_EQ(device_->onBind(), 0);
  if (running) {
    EXPECT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; }))
        << "the monitor publishes to the fresh status record";
    EXPECT_TRUE(waitUntil([&] { return recordMappings() == 4; })) << recordMappings();
  } else {
    EXPECT_EQ(recordMappings(), 4) << "the stopped monitor holds no replaced mapping";
    EXPECT_EQ(sharedStatus(), IDLE_OR_ERROR) << "nobody publishes while deactivated";
  }
}

INSTANTIATE_TEST_SUITE_P(Remakes, MonitorLeases,
                         testing::Values(MonitorAtRemake::RUNNING, MonitorAtRemake::DEACTIVATED),
                         [](const testing::TestParamInfo<MonitorAtRemake>& info) {
                           return std::string(info.param == MonitorAtRemake::RUNNING
                                                  ? "MonitorRunning"
                                                  : "MonitorDeactivated");
                         });

// ---------------------------------------------------------------------------------------
// A host that gives no event bus

TEST_F(FixedNamesTest, ADeviceWithoutAnEventBusLivesAndDies) {
  const ChildExit child = runInChild([] {
    auto api = tq3_program_api::ProgramInterface::make(boost::make_shared<SimulatedToolBoard>());
    api->events_.reset();
    auto device = newDevice(api, "gripper");
    device->onCreate();
    device->onBind();
    device->onDestroy();
    device.reset();
    return 0;
  });
  EXPECT_TRUE(child.success()) << child;
}

}  // namespace
}  // namespace tolvan_test
