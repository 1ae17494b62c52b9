/*
 * Runs one simulated controller around a plug-in device. The constructor wires board, vacuum model
 * and program interface; start() then loads the device, takes it through its lifecycle and opens
 * the remote methods, and shutdown() undoes this in reverse, also after a start that failed
 * halfway. Device calls go through guarded(), which turns exceptions into results that are logged.
 * Errors and exceptions the device publishes arrive through the event bus in a bounded log, which
 * events() reads under the same mutex.
 */
#include "host/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/errors.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "services/sim_methods.h"
#include "tq3_program_api/arg_provider.h"
#include "tq3rc_api/io_data.h"

namespace tolvan_sim {
namespace {

using tq3_program_api::CmdResult;

constexpr const char* PAYLOAD_VARIABLE = "payload";
constexpr const char* TOOL_LOAD_VARIABLE = "toolload";

EventEntry toEntry(const char* kind, const tq3_bundle::EventRecord& record) {
  EventEntry entry;
  entry.kind = kind;
  // The plug-in may pass on bytes from any input; what leaves by XML-RPC must be UTF-8.
  entry.plux = validUtf8(record.plux_);
  entry.cls = validUtf8(record.class_);
  entry.instance = validUtf8(record.instance_);
  entry.code = record.code_;
  entry.message = validUtf8(record.message_);
  // Seconds as a fraction: 5 s and 250000000 ns give 5.25.
  entry.timestamp = static_cast<double>(record.timestamp_.tv_sec) +
                    static_cast<double>(record.timestamp_.tv_nsec) * 1e-9;
  return entry;
}

// Lifecycle calls of a plug-in may throw; a controller reports that and goes on.
CmdResult<void*> guarded(const std::function<CmdResult<void*>()>& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return CmdResult<void*>::Exception(-1, std::string("threw: ") + e.what());
  } catch (...) {
    return CmdResult<void*>::Exception(-1, "threw a non-standard exception");
  }
}

CmdResult<void*> guardedInt(const std::function<int()>& call) {
  // Capturing by reference is enough because guarded() runs the lambda before it returns.
  return guarded([&call] {
    const int rc = call();
    return rc == 0 ? CmdResult<void*>::Success()
                   : CmdResult<void*>::Error(rc, "returned " + std::to_string(rc));
  });
}

void report(const char* step, const CmdResult<void*>& result) {
  if (result.ok()) {
    logLine(std::string("controller: ") + step + ": OK");
  } else {
    logLine(std::string("controller: ") + step + " failed: " + formatResult(result));
  }
}

LoadValues readVariable(const tq3_program_api::Variables& variables, const char* name,
                        std::uint32_t sys_id) {
  const auto load = variables.readSystemLoad(name, sys_id);
  // A variable that cannot be read looks the same to the caller as a load without a value: ten
  // zeros.
  return load ? valuesOf(*load) : LoadValues{};
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string defaultWebRoot() {
  const std::string dir = programDirectory();
  if (!dir.empty()) {
    // Joined without a separator, so dir has to end in a slash: "/a/bin/" gives
    // "/a/bin/../share/tolvan-sim/web".
    std::string installed = dir + "../share/tolvan-sim/web";
    if (isDirectory(installed)) return installed;
  }
  // Nothing outside the program's own tree: an installed copy must not serve a checkout's.
  return std::string();
}

std::string describe(const EventEntry& entry) {
  return entry.kind + " plux=" + entry.plux + " class=" + entry.cls +
         " instance=" + entry.instance + " code=" + std::to_string(entry.code) +
         " message=" + entry.message;
}

int generationOf(const boost::property_tree::ptree& activation_tree) {
  // Only a tree with exactly one direct "arg" child selects a generation; none or several mean 2,
  // as does a single one that getInt cannot read.
  if (activation_tree.count("arg") != 1) return 2;
  try {
    return tq3_program_api::ArgProviderXml(activation_tree).getInt(0);
  } catch (const std::exception&) {
    return 2;
  }
}

Controller::Controller(ControllerOptions options) : options_(std::move(options)) {
  // Replaces whatever generation the caller put into the vacuum options, so the wiring matches the
  // activation argument. It must come before the model is made from those options below.
  options_.vacuum.generation =
      options_.activation_tree ? generationOf(*options_.activation_tree) : options_.generation;
  board_ = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  model_ = boost::make_shared<VacuumModel>(options_.vacuum);
  board_->setDynamics(model_);
  api_ = tq3_program_api::ProgramInterface::make(board_);
}

Controller::~Controller() { shutdown(); }

bool Controller::start(std::unique_ptr<XmlRpcHttpServer> server) {
  if (running()) return true;
  // Cleared so that a start after an earlier shutdown can publish "stopping" again.
  stopping_ = false;
  // Subscribed before the device exists, so what it publishes during onCreate is recorded too. The
  // handlers hold this, and shutdown() removes them by the tag.
  api_->events_->subscribe<tq3_bundle::Error>(
      &subscriber_tag_, [this](const tq3_bundle::Error& e) { record(toEntry("Error", e)); });
  api_->events_->subscribe<tq3_bundle::Exception>(
      &subscriber_tag_,
      [this](const tq3_bundle::Exception& e) { record(toEntry("Exception", e)); });
  if (!createAndBind()) {
    shutdown();
    return false;
  }
  activateAndMount();
  if (!serveRemoteCalls(std::move(server))) {
    shutdown();
    return false;
  }
  // Published last, when server_ is set and its port can go out with the phase. A failed
  // activation changes the phase but not the return value.
  publish(activation_.kind == ActivationOutcome::FAILED ? ControllerPhase::ACTIVATION_FAILED
                                                        : ControllerPhase::RUNNING);
  return true;
}

bool Controller::createAndBind() {
  try {
    host_ = DeviceHost::create(options_.plugin_path, api_, "gripper");
  } catch (const RuntimeError& e) {
    errorLine(e.what());
    return false;
  }
  logLine("controller: loaded " + options_.plugin_path);
  tq3_bundle_api::CustomDevice& device = host_->device();

  const auto created = guardedInt([&device] { return device.onCreate(); });
  report("onCreate", created);
  created_ = true;  // a failed onCreate may still have made records: onDestroy cleans up
  if (!created.ok()) return false;
  const auto bound = guardedInt([&device] { return device.onBind(); });
  report("onBind", bound);
  // Set after a failed onBind as well, so shutdown() still calls onUnbind.
  bound_ = true;
  return bound.ok();
}

void Controller::activateAndMount() {
  tq3_bundle_api::CustomDevice& device = host_->device();
  const auto activation =
      options_.activation_tree
          ? *options_.activation_tree
          : tq3_program_api::ArgTreeBuilder().addInt(options_.generation).tree();
  const auto activated = guarded([&] { return device.activate(activation); });
  report("activation", activated);
  activation_.kind = activated.ok() ? ActivationOutcome::OK : ActivationOutcome::FAILED;
  if (!activated.ok()) {
    // Never left empty by a missing message: publish() passes this text on as the reason for
    // ACTIVATION_FAILED.
    activation_.error = activated.message_.empty() ? formatResult(activated) : activated.message_;
  }
  if (options_.mount) {
    const auto mount = tq3_program_api::ArgTreeBuilder()
                           .addLoad(tq3_program_api::Load::fromValues(options_.tool_load))
                           .tree();
    report("mount", guarded([&] { return device.mount(mount); }));
  }
  // Sent even when activation or mount failed; only a failure to publish is logged.
  const auto ready = publishHWReady();
  if (!ready.ok()) report("HWReady", ready);
}

bool Controller::serveRemoteCalls(std::unique_ptr<XmlRpcHttpServer> server) {
  // A thread that cannot be started (no memory for its stack, a thread limit) ends the
  // start with the name of what is missing, not a bare errno text.
  try {
    // Made before the server serves, and also without a server. shutdown() releases them in the
    // opposite order.
    sim_methods_ = std::make_unique<SimMethods>(*this);
  } catch (const std::system_error& e) {
    errorLine(std::string("cannot start the signal history's thread: ") + e.what());
    return false;
  }
  if (!server) return true;
  // Stored before serve(), so that if a thread fails to start, the shutdown() in start() still
  // stops this server.
  server_ = std::move(server);
  try {
    server_->serve();
  } catch (const std::system_error& e) {
    errorLine(std::string("cannot start the XML-RPC server's threads: ") + e.what());
    return false;
  }
  logLine("xmlrpc: listening on " + server_->url());
  if (server_->webRoot().empty()) {
    if (!options_.web_root.empty()) {
      logLine("xmlrpc: web root " + options_.web_root + " not found; GET answers 404");
    }
  } else {
    logLine("web: the gripper's page is at " + pageUrl());
  }
  return true;
}

void Controller::beginStopping() {
  // Nothing is published without a device, and stopping_ keeps the phase from going out twice when
  // shutdown() follows an explicit call.
  if (!host_ || stopping_) return;
  stopping_ = true;
  publish(ControllerPhase::STOPPING);
}

void Controller::shutdown(const std::function<bool()>& before_drop) {
  // Runs while server_ is still set, so the "stopping" record carries the port.
  beginStopping();
  // Remote calls first, so none reaches the device while it goes down.
  if (server_) {
    server_->stop();
    server_.reset();
  }
  sim_methods_.reset();
  // A hardware-ready event still queued would re-activate the device behind the teardown.
  if (!api_->events_->waitIdle(std::chrono::seconds(10))) {
    logLine("controller: events still being delivered; tearing down anyway");
  }
  if (host_) {
    tq3_bundle_api::CustomDevice& device = host_->device();
    // True after any attempt at onCreate, so both calls also reach a device that was never
    // activated or mounted.
    if (created_ || bound_) {
      report("onUnmount", guarded([&device] { return device.onUnmount(); }));
      report("onDeactivate", guarded([&device] { return device.onDeactivate(); }));
    }
    if (bound_) report("onUnbind", guardedInt([&device] { return device.onUnbind(); }));
    if (created_) report("onDestroy", guardedInt([&device] { return device.onDestroy(); }));
    // Teardown calls are not repeated: both flags are cleared before the callback runs, and a
    // second shutdown() finds host_ empty.
    bound_ = false;
    created_ = false;
    if (before_drop && !before_drop()) {
      logLine(
          "controller: a command is still running inside the device; exiting without "
          "unloading it");
      // _Exit runs no destructors and need not flush stdio buffers, so pending output is written
      // first.
      std::fflush(stdout);
      std::_Exit(1);
    }
    host_.reset();
    logLine("controller: device dropped, plug-in closed");
  }
  // Comes after the device is gone, so errors published during the teardown can still be recorded.
  api_->events_->unsubscribeAll(&subscriber_tag_);
}

std::string Controller::url() const { return server_ ? server_->url() : std::string(); }

std::string Controller::pageUrl() const {
  if (!server_ || server_->webRoot().empty()) return std::string();
  std::string url = server_->url();  // http://ADDRESS:PORT/RPC2
  return url.substr(0, url.rfind('/') + 1);
}

LoadValues Controller::payload() const {
  return readVariable(*api_->variables_, PAYLOAD_VARIABLE, tq3rc_api::Load::LOAD_PAYLOAD);
}

LoadValues Controller::toolLoad() const {
  return readVariable(*api_->variables_, TOOL_LOAD_VARIABLE, tq3rc_api::Load::LOAD_TOOL);
}

CmdResult<void*> Controller::publishHWReady() {
  return api_->events_->publish(tq3_bundle::HWReady{});
}

CmdResult<void*> Controller::restartHardware() {
  // Outputs and tool load are reset before the event goes out, so its subscribers find the
  // restarted state. The payload variable is not touched here.
  board_->dropAllOutputs();
  *api_->variables_->getSystemLoadVar(TOOL_LOAD_VARIABLE, tq3rc_api::Load::LOAD_TOOL) =
      tq3_program_api::Load::fromValues(ZERO_LOAD);
  return publishHWReady();
}

EventLog Controller::events(std::uint64_t since) const {
  EventLog log;
  std::lock_guard<std::mutex> lock(events_mutex_);
  log.dropped = events_dropped_;
  // Events are numbered from 0 over the controller's life, and next is the number the coming one
  // will get. With 200 dropped and 1000 kept, next is 1200; since 1150 starts at offset 950 and
  // returns 50 entries, while since 0 is raised to 200 and returns all 1000.
  log.next = events_dropped_ + events_.size();
  const std::uint64_t from = std::max(since, events_dropped_);
  // A since at or past next leaves entries empty and keeps the iterator offset within the deque.
  if (from < log.next) {
    log.entries.assign(events_.begin() + static_cast<std::ptrdiff_t>(from - events_dropped_),
                       events_.end());
  }
  return log;
}

ActivationOutcome Controller::activation() const { return activation_; }

void Controller::publish(ControllerPhase phase) {
  if (options_.lock == nullptr) return;
  std::string error;
  const std::string reason =
      phase == ControllerPhase::ACTIVATION_FAILED ? activation_.error : std::string();
  // A phase that cannot be written is only logged; start and stop carry on. Port 0 stands for no
  // server.
  if (!options_.lock->publish(phase, reason, server_ ? server_->port() : 0, &error)) {
    errorLine("controller: " + error);
  }
}

void Controller::record(EventEntry entry) {
  // Logged before the entry is moved away and outside the mutex, so readers of the log do not wait
  // for output.
  logLine("controller: device published " + describe(entry));
  std::lock_guard<std::mutex> lock(events_mutex_);
  events_.push_back(std::move(entry));
  // At the 1001st event the oldest leaves and the count goes up by one, both under the lock, so
  // the numbers in events() stay right.
  if (events_.size() > EVENTS_KEPT) {
    events_.pop_front();
    ++events_dropped_;
  }
}

}  // namespace tolvan_sim
