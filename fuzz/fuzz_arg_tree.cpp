// Fuzzes the argument-tree reader as the host feeds it to a device: the bytes are an
// argument file's text, parsed and handed to activation and to mount, then read through
// every getter. Refusals (PlatformError, error results) are fine; a crash, a sanitizer
// report or a hang is not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_program_api/arg_provider.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

using tq3_program_api::ArgProviderXml;
using tq3_program_api::PlatformError;

/// One device for the whole run, never created in shared memory: activation and mount
/// need no records.
vomu_tolvan_gripper::TolvanGripperDevice& device() {
  static auto api =
      tq3_program_api::ProgramInterface::make(boost::make_shared<tq3rc_api::SimulatedToolBoard>());
  static vomu_tolvan_gripper::TolvanGripperDevice instance(
      api, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "fuzz"));
  return instance;
}

template <typename Read>
void tolerate(Read read) {
  try {
    read();
  } catch (const PlatformError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  try {
    tree = tq3_program_api::parseArgTreeXml(text, "fuzz input");
  } catch (const PlatformError&) {
    return 0;
  }
  const ArgProviderXml args(tree);
  for (std::size_t i = 0; i < args.getArgCount() + 1 && i < 8; ++i) {
    tolerate([&] { (void)args.getBool(i); });
    tolerate([&] { (void)args.getInt(i); });
    tolerate([&] { (void)args.getDouble(i); });
    tolerate([&] { (void)args.getString(i); });
    tolerate([&] { (void)args.getLoad(i); });
    tolerate([&] { (void)args.getLoadOptional(i); });
  }
  auto& gripper = device();
  tolerate([&] {
    if (gripper.activate(tree).result_ == tq3_program_api::OK) (void)gripper.onDeactivate();
  });
  tolerate([&] { (void)gripper.mount(tree); });
  return 0;
}
