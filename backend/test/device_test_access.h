// The tests' one way into a device's private state (the device befriends this struct).
#pragma once

#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {

struct TolvanGripperDeviceTestAccess {
  using Device = TolvanGripperDevice;
  using GpioSetup = Device::GpioSetup;

  static boost::shared_ptr<Device::Load>& toolload(Device& d) { return d.toolload_; }
  static boost::shared_ptr<Device::Load>& payload(Device& d) { return d.payload_; }
  static std::atomic<bool>& activated(Device& d) { return d.activated_; }
  static std::atomic<bool>& mounted(Device& d) { return d.mounted_; }
  static SharedMemoryObject<LoadRecord>& shmLoad(Device& d) { return d.shm_load_; }
  static SharedMemoryObject<StatusRecord>& shmStatus(Device& d) { return d.shm_status_; }
  static SharedMemoryObject<ActionRecord>& shmAction(Device& d) { return d.shm_action_; }
  static SharedMemoryObject<CounterRecord>& shmRequestId(Device& d) { return d.shm_request_id_; }
  static GpioSetup& gpioSetup(Device& d) { return d.gpio_setup_; }
  /// The configuration as the monitor sees it: copied under its lock.
  static GpioSetup lockedGpioSetup(const Device& d) { return d.gpioSetup(); }
  static ValueMonitor<GripperStatus>& valueMonitor(Device& d) { return d.value_monitor_; }
  static GripStatistics& statistics(Device& d) { return d.statistics_; }
};

}  // namespace vomu_tolvan_gripper
