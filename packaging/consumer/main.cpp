// Prints the installed package's version, checks the record layout it compiles against and the
// contract's status table it links, says whether a controller serves the records, and loads
// the installed plug-in to find its device maker. Exit 0 when all holds.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "tolvan_gripper/controller_state.h"
#include "tolvan_gripper/record_reader.h"
#include "tolvan_gripper/records.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tolvan_gripper/version.h"
#include "tq3_bundle_api/bundle.h"

namespace vtg = vomu_tolvan_gripper;

static_assert(sizeof(vtg::LoadRecord) == 120 && sizeof(vtg::StatusRecord) == 48,
              "the installed record layout");

int main() {
  std::printf("tolvan_gripper %s\n", TOLVAN_GRIPPER_VERSION);
  for (const char* suffix : vtg::RECORD_SUFFIXES) {
    std::printf("record %s\n", vtg::recordName(suffix).c_str());
  }
  // The contract's tables, from its archive.
  const std::string gripped = vtg::statusText(vtg::GRIPPED);
  std::printf("status %s: getStatus code %d\n", gripped.c_str(),
              static_cast<int>(vtg::remoteStatusCode(vtg::GRIPPED)));
  if (gripped != "GRIPPED" || vtg::remoteStatusCode(vtg::GRIPPED) != vtg::REMOTE_GRIPPED) {
    std::fprintf(stderr, "the contract's status table is not the installed headers'\n");
    return 1;
  }
  // Whether a controller serves the records, as any tool may ask without disturbing it.
  const bool records_exist = vtg::recordsOwner() != static_cast<uid_t>(-1);
  std::printf("controller %s\n", vtg::probeController().describe(records_exist).c_str());
  void* plugin = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", PLUGIN_PATH);
    return 1;
  }
  const bool registered =
      tq3_bundle_api::BundleInstanceFactory::instance()->find(vtg::DEVICE_KEY) != nullptr;
  std::printf("maker %s: %s\n", vtg::DEVICE_KEY, registered ? "registered" : "missing");
  dlclose(plugin);
  return registered ? 0 : 1;
}
