// A second host process for the tests: binds a device to the shared records and runs one
// robot-program command, as a robot program in another process of the controller does.
//
//   tolvan_command grip|release block|noblock [m,x,y,z,xx,yy,zz,xy,xz,yz]
// Exit code: 0 OK, 3 ERROR, 4 EXCEPTION, 2 bad usage, 5 an exception escaped.
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include "load_list.h"
#include "tolvan_gripper/tolvan_gripper.h"  // types and key only: the plug-in is loaded
#include "tolvan_support/system_text.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

bool parseLoad(const std::string& text, tq3_program_api::Load& load) {
  tolvan_sim::LoadValues values{};
  std::string error;
  if (!tolvan_sim::parseLoadList(text, &values, &error)) {
    std::fprintf(stderr, "payload: %s\n", error.c_str());
    return false;
  }
  load = tq3_program_api::Load::fromValues(values);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s grip|release block|noblock [payload]\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string mode = argv[2];
  if ((command != "grip" && command != "release") || (mode != "block" && mode != "noblock")) {
    return 2;
  }
  tq3_program_api::ArgTreeBuilder args;
  args.addBool(mode == "block");
  if (argc == 4) {
    tq3_program_api::Load payload;
    if (!parseLoad(argv[3], payload)) return 2;
    args.addLoad(payload);
  }
  try {
    // Load the plug-in by path, as the controller does.
    std::string error;
    if (tolvan_support::openLibrary(TOLVAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL, &error) == nullptr) {
      std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
      return 5;
    }
    auto api = tq3_program_api::ProgramInterface::make(
        boost::make_shared<tq3rc_api::SimulatedToolBoard>());
    auto device = tq3_bundle_api::BundleInstanceFactory::instance()->create(
        vomu_tolvan_gripper::DEVICE_KEY, api,
        tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "client"));
    auto& custom = static_cast<tq3_bundle_api::CustomDevice&>(*device);
    custom.onBind();
    tq3_program_api::ArgProviderXml provider(args.tree());
    const auto result = custom.invoke(command, provider);
    custom.onUnbind();
    std::fprintf(stderr, "result=%s code=%lld message=%s\n",
                 tq3_program_api::toString(result.result_), static_cast<long long>(result.code_),
                 result.message_.c_str());
    switch (result.result_) {
      case tq3_program_api::OK:
        return 0;
      case tq3_program_api::ERROR:
        return 3;
      default:
        return 4;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    return 5;
  }
}
