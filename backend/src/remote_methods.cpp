#include "remote_methods.h"

#include <exception>
#include <utility>

#include "log.h"
#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {

tq3_xmlrpc::Value SetGripperMethod::execute(const tq3_xmlrpc::Params& a_params) {
  using tq3_xmlrpc::Value;
  VQ_INFO("RPC/Settings gripper to: " << (a_params.getBool(0) ? "grip" : "release"));
  try {
    if (!device_->activated_) return Value(Value::Int(0));
    // This class's own commands, not a derived class's overrides: a remote call may still
    // be in flight while a derived part is destroyed (the methods are withdrawn in the
    // base's destructor), and a virtual call would then read the object's changing
    // vtable pointer.
    if (a_params.getBool(0)) {
      device_->TolvanGripperDevice::grip(
          false, tq3_program_api::Load(boost::shared_ptr<tq3_program_api::LoadOwner>()));
    } else {
      device_->TolvanGripperDevice::release(false);
    }
    return Value(Value::Int(1));
  } catch (const std::exception&) {
    return Value(Value::Int(-1));
  }
}

tq3_xmlrpc::Value GetStatusMethod::execute(const tq3_xmlrpc::Params& /*a_params*/) {
  using tq3_xmlrpc::Value;
  Value::Struct values;
  try {
    const GripperStatus status =
        device_->activated_ ? device_->getStatusSharedMemory() : IDLE_OR_ERROR;
    // In the members' order, each at the end: no search, no default value replaced.
    values.emplace_hint(values.end(), "activated", Value::Int(device_->activated_ ? 1 : 0));
    values.emplace_hint(values.end(), "mounted", Value::Int(device_->mounted_ ? 1 : 0));
    values.emplace_hint(values.end(), "status", Value::Int(remoteStatusCode(status)));
    values.emplace_hint(values.end(), "success", Value::Int(1));
    return Value(std::move(values));
  } catch (const std::exception&) {
    values.clear();
    values["success"] = Value(Value::Int(0));
    return Value(std::move(values));
  }
}

}  // namespace vomu_tolvan_gripper
