// Bundle classes: what a plug-in's device derives from, and what the host drives.
//
// Bundle node format: the host passes each device the XML node that declares it, as a
// property tree with the attributes "<xmlattr>.plux" (package name), "<xmlattr>.class"
// (class name) and "<xmlattr>.label" (instance label). Missing attributes read as "".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "tq3_bundle/events.h"
#include "tq3_program_api/program_interface.h"

namespace tq3_bundle_api {

using boost::property_tree::ptree;
using tq3_program_api::CmdResult;
using tq3_program_api::IArgProvider;
using tq3_program_api::ProgramInterface;

/// Builds a bundle node in the format above.
ptree makeBundleNode(const std::string& plux, const std::string& cls, const std::string& label);

class BundleClass {
 public:
  BundleClass(boost::shared_ptr<ProgramInterface> api, const ptree& node);
  virtual ~BundleClass();
  BundleClass(const BundleClass&) = delete;
  BundleClass& operator=(const BundleClass&) = delete;

  std::string getPlux() const;
  std::string getClass() const;
  std::string getLabel() const;

 protected:
  boost::shared_ptr<ProgramInterface> program_interface_;

 private:
  ptree node_;
};

/// A device: lifecycle callbacks, a command table and event access.
///
/// Thread use: the host calls the lifecycle operations and commands; the event bus calls
/// subscribed callbacks on its worker. The destructor cancels the device's subscriptions
/// (waiting for a delivery in progress), so no callback reaches a destroyed device.
class CustomDevice : public BundleClass {
 public:
  /// A command: reads its arguments from the provider and runs.
  using RpcMethod = std::function<CmdResult<void*>(IArgProvider&)>;

  CustomDevice(boost::shared_ptr<ProgramInterface> api, const ptree& node);
  ~CustomDevice() override;

  // Lifecycle; the defaults do nothing and succeed.
  virtual int onCreate();
  virtual int onDestroy();
  virtual int onBind();
  virtual int onUnbind();
  virtual CmdResult<void*> onActivate(const ptree& a_param_tree);
  virtual CmdResult<void*> onDeactivate();
  virtual CmdResult<void*> onMount(const ptree& a_param_tree);
  virtual CmdResult<void*> onUnmount();

  /// Stores a copy of the tree as the activation parameters, runs onActivate with the
  /// caller's tree (never the stored one) and returns its result. A std::exception from onActivate
  /// (a malformed tree) becomes Error(-1, what()). Any thread; may run beside activationParams()
  /// and a hardware-ready re-activation on the event bus's thread.
  CmdResult<void*> activate(const ptree& tree);
  /// Stores a copy of the tree as the mount parameters, runs onMount with the caller's tree
  /// and returns its result; a std::exception from onMount becomes Error(-1, what()).
  /// Any thread, as activate().
  CmdResult<void*> mount(const ptree& tree);

  /// Runs a command of the table. Unknown name: Error(-1, "Unknown command: NAME").
  CmdResult<void*> invoke(const std::string& name, IArgProvider& args);
  /// Names in the command table, in order.
  std::vector<std::string> commandNames() const;

 protected:
  /// Subscribes this device to events of type E on the host's bus (see EventBus).
  template <typename E>
  bool subscribe(std::function<void(const E&)> callback) {
    return program_interface_->events_->subscribe<E>(this, std::move(callback));
  }
  /// Publishes an event on the host's bus (see EventBus::publish).
  template <typename E>
  CmdResult<void*> publish(const E& event) {
    return program_interface_->events_->publish<E>(event);
  }

  /// A copy of the stored activation parameters, or none if activate() never ran. Any
  /// thread: the stored tree itself is never handed out.
  boost::optional<ptree> activationParams() const;
  /// A copy of the stored mount parameters, or none if mount() never ran. Any thread.
  boost::optional<ptree> mountParams() const;
  /// Replaces the stored activation parameters without activating (hosts restoring a
  /// saved configuration; tests). Any thread.
  void storeActivationParams(boost::optional<ptree> tree);
  /// Replaces the stored mount parameters without mounting. Any thread.
  void storeMountParams(boost::optional<ptree> tree);

  std::map<std::string, RpcMethod> rpc_methods_;

 private:
  // The host's thread stores the trees while the event bus's thread copies them for a
  // re-activation: both only under this lock, and only as copies.
  mutable std::mutex params_mutex_;
  boost::optional<ptree> activation_params_;
  boost::optional<ptree> mount_params_;
};

/// Makes device instances of one class.
class IBundleInstanceMaker {
 public:
  virtual ~IBundleInstanceMaker() = default;
  virtual boost::shared_ptr<BundleClass> create(boost::shared_ptr<ProgramInterface> api,
                                                const ptree& node) const = 0;
};

/// The process-wide registry of makers, by class key. Thread-safe.
class BundleInstanceFactory {
 public:
  /// The registry. Stays usable while libraries are unloaded at process exit.
  static boost::shared_ptr<BundleInstanceFactory> instance();

  /// Registers a maker; a maker already registered under the key is replaced.
  void registerMaker(const std::string& key, IBundleInstanceMaker* maker);
  /// Withdraws the key; unknown keys are ignored.
  void unregisterMaker(const std::string& key);

  /// The maker under the key, or null.
  IBundleInstanceMaker* find(const std::string& key) const;
  /// Every registered key, sorted.
  std::vector<std::string> keys() const;
  /// Creates a device with the maker under the key; throws std::out_of_range if none.
  boost::shared_ptr<BundleClass> create(const std::string& key,
                                        boost::shared_ptr<ProgramInterface> api,
                                        const ptree& node) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, IBundleInstanceMaker*> makers_;
};

}  // namespace tq3_bundle_api

namespace tq3_bundle_api_internals {

/// The maker a plug-in defines as a static for each device class it exports: registers
/// itself at construction (library load) and withdraws at destruction (unload).
template <typename T>
class BundleInstanceMaker : public tq3_bundle_api::IBundleInstanceMaker {
 public:
  explicit BundleInstanceMaker(std::string key) : key_(std::move(key)) {
    tq3_bundle_api::BundleInstanceFactory::instance()->registerMaker(key_, this);
  }
  ~BundleInstanceMaker() override {
    tq3_bundle_api::BundleInstanceFactory::instance()->unregisterMaker(key_);
  }

  boost::shared_ptr<tq3_bundle_api::BundleClass> create(
      boost::shared_ptr<tq3_program_api::ProgramInterface> api,
      const tq3_bundle_api::ptree& node) const override {
    return boost::shared_ptr<tq3_bundle_api::BundleClass>(new T(api, node));
  }

 private:
  std::string key_;
};

}  // namespace tq3_bundle_api_internals
