// Gripper status, the monitor tick, grip and release commands and the remote methods.

#include <cmath>
#include <future>
#include <limits>

#include "command_child.h"
#include "device_fixture.h"
#include "mutex_word.h"

namespace tolvan_test {
namespace {

using tq3_program_api::CmdResult;
using tq3_program_api::ERROR;
using tq3_program_api::EXCEPTION;
using tq3_program_api::OK;
using tq3_xmlrpc::Params;
using tq3_xmlrpc::Registry;
using tq3_xmlrpc::Value;
using Slots = std::vector<boost::optional<tq3rc_api::GPIOFloat>>;

// Sets the id and the value and leaves the rest of the record at its defaults, so a table row can
// state an input as a port and a voltage-like number in one expression.
tq3rc_api::GPIOFloat record(DUID id, double value) {
  tq3rc_api::GPIOFloat r;
  r.gpio_id_ = id;
  r.value_ = value;
  return r;
}

// ---------------------------------------------------------------------------------------
// Reading the input

struct StatusCase {
  const char* name;
  // Slot order matters, because the last matching record decides. A boost::none slot stands for a
  // null record in the answer.
  Slots inputs;
  // Replaces the number of records the board reports, independently of how many slots there are.
  // With 1 and two slots, the second slot lies outside the count.
  boost::optional<std::int32_t> count;
  // STATUS_ERROR here also selects the log expectation: that status must come with one error line,
  // the others with an empty log.
  GripperStatus expected;
};

class StatusReadingTest : public DeviceTest, public testing::WithParamInterface<StatusCase> {};

// The port group is set up before the reading, since getStatus picks out its record by the input
// id belonging to that group. Inputs and count are in place before the log capture starts, so the
// compared text comes from getStatus alone.
TEST_P(StatusReadingTest, DecidesFromTheLastMatchingRecord) {
  const StatusCase& c = GetParam();
  ASSERT_TRUE(device_->setupGPIO(1));
  board_->setInputs(c.inputs);
  board_->overrideFloatCount(c.count);
  tolvan_test::captureLog();
  const GripperStatus status = device_->getStatus();
  const std::string log = tolvan_test::capturedLog();
  EXPECT_EQ(status, c.expected);
  if (c.expected == STATUS_ERROR) {
    expectLog(log, {{"ERROR", "getStatus", "Invalid status, gripped: -1 released: -1"}});
  } else {
    EXPECT_EQ(log, "");
  }
}

// The test sets up group 1, so kInput1 is the id that matches. kOther belongs to group 2 and must
// be passed over even with a value as high as 30.0.
const DUID kInput1 = grippedInput(1);
const DUID kOther = grippedInput(2);

// The limit is strict: 12.0 reads as RELEASED and the next double above it as GRIPPED. NaN fails a
// "greater than" comparison and so also ends as RELEASED, not as an error. STATUS_ERROR comes from
// finding no usable match: in MatchBeyondCount the count of 1 leaves just the kOther record in
// view. In LastMatchWins, 30.0 is read first but the later 3.0 replaces it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReadingTest,
    testing::Values(
        StatusCase{"Exactly12", {record(kInput1, 12.0)}, boost::none, RELEASED},
        StatusCase{"NaN",
                   {record(kInput1, std::numeric_limits<double>::quiet_NaN())},
                   boost::none,
                   RELEASED},
        StatusCase{
            "JustAbove12", {record(kInput1, std::nextafter(12.0, 100.0))}, boost::none, GRIPPED},
        StatusCase{"Low", {record(kOther, 30.0), record(kInput1, 0.5)}, boost::none, RELEASED},
        StatusCase{"NoMatchingRecord", {record(kOther, 30.0)}, boost::none, STATUS_ERROR},
        StatusCase{"CountZero", {record(kInput1, 30.0)}, 0, STATUS_ERROR},
        StatusCase{"CountNegative", {record(kInput1, 30.0)}, -2, STATUS_ERROR},
        StatusCase{
            "MatchBeyondCount", {record(kOther, 1.0), record(kInput1, 30.0)}, 1, STATUS_ERROR},
        StatusCase{"NullRecordsSkipped",
                   {boost::none, record(kInput1, 30.0), boost::none},
                   boost::none,
                   GRIPPED},
        StatusCase{"OnlyNullRecords", {boost::none, boost::none}, boost::none, STATUS_ERROR},
        StatusCase{
            "LastMatchWins", {record(kInput1, 30.0), record(kInput1, 3.0)}, boost::none, RELEASED}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Status queries

struct QueryCase {
  // Written straight into the shared record, so the queries are tested without a monitor or any
  // input reading.
  GripperStatus shared;
  int released, gripped, no_part, error;  // expected answers; -1: all throw
};

class QueryTest : public DeviceTest, public testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AnswerFromTheSharedStatus) {
  const QueryCase& c = GetParam();
  createAndBind();
  device_->shm_status_.getData()->set(c.shared);
  // A negative `released` marks the row where the queries throw; the other three -1 values are not
  // looked at on this path.
  if (c.released < 0) {
    using Query = Number (TolvanGripperDevice::*)();
    // Member pointers let the four queries share the same checks. The capture is restarted for
    // each one, so every query has to write its own error line.
    for (Query query : {&TolvanGripperDevice::isReleased, &TolvanGripperDevice::isGripped,
                        &TolvanGripperDevice::isNoPart, &TolvanGripperDevice::isError}) {
      tolvan_test::captureLog();
      // A try block is used because the text of the exception is checked as well as its type.
      try {
        (device_.get()->*query)();
        ADD_FAILURE() << "query answered instead of throwing";
      } catch (const GripperException& e) {
        EXPECT_STREQ(e.what(), "vomu_tolvan_gripper::GripperException: Internal error.");
      }
      expectLog(tolvan_test::capturedLog(),
                {{"ERROR", "getStatusSharedMemory", "Status could not be read."}});
    }
    // The comparisons below would call the same throwing queries, and the exception would leave
    // the test body.
    return;
  }
  EXPECT_EQ(device_->isReleased().d(true), c.released);
  EXPECT_EQ(device_->isGripped().d(true), c.gripped);
  EXPECT_EQ(device_->isNoPart().d(true), c.no_part);
  EXPECT_EQ(device_->isError().d(true), c.error);
}

// IDLE_OR_ERROR is an ordinary answer, with isError giving 1 and the others 0. STATUS_ERROR means
// that there is no usable status, so even isError throws instead of answering 1.
INSTANTIATE_TEST_SUITE_P(Statuses, QueryTest,
                         testing::Values(QueryCase{IDLE_OR_ERROR, 0, 0, 0, 1},
                                         QueryCase{RELEASED, 1, 0, 0, 0},
                                         QueryCase{NO_PART, 0, 0, 1, 0},
                                         QueryCase{GRIPPED, 0, 1, 0, 0},
                                         QueryCase{STATUS_ERROR, -1, -1, -1, -1}));

// The device is neither created nor bound here. The log line differs from the one for a mapped
// record holding STATUS_ERROR, which tells the two causes apart although both end in the same
// exception type.
TEST_F(DeviceTest, QueriesThrowWhereTheRecordWasNeverMapped) {
  tolvan_test::captureLog();
  EXPECT_THROW(device_->isGripped(), GripperException);
  expectLog(tolvan_test::capturedLog(),
            {{"ERROR", "getStatusSharedMemory", "shm_status_sync not initialized."}});
}

// ---------------------------------------------------------------------------------------
// Monitor tick, driven by hand

class TickTest : public DeviceTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it must be checked
  // before the device is used. The device is bound but not activated: no monitor runs, and the
  // tests call onTick and onStatusChange on their own thread with the status they choose.
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    createAndBind();
    ASSERT_TRUE(device_->setupGPIO(1));
  }
};

// The status handed to onTick is published even when there is no action to carry out. With the
// action at NONE, no output is written.
TEST_F(TickTest, NothingPostedPublishesAndSwitchesNothing) {
  device_->onTick(RELEASED);
  EXPECT_EQ(sharedStatus(), RELEASED);
  EXPECT_EQ(sharedAction(), NONE);
  EXPECT_TRUE(board_->writes().empty());
}

// The shared action is a single cell and not a queue: release overwrites the posted GRIP before
// the tick sees it. That is why two writes are expected and not four.
TEST_F(TickTest, OnlyTheLatestPostedActionRuns) {
  ASSERT_EQ(device_->grip(false, boost::none).result_, OK);
  ASSERT_EQ(device_->release(false).result_, OK);
  device_->onTick(GRIPPED);
  const auto writes = board_->writes();
  ASSERT_EQ(writes.size(), 2u);
  // The output being commanded is switched on first and the opposite one off second. For a release
  // that is release to 1, then grip to 0.
  EXPECT_EQ(writes[0].gpio_id_, releasePort(1));
  EXPECT_EQ(writes[0].value_, 1);
  EXPECT_EQ(writes[1].gpio_id_, gripPort(1));
  EXPECT_EQ(writes[1].value_, 0);
  for (const auto& w : writes) EXPECT_EQ(w.config_id_, CONFIG_ON);
  EXPECT_EQ(sharedAction(), NONE);
  EXPECT_EQ(sharedStatus(), GRIPPED) << "the status read before the switches is published";
}

// The two switches are independent: a refusal of the first is logged, and the second is still
// attempted.
TEST_F(TickTest, RefusedGripSwitchIsLoggedAndReleaseStillSwitchedOff) {
  board_->refuseWrites(gripPort(1), true);
  ASSERT_EQ(device_->grip(false, boost::none).result_, OK);
  tolvan_test::captureLog();
  device_->onTick(RELEASED);
  expectLog(tolvan_test::capturedLog(),
            {{"ERROR", "onTick", "Unable to set digital output for grip (IN1) to true."}});
  const auto writes = board_->writes();
  // The board records refused writes too, so both attempts are counted and `accepted_` tells them
  // apart.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_FALSE(writes[0].accepted_);
  EXPECT_EQ(writes[1].gpio_id_, releasePort(1));
  EXPECT_TRUE(writes[1].accepted_);
  EXPECT_EQ(sharedAction(), NONE) << "a refused action is not retried";
}

// An exception from the write gives the same log text as a refusal and must not leave onTick,
// where it would end the monitor. Two lines show that the second switch was tried after the first
// one threw.
TEST_F(TickTest, ThrowingIoServiceCountsAsRefusedAndTheMonitorGoesOn) {
  board_->throwOnWrite(true);
  ASSERT_EQ(device_->release(false).result_, OK);
  tolvan_test::captureLog();
  device_->onTick(GRIPPED);
  expectLog(tolvan_test::capturedLog(),
            {{"ERROR", "onTick", "Unable to set digital output for release to true."},
             {"ERROR", "onTick", "Unable to set digital output for grip (IN1) to false."}});
}

// grip puts the load in the shared record, and onStatusChange brings it to the payload variable:
// GRIPPED copies the stored load, RELEASED and NO_PART set the zero load. RELEASED comes first, to
// show that a stored load has no effect until the part is held.
TEST_F(TickTest, PayloadFollowsTheStatusChanges) {
  const Load part = makeLoad(1.25);
  ASSERT_EQ(device_->grip(false, part).result_, OK);
  device_->onStatusChange(RELEASED);
  EXPECT_TRUE(sameLoad(*payloadVar(), zeroLoad()));
  device_->onStatusChange(GRIPPED);
  EXPECT_TRUE(sameLoad(*payloadVar(), part));
  // Neither status tells whether the part is still held, so the payload has to stay as it was.
  for (GripperStatus unchanged : {STATUS_ERROR, IDLE_OR_ERROR}) {
    device_->onStatusChange(unchanged);
    EXPECT_TRUE(sameLoad(*payloadVar(), part));
  }
  device_->onStatusChange(NO_PART);
  EXPECT_TRUE(sameLoad(*payloadVar(), zeroLoad()));
}

// Three payloads count as invalid: none given, a default-constructed Load and one with mass -1.0.
// The command still succeeds in each case.
TEST_F(TickTest, GripWithoutAValidPayloadStoresTheZeroLoad) {
  for (const boost::optional<Load>& payload :
       {boost::optional<Load>(), boost::optional<Load>(Load()),
        boost::optional<Load>(makeLoad(-1.0))}) {
    // A mass of 9.0 is planted before each grip, so reading 0.0 afterwards proves that the record
    // was overwritten and not merely left alone.
    device_->shm_load_.getData()->set(loadDataOf(makeLoad(9.0)));
    ASSERT_EQ(device_->grip(false, payload).result_, OK);
    EXPECT_EQ(storedLoad().mass, 0.0);
    // The stored zero load has 0.001 in xx, so a record of plain zeros would not pass.
    EXPECT_EQ(storedLoad().xx, 0.001);
  }
  ASSERT_EQ(device_->release(false).result_, OK);
  EXPECT_EQ(storedLoad().mass, 0.0) << "release leaves the load record alone";
}

TEST_F(TickTest, MissingLoadRecordOnGrippedLeavesThePayload) {
  // A second device on the same api that was never created or bound, so its load record is
  // unmapped while the fixture's device has its own mapped. A payload set by mistake would still
  // show in the payload variable.
  DeviceProbe bare(api_, tq3_bundle_api::makeBundleNode("p", "c", "l"));
  tolvan_test::captureLog();
  bare.onStatusChange(GRIPPED);
  expectLog(tolvan_test::capturedLog(),
            {{"ERROR", "onStatusChange", "shm_load_sync not initialized"}});
  EXPECT_FALSE(payloadVar()->hasValue());
}

// ---------------------------------------------------------------------------------------
// The running monitor

TEST_F(DeviceTest, PayloadFollowsTheMonitorAndIsNotReReadWhileGripped) {
  // From here the monitor runs on its own thread, so its effects are awaited with waitUntil and
  // not read at once.
  activate(1);
  const Load first = makeLoad(1.5);
  const Load second = makeLoad(4.0);
  ASSERT_EQ(device_->grip(false, first).result_, OK);
  ASSERT_TRUE(waitUntil([&] { return board_->isOn(gripPort(1)); }));
  board_->setInput(grippedInput(1), 20.0);
  ASSERT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), first); }));

  // A second grip while the part stays held: the load is stored but the status does not
  // change, so the payload stays.
  board_->clearWrites();
  ASSERT_EQ(device_->grip(false, second).result_, OK);
  // The writes were cleared before the second grip, so a new write shows that the monitor took it
  // up, and NONE shows that the action was consumed. Without this wait, the payload check below
  // could pass before the monitor had seen the command.
  ASSERT_TRUE(waitUntil([&] { return !board_->writes().empty() && sharedAction() == NONE; }));
  EXPECT_EQ(storedLoad().mass, 4.0);
  EXPECT_TRUE(sameLoad(*payloadVar(), first));

  // 3.0 is not above the limit of 12.0, so the monitor reads RELEASED and the payload goes to the
  // zero load.
  board_->setInput(grippedInput(1), 3.0);
  ASSERT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), zeroLoad()); }));
  tolvan_test::captureLog();  // the monitor logs the missing input every cycle
  board_->removeInput(grippedInput(1));
  // Kept in a variable and asserted later, so that the deactivation and the end of the log capture
  // take place even when the wait fails.
  const bool error_published = waitUntil([&] { return sharedStatus() == STATUS_ERROR; });
  device_->onDeactivate();
  tolvan_test::capturedLog();
  ASSERT_TRUE(error_published);
  EXPECT_TRUE(sameLoad(*payloadVar(), zeroLoad()));
}

// The input is high before the monitor starts, so its first reading is already GRIPPED. That first
// reading is published but does not count as a change.
TEST_F(DeviceTest, StartupWithAPartAlreadyHeldReportsNoChange) {
  board_->setInput(grippedInput(1), 20.0);
  createAndBind();
  // A load is stored beforehand so that a wrongly reported change would give the payload variable
  // a value.
  device_->shm_load_.getData()->set(loadDataOf(makeLoad(2.0)));
  activate(1);
  ASSERT_TRUE(waitUntil([&] { return sharedStatus() == GRIPPED; }));
  EXPECT_FALSE(payloadVar()->hasValue());
}

// ---------------------------------------------------------------------------------------
// Commands

TEST_F(DeviceTest, NonBlockingCommandsPostAndReturn) {
  // Bound but not activated: commands are accepted, yet no monitor consumes them, so the posted
  // action can still be read afterwards.
  createAndBind();
  const Load part = makeLoad(0.75);
  ASSERT_EQ(device_->grip(false, part).result_, OK);
  EXPECT_EQ(sharedAction(), GRIP);
  // Each accepted command takes the next request number: 1 for the grip, 2 for the release.
  EXPECT_EQ(device_->shm_request_id_.getData()->get(), 1u);
  EXPECT_EQ(storedLoad().mass, 0.75);
  ASSERT_EQ(device_->release(false).result_, OK);
  EXPECT_EQ(sharedAction(), RELEASE);
  EXPECT_EQ(device_->shm_request_id_.getData()->get(), 2u);
}

TEST_F(DeviceTest, DeactivatedDeviceRefusesWithoutTouchingTheRecords) {
  activate(2);
  tolvan_test::captureLog();
  device_->onDeactivate();
  // A blocking release is used on purpose: the refusal must come before any waiting.
  const auto result = device_->release(true);
  const std::string log = tolvan_test::capturedLog();
  EXPECT_EQ(result.result_, ERROR);
  EXPECT_EQ(result.message_, "Plux not activated. Activate Plux.");
  expectLog(log, {{"ERROR", "performActionCommon", "Plux not activated."}});
  // The counter at 0 shows that the activation check comes before the first change to the shared
  // records.
  EXPECT_EQ(device_->shm_request_id_.getData()->get(), 0u);
}

struct MissingRecordCase {
  const char* name;
  const char* missing;  // "load", "counter", "action", "status"
  GripperAction action;
  bool blocking;
  // The text in the log, which names the record; `message` below is the more general text the
  // caller gets.
  const char* line;
  const char* message;
  // Tells how far the command came: 1 means that it had already taken a request number before it
  // met the missing record.
  std::uint64_t counter_after;
};

class MissingRecordTest : public DeviceTest,
                          public testing::WithParamInterface<MissingRecordCase> {};

TEST_P(MissingRecordTest, EndsTheCommandAtThatStep) {
  const MissingRecordCase& c = GetParam();
  // The owner creates the records and keeps them mapped, so the device under test can attach to
  // all but the one named in the case.
  DeviceProbe owner(api_, tq3_bundle_api::makeBundleNode("p", "c", "owner"));
  owner.onCreate();
  // Held as a std::string so that the comparisons below compare characters and not pointers.
  const std::string missing = c.missing;
  if (missing != "load") device_->shm_load_.attach();
  if (missing != "counter") device_->shm_request_id_.attach();
  if (missing != "action") device_->shm_action_.attach();
  if (missing != "status") device_->shm_status_.attach();
  // Set directly: an activation's monitor would meet the missing record too, on its thread.
  device_->activated_ = true;

  tolvan_test::captureLog();
  const auto result = device_->performActionCommon(c.action, c.blocking, makeLoad(1.0));
  const std::string log = tolvan_test::capturedLog();
  expectLog(log, {{"ERROR", "performActionCommon", c.line}});
  EXPECT_EQ(result.result_, EXCEPTION);
  EXPECT_EQ(result.code_, -1);
  EXPECT_EQ(result.message_, c.message);
  // Read through the owner, because in the Counter case the device's own counter is the one left
  // unmapped.
  EXPECT_EQ(owner.shm_request_id_.getData()->get(), c.counter_after);
}

// The rows follow the order of the command's steps: load, counter, action, then status while
// waiting. The counter is therefore 0 after the first two and 1 after the last two. The status
// record is needed just for waiting, so that row is the blocking one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingRecordTest,
    testing::Values(MissingRecordCase{"Load", "load", GRIP, false, "shm_load_sync not initialized",
                                      "Internal error", 0},
                    MissingRecordCase{"Counter", "counter", RELEASE, false,
                                      "shm_request_id_sync not initialized", "Internal error", 0},
                    MissingRecordCase{"Action", "action", GRIP, false,
                                      "shm_action_sync not initialized", "Internal error", 1},
                    MissingRecordCase{"StatusWhileWaiting", "status", RELEASE, true,
                                      "shm_status_sync not initialized.", "Bad status", 1}),
    [](const testing::TestParamInfo<MissingRecordCase>& info) {
      return std::string(info.param.name);
    });

// No monitor runs, so the status stays as set and the commands must end on it without any change.
// A grip has two targets: NO_PART ends it with OK just as GRIPPED does.
TEST_F(DeviceTest, BlockingCommandsEndOnAnAlreadyReachedTarget) {
  createAndBind();
  for (GripperStatus held : {GRIPPED, NO_PART}) {
    device_->shm_status_.getData()->set(held);
    EXPECT_EQ(device_->grip(true, boost::none).result_, OK);
  }
  device_->shm_status_.getData()->set(RELEASED);
  EXPECT_EQ(device_->release(true).result_, OK);
}

TEST_F(DeviceTest, BlockingGripAndReleaseFollowTheInput) {
  // The blocking commands run on a second thread, because this one has to play the gripper: it
  // waits for the output and then moves the input.
  activate(2);
  auto grip = std::async(std::launch::async, [&] { return device_->grip(true, makeLoad(2.0)); });
  ASSERT_TRUE(waitUntil([&] { return board_->isOn(gripPort(2)); }));
  EXPECT_FALSE(board_->isOn(releasePort(2)));
  // Raised once the output is on, so the grip has to go through its waiting phase. 20.0 is above
  // the limit and reads as GRIPPED.
  board_->setInput(grippedInput(2), 20.0);
  ASSERT_EQ(grip.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(grip.get().result_, OK);
  EXPECT_EQ(sharedStatus(), GRIPPED);

  auto release = std::async(std::launch::async, [&] { return device_->release(true); });
  ASSERT_TRUE(waitUntil([&] { return board_->isOn(releasePort(2)); }));
  EXPECT_FALSE(board_->isOn(gripPort(2)));
  board_->setInput(grippedInput(2), 0.0);
  ASSERT_EQ(release.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(release.get().result_, OK);
}

TEST_F(DeviceTest, ANewerCommandFromAnotherProcessSupersedesAWaitingOne) {
  createAndBind();
  device_->shm_status_.getData()->set(RELEASED);  // no monitor: a grip would wait for ever
  auto grip = std::async(std::launch::async, [&] { return device_->grip(true, boost::none); });
  // The grip must hold number 1 before the child starts. If the release came first, the grip would
  // be the newer command and nothing would end its wait.
  ASSERT_TRUE(waitUntil([&] { return device_->shm_request_id_.getData()->get() == 1u; }));
  const ChildExit child = runCommand({"release", "noblock"});
  ASSERT_TRUE(child.success()) << child;
  ASSERT_EQ(grip.wait_for(kDeadline), std::future_status::ready);
  // A superseded command reports OK, so OK from a blocking grip does not prove that the part is
  // held.
  EXPECT_EQ(grip.get().result_, OK);
  EXPECT_EQ(device_->shm_request_id_.getData()->get(), 2u);
  EXPECT_EQ(sharedAction(), RELEASE);
}

/// Hands a waiting command one status reading at a time. The command reads the counter
/// cell, then the status cell, once per cycle; holding the counter lock stops it at the top
/// of a cycle and holding the status lock just before its status read. Whether the command
/// is blocked on a lock is read from the mutex's lock word.
class ReadingStepper {
 public:
  // Both locks are taken before the command starts, so the stepper must be built first. The
  // command then cannot pass its first access to the counter until step lets it.
  ReadingStepper(SynchronizedIncrement& counter, SynchronizedData<GripperStatus>& status)
      : counter_(counter), status_(status) {
    counter_.mutex_.lock();
    status_.mutex_.lock();
  }
  // Unlocks just what is held at that moment, since step can return false between its lock
  // changes. A lock left behind would block the command for good.
  ~ReadingStepper() {
    if (holds_counter_) counter_.mutex_.unlock();
    if (holds_status_) status_.mutex_.unlock();
  }

  /// Lets the command read `value` once. False if it did not come to read it.
  bool step(GripperStatus value, const std::function<bool()>& command_done) {
    status_.data_ = value;  // under the status lock we hold
    // Frees the command to read the counter and go on to the status lock, which is still held
    // here. A waiter on that lock shows that it has arrived there. On the first step this also
    // lets it take its request number.
    counter_.mutex_.unlock();
    holds_counter_ = false;
    if (!waitUntil([&] { return hasWaiter(status_.mutex_); })) return false;
    // Taken against the constructor's order (counter, then status): only by trying, never
    // by blocking while the status lock is held, so the stepper never waits in an order
    // that could deadlock. The command holds one lock at a time, so the try succeeds.
    if (!waitUntil([&] { return counter_.mutex_.try_lock(); })) return false;
    holds_counter_ = true;
    // The counter lock is held again by now, so the command can read the status once and then
    // stops at the top of its next cycle.
    status_.mutex_.unlock();
    holds_status_ = false;
    // The last reading ends the command, which then does not come back to the counter;
    // `command_done` covers that case.
    if (!waitUntil([&] { return hasWaiter(counter_.mutex_) || command_done(); })) return false;
    // The command is now blocked on the counter or finished, so it does not hold the status lock,
    // and the next value can be written under it.
    status_.mutex_.lock();
    holds_status_ = true;
    return true;
  }

 private:
  // References to the mapped cells: the device that maps them must outlive the stepper.
  SynchronizedIncrement& counter_;
  SynchronizedData<GripperStatus>& status_;
  // Both flags start as true because the constructor takes both locks.
  bool holds_counter_ = true;
  bool holds_status_ = true;
};

struct ErrorCountCase {
  const char* name;
  // Given to the command one per cycle, so the outcome does not depend on timing. The last one
  // must be the reading that ends the command.
  std::vector<GripperStatus> readings;
  std::vector<int> counts;  // the count lines written
};

class ErrorCountTest : public DeviceTest, public testing::WithParamInterface<ErrorCountCase> {};

TEST_P(ErrorCountTest, TheFourthConsecutiveErrorReadingEndsTheCommand) {
  const ErrorCountCase& c = GetParam();
  createAndBind();
  tolvan_test::captureLog();
  // Declared outside the block so that the stepper is destroyed first. The destructor of a
  // std::async future waits for its task, which could not end while the stepper held a lock.
  std::future<CmdResult<void*>> grip;
  {
    ReadingStepper stepper(*device_->shm_request_id_.getData(), *device_->shm_status_.getData());
    grip = std::async(std::launch::async, [&] { return device_->grip(true, boost::none); });
    const auto done = [&] {
      // A wait of zero seconds only asks whether the command has ended.
      return grip.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (GripperStatus reading : c.readings) ASSERT_TRUE(stepper.step(reading, done));
  }
  ASSERT_EQ(grip.wait_for(kDeadline), std::future_status::ready);
  const auto result = grip.get();
  const std::string log = tolvan_test::capturedLog();
  std::vector<LogLine> expected;
  for (int n : c.counts) {
    expected.push_back(
        {"INFO", "performActionCommon", "Status error on grip, count: " + std::to_string(n)});
  }
  // The fourth error reading writes two lines: its own count line with 4, then this one.
  expected.push_back(
      {"ERROR", "performActionCommon", "Status error on grip, repeated too many times"});
  expectLog(log, expected);
  EXPECT_EQ(result.result_, EXCEPTION);
  EXPECT_EQ(result.message_, "Bad status");
}

// Both error statuses add to the same count. In the second row three errors count 1, 2, 3,
// RELEASED sets the count back, and the next four count 1 to 4. Seven errors in total therefore
// end the command at the last one and not at the fourth.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorCountTest,
    testing::Values(ErrorCountCase{"FourInARow",
                                   {IDLE_OR_ERROR, STATUS_ERROR, IDLE_OR_ERROR, STATUS_ERROR},
                                   {1, 2, 3, 4}},
                    ErrorCountCase{"ReleasedResetsTheCount",
                                   {IDLE_OR_ERROR, IDLE_OR_ERROR, IDLE_OR_ERROR, RELEASED,
                                    STATUS_ERROR, STATUS_ERROR, STATUS_ERROR, STATUS_ERROR},
                                   {1, 2, 3, 1, 2, 3, 4}}),
    [](const testing::TestParamInfo<ErrorCountCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(DeviceTest, GripFromAnotherProcessIsCarriedOutByTheActivatedOne) {
  activate(2);
  // The same ten numbers, in the same order, as the text handed to the child below.
  const Load part = Load::fromValues({1.25, 0.0, 0.0, 0.08, 0.01, 0.01, 0.02, 0.0, 0.0, 0.0});
  auto grip = std::async(std::launch::async, [] {
    return runCommand({"grip", "block", "1.25,0,0,0.08,0.01,0.01,0.02,0,0,0"});
  });
  ASSERT_TRUE(waitUntil([&] { return board_->isOn(gripPort(2)); }));
  board_->setInput(grippedInput(2), 20.0);
  const ChildExit gripped = grip.get();
  ASSERT_TRUE(gripped.success()) << gripped;
  // Awaited, because the monitor in this process sets the payload and the child's exit does not
  // wait for that.
  EXPECT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), part); }));

  auto release = std::async(std::launch::async, [] { return runCommand({"release", "block"}); });
  ASSERT_TRUE(waitUntil([&] { return board_->isOn(releasePort(2)); }));
  board_->setInput(grippedInput(2), 0.0);
  const ChildExit released = release.get();
  ASSERT_TRUE(released.success()) << released;
  EXPECT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), zeroLoad()); }));
}

// ---------------------------------------------------------------------------------------
// Remote methods, through the registry's dispatch

Value call(const std::string& method, std::vector<Value> params = {}) {
  // The registry is one instance for the whole process, so a call reaches whichever device has its
  // methods registered there.
  return Registry::instance().dispatch(method, Params(std::move(params)));
}

TEST_F(DeviceTest, SetGripperPostsOnlyOnAnActiveDevice) {
  tolvan_test::captureLog();
  // The device is not yet created or bound, so the answer is 0. The INFO line is written all the
  // same: it records the request, not its success.
  EXPECT_EQ(call("setGripper", {Value(true)}).asInt(), 0);
  expectLog(tolvan_test::capturedLog(), {{"INFO", "execute", "RPC/Settings gripper to: grip"}});

  createAndBind();
  // A mass of 5.0 is planted so that 0.0 below shows that the remote grip replaced the stored
  // load.
  device_->shm_load_.getData()->set(loadDataOf(makeLoad(5.0)));
  tolvan_test::captureLog();
  EXPECT_EQ(call("setGripper", {Value(true)}).asInt(), 1);
  EXPECT_EQ(sharedAction(), GRIP);
  EXPECT_EQ(storedLoad().mass, 0.0) << "a remote grip names no payload";
  EXPECT_EQ(call("setGripper", {Value(false)}).asInt(), 1);
  EXPECT_EQ(sharedAction(), RELEASE);
  expectLog(tolvan_test::capturedLog(), {{"INFO", "execute", "RPC/Settings gripper to: grip"},
                                         {"INFO", "execute", "RPC/Settings gripper to: release"}});
}

// An answer of 1 means that the command was handed to an active device. The failure of the command
// itself shows in the log alone.
TEST_F(DeviceTest, SetGripperAnswersOneEvenWhenTheGripFails) {
  device_->activated_ = true;  // gate open, no record mapped
  tolvan_test::captureLog();
  EXPECT_EQ(call("setGripper", {Value(true)}).asInt(), 1);
  expectLog(tolvan_test::capturedLog(),
            {{"INFO", "execute", "RPC/Settings gripper to: grip"},
             {"ERROR", "performActionCommon", "shm_load_sync not initialized"}});
}

TEST_F(DeviceTest, SetGripperWithoutABooleanLeavesThroughThePlatformError) {
  EXPECT_THROW(call("setGripper"), tq3_xmlrpc::ParamError);
  // The integer 1 is not converted to a boolean; a wrong type ends like a missing argument.
  EXPECT_THROW(call("setGripper", {Value(Value::Int(1))}), tq3_xmlrpc::ParamError);
}

// A derived device destroyed while "setGripper" calls are in flight: the remote method
// reaches the device's own part only, so the derived destructor (which changes the
// object's vtable pointer) never meets it. ThreadSanitizer tells a call that read the
// vtable pointer meanwhile.
class DerivedDevice : public DeviceProbe {
 public:
  using DeviceProbe::DeviceProbe;
  CmdResult<void*> grip(bool blocking, boost::optional<Load> payload) override {
    ++grips;
    return DeviceProbe::grip(blocking, std::move(payload));
  }
  std::atomic<int> grips{0};
};

TEST(RemoteCalls, ADerivedDeviceDestroyedUnderSetGripperCallsIsNeverReached) {
  auto api = tq3_program_api::ProgramInterface::make(boost::make_shared<SimulatedToolBoard>());
  tolvan_test::captureLog();  // each grip refuses: no record mapped
  // Whether a call overlaps the destruction is a matter of timing, so the round is repeated.
  for (int round = 0; round < 20; ++round) {
    auto device = std::make_unique<DerivedDevice>(
        api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "derived"));
    device->activated_ = true;  // the gate open, so that the call reaches the command
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread caller([&] {
      while (!stop) {
        // Once the device is gone the method is unknown and the call throws. An exception leaving
        // the thread function would end the process.
        try {
          if (call("setGripper", {Value(true)}).asInt() == 1) ++answered;
        } catch (const std::exception&) {
          // withdrawn
        }
      }
    });
    // Three answered calls show that the caller is in full swing before the device goes. The
    // result is asserted only after the join, because returning with a joinable thread would call
    // std::terminate.
    const bool reached = waitUntil([&] { return answered >= 3; });
    // Destroyed before `stop` is set, so that calls are still arriving during the destruction.
    device.reset();
    stop = true;
    caller.join();
    ASSERT_TRUE(reached) << "no call reached the device";
  }
  tolvan_test::capturedLog();
}

struct RemoteStatusCase {
  GripperStatus shared;
  bool activated;
  bool mounted;
  int status;  // -1: {"success": 0}
};

class RemoteStatusTest : public DeviceTest, public testing::WithParamInterface<RemoteStatusCase> {};

TEST_P(RemoteStatusTest, TranslatesTheStatusAndReportsTheFlags) {
  const RemoteStatusCase& c = GetParam();
  createAndBind();
  if (c.mounted) {
    // Mounting is what sets the flag reported as "mounted"; the rows without it expect 0.
    ASSERT_EQ(device_->mount(ArgTreeBuilder().addLoad(makeLoad(1.5)).tree()).result_, OK);
  }
  device_->shm_status_.getData()->set(c.shared);
  // Set directly: an activation would start the monitor, whose readings replace the status
  // under test (and never read NO_PART or IDLE_OR_ERROR).
  device_->activated_ = c.activated;
  tolvan_test::captureLog();
  // The method takes no parameters, and a surplus one must not change the answer.
  const Value answer = call("getStatus", {Value("ignored")});
  // Ends the capture without comparing it: what is logged differs between the rows, and the answer
  // is what counts here.
  tolvan_test::capturedLog();
  Value::Struct expected;
  // The whole structure is compared, so a failure must hold "success" and none of the other keys.
  if (c.status < 0) {
    expected["success"] = Value(Value::Int(0));
  } else {
    expected["success"] = Value(Value::Int(1));
    expected["status"] = Value(Value::Int(c.status));
    expected["activated"] = Value(Value::Int(c.activated ? 1 : 0));
    expected["mounted"] = Value(Value::Int(c.mounted ? 1 : 0));
  }
  EXPECT_EQ(answer, Value(expected));
}

// Five statuses with both values of two flags give 20 rows. The remote numbers are written out
// here and not taken from the enum, so a change in the translation is noticed.
std::vector<RemoteStatusCase> remoteStatusCases() {
  std::vector<RemoteStatusCase> cases;
  const std::pair<GripperStatus, int> codes[] = {
      {IDLE_OR_ERROR, 0}, {GRIPPED, 1}, {NO_PART, 2}, {RELEASED, 3}, {STATUS_ERROR, -1}};
  for (const auto& code : codes) {
    for (bool activated : {false, true}) {
      for (bool mounted : {false, true}) {
        // An inactive device answers 0 without reading the shared status.
        const int status = activated ? code.second : 0;
        // STATUS_ERROR shows the difference: inactive, it answers success 1 with status 0; active,
        // it answers success 0 alone.
        cases.push_back({code.first, activated, mounted, status});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Combinations, RemoteStatusTest, testing::ValuesIn(remoteStatusCases()));

// The unmapped record makes the status reading fail, and the remote method turns that into an
// answer instead of letting an exception reach the caller.
TEST_F(DeviceTest, GetStatusWithoutTheRecordAnswersFailure) {
  device_->activated_ = true;  // gate open, no record mapped
  tolvan_test::captureLog();
  Value::Struct failure;
  failure["success"] = Value(Value::Int(0));
  EXPECT_EQ(call("getStatus"), Value(failure));
  expectLog(tolvan_test::capturedLog(),
            {{"ERROR", "getStatusSharedMemory", "shm_status_sync not initialized."}});
}

TEST_F(DeviceTest, RemoteCallsAfterTheDeviceIsGoneAreSafe) {
  // Destroying the device withdraws its methods, so later calls end as unknown methods and not in
  // a destroyed object.
  device_.reset();
  EXPECT_THROW(call("getStatus"), tq3_xmlrpc::UnknownMethod);
  EXPECT_THROW(call("setGripper", {Value(true)}), tq3_xmlrpc::UnknownMethod);

  // With two devices, the older one going leaves the newer one's methods in place.
  auto older = makeDevice();
  auto newer = makeDevice();
  // Only the newer device is mounted, so "mounted" being 1 shows which of the two answered.
  ASSERT_EQ(newer->mount(ArgTreeBuilder().addLoad(makeLoad(1.5)).tree()).result_, OK);
  older.reset();
  const Value answer = call("getStatus");
  EXPECT_EQ(answer.asStruct().at("mounted").asInt(), 1);
}

}  // namespace
}  // namespace tolvan_test
