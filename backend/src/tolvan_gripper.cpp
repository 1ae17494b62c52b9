#include "tolvan_gripper/tolvan_gripper.h"

#include <chrono>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "log.h"

namespace vomu_tolvan_gripper {

using tq3_program_api::ArgProviderXml;
using tq3_program_api::IArgProvider;
using tq3rc_api::IOData;

namespace detail {
void writeLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}
}  // namespace detail

namespace {

constexpr std::size_t EXPECTED_PARAMS = 1;
constexpr int MONITOR_SLEEP_MS = 10;
constexpr int MONITOR_TIMEOUT_MS = 500;
constexpr double GRIPPED_THRESHOLD = 12.0;
constexpr std::uint32_t CONFIG_ENABLED = 0x08010018u;
constexpr std::uint32_t CONFIG_DISABLED = 0x08010000u;
// The second generation reports a held part on a fixed input id, not one built with IPORT.
constexpr DUID GEN2_IS_GRIPPED_DUID = 3152406u;

/// A command's name is what follows the first "::" of its member reference.
std::string commandName(const std::string& member_reference) {
  const std::size_t pos = member_reference.find("::");
  return pos == std::string::npos ? member_reference : member_reference.substr(pos + 2);
}
#define COMMAND_NAME(member) commandName(#member)

}  // namespace

TolvanGripperDevice::TolvanGripperDevice(boost::shared_ptr<tq3_program_api::ProgramInterface> a_api,
                                         const ptree& a_xml_bundle_node)
    : tq3_bundle_api::CustomDevice(a_api, a_xml_bundle_node),
      shm_load_(std::string(SHM_PREFIX) + ".load"),
      shm_status_(std::string(SHM_PREFIX) + ".status"),
      shm_action_(std::string(SHM_PREFIX) + ".action"),
      shm_request_id_(std::string(SHM_PREFIX) + ".request_increment"),
      value_monitor_([this] { return TolvanGripperDevice::getStatus(); },
                     [this](GripperStatus status) { TolvanGripperDevice::onStatusChange(status); },
                     [this](GripperStatus status) { TolvanGripperDevice::onTick(status); },
                     MONITOR_SLEEP_MS) {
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

  class SetGripperMethod : public tq3_xmlrpc::Method {
   public:
    explicit SetGripperMethod(TolvanGripperDevice* device) : device_(device) {}
    tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override {
      using tq3_xmlrpc::Value;
      VQ_INFO("RPC/Settings gripper to: " << (a_params.getBool(0) ? "grip" : "release"));
      try {
        if (!device_->activated_) return Value(Value::Int(0));
        if (a_params.getBool(0)) {
          device_->grip(false, Load(boost::shared_ptr<tq3_program_api::LoadOwner>()));
        } else {
          device_->release(false);
        }
        return Value(Value::Int(1));
      } catch (const std::exception&) {
        return Value(Value::Int(-1));
      }
    }

   private:
    TolvanGripperDevice* device_;
  };

  class GetStatusMethod : public tq3_xmlrpc::Method {
   public:
    explicit GetStatusMethod(TolvanGripperDevice* device) : device_(device) {}
    tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& /*a_params*/) override {
      using tq3_xmlrpc::Value;
      Value::Struct values;
      try {
        const GripperStatus status =
            device_->activated_ ? device_->getStatusSharedMemory() : IDLE_OR_ERROR;
        std::int32_t status_int = 0;
        switch (status) {
          case GRIPPED:
            status_int = 1;
            break;
          case NO_PART:
            status_int = 2;
            break;
          case RELEASED:
            status_int = 3;
            break;
          default:
            status_int = 0;
            break;
        }
        values["success"] = Value(Value::Int(1));
        values["status"] = Value(Value::Int(status_int));
        values["activated"] = Value(Value::Int(device_->activated_ ? 1 : 0));
        values["mounted"] = Value(Value::Int(device_->mounted_ ? 1 : 0));
        return Value(values);
      } catch (const std::exception&) {
        values["success"] = Value(Value::Int(0));
        return Value(values);
      }
    }

   private:
    TolvanGripperDevice* device_;
  };

  tq3_xmlrpc::XmlRpcServer server;
  boost::shared_ptr<tq3_xmlrpc::Method> set_gripper(new SetGripperMethod(this));
  set_gripper_method_ = set_gripper.get();
  server.addMethod("setGripper", set_gripper);
  boost::shared_ptr<tq3_xmlrpc::Method> get_status(new GetStatusMethod(this));
  get_status_method_ = get_status.get();
  server.addMethod("getStatus", get_status);
}

TolvanGripperDevice::~TolvanGripperDevice() {
  // Nothing may reach this device once its members start going: no bus delivery and no
  // remote call (a call in flight is waited for).
  program_interface_->events_->unsubscribeAll(this);
  tq3_xmlrpc::XmlRpcServer server;
  server.removeMethod("setGripper", set_gripper_method_);
  server.removeMethod("getStatus", get_status_method_);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

int TolvanGripperDevice::onCreate() {
  subscribe<HWReady>([this](const HWReady& signal) { onHWReady(signal); });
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
  // activate() and mount() store their argument in the optional they were read from:
  // pass copies, not the stored trees.
  if (activation_params_) {
    const ptree params = *activation_params_;
    report(activate(params));
  }
  if (mount_params_) {
    const ptree params = *mount_params_;
    report(mount(params));
  }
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

bool TolvanGripperDevice::processActivationParams(const ptree& tree) {
  ArgProviderXml args(tree);
  if (args.getArgCount() != EXPECTED_PARAMS) {
    VQ_ERROR("Unexpected param count: actual=" << args.getArgCount()
                                               << ", expected=" << EXPECTED_PARAMS);
    return false;
  }
  return setupGPIO(args.getInt(0));
}

bool TolvanGripperDevice::setupGPIO(int robot_generation) {
  using SysId = IOData::SysId;
  switch (robot_generation) {
    case 1:
      gpio_setup_.config_enabled_ = CONFIG_ENABLED;
      gpio_setup_.config_disabled_ = CONFIG_DISABLED;
      gpio_setup_.power_supply_duid_ = SysId::OPORT(1, SysId::TOOLBOARD, SysId::PSU);
      gpio_setup_.suction_port_id_ = SysId::OPORT(3, SysId::TOOLBOARD, SysId::DIGITAL);
      gpio_setup_.release_port_id_ = SysId::OPORT(2, SysId::TOOLBOARD, SysId::DIGITAL);
      gpio_setup_.is_gripped_duid_ = SysId::IPORT(3, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE);
      gpio_setup_.suction_input = 0;
      gpio_setup_.release_input = 1;
      gpio_setup_.configured_ = true;
      return true;
    case 2:
      gpio_setup_.config_enabled_ = CONFIG_ENABLED;
      gpio_setup_.config_disabled_ = CONFIG_DISABLED;
      gpio_setup_.power_supply_duid_ = SysId::OPORT(1, SysId::TOOLBOARD, SysId::PSU);
      gpio_setup_.suction_port_id_ = SysId::OPORT(2, SysId::TOOLBOARD, SysId::PSU);
      gpio_setup_.release_port_id_ = SysId::OPORT(3, SysId::TOOLBOARD, SysId::PSU);
      gpio_setup_.is_gripped_duid_ = GEN2_IS_GRIPPED_DUID;
      detail::writeLine("is_gripped_duid_ = " + std::to_string(gpio_setup_.is_gripped_duid_));
      gpio_setup_.suction_input = 5;
      gpio_setup_.release_input = 8;
      gpio_setup_.configured_ = true;
      return true;
    default:
      return false;
  }
}

CmdResult<void*> TolvanGripperDevice::onActivate(const ptree& a_param_tree) {
  std::lock_guard<std::mutex> lock(activation_mutex_);
  // A repeated activation (hardware ready) must not rewrite the ports under a running
  // monitor, nor start a second one: stop the running monitor first.
  const bool was_running = value_monitor_.holdsThread();
  if (was_running && !value_monitor_.stop(MONITOR_TIMEOUT_MS)) {
    VQ_ERROR("Unable to stop monitor thread.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  // Refused parameters leave the earlier configuration in place: a device that was
  // running goes on serving it rather than take commands that nothing carries out.
  bool params_ok = false;
  try {
    params_ok = processActivationParams(a_param_tree);
  } catch (...) {
    if (was_running) (void)value_monitor_.start(MONITOR_TIMEOUT_MS);
    throw;
  }
  if (!params_ok) {
    VQ_ERROR("Invalid activation params");
    if (was_running) (void)value_monitor_.start(MONITOR_TIMEOUT_MS);
    return CmdResult<void*>::Error(-1, "Invalid activation parameters.");
  }
  if (!setDigitalOutput(gpio_setup_.power_supply_duid_, true, gpio_setup_.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for power (VCC) to true.");
    return CmdResult<void*>::Error(-1, "Unable to enable power supply.");
  }
  if (!setDigitalOutput(gpio_setup_.suction_port_id_, false, gpio_setup_.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for grip  to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (!setDigitalOutput(gpio_setup_.release_port_id_, false, gpio_setup_.config_enabled_)) {
    VQ_ERROR("Unable to set digital output for release to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (!value_monitor_.start(MONITOR_TIMEOUT_MS)) {
    VQ_ERROR("Unable to start monitor thread.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  activated_ = true;
  return CmdResult<void*>::Success();
}

CmdResult<void*> TolvanGripperDevice::onDeactivate() {
  activated_ = false;
  std::lock_guard<std::mutex> lock(activation_mutex_);
  activated_ = false;  // again: an activation we waited for may have opened the gate
  if (!value_monitor_.stop(MONITOR_TIMEOUT_MS)) {
    VQ_ERROR("Unable to stop monitor thread.");
  }
  // Without a configured robot generation there are no ports to switch.
  if (!gpio_setup_.configured_) return CmdResult<void*>::Success();
  if (!setDigitalOutput(gpio_setup_.suction_port_id_, false, gpio_setup_.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for grip (IN1) to false.");
  }
  if (!setDigitalOutput(gpio_setup_.release_port_id_, false, gpio_setup_.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for release to false.");
    return CmdResult<void*>::Error(-1, "Unable to activate device.");
  }
  if (!setDigitalOutput(gpio_setup_.power_supply_duid_, false, gpio_setup_.config_disabled_)) {
    VQ_ERROR("Unable to set digital output for power (VCC) to false.");
  }
  return CmdResult<void*>::Success();
}

// ---------------------------------------------------------------------------------------
// Status

GripperStatus TolvanGripperDevice::getStatus() {
  std::int32_t gripped = -1;
  std::int32_t released = -1;
  program_interface_->rc_api_->refreshIO(0);
  IOData& io_data = *program_interface_->rc_api_->io_data_;
  const std::int32_t gpio_float_count = io_data.getGPIOFloatCount(IOData::IOTARGET_ALL);
  for (std::int32_t i = 0; i < gpio_float_count; ++i) {
    const boost::shared_ptr<const tq3rc_api::GPIOFloat> record =
        io_data.getGPIOFloat(i, IOData::IOTARGET_ALL);
    if (!record) continue;
    if (record->gpio_id_ == gpio_setup_.is_gripped_duid_) {
      gripped = record->value_ > GRIPPED_THRESHOLD ? 1 : 0;
      released = record->value_ < GRIPPED_THRESHOLD ? 1 : 0;
    }
  }
  if (gripped == -1 || released == -1) {
    VQ_ERROR("Invalid status, gripped: " << gripped << " released: " << released);
    return STATUS_ERROR;
  }
  return gripped == 1 ? GRIPPED : RELEASED;
}

GripperStatus TolvanGripperDevice::getStatusSharedMemory() {
  SynchronizedData<GripperStatus>* status = shm_status_.getData();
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

void TolvanGripperDevice::onTick(GripperStatus newStatus) {
  if (auto* status = shm_status_.getData()) status->set(newStatus);
  auto* action = shm_action_.getData();
  if (action == nullptr) return;
  const GripperAction requestedAction = action->exchange(NONE);

  // The monitor must keep running whatever the I/O service does: a write that throws
  // counts as a refused write.
  const auto switchOutput = [this](DUID port, bool state) {
    try {
      return setDigitalOutput(port, state, gpio_setup_.config_enabled_);
    } catch (const std::exception&) {
      return false;
    }
  };
  if (requestedAction == GRIP) {
    if (!switchOutput(gpio_setup_.suction_port_id_, true)) {
      VQ_ERROR("Unable to set digital output for grip (IN1) to "
               << "true.");
    }
    if (!switchOutput(gpio_setup_.release_port_id_, false)) {
      VQ_ERROR("Unable to set digital output for release to false.");
    }
  } else if (requestedAction == RELEASE) {
    if (!switchOutput(gpio_setup_.release_port_id_, true)) {
      VQ_ERROR("Unable to set digital output for release to "
               << "true.");
    }
    if (!switchOutput(gpio_setup_.suction_port_id_, false)) {
      VQ_ERROR("Unable to set digital output for grip (IN1) to false.");
    }
  }
}

void TolvanGripperDevice::onStatusChange(GripperStatus newStatus) {
  if (newStatus == RELEASED || newStatus == NO_PART) {
    *payload_ = zeroLoad();
  } else if (newStatus == GRIPPED) {
    auto* load = shm_load_.getData();
    if (load == nullptr) {
      VQ_ERROR("shm_load_sync not initialized");
      return;
    }
    *payload_ = load->get().toLoad();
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

CmdResult<void*> TolvanGripperDevice::performActionCommon(GripperAction action, bool blocking,
                                                          boost::optional<Load> payload) {
  if (!activated_) {
    VQ_ERROR("Plux not activated.");
    return CmdResult<void*>::Error(-1, "Plux not activated. Activate Plux.");
  }
  if (action == GRIP) {
    auto* load = shm_load_.getData();
    if (load == nullptr) {
      VQ_ERROR("shm_load_sync not initialized");
      return CmdResult<void*>::Exception(-1, "Internal error");
    }
    if (payload && payload->valid()) {
      load->set(LoadData(*payload));
    } else {
      load->set(LoadData());
    }
  }
  auto* request_id = shm_request_id_.getData();
  if (request_id == nullptr) {
    VQ_ERROR("shm_request_id_sync not initialized");
    return CmdResult<void*>::Exception(-1, "Internal error");
  }
  const std::uint64_t request_number = request_id->increment();
  auto* posted = shm_action_.getData();
  if (posted == nullptr) {
    VQ_ERROR("shm_action_sync not initialized");
    return CmdResult<void*>::Exception(-1, "Internal error");
  }
  posted->set(action);
  if (!blocking) return CmdResult<void*>::Success();

  std::int32_t error_count = 0;
  while (true) {
    if (request_id->get() != request_number) return CmdResult<void*>::Success();
    auto* status_record = shm_status_.getData();
    if (status_record == nullptr) {
      VQ_ERROR("shm_status_sync not initialized.");
      return CmdResult<void*>::Exception(-1, "Bad status");
    }
    const GripperStatus status = status_record->get();
    if (action == GRIP && (status == GRIPPED || status == NO_PART)) {
      return CmdResult<void*>::Success();
    }
    if (action == RELEASE && status == RELEASED) return CmdResult<void*>::Success();
    if (status == IDLE_OR_ERROR || status == STATUS_ERROR) {
      ++error_count;
      VQ_INFO("Status error on grip, count: " << error_count);
      if (error_count > 3) {
        VQ_ERROR("Status error on grip, repeated too many times");
        return CmdResult<void*>::Exception(-1, "Bad status");
      }
    } else {
      error_count = 0;
    }
    // A controller that died and was restarted made new records under the names; no
    // monitor serves the ones mapped here any more, so waiting on them would never end.
    if (!shm_status_.mapsCurrentObject()) {
      VQ_ERROR("shm_status_sync replaced or removed.");
      return CmdResult<void*>::Exception(-1, "Bad status");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(10000));
  }
}

// The library's one maker: registered at load, withdrawn at unload.
static tq3_bundle_api_internals::BundleInstanceMaker<TolvanGripperDevice> maker(DEVICE_KEY);

}  // namespace vomu_tolvan_gripper
