// The device's construction, lifecycle callbacks, activation and re-activation, against a
// simulated board.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using tq3_program_api::ArgProviderXml;
using tq3_program_api::CmdResult;
using tq3_program_api::ERROR;
using tq3_program_api::OK;

// ---------------------------------------------------------------------------------------
// Construction

/// Records how the command entries call the device.
class RecordingDevice : public DeviceProbe {
 public:
  using DeviceProbe::DeviceProbe;
  // Answers success while release() answers an error, so the test can tell that invoke() hands
  // back each method's own result. std::to_string prints a double with six decimals, so a payload
  // of mass 1.5 is recorded as "payload 1.500000".
  CmdResult<void*> grip(bool blocking, boost::optional<Load> payload) override {
    calls.push_back(
        std::string("grip ") + (blocking ? "block" : "noblock") +
        (payload ? " payload " + std::to_string(payload->mass(false).d(false)) : " nopayload"));
    return CmdResult<void*>::Success();
  }
  // The code and text are made up for the test: "recorded" has to come back through invoke() as
  // the result's message_.
  CmdResult<void*> release(bool blocking) override {
    calls.push_back(std::string("release ") + (blocking ? "block" : "noblock"));
    return CmdResult<void*>::Error(-1, "recorded");
  }
  std::vector<std::string> calls;
};

// Construction alone must map no record, create no shared name and write to no port; the records
// come with onCreate() and the port configuration with activation. The loop over the fixed names
// proves this only when no leftovers existed before the test.
TEST_F(DeviceTest, NewDeviceIsInertAndWired) {
  EXPECT_FALSE(device_->activated_);
  EXPECT_FALSE(device_->mounted_);
  EXPECT_EQ(device_->shm_load_.getData(), nullptr);
  EXPECT_EQ(device_->shm_status_.getData(), nullptr);
  EXPECT_EQ(device_->shm_action_.getData(), nullptr);
  EXPECT_EQ(device_->shm_request_id_.getData(), nullptr);
  EXPECT_EQ(device_->commandNames(), (std::vector<std::string>{"grip", "release"}));
  ASSERT_TRUE(device_->toolload_);
  ASSERT_TRUE(device_->payload_);
  EXPECT_FALSE(device_->gpio_setup_.configured_);
  for (const auto& name : fixedNames()) EXPECT_FALSE(shmExists(name)) << name;
  EXPECT_TRUE(board_->writes().empty());
}

TEST_F(DeviceTest, RemoteMethodsOutliveTheConstructorsServerHandle) {
  auto& registry = tq3_xmlrpc::Registry::instance();
  EXPECT_TRUE(registry.contains("setGripper"));
  EXPECT_TRUE(registry.contains("getStatus"));
}

TEST_F(DeviceTest, CommandEntriesPassArgumentsAndCallVirtually) {
  // A second device beside the fixture's. Its overrides are reached only if the command entries
  // call grip() and release() through the virtual functions; entries tied to the base class's
  // versions would leave `calls` empty.
  RecordingDevice device(api_, tq3_bundle_api::makeBundleNode("p", "c", "l"));
  ArgProviderXml grip_args(ArgTreeBuilder().addBool(true).tree());
  // The first argument is the blocking flag and the second, which may be missing, is the load.
  // With the flag alone, as in grip_args, grip() receives an empty optional and records
  // "nopayload".
  ArgProviderXml grip_payload(ArgTreeBuilder().addBool(false).addLoad(makeLoad(1.5)).tree());
  ArgProviderXml release_args(ArgTreeBuilder().addBool(false).tree());

  EXPECT_EQ(device.invoke("grip", grip_args).result_, OK);
  EXPECT_EQ(device.invoke("grip", grip_payload).result_, OK);
  const auto released = device.invoke("release", release_args);
  EXPECT_EQ(released.result_, ERROR);
  EXPECT_EQ(released.message_, "recorded");
  EXPECT_EQ(device.calls,
            (std::vector<std::string>{"grip block nopayload", "grip noblock payload 1.500000",
                                      "release noblock"}));
}

// The first tree lacks the blocking flag; the second has a good flag but text where the load
// belongs. In both cases the caller gets an exception, not a CmdResult with an error.
TEST_F(DeviceTest, CommandEntryWithBadArgumentsThrowsThePlatformError) {
  ArgProviderXml no_args(ArgTreeBuilder().tree());
  EXPECT_THROW(device_->invoke("grip", no_args), tq3_program_api::PlatformError);
  ArgProviderXml bad_payload(ArgTreeBuilder().addBool(true).addRaw("x", "load").tree());
  EXPECT_THROW(device_->invoke("grip", bad_payload), tq3_program_api::PlatformError);
}

TEST_F(DeviceTest, DestroyingANeverBoundDeviceSwitchesNothingAndRemovesNothing) {
  // A record of another process's device must survive this instance going away.
  SharedMemoryObject<StatusRecord> other(recordName(STATUS_RECORD_SUFFIX));
  // Takes the very name the fixture's device would use, although that device has neither created
  // nor bound anything. Its destructor must therefore not remove the name merely because it knows
  // it.
  other.create();
  tolvan_test::captureLog();
  device_.reset();
  EXPECT_EQ(tolvan_test::capturedLog(), "");
  EXPECT_TRUE(board_->writes().empty());
  EXPECT_TRUE(shmExists(recordName(STATUS_RECORD_SUFFIX)));
}

// ---------------------------------------------------------------------------------------
// Lifecycle

TEST_F(DeviceTest, CreateMakesFreshRecordsAlsoOverStaleOnes) {
  {
    // Leftovers of an earlier run, with values that must not survive.
    DeviceProbe stale(api_, tq3_bundle_api::makeBundleNode("p", "c", "l"));
    // The values written next all differ from what the checks below expect, so a record taken over
    // as it was would show: GRIPPED against IDLE_OR_ERROR, RELEASE against NONE, an incremented
    // request id against 0, mass 3.0 against 0.0.
    stale.onCreate();
    stale.shm_status_.getData()->set(GRIPPED);
    stale.shm_action_.getData()->set(RELEASE);
    stale.shm_request_id_.getData()->increment();
    stale.shm_load_.getData()->set(loadDataOf(makeLoad(3.0)));
  }
  // An assertion and not an expectation, because the lines below dereference mappings that are
  // null until create has succeeded.
  ASSERT_EQ(device_->onCreate(), 0);
  EXPECT_EQ(sharedStatus(), IDLE_OR_ERROR);
  EXPECT_EQ(sharedAction(), NONE);
  EXPECT_EQ(device_->shm_request_id_.getData()->get(), 0u);
  const LoadData load = storedLoad();
  EXPECT_EQ(load.mass, 0.0);
  // A fresh load record is not all zeros: the mass and xy are 0, but the diagonal of the inertia
  // is 0.001.
  EXPECT_EQ(load.xx, 0.001);
  EXPECT_EQ(load.yy, 0.001);
  EXPECT_EQ(load.zz, 0.001);
  EXPECT_EQ(load.xy, 0.0);
  for (const auto& name : fixedNames()) EXPECT_TRUE(shmExists(name)) << name;
  EXPECT_FALSE(device_->activated_) << "create does not open the command gate";
}

TEST_F(DeviceTest, BindBeforeCreateThrowsAndCommandsStayRefused) {
  // With no records created there is nothing to attach to, and the failure reaches the caller as
  // an exception. The gate must still be shut afterwards, so the grip() below has to answer with
  // an error result and not throw or touch an unmapped record.
  EXPECT_THROW(device_->onBind(), boost::interprocess::interprocess_exception);
  EXPECT_FALSE(device_->activated_);
  tolvan_test::captureLog();
  const auto result = device_->grip(false, boost::none);
  const std::string log = tolvan_test::capturedLog();
  EXPECT_EQ(result.result_, ERROR);
  EXPECT_EQ(result.code_, -1);
  EXPECT_EQ(result.message_, "Plux not activated. Activate Plux.");
  expectLog(log, {{"ERROR", "performActionCommon", "Plux not activated."}});
}

TEST_F(DeviceTest, BindOpensAndUnbindClosesTheGateKeepingTheMappings) {
  createAndBind();
  EXPECT_TRUE(device_->activated_);
  EXPECT_EQ(device_->onUnbind(), 0);
  EXPECT_FALSE(device_->activated_);
  // Unbinding only lowers the flag that lets commands through; the status record stays mapped and
  // can still be read.
  EXPECT_NE(device_->shm_status_.getData(), nullptr);
}

TEST_F(DeviceTest, DestroyDeactivatesAndRemovesTheNames) {
  activate(2);
  EXPECT_EQ(device_->onDestroy(), 0);
  EXPECT_FALSE(device_->activated_);
  for (const auto& name : fixedNames()) EXPECT_FALSE(shmExists(name)) << name;
  EXPECT_FALSE(board_->isOn(powerPort()));
  // Removing a shared memory name does not unmap it: the memory lives on until the last mapping
  // goes. Code that still holds the pointer after onDestroy() therefore does not fault, although
  // no other process can open the name any more.
  EXPECT_NE(device_->shm_status_.getData(), nullptr) << "the mapping stays";
}

TEST_F(DeviceTest, MountAndUnmountSetTheToolLoad) {
  const Load tool = makeLoad(1.5);
  const auto mounted = device_->mount(ArgTreeBuilder().addLoad(tool).tree());
  EXPECT_EQ(mounted.result_, OK);
  EXPECT_TRUE(device_->mounted_);
  ASSERT_TRUE(toolloadVar());
  EXPECT_TRUE(sameLoad(*toolloadVar(), tool));

  // Unmounting writes a zero load over the tool's load and does not clear the variable, so it
  // still has a value afterwards. A variable that was never written has none, which is what the
  // next test checks.
  EXPECT_EQ(device_->onUnmount().result_, OK);
  EXPECT_FALSE(device_->mounted_);
  EXPECT_TRUE(sameLoad(*toolloadVar(), zeroLoad()));
}

TEST_F(DeviceTest, MountWithoutALoadThrowsAndChangesNothing) {
  // An integer stands where the load belongs. The load must be parsed before anything is changed,
  // or a failed mount would leave mounted_ set with no tool load behind it.
  EXPECT_THROW(device_->onMount(ArgTreeBuilder().addInt(3).tree()), tq3_program_api::PlatformError);
  EXPECT_FALSE(device_->mounted_);
  EXPECT_FALSE(toolloadVar()->hasValue());
}

/// Collects the records the device publishes.
struct Published {
  // Guards the lists, since the bus runs its handlers on its own thread while the test reads them
  // from another.
  std::mutex mutex;
  std::vector<tq3_bundle::Error> errors;
  std::vector<tq3_bundle::Exception> exceptions;
};

TEST_F(DeviceTest, HardwareReadyPublishesAFailedActivationAndStillMounts) {
  Published published;
  // The address of `published` is the subscriber's key, and the handler refers to that local
  // object. The unsubscribeAll() at the end of the test has to come before the object goes out of
  // scope, or a later event would write into a dead one.
  api_->events_->subscribe<tq3_bundle::Error>(&published, [&](const tq3_bundle::Error& e) {
    std::lock_guard<std::mutex> lock(published.mutex);
    published.errors.push_back(e);
  });
  createAndBind();
  // The event itself brings no parameters: the handler works from those stored in the device, so
  // both sets are put in place before it is published. With nothing stored the same event does
  // nothing, as the next test shows.
  device_->storeActivationParams(activationTree(2));
  device_->storeMountParams(ArgTreeBuilder().addLoad(makeLoad(2.5)).tree());
  // Power is the first output activation switches, so this refusal fails it at the earliest write.
  // The mount that follows must not depend on that result.
  board_->refuseWrites(powerPort(), true);

  tolvan_test::captureLog();
  ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
  // The handlers run on the bus's thread, so the test waits until the bus is idle; only then are
  // the published errors and the mount complete.
  ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  tolvan_test::capturedLog();

  {
    std::lock_guard<std::mutex> lock(published.mutex);
    ASSERT_EQ(published.errors.size(), 1u);
    EXPECT_EQ(published.errors[0].code_, -1);
    EXPECT_EQ(published.errors[0].message_, "Unable to enable power supply.");
    EXPECT_EQ(published.errors[0].plux_, "tolvan_gripper");
    EXPECT_EQ(published.errors[0].class_, "TolvanGripperDevice");
    EXPECT_EQ(published.errors[0].instance_, "gripper");
    EXPECT_NE(published.errors[0].timestamp_.tv_sec, 0);
  }
  EXPECT_TRUE(device_->mounted_);
  EXPECT_TRUE(sameLoad(*toolloadVar(), makeLoad(2.5)));
  api_->events_->unsubscribeAll(&published);
}

TEST_F(DeviceTest, HardwareReadyWithNothingStoredDoesNothing) {
  createAndBind();
  tolvan_test::captureLog();
  ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
  ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  EXPECT_EQ(tolvan_test::capturedLog(), "");
  EXPECT_TRUE(board_->writes().empty());
  EXPECT_FALSE(device_->mounted_);
}

TEST_F(DeviceTest, HardwareReadyReactivatesARunningDeviceWithOneMonitor) {
  activate(2);
  device_->mount(ArgTreeBuilder().addLoad(makeLoad(1.0)).tree());
  board_->clearWrites();
  tolvan_test::captureLog();
  ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
  ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  const std::string log = tolvan_test::capturedLog();
  // Exactly one line is expected. Activating generation 2 logs the id of its input, so the line
  // shows that the stored parameters were used again, and once. Generation 1 would log nothing, as
  // the table of activation cases shows.
  expectLog(log, {{"", "", "is_gripped_duid_ = 3152406"}});
  EXPECT_TRUE(device_->activated_);
  EXPECT_TRUE(board_->isOn(powerPort()));
  // The monitor still runs: a posted grip reaches the outputs.
  ASSERT_EQ(device_->grip(false, boost::none).result_, OK);
  EXPECT_TRUE(waitUntil([&] { return board_->isOn(gripPort(2)); }));
}

/// Holds the first write that switches the power on, once armed, until `gate` opens.
class HoldPowerOn : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState&, const tq3rc_api::GPIOInt64& written,
               Clock::time_point) override {
    // The order of the tests matters. `armed` is exchanged last, so only a write that switches the
    // power on uses it up; other ports and the power-off of a deactivation pass without waiting.
    // The exchange lets one write through to the wait, and later ones go straight on.
    if (written.gpio_id_ != powerPort() || written.value_ == 0 || !armed.exchange(false)) return;
    // Set before the wait, so that the test can see the write is being held and act while it is.
    reached = true;
    gate.wait();
  }
  void update(tq3rc_api::BoardState&, Clock::time_point) override {}
  std::atomic<bool> armed{false};
  std::atomic<bool> reached{false};
  Gate gate;
};

// A deactivation that arrives while a hardware-ready re-activation is half-way through
// (its outputs being switched) takes effect after it: the device ends stopped, not with a
// re-activated configuration and a monitor nobody stops.
TEST_F(DeviceTest, DeactivationMeetingAHardwareReadyReactivationEndsStopped) {
  auto hold = boost::make_shared<HoldPowerOn>();
  board_->setDynamics(hold);
  activate(2);
  tolvan_test::captureLog();
  // Armed only after activate(2) has returned. Armed earlier, the hold would catch that first
  // activation's own power write, on the thread that is meant to open the gate.
  hold->armed = true;
  ASSERT_TRUE(api_->events_->publish(tq3_bundle::HWReady{}).ok());
  // The outcome is kept and asserted only after the gate has been opened. An assertion failing
  // here would leave the test while the bus's thread is still held in its write.
  const bool reached = waitUntil([&] { return hold->reached.load(); });
  // The re-activation runs on the bus's thread, held in its power write, while the host
  // deactivates; the deactivation has begun once the device says it is not activated.
  auto deactivation = std::async(std::launch::async, [&] { return device_->onDeactivate(); });
  // Skips the second wait when the first already failed, so a broken run does not spend another
  // deadline. When it holds, the deactivation is known to have started while the power write was
  // still held, which is the overlap this test is about.
  const bool begun = reached && waitUntil([&] { return !device_->activated(); });
  hold->gate.open();
  ASSERT_EQ(deactivation.wait_for(kDeadline), std::future_status::ready);
  const auto result = deactivation.get();
  ASSERT_TRUE(api_->events_->waitIdle(kDeadline));
  tolvan_test::capturedLog();
  ASSERT_TRUE(reached) << "the re-activation never switched the power on";
  EXPECT_TRUE(begun);
  EXPECT_EQ(result.result_, OK);
  // The three checks together tell the order. Had the re-activation finished last, it would have
  // left a monitor thread, the power on and the device activated again.
  EXPECT_FALSE(device_->value_monitor_.holdsThread());
  EXPECT_FALSE(board_->isOn(powerPort()));
  EXPECT_FALSE(device_->activated());
}

// ---------------------------------------------------------------------------------------
// Activation

/// The output a case makes the board refuse.
enum class Refused { NOTHING, POWER, GRIP, RELEASE };

/// The port id of `which` output of robot `generation`; 0 for NOTHING.
DUID refusedPort(Refused which, int generation) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when one is added. The power port takes no generation because both generations share it.
  switch (which) {
    case Refused::POWER:
      return powerPort();
    case Refused::GRIP:
      return gripPort(generation);
    case Refused::RELEASE:
      return releasePort(generation);
    case Refused::NOTHING:
      break;
  }
  return 0;
}

/// One activation case. A row names what it sets, through the setters below; what it
/// leaves out keeps its default: a first activation on generation 1, nothing refused, the
/// monitor starting at once, success, no log line, no write.
struct ActivationCase {
  explicit ActivationCase(const char* case_name) : name(case_name) {}

  /// Activated on generation 1 before, its monitor running: the call is a re-activation.
  ActivationCase& reactivation() {
    // Each setter returns the row itself so that calls can be chained. The flag is used twice by
    // the test: to activate generation 1 beforehand, and to expect the device to be still
    // activated after a failure.
    monitor_running_before = true;
    return *this;
  }
  ActivationCase& withParams(const boost::property_tree::ptree& tree) {
    params = tree;
    return *this;
  }
  /// The generation of the refused port and of the input a success configures.
  ActivationCase& onGeneration(int value) {
    generation = value;
    return *this;
  }
  ActivationCase& refusing(Refused output) {
    refused = output;
    return *this;
  }
  /// The monitor's first reading is held until activation has answered.
  ActivationCase& monitorStartsLate() {
    slow_monitor_start = true;
    return *this;
  }
  /// The result is an error with this message.
  ActivationCase& failsWith(const char* text) {
    // A text that is not empty is also what marks the case as a failure: the test has no separate
    // flag and takes an empty message for success.
    message = text;
    return *this;
  }
  ActivationCase& logs(std::vector<LogLine> lines) {
    log = std::move(lines);
    return *this;
  }
  /// The writes expected, in order.
  ActivationCase& switches(std::vector<tq3rc_api::WriteRecord> expected) {
    writes = std::move(expected);
    return *this;
  }

  // Holds the pointer only, so it must point to text that outlives the table, as the string
  // literals do. It also becomes part of the test's name.
  const char* name;
  bool monitor_running_before = false;
  boost::property_tree::ptree params;
  int generation = 1;
  Refused refused = Refused::NOTHING;
  bool slow_monitor_start = false;
  const char* message = "";  // "" for success
  std::vector<LogLine> log;
  std::vector<tq3rc_api::WriteRecord> writes;
};

// The board records a refused write too, with accepted_ false. A case that expects a refusal
// therefore lists the refused write as its last one.
tq3rc_api::WriteRecord write(DUID port, int value, std::uint32_t config, bool accepted = true) {
  tq3rc_api::WriteRecord r;
  r.gpio_id_ = port;
  r.value_ = value;
  r.config_id_ = config;
  r.accepted_ = accepted;
  return r;
}

// Without a sink the lines reach standard output byte for byte, each one flushed at once:
// read from the process's file descriptor 1, not through the test framework.
TEST_F(DeviceTest, LogLinesGoToStandardOutputByDefault) {
  createAndBind();
  // Empties what stdout has buffered so far. Otherwise that earlier text would be flushed into the
  // temporary file and be taken for log lines.
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(::fileno(file), STDOUT_FILENO), STDOUT_FILENO);
  // Results are only stored while descriptor 1 points at the file. A failing expectation here
  // would print its report into the file and spoil the text to be compared. The first call has one
  // parameter too many and gives two lines; the second succeeds and gives one.
  const auto refused = device_->activate(ArgTreeBuilder().addInt(2).addInt(1).tree());
  const auto done = device_->activate(activationTree(2));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::string written;
  // Duplicated descriptors share one file offset, so it stands at the end of what was logged and
  // must go back to the start before reading. Nothing flushes stdout before the descriptor is
  // restored: a line that was not flushed when logged would be missing here.
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) written += static_cast<char>(c);
  std::fclose(file);
  EXPECT_EQ(refused.result_, tq3_program_api::ERROR);
  EXPECT_EQ(done.result_, tq3_program_api::OK);
  expectLog(written,
            {{"ERROR", "processActivationParams", "Unexpected param count: actual=2, expected=1"},
             {"ERROR", "onActivate", "Invalid activation params"},
             {"", "", "is_gripped_duid_ = 3152406"}});
  EXPECT_EQ(written.back(), '\n');
}

/// Holds the board's first input refresh until `gate` opens: the monitor's first reading
/// cannot finish while activation waits for it.
class HeldFirstRefresh : public tq3rc_api::BoardDynamics {
 public:
  // Writes are not held, so activation gets through all its outputs and stalls only where it waits
  // for the monitor.
  void onWrite(tq3rc_api::BoardState&, const tq3rc_api::GPIOInt64&, Clock::time_point) override {}
  void update(tq3rc_api::BoardState&, Clock::time_point) override {
    // The first refresh finds false and waits; each later one finds true and passes, whether or
    // not the gate has opened yet.
    if (!held_.exchange(true)) gate.wait();
  }
  Gate gate;

 private:
  std::atomic<bool> held_{false};
};

// NOLINTNEXTLINE(readability-function-size): a table of cases, one row each
std::vector<ActivationCase> activationCases() {
  using ArgTree = ArgTreeBuilder;
  using Case = ActivationCase;
  const LogLine invalid{"ERROR", "onActivate", "Invalid activation params"};
  // Logged while the parameters are processed, before any output is switched: the rows with a
  // refused power output expect it ahead of the error.
  const LogLine input2{"", "", "is_gripped_duid_ = 3152406"};
  // A write that enables the output but leaves it at 0: activation prepares grip and release
  // without driving either.
  const auto onLine = [](DUID port) { return write(port, 0, CONFIG_ON); };
  // Read together, the rows fix the sequence: check the parameters, then switch power, grip and
  // release, then wait for the monitor. The first failure ends it, so bad parameters give no
  // write, a refused power one, a refused grip two and a refused release three. No write follows
  // the refused one, so power already switched on stays on.
  return {
      Case("TwoParams")
          .withParams(ArgTree().addInt(2).addInt(1).tree())
          .onGeneration(2)
          .failsWith("Invalid activation parameters.")
          .logs(
              {{"ERROR", "processActivationParams", "Unexpected param count: actual=2, expected=1"},
               invalid}),
      Case("Generation3")
          .withParams(ArgTree().addInt(3).tree())
          .onGeneration(2)
          .failsWith("Invalid activation parameters.")
          .logs({invalid}),
      Case("Generation1")
          .withParams(ArgTree().addInt(1).tree())
          .switches(
              {write(powerPort(), 1, CONFIG_ON), onLine(gripPort(1)), onLine(releasePort(1))}),
      Case("Generation2")
          .withParams(ArgTree().addInt(2).tree())
          .onGeneration(2)
          .logs({input2})
          .switches(
              {write(powerPort(), 1, CONFIG_ON), onLine(gripPort(2)), onLine(releasePort(2))}),
      Case("PowerRefused")
          .withParams(ArgTree().addInt(1).tree())
          .refusing(Refused::POWER)
          .failsWith("Unable to enable power supply.")
          .logs({{"ERROR", "onActivate", "Unable to set digital output for power (VCC) to true."}})
          .switches({write(powerPort(), 1, CONFIG_ON, false)}),
      Case("GripRefused")
          .withParams(ArgTree().addInt(1).tree())
          .refusing(Refused::GRIP)
          .failsWith("Unable to activate device.")
          .logs({{"ERROR", "onActivate", "Unable to set digital output for grip  to false."}})
          .switches({write(powerPort(), 1, CONFIG_ON), write(gripPort(1), 0, CONFIG_ON, false)}),
      Case("ReleaseRefused")
          .withParams(ArgTree().addInt(2).tree())
          .onGeneration(2)
          .refusing(Refused::RELEASE)
          .failsWith("Unable to activate device.")
          .logs({input2,
                 {"ERROR", "onActivate", "Unable to set digital output for release to false."}})
          .switches({write(powerPort(), 1, CONFIG_ON), onLine(gripPort(2)),
                     write(releasePort(2), 0, CONFIG_ON, false)}),
      Case("MonitorStartsLate")
          .withParams(ArgTree().addInt(1).tree())
          .monitorStartsLate()
          .failsWith("Unable to activate device.")
          .logs({{"ERROR", "onActivate", "Unable to start monitor thread."}})
          .switches(
              {write(powerPort(), 1, CONFIG_ON), onLine(gripPort(1)), onLine(releasePort(1))}),
      // A failing re-activation: the monitor goes on with the configuration it runs on.
      Case("ReactivationGeneration3")
          .reactivation()
          .withParams(ArgTree().addInt(3).tree())
          .failsWith("Invalid activation parameters.")
          .logs({invalid}),
      Case("ReactivationPowerRefused")
          .reactivation()
          .withParams(ArgTree().addInt(2).tree())
          .onGeneration(2)
          .refusing(Refused::POWER)
          .failsWith("Unable to enable power supply.")
          .logs({input2,
                 {"ERROR", "onActivate", "Unable to set digital output for power (VCC) to true."}})
          .switches({write(powerPort(), 1, CONFIG_ON, false)}),
      Case("ReactivationGripRefused")
          .reactivation()
          .withParams(ArgTree().addInt(2).tree())
          .onGeneration(2)
          .refusing(Refused::GRIP)
          .failsWith("Unable to activate device.")
          .logs(
              {input2, {"ERROR", "onActivate", "Unable to set digital output for grip  to false."}})
          .switches({write(powerPort(), 1, CONFIG_ON), write(gripPort(2), 0, CONFIG_ON, false)}),
      Case("ReactivationReleaseRefused")
          .reactivation()
          .withParams(ArgTree().addInt(2).tree())
          .onGeneration(2)
          .refusing(Refused::RELEASE)
          .failsWith("Unable to activate device.")
          .logs({input2,
                 {"ERROR", "onActivate", "Unable to set digital output for release to false."}})
          .switches({write(powerPort(), 1, CONFIG_ON), onLine(gripPort(2)),
                     write(releasePort(2), 0, CONFIG_ON, false)}),
  };
}

class ActivationTest : public DeviceTest, public testing::WithParamInterface<ActivationCase> {};

TEST_P(ActivationTest, SwitchesLogsAndAnswers) {
  const ActivationCase& c = GetParam();
  const DUID refused = refusedPort(c.refused, c.generation);
  if (c.monitor_running_before) {
    activate(1);
    // The earlier activation wrote to the same ports. Its writes are dropped, and the refusal is
    // set only afterwards, so that it succeeds and the list below holds the writes of the call
    // under test alone.
    board_->clearWrites();
  }
  if (refused != 0) board_->refuseWrites(refused, true);
  const auto held = c.slow_monitor_start ? boost::make_shared<HeldFirstRefresh>() : nullptr;
  if (held) board_->setDynamics(held);
  const auto before = device_->gpioSetup();

  tolvan_test::captureLog();
  const auto result = device_->activate(c.params);
  // Opened only after activate() has returned, so that call has to give up waiting for the monitor
  // by itself. Without the opening the monitor's thread would stay blocked in its first reading.
  if (held) held->gate.open();
  const std::string log = tolvan_test::capturedLog();

  expectLog(log, c.log);
  const auto writes = board_->writes();
  // Must stop the test on a mismatch, because the loop indexes both lists by the same number.
  ASSERT_EQ(writes.size(), c.writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].gpio_id_, c.writes[i].gpio_id_) << "write " << i;
    EXPECT_EQ(writes[i].value_, c.writes[i].value_) << "write " << i;
    EXPECT_EQ(writes[i].config_id_, c.writes[i].config_id_) << "write " << i;
    EXPECT_EQ(writes[i].accepted_, c.writes[i].accepted_) << "write " << i;
  }
  const bool success = std::string(c.message).empty();
  if (success) {
    EXPECT_EQ(result.result_, OK);
    EXPECT_EQ(device_->gpioSetup().is_gripped_duid_, grippedInput(c.generation));
  } else {
    EXPECT_EQ(result.result_, ERROR);
    EXPECT_EQ(result.code_, -1);
    EXPECT_EQ(result.message_, c.message);
  }
  // A failed first activation leaves the device refusing commands, while a failed re-activation
  // leaves it accepting them on the configuration it had.
  EXPECT_EQ(device_->activated(), success || c.monitor_running_before);
  if (std::string(c.message) == "Invalid activation parameters.") {
    EXPECT_EQ(device_->gpioSetup().configured_, before.configured_) << "configuration unchanged";
  }
  if (c.slow_monitor_start) {
    // The late worker comes up and cycles all the same; power stays on.
    EXPECT_TRUE(board_->isOn(powerPort()));
  }
  if (c.monitor_running_before) {
    EXPECT_EQ(device_->gpioSetup().suction_port_id_, gripPort(1)) << "configuration kept";
    // A posted grip still reaches the outputs of the configuration the monitor runs on.
    if (refused != 0) board_->refuseWrites(refused, false);
    // The refusal is lifted first because it may concern the power port, which both generations
    // share. The grip is then expected on generation 1's port, even in the rows that tried to move
    // to generation 2.
    ASSERT_EQ(device_->grip(false, boost::none).result_, OK);
    EXPECT_TRUE(waitUntil([&] { return board_->isOn(gripPort(1)); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationTest, testing::ValuesIn(activationCases()),
                         [](const testing::TestParamInfo<ActivationCase>& info) {
                           // GoogleTest appends this to the test's name, so it must be unique
                           // within the table and made of letters, digits and underscores:
                           // TwoParams runs as
                           // Cases/ActivationTest.SwitchesLogsAndAnswers/TwoParams.
                           return std::string(info.param.name);
                         });

// The rows below are filled by position, so the order of the fields is part of the table: a new
// field belongs at the end, or each row has to change.
struct DeactivationCase {
  const char* name;
  Refused refused;  // an output of generation 1
  bool success;
  std::vector<LogLine> log;
  bool power_left_on;
};

class DeactivationTest : public DeviceTest, public testing::WithParamInterface<DeactivationCase> {};

TEST_P(DeactivationTest, SwitchesOffAndAnswers) {
  const DeactivationCase& c = GetParam();
  activate(1);
  board_->clearWrites();
  const DUID refused = refusedPort(c.refused, 1);
  if (refused != 0) board_->refuseWrites(refused, true);

  tolvan_test::captureLog();
  const auto result = device_->onDeactivate();
  const std::string log = tolvan_test::capturedLog();

  expectLog(log, c.log);
  EXPECT_FALSE(device_->activated_);
  // Holds for the failing case too: the monitor's thread is gone whatever the board answered, so
  // an error result does not mean the device is still running.
  EXPECT_FALSE(device_->value_monitor_.holdsThread());
  EXPECT_EQ(result.result_, c.success ? OK : ERROR);
  if (!c.success) {
    EXPECT_EQ(result.message_, "Unable to activate device.");
  }
  EXPECT_EQ(board_->isOn(powerPort()), c.power_left_on);
  // Looks at refused writes as well as accepted ones: deactivation must not send the enabling
  // configuration to any port.
  for (const auto& w : board_->writes()) EXPECT_EQ(w.config_id_, CONFIG_OFF);
}

// A refused grip or power output is logged but the answer is still OK, and after a refused grip
// the power does go off. Only a refused release turns the answer into an error, and there the
// power stays on. After a refused power write it stays on because the board did not take the
// write.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeactivationTest,
    testing::Values(DeactivationCase{"AllAccepted", Refused::NOTHING, true, {}, false},
                    DeactivationCase{"GripRefused",
                                     Refused::GRIP,
                                     true,
                                     {{"ERROR", "onDeactivate",
                                       "Unable to set digital output for grip (IN1) to false."}},
                                     false},
                    DeactivationCase{"ReleaseRefused",
                                     Refused::RELEASE,
                                     false,
                                     {{"ERROR", "onDeactivate",
                                       "Unable to set digital output for release to false."}},
                                     true},
                    DeactivationCase{"PowerRefused",
                                     Refused::POWER,
                                     true,
                                     {{"ERROR", "onDeactivate",
                                       "Unable to set digital output for power (VCC) to false."}},
                                     true}),
    [](const testing::TestParamInfo<DeactivationCase>& info) {
      return std::string(info.param.name);
    });

// The wiring is the tool board's: pinned here to its port ids, so the shared table cannot
// drift with the device, the simulated vacuum and the tests all agreeing on a wrong port.
TEST(GenerationPorts, AreTheToolBoardsWiring) {
  using SysId = IOData::SysId;
  struct Case {
    int generation;
    DUID power, suction, release, is_gripped;
    std::int32_t suction_input, release_input;
  };
  const Case cases[] = {
      {1, SysId::OPORT(1, SysId::TOOLBOARD, SysId::PSU),
       SysId::OPORT(3, SysId::TOOLBOARD, SysId::DIGITAL),
       SysId::OPORT(2, SysId::TOOLBOARD, SysId::DIGITAL),
       SysId::IPORT(3, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE), 0, 1},
      {2, SysId::OPORT(1, SysId::TOOLBOARD, SysId::PSU),
       SysId::OPORT(2, SysId::TOOLBOARD, SysId::PSU), SysId::OPORT(3, SysId::TOOLBOARD, SysId::PSU),
       3152406u, 5, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("generation " + std::to_string(c.generation));
    const boost::optional<GenerationPorts> ports = portsForGeneration(c.generation);
    // Stops before the optional is dereferenced below, which would be undefined for an empty one.
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->power_supply, c.power);
    EXPECT_EQ(ports->suction, c.suction);
    EXPECT_EQ(ports->release, c.release);
    EXPECT_EQ(ports->is_gripped, c.is_gripped);
    EXPECT_EQ(ports->suction_input, c.suction_input);
    EXPECT_EQ(ports->release_input, c.release_input);
    // Compared with literals inside the loop, so both generations must use the same pair of
    // configuration words.
    EXPECT_EQ(ports->config_enabled, 0x08010018u);
    EXPECT_EQ(ports->config_disabled, 0x08010000u);
  }
  for (const int other : {0, 3, -1}) EXPECT_FALSE(portsForGeneration(other)) << other;
}

// A device that was never activated has no configured ports to switch off. That counts as success,
// not as an error, so deactivating without a prior activation is allowed.
TEST_F(DeviceTest, DeactivationBeforeAnyConfigurationSwitchesNothing) {
  tolvan_test::captureLog();
  const auto result = device_->onDeactivate();
  EXPECT_EQ(tolvan_test::capturedLog(), "");
  EXPECT_EQ(result.result_, OK);
  EXPECT_TRUE(board_->writes().empty());
}

// Two kinds of bad parameters are kept apart: a value that cannot be read as an integer throws,
// while a wrong count or an unsupported generation is logged and answered with an error result, as
// the TwoParams and Generation3 cases show.
TEST_F(DeviceTest, ActivationWithMalformedParamsThrowsWithoutALine) {
  tolvan_test::captureLog();
  EXPECT_THROW(device_->onActivate(ArgTreeBuilder().addRaw("two", "int").tree()),
               tq3_program_api::PlatformError);
  EXPECT_EQ(tolvan_test::capturedLog(), "");
}

}  // namespace
}  // namespace tolvan_test
