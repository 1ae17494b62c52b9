/*
 * Builds the argument list for a grip or release order and runs it by name through the device's
 * command table, and gathers the four status queries into one value. Commands and queries hand a
 * std::exception back as data, while binding and unbinding let it pass to the caller.
 */
#include "host/device_commands.h"

#include <exception>

#include "tq3_program_api/arg_provider.h"

namespace tolvan_sim {
namespace {

using tq3_program_api::CmdResult;

CmdResult<void*> invoke(tq3_bundle_api::CustomDevice& device, const std::string& name,
                        const tq3_program_api::ArgTreeBuilder& args) {
  try {
    // Made inside the try, so a throw while the arguments are wrapped also becomes an EXCEPTION
    // result.
    tq3_program_api::ArgProviderXml provider(args.tree());
    return device.invoke(name, provider);
  } catch (const std::exception& e) {
    return CmdResult<void*>::Exception(-1, name + " threw: " + e.what());
  }
}

}  // namespace

CmdResult<void*> invokeGrip(tq3_bundle_api::CustomDevice& device, bool blocking,
                            const boost::optional<LoadValues>& payload) {
  tq3_program_api::ArgTreeBuilder args;
  args.addBool(blocking);
  // Arguments go by position: blocking first, then the load. Without a payload nothing is added,
  // so "grip" gets one argument, not an empty second one.
  if (payload) args.addLoad(tq3_program_api::Load::fromValues(*payload));
  return invoke(device, "grip", args);
}

CmdResult<void*> invokeRelease(tq3_bundle_api::CustomDevice& device, bool blocking) {
  tq3_program_api::ArgTreeBuilder args;
  args.addBool(blocking);
  return invoke(device, "release", args);
}

std::string StatusAnswers::text() const {
  if (!ok) return "query failed: " + error;
  // The cast drops the decimals std::to_string gives a double: 1.0 prints as "1", not "1.000000".
  const auto flag = [](double v) { return std::to_string(static_cast<long>(v)); };
  return "released=" + flag(released) + " gripped=" + flag(gripped) + " no_part=" + flag(no_part) +
         " error=" + flag(error_flag);
}

StatusAnswers queryStatus(vomu_tolvan_gripper::TolvanGripperDevice& device) {
  StatusAnswers answers;
  try {
    // Virtual calls: they reach the plug-in's code through the vtable, with no link-time
    // symbol of the library.
    answers.released = device.isReleased().d(true);
    answers.gripped = device.isGripped().d(true);
    answers.no_part = device.isNoPart().d(true);
    answers.error_flag = device.isError().d(true);
    // Set last, so a throw from any query leaves ok false; answers read before it keep their
    // values.
    answers.ok = true;
  } catch (const std::exception& e) {
    answers.error = e.what();
  }
  return answers;
}

int bindDevice(tq3_bundle_api::CustomDevice& device) { return device.onBind(); }

int unbindDevice(tq3_bundle_api::CustomDevice& device) { return device.onUnbind(); }

}  // namespace tolvan_sim
