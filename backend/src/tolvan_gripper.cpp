#include "tolvan_gripper/tolvan_gripper.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

#include "grip_statistics_method.h"
#include "log.h"
#include "remote_methods.h"
#include "tolvan_gripper/ports.h"
#include "trace_methods.h"

namespace vomu_tolvan_gripper {

using boost::property_tree::ptree;
using tq3_bundle::HWReady;
using tq3_program_api::ArgProviderXml;
using tq3_program_api::CmdResult;
using tq3_program_api::IArgProvider;
using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;
using tq3rc_api::DUID;
using tq3rc_api::IOData;

namespace {

constexpr std::size_t EXPECTED_PARAMS = 1;
constexpr int MONITOR_SLEEP_MS = 10;
/// A blocking command's pause between two readings of the shared status.
constexpr std::chrono::microseconds COMMAND_POLL{10000};
/// Error readings in a row that a blocking command tolerates before it gives up.
constexpr std::int32_t STATUS_ERRORS_TOLERATED = 3;
constexpr int MONITOR_TIMEOUT_MS = 500;

/// A command's name is what follows the first "::" of its member reference.
std::string commandName(const std::string& member_reference) {
  const std::size_t pos = member_reference.find("::");
  return pos == std::string::npos ? member_reference : member_reference.substr(pos + 2);
}
#define COMMAND_NAME(member) commandName(#member)

/// Runs `body` and returns what it threw as text, or none: for a step that logs under its
/// own name.
template <typename Body>
boost::optional<std::string> failureOf(Body&& body) {
  boost::optional<std::string> failure;
  detail::runGuarded(std::forward<Body>(body), [&](const char* what) { failure = what; });
  return failure;
}

}  // namespace

TolvanGripperDevice::TolvanGripperDevice(boost::shared_ptr<tq3_program_api::ProgramInterface> a_api,
                                         const ptree& a_xml_bundle_node)
    : tq3_bundle_api::CustomDevice(std::move(a_api), a_xml_bundle_node),
      shm_load_(recordName(LOAD_RECORD_SUFFIX)),
      shm_status_(recordName(STATUS_RECORD_SUFFIX)),
      shm_action_(recordName(ACTION_RECORD_SUFFIX)),
      shm_request_id_(recordName(COUNTER_RECORD_SUFFIX)),
      value_monitor_([this] { return monitorReading(); },
                     [this](GripperStatus status) { TolvanGripperDevice::onStatusChange(status); },
                     [this](GripperStatus status) { TolvanGripperDevice::onTick(status); },
                     MONITOR_SLEEP_MS, [this] { onMonitorStopped(); },
                     [this] { onMonitorStarted(); }) {
  toolload_ = program_interface_->variables_->getSystemLoadVar("toolload",
                                                               tq3rc_api::Load::SysId::LOAD_TOOL);
  payload_ = program_interface_->variables_->getSystemLoadVar("payload",
                                                              tq3rc_api::Load::SysId::LOAD_PAYLOAD);

  rpc_methods_[COMMAND_NAME(&TolvanGripperDevice::grip)] = [this](IArgProvider& args) {
    const bool blocking = args.getBool(0);
    boost::optional<Load> payload = args.getLoadOptional(1);
    return grip(blocking, payload);
  };
  rpc_methods_[COMMAND_NAME(&TolvanGripperDevice::release)] = [this](IArgProvider& args) {
    const bool blocking = args.getBool(0);
    return release(blocking);
  };

  tq3_xmlrpc::XmlRpcServer server;
  boost::shared_ptr<tq3_xmlrpc::Method> set_gripper(new SetGripperMethod(this));
  set_gripper_method_ = set_gripper.get();
  server.addMethod("setGripper", set_gripper);
  boost::shared_ptr<tq3_xmlrpc::Method> get_status(new GetStatusMethod(this));
  get_status_method_ = get_status.get();
  server.addMethod("getStatus", get_status);
  boost::shared_ptr<tq3_xmlrpc::Method> get_grip_statistics(new GetGripStatisticsMethod(this));
  get_grip_statistics_method_ = get_grip_statistics.get();
  server.addMethod("getGripStatistics", get_grip_statistics);
  boost::shared_ptr<tq3_xmlrpc::Method> get_incidents(new GetIncidentsMethod(this));
  get_incidents_method_ = get_incidents.get();
  server.addMethod("getIncidents", get_incidents);
  boost::shared_ptr<tq3_xmlrpc::Method> get_incident_trace(new GetIncidentTraceMethod(this));
  get_incident_trace_method_ = get_incident_trace.get();
  server.addMethod("getIncidentTrace", get_incident_trace);
  boost::shared_ptr<tq3_xmlrpc::Method> get_trace(new GetTraceMethod(this));
  get_trace_method_ = get_trace.get();
  server.addMethod("getTrace", get_trace);
}

TolvanGripperDevice::~TolvanGripperDevice() {
  // Nothing may reach this device once its members start going: no bus delivery and no
  // remote call (a call in flight is waited for).
  // A host may give no event bus; then nothing was subscribed.
  if (program_interface_ && program_interface_->events_) {
    program_interface_->events_->unsubscribeAll(this);
  }
  tq3_xmlrpc::XmlRpcServer server;
  server.removeMethod("setGripper", set_gripper_method_);
  server.removeMethod("getStatus", get_status_method_);
  server.removeMethod("getGripStatistics", get_grip_statistics_method_);
  server.removeMethod("getIncidents", get_incidents_method_);
  server.removeMethod("getIncidentTrace", get_incident_trace_method_);
  server.removeMethod("getTrace", get_trace_method_);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

int TolvanGripperDevice::onCreate() {
  // Without an event bus there is no hardware-ready signal to follow.
  if (program_interface_->events_) {
    subscribe<HWReady>([this](const HWReady& signal) { onHWReady(signal); });
  }
  shm_load_.create();
  shm_status_.create();
  shm_action_.create();
  shm_request_id_.create();
  if (auto* action = shm_action_.getData()) action->set(NONE);
  return 0;
}

int TolvanGripperDevice::onDestroy() {
  (void)onDeactivate();
  shm_load_.destroy();
  shm_status_.destroy();
  shm_action_.destroy();
  shm_request_id_.destroy();
  return 0;
}

int TolvanGripperDevice::onBind() {
  shm_load_.attach();
  shm_status_.attach();
  shm_action_.attach();
  shm_request_id_.attach();
  activated_ = true;
  return 0;
}

int TolvanGripperDevice::onUnbind() {
  activated_ = false;
  return 0;
}

CmdResult<void*> TolvanGripperDevice::onMount(const ptree& a_param_tree) {
  ArgProviderXml args(a_param_tree);
  const Load load = args.getLoad(0);
  // A non-finite number or a negative mass would reach the robot's dynamics.
  if (!load.valid()) {
    VQ_ERROR("Invalid mount params");
    return CmdResult<void*>::Error(-1, "Invalid mount parameters.");
  }
  *toolload_ = load;
  mounted_ = true;
  return CmdResult<void*>::Success();
}

CmdResult<void*> TolvanGripperDevice::onUnmount() {
  *toolload_ = zeroLoad();
  mounted_ = false;
  return CmdResult<void*>::Success();
}

void TolvanGripperDevice::onHWReady(const HWReady& /*signal*/) {
  const auto report = [this](const CmdResult<void*>& result) {
    if (result.result_ == tq3_program_api::EXCEPTION) {
      publish(
          tq3_bundle::Exception(getPlux(), getClass(), getLabel(), result.code_, result.message_));
    } else if (result.result_ == tq3_program_api::ERROR) {
      publish(tq3_bundle::Error(getPlux(), getClass(), getLabel(), result.code_, result.message_));
    }
  };
  // Copies: the host's thread may store new trees meanwhile.
  if (const boost::optional<ptree> params = activationParams()) report(activate(*params));
  if (const boost::optional<ptree> params = mountParams()) report(mount(*params));
}

// ---------------------------------------------------------------------------------------
// Activation and I/O configuration

bool TolvanGripperDevice::setDigitalOutput(DUID gpio_id, bool state, unsigned config) {
  tq3rc_api::GPIOInt64 digital_io[1];
  digital_io[0].gpio_id_ = gpio_id;
  digital_io[0].value_ = state ? 1 : 0;
  digital_io[0].config_id_ = config;
  tq3rc_api::CmdTXGPIOParams params;
  params.rc_token_id_ = 0;
  const boost::shared_ptr<IOData>& io_data = program_interface_->rc_api_->io_data_;
  const tq3rc_api::CmdResult result =
      io_data->txGPIO(params, nullptr, 0, digital_io, static_cast<std::uint32_t>(1), 0, 0);
  return result.err_code_ == 0;
}

TolvanGripperDevice::GpioSetup TolvanGripperDevice::gpioSetup() const {
  std::lock_guard<std::mutex> lock(gpio_mutex_);
  return gpio_setup_;
}

void TolvanGripperDevice::setGpioSetup(const GpioSetup& setup) {
  std::lock_guard<std::mutex> lock(gpio_mutex_);
  gpio_setup_ = setup;
  gpio_generation_.fetch_add(1, std::memory_order_release);
}

void TolvanGripperDevice::renewMonitorGpioSetup() {
  std::lock_guard<std::mutex> lock(gpio_mutex_);
  monitor_setup_ = gpio_setup_;
  monitor_generation_ = gpio_generation_.load(std::memory_order_relaxed);
}

bool TolvanGripperDevice::processActivationParams(const ptree& tree) {
  GpioSetup setup = gpioSetup();
  if (!processActivationParams(tree, setup)) return false;
  setGpioSetup(setup);
  return true;
}

bool TolvanGripperDevice::setupGPIO(int robot_generation) {
  GpioSetup setup = gpioSetup();
  if (!setupGPIO(robot_generation, setup)) return false;
  setGpioSetup(setup);
  return true;
}

bool TolvanGripperDevice::processActivationParams(const ptree& tree, GpioSetup& setup) {
  ArgProviderXml args(tree);
  if (args.getArgCount() != EXPECTED_PARAMS) {
    VQ_ERROR("Unexpected param count: actual=" << args.getArgCount()
                                               << ", expected=" << EXPECTED_PARAMS);
    return false;
  }
  return setupGPIO(args.getInt(0), setup);
}

bool TolvanGripperDevice::setupGPIO(int robot_generation, GpioSetup& setup) {
  const boost::optional<GenerationPorts> ports = portsForGeneration(robot_generation);
  if (!ports) return false;
  setup.config_enabled_ = ports->config_enabled;
  setup.config_disabled_ = ports->config_disabled;
  setup.power_supply_duid_ = ports->power_supply;
  setup.suction_port_id_ = ports->suction;
  setup.release_port_id_ = ports->release;
  setup.is_gripped_duid_ = ports->is_gripped;
  if (robot_generation == 2) {
    detail::writeLine("is_gripped_duid_ = " + std::to_string(setup.is_gripped_duid_));
  }
  setup.suction_input = ports->suction_input;
  setup.release_input = ports->release_input;
  setup.configured_ = true;
  return true;
}

CmdResult<void*> TolvanGripperDevice::onActivate(const ptree& a_param_tree) {
  std::lock_guard<std::mutex> lock(activation_mutex_);
  // A re-activation (hardware ready) leaves a running monitor running: restarting it
  // would lose the status change the restart itself causes (its first reading is not
  // reported), and a step failing after the stop would leave commands accepted that
  // nobody carries out. The new configuration takes effect only once every step
  // succeeded; until then the monitor goes on with the one it has.
  const bool reactivation = value_monitor_.running();
  // A worker that did not stop in time is waited for before another one starts.
  if (!reactivation && value_monitor_.holdsThread() && !value_monitor_.stop(MONITOR_TIMEOUT_MS)) {
    VQ_ERROR("Unable to stop monitor thread.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  GpioSetup setup = gpioSetup();
  if (!processActivationParams(a_param_tree, setup)) {
    VQ_ERROR("Invalid activation params");
    return CmdResult<void*>::Error(-1, "Invalid activation parameters.");
  }
  if (!reactivation) setGpioSetup(setup);
  if (!setDigitalOutput(setup.power_supply_duid_, true, setup.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for power (VCC) to true.");
    return CmdResult<void*>::Error(-1, "Unable to enable power supply.");
  }
  if (!setDigitalOutput(setup.suction_port_id_, false, setup.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for grip  to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (!setDigitalOutput(setup.release_port_id_, false, setup.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for release to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (reactivation) {
    setGpioSetup(setup);
  } else {
    stopping_ = false;  // no earlier worker is left: the new one carries out actions
    if (!value_monitor_.start(MONITOR_TIMEOUT_MS)) {
      VQ_ERROR("Unable to start monitor thread.");
      return CmdResult<void*>::Error(-1, "Unable to activate device.");
    }
  }
  activated_ = true;
  return CmdResult<void*>::Success();
}

CmdResult<void*> TolvanGripperDevice::onDeactivate() {
  activated_ = false;
  std::lock_guard<std::mutex> lock(activation_mutex_);
  activated_ = false;  // again: an activation we waited for may have opened the gate
  stopping_ = true;
  if (!value_monitor_.stop(MONITOR_TIMEOUT_MS)) {
    VQ_ERROR("Unable to stop monitor thread.");
  }
  // A cycle that outlasted the wait may be switching an action's outputs: it finishes
  // first, and once the stop request is seen no cycle switches any (onTick), so the
  // outputs stay as this switches them.
  std::lock_guard<std::mutex> switching(switch_mutex_);
  const GpioSetup setup = gpioSetup();
  // Without a configured robot generation there are no ports to switch.
  if (!setup.configured_) return CmdResult<void*>::Success();
  if (!setDigitalOutput(setup.suction_port_id_, false, setup.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for grip (IN1) to false.");
  }
  if (!setDigitalOutput(setup.release_port_id_, false, setup.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for release to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (!setDigitalOutput(setup.power_supply_duid_, false, setup.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for power (VCC) to false.");
  }
  return CmdResult<void*>::Success();
}

// ---------------------------------------------------------------------------------------
// Status

// The reading's common path is inline in the header.
GripperStatus TolvanGripperDevice::getStatus(ReadFailure failure) {
  if (failure.what != nullptr) {
    VQ_ERROR("Unable to read the gripped input: " << failure.what);
  } else {
    constexpr int not_read = -1;  // the line names both readings, neither taken
    VQ_ERROR("Invalid status, gripped: " << not_read << " released: " << not_read);
  }
  return STATUS_ERROR;
}

GripperStatus TolvanGripperDevice::getStatusSharedMemory() {
  const auto mapping = shm_status_.lease();  // held: the host may re-bind meanwhile
  StatusRecord* status = mapping ? mapping->record() : nullptr;
  if (status == nullptr) {
    VQ_ERROR("shm_status_sync not initialized.");
    throw GripperException("Internal error.");
  }
  const GripperStatus value = status->get();
  if (value == STATUS_ERROR) {
    VQ_ERROR("Status could not be read.");
    throw GripperException("Internal error.");
  }
  return value;
}

Number TolvanGripperDevice::isCommon(GripperStatus checkedStatus) {
  return Number(getStatusSharedMemory() == checkedStatus ? 1 : 0);
}

Number TolvanGripperDevice::isReleased() { return isCommon(RELEASED); }
Number TolvanGripperDevice::isGripped() { return isCommon(GRIPPED); }
Number TolvanGripperDevice::isNoPart() { return isCommon(NO_PART); }
Number TolvanGripperDevice::isError() { return isCommon(IDLE_OR_ERROR); }

// ---------------------------------------------------------------------------------------
// Monitor callbacks

void TolvanGripperDevice::monitorReading(double input_volts, GripperStatus status) {
  // The clock is read only while a figure awaits the reading's time.
  const bool timed = statistics_.wantsTime() || recorder_.wantsTime(input_volts, status);
  const GripStatistics::Clock::time_point at =
      timed ? GripStatistics::Clock::now() : GripStatistics::Clock::time_point{};
  const IncidentReason incident = statistics_.recordReading(at, input_volts, status);
  recorder_.record(at, input_volts, status);
  if (incident != IncidentReason::NONE) recorder_.noteIncident(incident, at);
}

GripStatisticsSnapshot TolvanGripperDevice::gripStatistics() const {
  return statistics_.snapshot();
}

bool TolvanGripperDevice::monitorCycling() const { return value_monitor_.cycling(); }

// The tick's common path is inline in the header.
void TolvanGripperDevice::onTick(TickFailure failure) {
  if (failure.taking_action) {
    VQ_ERROR("Unable to take the posted action: " << failure.what);
  } else {
    VQ_ERROR("Unable to publish the status: " << failure.what);
  }
}

void TolvanGripperDevice::onTick(TakenAction taken) {
  const GripperAction requestedAction = taken.action;
  // The request this action answers, for the recorder; unknown (0) where it cannot be read.
  // Read before the switching lock: a poster in another thread or process may hold the
  // counter's lock, and deactivation must not wait behind it.
  std::uint64_t request = 0;
  if (CounterRecord* counter = tick_counter_.record()) {
    detail::runGuarded([&] { request = counter->get(); }, [](const char* /*what*/) {});
  }
  std::lock_guard<std::mutex> switching(switch_mutex_);
  if (stopping_.load()) {
    // Deactivation came between the check and the exchange: the action is left for a
    // monitor that serves the records, unless a newer one was posted meanwhile.
    detail::runGuarded([&] { (void)taken.record->compareExchange(NONE, requestedAction); },
                       [this](const char* what) {
                         onTick(TickFailure{true, what});
                       });
    return;
  }
  const GripStatistics::Clock::time_point taken_at = GripStatistics::Clock::now();
  statistics_.recordAction(taken_at, requestedAction);
  recorder_.actionTaken(taken_at, requestedAction, request);

  const GpioSetup& setup = monitorGpioSetup();
  // A write that throws counts as a refused write.
  const auto switchOutput = [this, &setup](DUID port, bool state) {
    try {
      return setDigitalOutput(port, state, setup.config_enabled_);
    } catch (...) {
      return false;
    }
  };
  if (requestedAction == GRIP) {
    if (!switchOutput(setup.suction_port_id_, true)) {
      VQ_ERROR("Unable to set digital output for grip (IN1) to "
               << "true.");
    }
    if (!switchOutput(setup.release_port_id_, false)) {
      VQ_ERROR("Unable to set digital output for release to false.");
    }
  } else if (requestedAction == RELEASE) {
    if (!switchOutput(setup.release_port_id_, true)) {
      VQ_ERROR("Unable to set digital output for release to "
               << "true.");
    }
    if (!switchOutput(setup.suction_port_id_, false)) {
      VQ_ERROR("Unable to set digital output for grip (IN1) to false.");
    }
  }
}

void TolvanGripperDevice::onMonitorStarted() {
  (void)tick_status_.record();
  (void)tick_action_.record();
  (void)tick_load_.record();
  (void)tick_counter_.record();
}

void TolvanGripperDevice::onMonitorStopped() {
  tick_status_.release();
  tick_action_.release();
  tick_load_.release();
  tick_counter_.release();
  // Here rather than at the next start's first reading: the cycle then checks nothing.
  statistics_.monitorStopped();
  recorder_.monitorStopped();
}

void TolvanGripperDevice::onStatusChange(GripperStatus newStatus) {
  if (newStatus != RELEASED && newStatus != NO_PART && newStatus != GRIPPED) return;
  LoadRecord* load = nullptr;
  SharedMemoryObject<LoadRecord>::Lease load_mapping;  // held: the host may re-bind meanwhile
  if (newStatus == GRIPPED) {
    load_mapping = shm_load_.lease();
    load = load_mapping ? load_mapping->record() : nullptr;
    if (load == nullptr) {
      VQ_ERROR("shm_load_sync not initialized");
      return;
    }
  }
  // Neither the record's lock nor the host's variable may end the monitor.
  if (const auto failure =
          failureOf([&] { *payload_ = load != nullptr ? toLoad(load->get()) : zeroLoad(); })) {
    VQ_ERROR("Unable to update the payload: " << *failure);
  }
}

// ---------------------------------------------------------------------------------------
// Commands

CmdResult<void*> TolvanGripperDevice::grip(bool blocking, boost::optional<Load> payload) {
  return performActionCommon(GRIP, blocking, std::move(payload));
}

CmdResult<void*> TolvanGripperDevice::release(bool blocking) {
  return performActionCommon(RELEASE, blocking, zeroLoad());
}

namespace {

using CounterLease = SharedMemoryObject<CounterRecord>::Lease;
using StatusLease = SharedMemoryObject<StatusRecord>::Lease;
using ActionLease = SharedMemoryObject<ActionRecord>::Lease;

// Whether a status ends a wait for `action`.
bool actionDone(GripperAction action, GripperStatus value) {
  if (action == GRIP) return value == GRIPPED || value == NO_PART;
  return action == RELEASE && value == RELEASED;
}

// Records that were removed or remade (a controller restart, or this instance's own
// records made afresh) and that no live monitor of any process serves will never show
// the result: waiting on them would never end. Each record the request went to counts:
// the action nobody takes, the counter nobody else increments, the status nobody
// publishes. True, said in the log, when one of them is no longer served.
bool requestAbandoned(const char* command, const StatusLease& status, const ActionLease& posted,
                      const CounterLease& counter) {
  if (!status->isServed()) {
    VQ_ERROR_AS(command, "shm_status_sync replaced or removed.");
    return true;
  }
  if (!posted->isServed()) {
    VQ_ERROR_AS(command, "shm_action_sync replaced or removed.");
    return true;
  }
  if (!counter->isServed()) {
    VQ_ERROR_AS(command, "shm_request_id_sync replaced or removed.");
    return true;
  }
  return false;
}

// Waits for the outcome of the request numbered `request_number`, posted to `posted`: its
// status reached, a newer request (Success), or a status error repeated too often or the
// records abandoned (Exception). The leases are the command's, held until it returns; the
// log lines carry the name of `command`.
CmdResult<void*> awaitOutcome(const char* command, GripperAction action,
                              const CounterLease& counter, std::uint64_t request_number,
                              const StatusLease& status, const ActionLease& posted) {
  std::int32_t error_count = 0;
  while (true) {
    // The counter of the records the request went to: a newer request counts only there.
    if (counter->record()->get() != request_number) return CmdResult<void*>::Success();
    if (status == nullptr) {
      VQ_ERROR_AS(command, "shm_status_sync not initialized.");
      return CmdResult<void*>::Exception(-1, "Bad status");
    }
    const GripperStatus value = status->record()->get();
    if (actionDone(action, value)) return CmdResult<void*>::Success();
    if (value == IDLE_OR_ERROR || value == STATUS_ERROR) {
      ++error_count;
      VQ_INFO_AS(command, "Status error on grip, count: " << error_count);
      if (error_count > STATUS_ERRORS_TOLERATED) {
        VQ_ERROR_AS(command, "Status error on grip, repeated too many times");
        return CmdResult<void*>::Exception(-1, "Bad status");
      }
    } else {
      error_count = 0;
    }
    if (requestAbandoned(command, status, posted, counter)) {
      return CmdResult<void*>::Exception(-1, "Bad status");
    }
    std::this_thread::sleep_for(COMMAND_POLL);
  }
}

}  // namespace

CmdResult<void*> TolvanGripperDevice::performActionCommon(GripperAction action, bool blocking,
                                                          boost::optional<Load> payload) {
  if (!activated_) {
    VQ_ERROR("Plux not activated.");
    return CmdResult<void*>::Error(-1, "Plux not activated. Activate Plux.");
  }
  // The command holds the mappings it posts to until it returns: the host may re-bind
  // meanwhile, and the wait must read the records its request is in.
  SharedMemoryObject<LoadRecord>::Lease load;
  if (action == GRIP) {
    load = shm_load_.lease();
    if (load == nullptr) {
      VQ_ERROR("shm_load_sync not initialized");
      return CmdResult<void*>::Exception(-1, "Internal error");
    }
  }
  const auto posted = shm_action_.lease();
  // Records nobody carries out (a restarted controller made new ones, and no live monitor
  // in any process works on the old) are left untouched: posting there would report a
  // success that never happens.
  if (posted != nullptr && !posted->isServed()) {
    VQ_ERROR("shm_action_sync replaced or removed.");
    return CmdResult<void*>::Exception(-1, "Bad status");
  }
  if (load != nullptr) {
    load->record()->set(payload && payload->valid() ? loadDataOf(*payload) : LoadData());
  }
  const auto counter = shm_request_id_.lease();
  if (counter == nullptr) {
    VQ_ERROR("shm_request_id_sync not initialized");
    return CmdResult<void*>::Exception(-1, "Internal error");
  }
  // Leased with the others: the wait reads the status of the records it posted to, also
  // when the host makes them afresh meanwhile.
  const auto status = blocking ? shm_status_.lease() : nullptr;
  const std::uint64_t request_number = counter->record()->increment();
  if (posted == nullptr) {
    VQ_ERROR("shm_action_sync not initialized");
    return CmdResult<void*>::Exception(-1, "Internal error");
  }
  posted->record()->set(action);
  if (!blocking) return CmdResult<void*>::Success();

  return awaitOutcome(__func__, action, counter, request_number, status, posted);
}

// The library's one maker: registered at load, withdrawn at unload. The plug-in's only
// exported symbol (everything else is hidden), so a host may also find it by name.
TOLVAN_GRIPPER_EXPORT tq3_bundle_api_internals::BundleInstanceMaker<TolvanGripperDevice> maker(
    DEVICE_KEY);

}  // namespace vomu_tolvan_gripper
