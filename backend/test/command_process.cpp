// A second host process for the tests: binds a device to the shared records and runs one
// robot-program command, as a robot program in another process of the controller does.
//
//   tolvan_command grip|release block|noblock [m,x,y,z,xx,yy,zz,xy,xz,yz]
//   tolvan_command load CLIENT COUNT   COUNT mixed commands (see loadPayload), as a busy
//                                      robot program does
//   tolvan_command hold load|status|action|counter
//                                      takes that record's lock and keeps it until killed
//   tolvan_command controller          creates the records and activates a device (robot
//                                      generation 2, input released) until killed
// Exit code: 0 OK, 3 ERROR, 4 EXCEPTION, 2 bad usage, 5 an exception escaped.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "common/load_list.h"
#include "tolvan_gripper/tolvan_gripper.h"  // types and key only: the plug-in is loaded
#include "tolvan_support/system_text.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

bool parseLoad(const std::string& text, tq3_program_api::Load& load) {
  try {
    load = tq3_program_api::Load::fromValues(tolvan_sim::parseLoadList(text));
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "payload: %s\n", e.what());
    return false;
  }
}

/// A device named `label` on a simulated board, made by the plug-in loaded by path as the
/// controller does.
boost::shared_ptr<tq3_bundle_api::BundleClass> makeDevice(const char* label) {
  std::string error;
  if (tolvan_support::openLibrary(TOLVAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL, &error) == nullptr) {
    throw std::runtime_error("cannot load the plug-in: " + error);
  }
  auto api =
      tq3_program_api::ProgramInterface::make(boost::make_shared<tq3rc_api::SimulatedToolBoard>());
  return tq3_bundle_api::BundleInstanceFactory::instance()->create(
      vomu_tolvan_gripper::DEVICE_KEY, api,
      tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", label));
}

/// A device bound to the shared records, as a second host process has it.
boost::shared_ptr<tq3_bundle_api::BundleClass> bindDevice() {
  auto device = makeDevice("client");
  static_cast<tq3_bundle_api::CustomDevice&>(*device).onBind();
  return device;
}

/// Client `client`'s command `i`: a grip (two in three) or a release, one in four blocking;
/// each grip names the payload loadPayload(seed) of its own seed.
int runLoad(unsigned long client, unsigned long count) {
  auto device = bindDevice();
  auto& custom = static_cast<tq3_bundle_api::CustomDevice&>(*device);
  for (unsigned long i = 0; i < count; ++i) {
    const bool grip = i % 3 != 2;
    const bool blocking = (i + client) % 4 == 0;
    tq3_program_api::ArgTreeBuilder args;
    args.addBool(blocking);
    if (grip) {
      const double seed = static_cast<double>(client * count + i + 1);
      std::array<double, 10> values{};
      // Field k is seed + k/16: a record mixing two payloads shows at once.
      for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = seed + static_cast<double>(k) / 16.0;
      args.addLoad(tq3_program_api::Load::fromValues(values));
    }
    tq3_program_api::ArgProviderXml provider(args.tree());
    const auto result = custom.invoke(grip ? "grip" : "release", provider);
    if (result.result_ != tq3_program_api::OK) {
      std::fprintf(stderr, "client %lu command %lu: %s %s\n", client, i,
                   tq3_program_api::toString(result.result_), result.message_.c_str());
      return 4;
    }
  }
  custom.onUnbind();
  return 0;
}

template <typename Record>
[[noreturn]] void holdLock(const char* suffix) {
  vomu_tolvan_gripper::SharedMemoryObject<Record> object(vomu_tolvan_gripper::recordName(suffix));
  object.attach();
  object.getData()->mutex_.lock();
  for (;;) ::pause();  // until killed, still holding the lock
}

[[noreturn]] void runController() {
  auto device = makeDevice("controller");
  auto& custom = static_cast<tq3_bundle_api::CustomDevice&>(*device);
  custom.onCreate();
  custom.onBind();
  const auto result = custom.activate(tq3_program_api::ArgTreeBuilder().addInt(2).tree());
  if (result.result_ != tq3_program_api::OK) throw std::runtime_error(result.message_);
  for (;;) ::pause();  // the monitor serves the records until the process is killed
}

int runHold(const std::string& cell) {
  using namespace vomu_tolvan_gripper;
  if (cell == "load") holdLock<LoadRecord>(vomu_tolvan_gripper::LOAD_RECORD_SUFFIX);
  if (cell == "status") holdLock<StatusRecord>(vomu_tolvan_gripper::STATUS_RECORD_SUFFIX);
  if (cell == "action") holdLock<ActionRecord>(vomu_tolvan_gripper::ACTION_RECORD_SUFFIX);
  if (cell == "counter") holdLock<CounterRecord>(vomu_tolvan_gripper::COUNTER_RECORD_SUFFIX);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "load") {
      return runLoad(std::stoul(argv[2]), std::stoul(argv[3]));
    }
    if (argc == 3 && std::string(argv[1]) == "hold") return runHold(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "controller") runController();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    return 5;
  }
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
