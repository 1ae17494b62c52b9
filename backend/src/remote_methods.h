// The remote methods "setGripper" and "getStatus", with which the plug-in's front end in the
// controller's user interface grips, releases and reads the gripper.
#pragma once

#include "tq3_xmlrpc/xmlrpc.h"

namespace vomu_tolvan_gripper {

class TolvanGripperDevice;

/// One boolean parameter: true grips (no payload: the zero load), false releases, neither
/// blocking. Answers 1 once the command ran, whatever its result (a front end reads the
/// outcome from "getStatus"); 0 while the device's command gate is shut; -1 when the
/// command threw. Logs "RPC/Settings gripper to: grip" or "... release" first.
class SetGripperMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit SetGripperMethod(TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  TolvanGripperDevice* device_;
};

/// No parameters. Answers a struct: "success" 1, "status" (the published status as its
/// remote code; IDLE_OR_ERROR's while the gate is shut), "activated" and "mounted" (1 or
/// 0); or only "success" 0 when the status cannot be read.
class GetStatusMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit GetStatusMethod(TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  TolvanGripperDevice* device_;
};

}  // namespace vomu_tolvan_gripper
