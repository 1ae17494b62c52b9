#include "tq3_bundle_api/bundle.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

namespace tq3_bundle_api {

ptree makeBundleNode(const std::string& plux, const std::string& cls, const std::string& label) {
  ptree node;
  node.put("<xmlattr>.plux", plux);
  node.put("<xmlattr>.class", cls);
  node.put("<xmlattr>.label", label);
  return node;
}

// --- BundleClass ---

BundleClass::BundleClass(boost::shared_ptr<ProgramInterface> api, const ptree& node)
    : program_interface_(std::move(api)), node_(node) {}

BundleClass::~BundleClass() = default;

std::string BundleClass::getPlux() const { return node_.get<std::string>("<xmlattr>.plux", ""); }

std::string BundleClass::getClass() const { return node_.get<std::string>("<xmlattr>.class", ""); }

std::string BundleClass::getLabel() const { return node_.get<std::string>("<xmlattr>.label", ""); }

// --- CustomDevice ---

CustomDevice::CustomDevice(boost::shared_ptr<ProgramInterface> api, const ptree& node)
    : BundleClass(std::move(api), node) {}

CustomDevice::~CustomDevice() {
  if (program_interface_ && program_interface_->events_) {
    program_interface_->events_->unsubscribeAll(this);
  }
}

int CustomDevice::onCreate() { return 0; }
int CustomDevice::onDestroy() { return 0; }
int CustomDevice::onBind() { return 0; }
int CustomDevice::onUnbind() { return 0; }
CmdResult<void*> CustomDevice::onActivate(const ptree&) { return CmdResult<void*>::Success(); }
CmdResult<void*> CustomDevice::onDeactivate() { return CmdResult<void*>::Success(); }
CmdResult<void*> CustomDevice::onMount(const ptree&) { return CmdResult<void*>::Success(); }
CmdResult<void*> CustomDevice::onUnmount() { return CmdResult<void*>::Success(); }

// The callback gets the caller's tree, never the stored one: another thread may replace the
// stored tree meanwhile. A malformed parameter tree makes the device's reader throw. The host
// answers that as a failed step, so a re-application on hardware-ready is published like any
// other failure instead of vanishing into the event bus.
CmdResult<void*> CustomDevice::activate(const ptree& tree) {
  storeActivationParams(tree);
  try {
    return onActivate(tree);
  } catch (const std::exception& e) {
    return CmdResult<void*>::Error(-1, e.what());
  }
}

CmdResult<void*> CustomDevice::mount(const ptree& tree) {
  storeMountParams(tree);
  try {
    return onMount(tree);
  } catch (const std::exception& e) {
    return CmdResult<void*>::Error(-1, e.what());
  }
}

boost::optional<ptree> CustomDevice::activationParams() const {
  std::lock_guard<std::mutex> lock(params_mutex_);
  return activation_params_;
}

boost::optional<ptree> CustomDevice::mountParams() const {
  std::lock_guard<std::mutex> lock(params_mutex_);
  return mount_params_;
}

void CustomDevice::storeActivationParams(boost::optional<ptree> tree) {
  std::lock_guard<std::mutex> lock(params_mutex_);
  activation_params_.swap(tree);
}  // the tree replaced is freed here, outside the lock

void CustomDevice::storeMountParams(boost::optional<ptree> tree) {
  std::lock_guard<std::mutex> lock(params_mutex_);
  mount_params_.swap(tree);
}

CmdResult<void*> CustomDevice::invoke(const std::string& name, IArgProvider& args) {
  const auto it = rpc_methods_.find(name);
  if (it == rpc_methods_.end() || !it->second) {
    return CmdResult<void*>::Error(-1, "Unknown command: " + name);
  }
  return it->second(args);
}

std::vector<std::string> CustomDevice::commandNames() const {
  std::vector<std::string> names;
  names.reserve(rpc_methods_.size());
  for (const auto& entry : rpc_methods_) {
    names.push_back(entry.first);
  }
  return names;
}

// --- BundleInstanceFactory ---

boost::shared_ptr<BundleInstanceFactory> BundleInstanceFactory::instance() {
  // Deliberately never destroyed: makers of plug-ins unloaded at process exit unregister
  // from their static destructors, which may run after this library's statics are gone.
  static auto* const holder =
      new boost::shared_ptr<BundleInstanceFactory>(boost::make_shared<BundleInstanceFactory>());
  return *holder;
}

void BundleInstanceFactory::registerMaker(const std::string& key, IBundleInstanceMaker* maker) {
  if (maker == nullptr) {
    throw std::invalid_argument("BundleInstanceFactory: null maker for " + key);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  makers_[key] = maker;
}

void BundleInstanceFactory::unregisterMaker(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  makers_.erase(key);
}

IBundleInstanceMaker* BundleInstanceFactory::find(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = makers_.find(key);
  return it == makers_.end() ? nullptr : it->second;
}

std::vector<std::string> BundleInstanceFactory::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(makers_.size());
  for (const auto& entry : makers_) {
    keys.push_back(entry.first);
  }
  return keys;
}

boost::shared_ptr<BundleClass> BundleInstanceFactory::create(
    const std::string& key, boost::shared_ptr<ProgramInterface> api, const ptree& node) const {
  // The maker runs outside the lock: a device constructor may itself use the factory.
  IBundleInstanceMaker* const maker = find(key);
  if (maker == nullptr) {
    throw std::out_of_range("no bundle maker registered for " + key);
  }
  return maker->create(std::move(api), node);
}

}  // namespace tq3_bundle_api
