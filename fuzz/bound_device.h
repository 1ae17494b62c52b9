// The simulated device the fuzz targets call: bound to the four shared records, which this
// process creates, so run the targets in a private /dev/shm (scripts/fuzz.sh does). Its
// remote methods "setGripper" and "getStatus" are in the process's registry while it lives.
#pragma once

#include <boost/make_shared.hpp>

#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace fuzz {

/// A device in the state a bound client process has: records created and mapped, commands
/// accepted, no monitor (the posted actions simply wait).
struct BoundDevice {
  BoundDevice()
      : api(tq3_program_api::ProgramInterface::make(
            boost::make_shared<tq3rc_api::SimulatedToolBoard>())),
        device(api,
               tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "fuzz")) {
    device.onCreate();
    device.onBind();
  }
  ~BoundDevice() { device.onDestroy(); }
  boost::shared_ptr<tq3_program_api::ProgramInterface> api;
  vomu_tolvan_gripper::TolvanGripperDevice device;
};

}  // namespace fuzz
