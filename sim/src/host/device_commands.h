// The gripper's commands and status queries as a host issues them.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "common/load_list.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_program_api/cmd_result.h"

namespace tolvan_sim {

/// invoke("grip", [blocking, payload?]) through the command table; a throw becomes an
/// EXCEPTION result.
tq3_program_api::CmdResult<void*> invokeGrip(tq3_bundle_api::CustomDevice& device, bool blocking,
                                             const boost::optional<LoadValues>& payload);
/// invoke("release", [blocking]) through the command table; a throw becomes EXCEPTION.
tq3_program_api::CmdResult<void*> invokeRelease(tq3_bundle_api::CustomDevice& device,
                                                bool blocking);

/// The answers of the four status queries, or the message of the first that threw.
struct StatusAnswers {
  bool ok = false;
  std::string error;  ///< what() of the exception when !ok
  double released = 0, gripped = 0, no_part = 0, error_flag = 0;

  /// "released=1 gripped=0 no_part=0 error=0" or "query failed: WHAT".
  std::string text() const;
};
StatusAnswers queryStatus(vomu_tolvan_gripper::TolvanGripperDevice& device);

/// onBind, as a host process that joins a running controller calls it: the device maps the
/// records the controller made. Returns onBind's code (0: bound); what it throws passes on.
int bindDevice(tq3_bundle_api::CustomDevice& device);
/// onUnbind: the device lets the records go. Returns onUnbind's code; what it throws passes
/// on.
int unbindDevice(tq3_bundle_api::CustomDevice& device);

}  // namespace tolvan_sim
