// The Tolvan vacuum gripper device: a bundle class the controller's program runtime loads.
//
// Lifecycle (host calls): onCreate -> onBind -> onActivate -> onMount ... onUnmount ->
// onDeactivate -> onUnbind -> onDestroy. The process that receives onCreate makes the four
// shared records; processes that receive onBind map them. Commands run in any bound or
// activated process; the monitor of the activated process carries them out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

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

using boost::property_tree::ptree;
using tq3_bundle::HWReady;
using tq3_program_api::CmdResult;
using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;
using DUID = tq3rc_api::DUID;

/// The class key the library registers its maker under.
constexpr const char* DEVICE_KEY = "vomu_tolvan_gripper::TolvanGripperDevice";
/// Thrown where the shared status cannot be read.
class GripperException : public std::exception {
 public:
  explicit GripperException(const std::string& message)
      : msg_("vomu_tolvan_gripper::GripperException: " + message) {}
  const char* what() const noexcept override { return msg_.c_str(); }

  std::string msg_;
};

class TolvanGripperDevice : public tq3_bundle_api::CustomDevice {
 public:
  TolvanGripperDevice(boost::shared_ptr<tq3_program_api::ProgramInterface> a_api,
                      const ptree& a_xml_bundle_node);
  /// Withdraws this device's two remote methods (waiting for calls in flight), so that no
  /// remote call reaches a destroyed device. Newer devices' registrations stay.
  ~TolvanGripperDevice() override;

  int onCreate() override;
  int onDestroy() override;
  int onBind() override;
  int onUnbind() override;
  CmdResult<void*> onActivate(const ptree& a_param_tree) override;
  CmdResult<void*> onDeactivate() override;
  CmdResult<void*> onMount(const ptree& a_param_tree) override;
  CmdResult<void*> onUnmount() override;

  virtual CmdResult<void*> grip(bool blocking, boost::optional<Load> payload);
  virtual CmdResult<void*> release(bool blocking);
  virtual Number isReleased();
  virtual Number isGripped();
  virtual Number isNoPart();
  virtual Number isError();

  void onHWReady(const HWReady& signal);
  bool setDigitalOutput(DUID gpio_id, bool state, unsigned config);
  bool processActivationParams(const ptree& tree);
  bool setupGPIO(int robot_generation);
  CmdResult<void*> performActionCommon(GripperAction action, bool blocking,
                                       boost::optional<Load> payload);
  GripperStatus getStatus();
  GripperStatus getStatusSharedMemory();
  Number isCommon(GripperStatus checkedStatus);
  void onStatusChange(GripperStatus newStatus);
  void onTick(GripperStatus newStatus);

  // Read-only views for hosts and tests (inline: no symbol needed across dlopen).
  bool activated() const { return activated_.load(); }
  bool mounted() const { return mounted_.load(); }

 protected:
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
  GpioSetup gpio_setup_;
  ValueMonitor<GripperStatus> value_monitor_;

 private:
  // Activation may run on the event bus's thread (hardware ready) while the host
  // deactivates: one at a time, so the monitor is never started and stopped at once.
  std::mutex activation_mutex_;
  // Identities of the two remote methods this device registered, to withdraw only those.
  const tq3_xmlrpc::Method* set_gripper_method_ = nullptr;
  const tq3_xmlrpc::Method* get_status_method_ = nullptr;
};

}  // namespace vomu_tolvan_gripper
