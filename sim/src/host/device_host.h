// One gripper device in this process, made as a controller's runtime makes it: the plug-in
// is loaded by path, its maker looked up under the device key, and the device created over
// a program interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3_program_api/program_interface.h"

namespace tolvan_sim {

/// The folder of the running program, with a trailing '/'; empty if it cannot be read.
std::string programDirectory();
/// Where the plug-in is looked for when none is named, in this order: beside the program,
/// then ../lib/<multiarch>/tolvan_gripper/ from the program's folder (the same in the build
/// tree as once installed). Nothing outside the program's own tree is tried.
std::vector<std::string> pluginCandidates();
/// The first readable candidate of pluginCandidates(). Throws RuntimeError naming the
/// candidates tried when there is none.
std::string defaultPluginPath();

/// A loaded plug-in library; dlclose on destruction.
class PluginLibrary {
 public:
  /// dlopen with RTLD_NOW | RTLD_LOCAL. Throws RuntimeError with dlerror's text.
  static std::unique_ptr<PluginLibrary> open(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

 private:
  PluginLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_;
};

/// The library and the device made from it. The device is dropped before the library is
/// closed; the program interface outlives both.
class DeviceHost {
 public:
  /// Loads the plug-in and creates a device of DEVICE_KEY over `api`, with the bundle node
  /// ("tolvan_gripper", "TolvanGripperDevice", label). Throws RuntimeError saying what
  /// failed (the library, its maker, the device).
  static std::unique_ptr<DeviceHost> create(
      const std::string& plugin_path, boost::shared_ptr<tq3_program_api::ProgramInterface> api,
      const std::string& label);
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  tq3_bundle_api::CustomDevice& device() { return *gripper_; }
  vomu_tolvan_gripper::TolvanGripperDevice& gripper() { return *gripper_; }

 private:
  DeviceHost() = default;
  boost::shared_ptr<tq3_program_api::ProgramInterface> api_;
  std::unique_ptr<PluginLibrary> library_;
  boost::shared_ptr<tq3_bundle_api::BundleClass> bundle_;
  vomu_tolvan_gripper::TolvanGripperDevice* gripper_ = nullptr;
};

}  // namespace tolvan_sim
