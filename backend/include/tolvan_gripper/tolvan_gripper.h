// The Tolvan vacuum gripper device: a bundle class the controller's program runtime loads.
//
// A host loads libtolvan_gripper.so; its static initialisation registers a maker under
// DEVICE_KEY with tq3_bundle_api::BundleInstanceFactory, and the host creates devices
// through it. Lifecycle (host calls): onCreate -> onBind -> onActivate -> onMount ...
// onUnmount -> onDeactivate -> onUnbind -> onDestroy. The process that receives onCreate
// makes the four shared records (records.h); processes that receive onBind map them.
// Commands run in any bound or activated process; the monitor of the activated process
// carries them out.
//
// Threads: the host delivers lifecycle calls, commands and status queries on threads of its
// own; the hardware-ready signal arrives on the event bus's worker; remote methods on the
// XML-RPC layer's thread; the monitor callbacks on the monitor thread, every 10 ms. The
// device holds no lock of its own over these: its cross-thread state is two atomic flags
// and the shared records, each record guarded by its own process-shared mutex.
//
// Results: lifecycle callbacks return 0; activation, mounting and commands return a
// CmdResult<void*> (failures carry code -1) and throw nothing of their own. Diagnostics are
// one line each on standard output (log_sink.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "tolvan_gripper/flight_recorder.h"
#include "tolvan_gripper/grip_statistics.h"
#include "tolvan_gripper/load_conversion.h"
#include "tolvan_gripper/periodic_thread.h"
#include "tolvan_gripper/records.h"
#include "tolvan_gripper/shared_memory.h"
#include "tolvan_gripper/value_monitor.h"
#include "tq3_bundle/events.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3_program_api/program_interface.h"
#include "tq3_xmlrpc/xmlrpc.h"
#include "tq3rc_api/io_data.h"

/// Marks the plug-in's exported symbols; it is built with hidden visibility.
#define TOLVAN_GRIPPER_EXPORT __attribute__((visibility("default")))

namespace vomu_tolvan_gripper {

namespace detail {

/// Runs `body`; if it throws, hands `failed` what it threw as text (valid during that call
/// only) and returns false. For the monitor's steps, which must go on whatever the I/O
/// service, the records or the host's variables throw.
template <typename Body, typename Failed>
[[gnu::always_inline]] inline bool runGuarded(Body&& body, Failed&& failed) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  return false;
}

}  // namespace detail

/// The class key the library registers its maker under.
constexpr const char* DEVICE_KEY = "vomu_tolvan_gripper::TolvanGripperDevice";

/// Thrown by the status queries where the shared status cannot be read. The device's own
/// exception, not the records' contract's (contract_error.h).
class GripperException : public std::exception {
 public:
  /// Stores "vomu_tolvan_gripper::GripperException: " followed by `message`.
  /// @throw std::bad_alloc when the text cannot be allocated.
  explicit GripperException(const std::string& message)
      : msg_("vomu_tolvan_gripper::GripperException: " + message) {}
  /// The stored text; any thread.
  const char* what() const noexcept override { return msg_.c_str(); }
  /// The stored text, "vomu_tolvan_gripper::GripperException: " and the message; any thread.
  const std::string& msg() const noexcept { return msg_; }

 private:
  std::string msg_;
};

/// The tests' way into a device's private state; defined only by the tests.
struct TolvanGripperDeviceTestAccess;
// The remote methods "setGripper" and "getStatus" (the plug-in's own remote_methods.h).
class SetGripperMethod;
class GetStatusMethod;

/// The vacuum gripper device. Hosts create it through the registered maker and hold it in
/// the shared handle the maker returns.
class TolvanGripperDevice : public tq3_bundle_api::CustomDevice {
 public:
  using ptree = boost::property_tree::ptree;
  template <typename T>
  using CmdResult = tq3_program_api::CmdResult<T>;
  using Load = tq3_program_api::Load;
  using Number = tq3_program_api::Number;
  using DUID = tq3rc_api::DUID;

  /// Wires the device: program variables "toolload" and "payload", the commands "grip" and
  /// "release", the remote methods "setGripper", "getStatus", "getGripStatistics",
  /// "getIncidents", "getIncidentTrace" and "getTrace" (remote_methods.h,
  /// grip_statistics_method.h, trace_methods.h), and the monitor (built, not started).
  /// Touches no shared memory, I/O or thread. Called by the maker on the host's thread;
  /// whatever the host SDK throws passes on.
  TolvanGripperDevice(boost::shared_ptr<tq3_program_api::ProgramInterface> a_api,
                      const ptree& a_xml_bundle_node);
  /// Withdraws this device's six remote methods (waiting for calls in flight), so that no
  /// remote call reaches a destroyed device. Newer devices' registrations stay.
  ///
  /// What a derived class may rely on: the remote methods ("setGripper", "getStatus",
  /// "getGripStatistics" and the three of the flight recorder) reach only this class's part,
  /// through non-virtual calls ("setGripper" runs TolvanGripperDevice::grip and ::release,
  /// not an override). So a remote call may still be in flight while the derived destructor
  /// runs, but it never touches the derived part or calls an override; once this destructor
  /// has returned, no remote call is running or will start. The command-table entries
  /// ("grip", "release") call the overrides virtually: the host must not invoke them on a
  /// device it destroys.
  ~TolvanGripperDevice() override;

  // --- Lifecycle: called by the host on its lifecycle thread, one call at a time --------

  /// Subscribes to hardware ready (when the host gave an event bus), creates the four records
  /// afresh and posts NONE. Returns 0; a record that cannot be made (no room in the
  /// shared-memory folder: ENOSPC; a name another user holds) throws
  /// boost::interprocess::interprocess_exception naming the record, and leaves no half-made
  /// record under its name.
  int onCreate() override;
  /// Deactivates (whatever the state) and removes the four records' names. Returns 0.
  int onDestroy() override;
  /// Maps the four records (keeping the mapping of a record already mapped) and opens the
  /// command gate. Returns 0; a missing record, or one that is not trusted (not this user's
  /// or root's, writable by others, more than one link) or not of the record's size, throws
  /// boost::interprocess::interprocess_exception naming it; the gate stays as it was.
  int onBind() override;
  /// Closes the command gate. Returns 0.
  int onUnbind() override;
  /// Configures the ports for the robot generation in `a_param_tree` (one integer, 1 or 2),
  /// switches power on and grip and release off, starts the monitor and opens the gate.
  /// Error(-1) when the parameters are invalid or an output or the monitor fails. Also runs
  /// on the event bus's worker when hardware ready re-applies it; never overlaps
  /// onDeactivate.
  CmdResult<void*> onActivate(const ptree& a_param_tree) override;
  /// Closes the gate, stops the monitor and switches grip, release and power off (nothing
  /// to switch before a robot generation was configured). Error(-1) when the release output
  /// cannot be switched off; other failures are logged.
  CmdResult<void*> onDeactivate() override;
  /// Sets the robot's tool load from argument 0 of `a_param_tree` (a Load). Success.
  CmdResult<void*> onMount(const ptree& a_param_tree) override;
  /// Sets the robot's tool load back to the zero load. Success.
  CmdResult<void*> onUnmount() override;

  // --- Robot-program commands: any host thread; refused (Error -1) while the gate is shut -

  /// Stores `payload` (or the zero load) for the monitor to apply once gripped and posts
  /// GRIP. Blocking: returns once the status is GRIPPED or NO_PART, or another request
  /// posted to the same records supersedes this one. Exception(-1): a record is missing
  /// ("Internal error"); the status stays unreadable, or a record the request went to
  /// (action, counter, status) is no longer served ("Bad status"). Records are served
  /// while they are the objects under their names or a running monitor of any process
  /// works on them (it holds a shared lock on each object it serves); a command finding
  /// its action record unserved before posting writes nothing.
  virtual CmdResult<void*> grip(bool blocking, boost::optional<Load> payload);
  /// Posts RELEASE; blocking: returns once the status is RELEASED or superseded. Results as
  /// for grip().
  virtual CmdResult<void*> release(bool blocking);

  // --- Status queries: any host thread; Number 1 or 0 -----------------------------------
  // Each throws GripperException when the shared status is missing or reads STATUS_ERROR.

  virtual Number isReleased();
  virtual Number isGripped();
  virtual Number isNoPart();
  /// 1 while nothing has been published yet (IDLE_OR_ERROR).
  virtual Number isError();

  // --- Read-only views for hosts (inline: no symbol needed across dlopen) ---------------

  /// The command gate: set by onBind and a successful onActivate.
  bool activated() const { return activated_.load(); }
  /// Whether a tool load is mounted.
  bool mounted() const { return mounted_.load(); }

  // --- Grip quality, for the plug-in's own remote method (any thread, never blocks) -----

  /// A copy of what this process's monitor measured so far (all zero and -1 where it never
  /// ran).
  GripStatisticsSnapshot gripStatistics() const;
  /// Whether this process's monitor is cycling.
  bool monitorCycling() const;
  /// The monitor's recent readings and incidents (flight_recorder.h); readers copy from it
  /// without stopping the monitor. Empty where it never ran.
  const FlightRecorder& flightRecorder() const { return recorder_; }

 protected:
  // --- The device's own steps, for its callbacks and command entries ---------------------

  /// Hardware ready (event bus worker): re-applies the stored activation and mount
  /// parameters and publishes an Error or Exception event for a failed one.
  void onHWReady(const tq3_bundle::HWReady& signal);
  /// Writes one output; false when the I/O service refuses. May throw what it throws.
  bool setDigitalOutput(DUID gpio_id, bool state, unsigned config);
  /// Checks for exactly one argument and configures that robot generation; false if not,
  /// and the configuration is unchanged.
  bool processActivationParams(const ptree& tree);
  /// Fills the port table of generation 1 or 2; false for any other value, and nothing
  /// changes.
  bool setupGPIO(int robot_generation);
  /// The body of grip and release.
  CmdResult<void*> performActionCommon(GripperAction action, bool blocking,
                                       boost::optional<Load> payload);
  /// Reads the gripped input from the I/O service (monitor thread): GRIPPED, RELEASED, or
  /// STATUS_ERROR when the input is not among the records or a read of the I/O service
  /// throws (that is logged). Never throws.
  [[gnu::always_inline]] GripperStatus getStatus() {
    double input_volts = 0.0;
    return getStatus(input_volts);
  }
  /// getStatus, also giving the input's value (NaN when none was read). Inline, as are
  /// monitorReading and onTick: each runs in its caller's frame (the monitor's callback).
  [[gnu::always_inline]] GripperStatus getStatus(double& input_volts);
  /// The monitor's get function: getStatus, measured into the grip statistics and the
  /// flight recorder. Monitor thread only.
  [[gnu::always_inline]] GripperStatus monitorReading();
  /// The status the monitor last published. Throws GripperException when the record is
  /// missing or holds STATUS_ERROR.
  GripperStatus getStatusSharedMemory();
  Number isCommon(GripperStatus checkedStatus);
  /// Monitor thread, on a changed reading: the payload follows the status. Never throws.
  void onStatusChange(GripperStatus newStatus);
  /// Monitor thread, every reading: publishes it and carries out a posted action. Never
  /// throws.
  [[gnu::always_inline]] void onTick(GripperStatus newStatus);
  /// Monitor thread, once it stopped cycling: lets go of the tick's leases and ends the
  /// grip statistics' run.
  void onMonitorStopped();

 private:
  friend struct TolvanGripperDeviceTestAccess;
  friend class SetGripperMethod;
  friend class GetStatusMethod;

  // The cycle's rare steps, out of line so that its common path stays small. Each keeps
  // the name of the callback it belongs to, which its log lines show.
  /// What a reading threw, or null: the input is not among the records.
  struct ReadFailure {
    const char* what;
  };
  /// Logs the failed reading; returns STATUS_ERROR.
  [[gnu::cold, gnu::noinline]] GripperStatus getStatus(ReadFailure failure);
  /// A step of the tick that threw `what`.
  struct TickFailure {
    bool taking_action;  ///< the exchange of the posted action, else the status's publishing
    const char* what;
  };
  [[gnu::cold, gnu::noinline]] void onTick(TickFailure failure);
  /// An action the tick took (GRIP or RELEASE; NONE and anything else switch nothing) from
  /// `record`.
  struct TakenAction {
    GripperAction action;
    ActionRecord* record;
  };
  /// Counts it into the statistics and switches the outputs; puts it back into the record
  /// unswitched (unless a newer one was posted) once a stop has been requested.
  [[gnu::noinline]] void onTick(TakenAction taken);
  /// A reading that is no repeat: measured into the statistics and recorded.
  [[gnu::noinline]] void monitorReading(double input_volts, GripperStatus status);
  /// The input's value above which the part counts as held.
  static constexpr double GRIPPED_THRESHOLD = 12.0;

  /// The I/O configuration of the configured robot generation. All zero and not
  /// `configured_` until setupGPIO succeeds; deactivation switches nothing until then.
  struct GpioSetup {
    DUID power_supply_duid_ = 0;
    DUID power_supply_enabled_ = 0;
    DUID power_supply_disabled_ = 0;
    DUID suction_port_id_ = 0;
    DUID release_port_id_ = 0;
    DUID is_gripped_duid_ = 0;
    std::int32_t suction_input = 0;
    std::int32_t release_input = 0;
    std::int32_t iopath = 0;
    std::uint32_t config_enabled_ = 0;
    std::uint32_t config_disabled_ = 0;
    bool configured_ = false;
  };

  boost::shared_ptr<Load> toolload_;
  boost::shared_ptr<Load> payload_;
  std::atomic<bool> activated_{false};
  std::atomic<bool> mounted_{false};
  SharedMemoryObject<LoadRecord> shm_load_;
  SharedMemoryObject<StatusRecord> shm_status_;
  SharedMemoryObject<ActionRecord> shm_action_;
  SharedMemoryObject<CounterRecord> shm_request_id_;
  // The monitor's leases of the four records, kept from one cycle to the next (the
  // lock-free check costs a cycle one load each) and let go by the monitor's worker when it
  // stops, so that a mapping the host replaces meanwhile is not kept mapped. They also
  // serve what they hold (Mapping::serve()): from the monitor's start until it stops,
  // commands of any process find the records this monitor works on served, named or not.
  // Taken on the monitor's worker only; declared before the monitor, which lets them go on
  // its worker until its thread is joined.
  SharedMemoryObject<StatusRecord>::HeldLease tick_status_{shm_status_, true};
  SharedMemoryObject<ActionRecord>::HeldLease tick_action_{shm_action_, true};
  SharedMemoryObject<LoadRecord>::HeldLease tick_load_{shm_load_, true};
  SharedMemoryObject<CounterRecord>::HeldLease tick_counter_{shm_request_id_, true};
  /// Monitor thread, before its first reading: takes (and so serves) the four leases.
  void onMonitorStarted();
  // Set by deactivation before it stops the monitor, cleared by activation before it
  // starts one: a cycle still under way then takes no action. switch_mutex_ is held while
  // the tick switches the outputs of an action it took, and by deactivation while it
  // switches them off, so that no cycle switches anything after deactivation did.
  std::atomic<bool> stopping_{false};
  std::mutex switch_mutex_;
  /// A copy of the I/O configuration, taken under its lock. Any thread.
  GpioSetup gpioSetup() const;
  /// The configuration as the monitor's reading and tick use it: their own copy, renewed
  /// under the lock only when a newer configuration was installed, so a cycle normally
  /// takes no lock. For the one thread that runs those two at a time (the monitor's).
  const GpioSetup& monitorGpioSetup() {
    if (__builtin_expect(gpio_generation_.load(std::memory_order_acquire) != monitor_generation_,
                         0)) {
      renewMonitorGpioSetup();
    }
    return monitor_setup_;
  }
  [[gnu::noinline]] void renewMonitorGpioSetup();

  // Written under gpio_mutex_, which the monitor takes to copy it, so a re-activation never
  // shows it half-written; every write counts gpio_generation_ up.
  GpioSetup gpio_setup_;
  std::atomic<std::uint64_t> gpio_generation_{0};
  // The monitor's copy and the generation it was taken at (none yet: a value never used).
  GpioSetup monitor_setup_;
  std::uint64_t monitor_generation_ = UINT64_MAX;
  // Written by the monitor only; declared before it, so it outlives the worker.
  GripStatistics statistics_;
  FlightRecorder recorder_;
  ValueMonitor<GripperStatus> value_monitor_;

  bool processActivationParams(const ptree& tree, GpioSetup& setup);
  bool setupGPIO(int robot_generation, GpioSetup& setup);
  void setGpioSetup(const GpioSetup& setup);

  mutable std::mutex gpio_mutex_;
  // Activation may run on the event bus's thread (hardware ready) while the host
  // deactivates: one at a time, so the monitor is never started and stopped at once.
  std::mutex activation_mutex_;
  // Identities of the remote methods this device registered, to withdraw only those.
  const tq3_xmlrpc::Method* set_gripper_method_ = nullptr;
  const tq3_xmlrpc::Method* get_status_method_ = nullptr;
  const tq3_xmlrpc::Method* get_grip_statistics_method_ = nullptr;
  const tq3_xmlrpc::Method* get_incidents_method_ = nullptr;
  const tq3_xmlrpc::Method* get_incident_trace_method_ = nullptr;
  const tq3_xmlrpc::Method* get_trace_method_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The monitor cycle's common path

inline GripperStatus TolvanGripperDevice::getStatus(double& input_volts) {
  const DUID is_gripped_duid = monitorGpioSetup().is_gripped_duid_;
  // The input's value as its last record gives it; the status is decided once, after the
  // scan, so that a record costs a compare.
  bool found = false;
  double value = 0.0;
  // A read that throws is a reading without the input, not the end of the monitor.
  const bool read = detail::runGuarded(
      [&] {
        program_interface_->rc_api_->refreshIO(0);
        tq3rc_api::IOData& io_data = *program_interface_->rc_api_->io_data_;
        const std::int32_t gpio_float_count =
            io_data.getGPIOFloatCount(tq3rc_api::IOData::IOTARGET_ALL);
        for (std::int32_t i = 0; i < gpio_float_count; ++i) {
          const boost::shared_ptr<const tq3rc_api::GPIOFloat> record =
              io_data.getGPIOFloat(i, tq3rc_api::IOData::IOTARGET_ALL);
          if (record && record->gpio_id_ == is_gripped_duid) {
            value = record->value_;
            found = true;
          }
        }
      },
      [this](const char* what) { getStatus(ReadFailure{what}); });
  if (!read || !found) {
    input_volts = std::numeric_limits<double>::quiet_NaN();  // a read cut short is no reading
    return read ? getStatus(ReadFailure{nullptr}) : STATUS_ERROR;
  }
  input_volts = value;
  return value > GRIPPED_THRESHOLD ? GRIPPED : RELEASED;
}

inline GripperStatus TolvanGripperDevice::monitorReading() {
  double input_volts = 0.0;
  const GripperStatus status = getStatus(input_volts);
  // Nearly every reading repeats the last one with nothing pending: two compares here, and
  // a count in the flight recorder's newest row.
  if (!statistics_.repeats(input_volts, status)) {
    monitorReading(input_volts, status);
  } else {
    recorder_.repeat();
  }
  return status;
}

inline void TolvanGripperDevice::onTick(GripperStatus newStatus) {
  // The monitor must keep running whatever a record's lock throws: the status stays
  // unpublished this cycle, and an action the exchange could not take stays posted.
  // Held leases: the host may re-bind while this cycle uses the records; a mapping it
  // installs is taken up at the next cycle.
  if (StatusRecord* status = tick_status_.record()) {
    detail::runGuarded([&] { status->set(newStatus); },
                       [this](const char* what) {
                         onTick(TickFailure{false, what});
                       });
  }
  // Follows the host's re-binds, so that the records served are the ones worked on.
  (void)tick_load_.record();
  (void)tick_counter_.record();
  ActionRecord* action = tick_action_.record();
  // Once deactivation asked the monitor to stop, an action stays posted: deactivation
  // switches the outputs off, and nothing may switch them on after it.
  if (action == nullptr || stopping_.load()) return;
  GripperAction requested_action = NONE;
  if (!detail::runGuarded([&] { requested_action = action->exchange(NONE); },
                          [this](const char* what) {
                            onTick(TickFailure{true, what});
                          })) {
    return;
  }
  if (requested_action != NONE) onTick(TakenAction{requested_action, action});
}

}  // namespace vomu_tolvan_gripper
