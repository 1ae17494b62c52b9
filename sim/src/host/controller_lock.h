// The controller's lock and the state it publishes, as the simulator uses them. The
// protocol itself is the installed contract header's, so every tool reads it the same way.
#pragma once

#include "tolvan_gripper/controller_state.h"

namespace tolvan_sim {

using vomu_tolvan_gripper::ControllerLock;
using vomu_tolvan_gripper::controllerLockPath;
using vomu_tolvan_gripper::ControllerPhase;
using vomu_tolvan_gripper::ControllerState;
using vomu_tolvan_gripper::probeController;

}  // namespace tolvan_sim
