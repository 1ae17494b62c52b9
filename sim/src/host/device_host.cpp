/*
 * Finds the plug-in by paths relative to the running program, loads it and has the maker it
 * registers build the gripper device. PluginLibrary owns the library handle, and DeviceHost holds
 * library and device together. The load has to come before the maker lookup, and the device has to
 * go before the library, because its code lives there.
 */
#include "host/device_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "common/errors.h"
#include "common/log.h"
#include "tolvan_support/system_text.h"

#ifndef TOLVAN_SIM_PLUGIN_FROM_BIN
#define TOLVAN_SIM_PLUGIN_FROM_BIN "../lib/tolvan_gripper/libtolvan_gripper.so"
#endif

namespace tolvan_sim {

std::string programDirectory() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return std::string();
  std::string dir(exe, static_cast<std::size_t>(length));
  // Keeps the last slash: /opt/sim/bin/tolvan-sim gives /opt/sim/bin/, ready for a name to be
  // appended.
  dir.erase(dir.find_last_of('/') + 1);
  return dir;
}

std::vector<std::string> pluginCandidates() {
  constexpr const char* NAME = "libtolvan_gripper.so";
  const std::string dir = programDirectory();
  if (dir.empty()) return {};
  return {dir + NAME, dir + TOLVAN_SIM_PLUGIN_FROM_BIN};
}

std::string defaultPluginPath() {
  std::string list;
  for (const auto& candidate : pluginCandidates()) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
    list += (list.empty() ? "" : ", ") + candidate;
  }
  throw RuntimeError("no plug-in found (looked for " +
                     (list.empty() ? "(the program's folder is unknown)" : list) + ")");
}

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path) {
  std::string text;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the plug-in's symbols from resolving those of libraries loaded later.
  void* handle = tolvan_support::openLibrary(path, RTLD_NOW | RTLD_LOCAL, &text);
  if (handle == nullptr) {
    throw RuntimeError("cannot load plug-in " + path + ": " +
                       (text.empty() ? "unknown error" : text));
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, handle));
}

PluginLibrary::~PluginLibrary() {
  std::string text;
  if (!tolvan_support::closeLibrary(handle_, &text)) {
    // A destructor must not throw, so a failed close is only logged.
    logLine(std::string("dlclose ") + path_ + ": " + (text.empty() ? "failed" : text));
  }
}

std::unique_ptr<DeviceHost> DeviceHost::create(
    const std::string& plugin_path, boost::shared_ptr<tq3_program_api::ProgramInterface> api,
    const std::string& label) {
  std::unique_ptr<DeviceHost> host(new DeviceHost);
  host->api_ = std::move(api);
  host->library_ = PluginLibrary::open(plugin_path);

  const auto factory = tq3_bundle_api::BundleInstanceFactory::instance();
  // Checked apart from create so that a library without this maker gets its own message. On this
  // and the later throws, host's destructor closes the library again.
  if (factory->find(vomu_tolvan_gripper::DEVICE_KEY) == nullptr) {
    throw RuntimeError("plug-in " + plugin_path + " registered no maker under " +
                       vomu_tolvan_gripper::DEVICE_KEY);
  }
  try {
    host->bundle_ = factory->create(
        vomu_tolvan_gripper::DEVICE_KEY, host->api_,
        tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", label));
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("creating the device failed: ") + e.what());
  }
  if (!host->bundle_) {
    throw RuntimeError("the maker under " + std::string(vomu_tolvan_gripper::DEVICE_KEY) +
                       " made no device");
  }
  // Made by the maker of DEVICE_KEY, so it is that class; a static cast needs no type
  // information from the plug-in.
  host->gripper_ = &static_cast<vomu_tolvan_gripper::TolvanGripperDevice&>(*host->bundle_);
  return host;
}

DeviceHost::~DeviceHost() {
  gripper_ = nullptr;
  // Closing the library first would make the device's destructor run in unmapped code.
  bundle_.reset();
  library_.reset();
}

}  // namespace tolvan_sim
