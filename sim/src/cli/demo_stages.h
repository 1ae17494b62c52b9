// The demo's stages: what it does to the controller and the checks after each.
#pragma once

#include "cli/demo_session.h"
#include "host/controller.h"

namespace tolvan_sim {

/// Starts the controller (taking `server`), grips a carton and releases it from second
/// processes, checking the status, the outputs, the input and the loads after each, then
/// shows the grip-quality figures. Stops at the first stage whose checks failed.
void walkThrough(DemoSession& session, Controller& c, std::unique_ptr<XmlRpcHttpServer> server);

/// Leaves the gripper up for a person to try on its page, until SIGINT or SIGTERM.
void holdForVisitors(DemoSession& session, Controller& c);

}  // namespace tolvan_sim
