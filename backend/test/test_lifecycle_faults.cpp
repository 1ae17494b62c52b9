// What the device must survive while it works: re-binding under a waiting command, input
// reads and record locks that throw on the monitor thread, host activations meeting
// hardware-ready re-activations, and re-activations that meet a part falling.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using tq3_program_api::ArgProviderXml;
using tq3_program_api::CmdResult;
using tq3_program_api::ERROR;
using tq3_program_api::OK;

// ---------------------------------------------------------------------------------------
// A waiting command while its own instance re-binds

enum class Rebind { UNBIND_BIND, DESTROY_CREATE_BIND };

struct RebindCase {
  const char* name;
  Rebind rebind;
  GripperAction action;
};

class RebindTest : public FixedNamesTest, public testing::WithParamInterface<RebindCase> {};

// Everything lives in the child, which starts its threads itself: a crash there is the
// fault, and the parent only reads how the child ended.
int rebindUnderAWaitingCommand(const RebindCase& c) {
  auto board = boost::make_shared<SimulatedToolBoard>();
  auto api = tq3_program_api::ProgramInterface::make(board);
  auto device = std::make_unique<DeviceProbe>(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  device->onCreate();
  device->onBind();
  if (device->activate(activationTree(1)).result_ != OK) return childFailure("activation");
  const bool grip = c.action == GRIP;
  // Start from the other end, so that the command has to wait for the input.
  board->setInput(grippedInput(1), grip ? 0.0 : 20.0);
  const GripperStatus start = grip ? RELEASED : GRIPPED;
  if (!waitUntil([&] { return device->shm_status_.getData()->get() == start; })) {
    return childFailure("no first status");
  }
  auto command = std::async(std::launch::async, [&] {
    return grip ? device->grip(true, boost::none) : device->release(true);
  });
  // Once the monitor switched the output, the command is in its wait.
  if (!waitUntil([&] { return board->isOn(grip ? gripPort(1) : releasePort(1)); })) {
    return childFailure("the action was not carried out");
  }
  if (c.rebind == Rebind::UNBIND_BIND) {
    device->onUnbind();
    device->onBind();
    // Same records, new mappings: the target status ends the wait.
    board->setInput(grippedInput(1), grip ? 20.0 : 0.0);
  } else {
    // Fresh records, and no monitor any more: the command's request is in the old ones,
    // which nobody serves. It may read before the host binds again or after.
    device->onDestroy();
    device->onCreate();
  }
  if (command.wait_for(kDeadline) != std::future_status::ready) {
    return childFailure("the command did not return");
  }
  const auto result = command.get();
  // Same records: the target status ends the wait. Its own records destroyed and made
  // afresh: the wait ends on noticing that the records its request is in are no longer
  // served ("Bad status"), never through the fresh counter's 0.
  if (c.rebind == Rebind::UNBIND_BIND && result.result_ != OK) {
    return childFailure("the command failed");
  }
  if (c.rebind == Rebind::DESTROY_CREATE_BIND &&
      (result.result_ != tq3_program_api::EXCEPTION || result.message_ != "Bad status")) {
    return childFailure(("expected Bad status, got: " + result.message_).c_str());
  }
  if (c.rebind == Rebind::DESTROY_CREATE_BIND) device->onBind();
  device->onDestroy();
  return 0;
}

TEST_P(RebindTest, TheWaitingCommandReturnsAndTheProcessLives) {
  const RebindCase c = GetParam();
  const ChildExit child = runInChild([&] { return rebindUnderAWaitingCommand(c); }, kDeadline * 3);
  EXPECT_TRUE(child.success()) << child;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebindTest,
    testing::Values(RebindCase{"UnbindBindDuringGrip", Rebind::UNBIND_BIND, GRIP},
                    RebindCase{"UnbindBindDuringRelease", Rebind::UNBIND_BIND, RELEASE},
                    RebindCase{"DestroyCreateBindDuringGrip", Rebind::DESTROY_CREATE_BIND, GRIP},
                    RebindCase{"DestroyCreateBindDuringRelease", Rebind::DESTROY_CREATE_BIND,
                               RELEASE}),
    [](const testing::TestParamInfo<RebindCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Input reads that throw on the monitor thread

struct ReadFaultCase {
  const char* name;
  SimulatedToolBoard::ReadFault fault;
  const char* what;  // the board's exception text
};

class ReadFaultTest : public DeviceTest, public testing::WithParamInterface<ReadFaultCase> {};

TEST_P(ReadFaultTest, TheReadingIsAnErrorAndNormalReadingsComeBack) {
  const ReadFaultCase& c = GetParam();
  activate(1);
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; }));
  captureLog();
  board_->throwOnRead(c.fault);
  const bool error_published = waitUntil([&] { return sharedStatus() == STATUS_ERROR; });
  // The part arrives while the reads fail; the first good reading must show it.
  board_->setInput(grippedInput(1), 20.0);
  board_->throwOnRead(SimulatedToolBoard::ReadFault::NONE);
  const bool readings_back = waitUntil([&] { return sharedStatus() == GRIPPED; });
  const std::string log = capturedLog();
  EXPECT_TRUE(error_published);
  EXPECT_TRUE(readings_back);
  const std::vector<std::string> lines = splitLines(log);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(matches(
        line, {"ERROR", "getStatus", std::string("Unable to read the gripped input: ") + c.what}))
        << line;
  }
  // The monitor still carries out commands.
  ASSERT_EQ(device_->release(false).result_, OK);
  EXPECT_TRUE(waitUntil([&] { return board_->isOn(releasePort(1)); }));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadFaultTest,
    testing::Values(ReadFaultCase{"Refresh", SimulatedToolBoard::ReadFault::REFRESH,
                                  "simulated tool board: refresh failed"},
                    ReadFaultCase{"FloatCount", SimulatedToolBoard::ReadFault::FLOAT_COUNT,
                                  "simulated tool board: input count read failed"},
                    ReadFaultCase{"FloatRecord", SimulatedToolBoard::ReadFault::FLOAT_RECORD,
                                  "simulated tool board: input record read failed"}),
    [](const testing::TestParamInfo<ReadFaultCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, AReadThatThrowsAtMonitorStartIsAnErrorReadingToo) {
  createAndBind();
  board_->throwOnRead(SimulatedToolBoard::ReadFault::REFRESH);
  captureLog();
  const auto result = device_->activate(activationTree(1));
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == STATUS_ERROR; }));
  board_->throwOnRead(SimulatedToolBoard::ReadFault::NONE);
  EXPECT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; }));
  capturedLog();
  EXPECT_EQ(result.result_, OK);
}

/// Leaves a record's robust lock unrecoverable: its owner thread ends holding it, and the
/// next owner unlocks it without marking it consistent. Every later lock then throws
/// boost::interprocess::lock_exception.
void breakLock(RobustMutex& mutex) {
  auto* raw = reinterpret_cast<pthread_mutex_t*>(&mutex);
  std::thread([raw] { pthread_mutex_lock(raw); }).join();
  if (pthread_mutex_lock(raw) == EOWNERDEAD) pthread_mutex_unlock(raw);
}

/// Counts the board's input updates: one per monitor reading (and per test inspection).
class CountReadings : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState&, const tq3rc_api::GPIOInt64&, Clock::time_point) override {}
  void update(tq3rc_api::BoardState&, Clock::time_point) override { ++count; }
  std::atomic<int> count{0};
};

/// True if `log` has an error line of `function` whose message starts with `message`.
bool hasErrorLine(const std::string& log, const std::string& function, const std::string& message) {
  for (const std::string& line : splitLines(log)) {
    const std::string head = "[ERROR] [VQ_LINE] " + function + " (";
    if (line.compare(0, head.size(), head) == 0 &&
        line.find("): " + message) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(DeviceTest, BrokenRecordLocksAreLoggedAndTheMonitorGoesOn) {
  activate(1);
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; }));
  captureLog();
  breakLock(device_->shm_status_.getData()->mutex_);
  breakLock(device_->shm_load_.getData()->mutex_);
  // The change to GRIPPED needs the load record; the release needs the action record.
  board_->setInput(grippedInput(1), 20.0);
  ASSERT_EQ(device_->release(false).result_, OK);
  const bool carried_out = waitUntil([&] { return board_->isOn(releasePort(1)); });
  breakLock(device_->shm_action_.getData()->mutex_);
  auto readings = boost::make_shared<CountReadings>();
  board_->setDynamics(readings);
  const bool cycled = waitUntil([&] { return readings->count >= 3; });  // two whole cycles
  const std::string log = capturedLog();
  EXPECT_TRUE(carried_out);
  EXPECT_TRUE(cycled);
  EXPECT_TRUE(hasErrorLine(log, "onTick", "Unable to publish the status: ")) << log;
  EXPECT_TRUE(hasErrorLine(log, "onStatusChange", "Unable to update the payload: ")) << log;
  EXPECT_TRUE(hasErrorLine(log, "onTick", "Unable to take the posted action: ")) << log;
  EXPECT_FALSE(payloadVar()->hasValue()) << "the payload was never set";
}

// ---------------------------------------------------------------------------------------
// Host activations and mounts meeting hardware-ready re-activations

struct PublishedFailures {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::string last;
};

TEST_F(DeviceTest, HostActivationsMeetingHardwareReadyStayConsistent) {
  PublishedFailures failures;
  const auto record = [&](const std::string& message) {
    ++failures.count;
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.last = message;
  };
  api_->events_->subscribe<tq3_bundle::Error>(
      &failures, [&](const tq3_bundle::Error& e) { record(e.message_); });
  api_->events_->subscribe<tq3_bundle::Exception>(
      &failures, [&](const tq3_bundle::Exception& e) { record(e.message_); });
  activate(2);
  constexpr int kRounds = 200;
  captureLog();
  auto host = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!device_->activate(activationTree(i % 2 + 1)).ok()) return false;
      if (!device_->mount(ArgTreeBuilder().addLoad(makeLoad(1.0 + i)).tree()).ok()) return false;
    }
    return true;
  });
  // Hardware-ready events, one at a time, for as long as the host keeps going, and one
  // more once it is done.
  bool host_done = false;
  do {
    host_done = host.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
    ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  } while (!host_done);
  const bool host_ok = host.get();
  capturedLog();
  api_->events_->unsubscribeAll(&failures);

  EXPECT_TRUE(host_ok);
  {
    std::lock_guard<std::mutex> lock(failures.mutex);
    EXPECT_EQ(failures.count, 0) << failures.last;
  }
  // Whichever trees ended up stored (a re-activation on the bus may store the tree it
  // copied after a newer host call), they are whole, and the last event applied them.
  const boost::optional<boost::property_tree::ptree> activation = device_->activationParams();
  const boost::optional<boost::property_tree::ptree> mount = device_->mountParams();
  ASSERT_TRUE(activation && mount);
  const int generation = ArgProviderXml(*activation).getInt(0);
  ASSERT_TRUE(generation == 1 || generation == 2) << generation;
  const Load tool = ArgProviderXml(*mount).getLoad(0);
  EXPECT_TRUE(tool.mass(true).d(true) >= 1.0 && tool.mass(true).d(true) <= kRounds);
  EXPECT_TRUE(sameLoad(*toolloadVar(), tool));
  EXPECT_EQ(device_->gpioSetup().is_gripped_duid_, grippedInput(generation));
  EXPECT_TRUE(device_->activated_);
  ASSERT_EQ(device_->grip(false, boost::none).result_, OK);
  EXPECT_TRUE(waitUntil([&] { return board_->isOn(gripPort(generation)); }));
}

// ---------------------------------------------------------------------------------------
// A re-activation that meets a falling part

/// Suction holds the part: the input reads 20 V while the grip output is on, 0 V once it
/// is switched off.
class SuctionHoldsThePart : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState& state, const tq3rc_api::GPIOInt64& written,
               Clock::time_point) override {
    if (written.gpio_id_ != gripPort(1)) return;
    for (auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == grippedInput(1)) slot->value_ = written.value_ ? 20.0 : 0.0;
    }
  }
  void update(tq3rc_api::BoardState&, Clock::time_point) override {}
};

TEST_F(DeviceTest, APartFallingDuringAReactivationClearsThePayload) {
  board_->setDynamics(boost::make_shared<SuctionHoldsThePart>());
  activate(1);
  const Load part = makeLoad(0.4);
  ASSERT_EQ(device_->grip(true, part).result_, OK);
  ASSERT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), part); }));

  // The re-activation switches the grip output off: the part falls while it runs.
  captureLog();
  ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
  ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  capturedLog();
  EXPECT_TRUE(waitUntil([&] { return sharedStatus() == RELEASED; }));
  EXPECT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), zeroLoad()); }))
      << "the payload still holds the part the gripper dropped";
}

// ---------------------------------------------------------------------------------------
// Deactivation while a reading outlasts the wait for the monitor

/// A tool board whose next refresh, once armed, stays inside until the test lets it go: a
/// reading slower than deactivation's wait for the monitor to stop.
class StallingBoard : public SimulatedToolBoard {
 public:
  int refresh(int flags) override {
    if (armed_.exchange(false)) {
      inside.open();
      (void)leave.wait();
    }
    return SimulatedToolBoard::refresh(flags);
  }
  void arm() { armed_ = true; }

  Gate inside;
  Gate leave;

 private:
  std::atomic<bool> armed_{false};
};

struct OverrunCase {
  const char* name;
  GripperAction posted;  // pending when deactivation comes
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

class DeactivationOverrun : public FixedNamesTest,
                            public testing::WithParamInterface<OverrunCase> {};

// The cycle under way when deactivation gives up waiting carries out no action: every
// output is off once the worker ends, and the action stays posted for a later monitor.
TEST_P(DeactivationOverrun, TheOutputsStayOffWhateverTheCycleWasDoing) {
  const OverrunCase c = GetParam();
  auto board = boost::make_shared<StallingBoard>();
  auto api = tq3_program_api::ProgramInterface::make(board);
  auto device = std::make_unique<DeviceProbe>(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  ASSERT_EQ(device->onCreate(), 0);
  ASSERT_EQ(device->onBind(), 0);
  captureLog();
  ASSERT_TRUE(device->activate(activationTree(1)).ok());
  ASSERT_TRUE(waitUntil([&] { return device->shm_status_.getData()->get() == RELEASED; }));
  board->arm();
  ASSERT_TRUE(board->inside.wait()) << "the monitor reads";
  ASSERT_EQ(c.posted == GRIP ? device->grip(false, makeLoad(0.2)).result_
                             : device->release(false).result_,
            OK);

  const auto result = device->onDeactivate();
  board->leave.open();
  const bool ended = waitUntil([&] { return !device->monitorCycling(); });
  const std::string log = capturedLog();
  EXPECT_EQ(result.result_, OK) << result.message_;
  EXPECT_NE(log.find("onDeactivate"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to stop monitor thread."), std::string::npos) << log;
  EXPECT_TRUE(ended) << "the worker ends after its cycle";
  EXPECT_FALSE(board->isOn(gripPort(1))) << "grip switched on after deactivation";
  EXPECT_FALSE(board->isOn(releasePort(1))) << "release switched on after deactivation";
  EXPECT_FALSE(board->isOn(powerPort())) << "power";
  EXPECT_EQ(device->shm_action_.getData()->get(), c.posted) << "the action stays posted";

  captureLog();
  EXPECT_EQ(device->onDestroy(), 0);  // joins the worker
  capturedLog();
}

INSTANTIATE_TEST_SUITE_P(Posted, DeactivationOverrun,
                         testing::Values(OverrunCase{"Grip", GRIP},
                                         OverrunCase{"Release", RELEASE}),
                         [](const testing::TestParamInfo<OverrunCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvan_test
