// A simulated controller process: the tool board with its vacuum model, the program
// interface, the gripper device driven through its lifecycle, the sim.* remote methods and
// the XML-RPC server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "common/load_list.h"
#include "host/controller_lock.h"
#include "host/device_host.h"
#include "model/vacuum_model.h"
#include "services/sim_controls.h"
#include "tq3_bundle/events.h"
#include "tq3_program_api/program_interface.h"
#include "tq3rc_api/simulated_tool_board.h"
#include "transport/xmlrpc_http.h"

namespace tolvan_sim {

class SimMethods;

/// A realistic tool: 0.85 kg, centre of gravity 45 mm out on the flange axis.
constexpr LoadValues DEFAULT_TOOL_LOAD = {0.85,   0.0,    0.0, 0.045, 0.0012,
                                          0.0012, 0.0008, 0.0, 0.0,   0.0};
/// What a restarted controller holds in its tool-load variable: mass 0, inertia 0.001.
constexpr LoadValues ZERO_LOAD = {0.0, 0.0, 0.0, 0.0, 0.001, 0.001, 0.001, 0.0, 0.0, 0.0};

/// The front-end page's folder: share/tolvan-sim/web next to the program's bin/ (the build
/// tree copies the files there too); empty when it does not exist.
std::string defaultWebRoot();

struct ControllerOptions {
  std::string plugin_path;
  /// The activation argument tree; without one, a tree of the single int `generation`.
  boost::optional<boost::property_tree::ptree> activation_tree;
  int generation = 2;
  LoadValues tool_load = DEFAULT_TOOL_LOAD;
  bool mount = true;
  /// Folder of the front-end page the server answers GET requests from; empty: none.
  std::string web_root = defaultWebRoot();
  VacuumConfig vacuum;
  /// The controller lock this process holds, if any: the controller publishes its phase
  /// (running, activation failed, stopping) and its server's port through it.
  ControllerLock* lock = nullptr;
};

/// One published record as text, for logs.
std::string describe(const EventEntry& entry);

/// Robot generation an activation tree selects for the simulated wiring: its single int
/// argument, else 2.
int generationOf(const boost::property_tree::ptree& activation_tree);

class Controller : public SimControls {
 public:
  explicit Controller(ControllerOptions options);
  /// Shuts down if still running.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// onCreate, onBind, activate, mount, one HWReady, then the sim.* methods and, when
  /// `server` is given (bound already, so a busy port fails before any of this), serving
  /// on it. False (reported on standard error) when the device cannot be made or
  /// onCreate/onBind fail or the server cannot start; the controller is then shut down
  /// again. A failed activation or mount is reported and tolerated; a failed activation is
  /// published (see activation() and ControllerOptions::lock). The caller holds the
  /// controller lock (ControllerLock) from before this until after shutdown().
  bool start(std::unique_ptr<XmlRpcHttpServer> server = nullptr);
  /// Publishes "stopping" (readers see it, clients post nothing more) when the stop begins,
  /// before commands still running are waited for. shutdown() does it too, if not done.
  void beginStopping();
  /// Stops the server, withdraws sim.*, then onUnmount, onDeactivate, onUnbind, onDestroy,
  /// drops the device and closes the library. Idempotent. `before_drop`, if given, runs
  /// after onDestroy; when it returns false (a command still runs inside the device) the
  /// device cannot be unloaded safely and the process ends with _exit(1).
  void shutdown(const std::function<bool()>& before_drop = {});

  bool running() const { return static_cast<bool>(host_); }
  /// The server's URL; empty without a server.
  std::string url() const;
  /// The front-end page's address; empty without a server or page files.
  std::string pageUrl() const;

  tq3rc_api::SimulatedToolBoard& board() override { return *board_; }
  VacuumModel& model() override { return *model_; }
  const GenerationPorts& ports() const override { return model_->ports(); }
  /// The device; only while running().
  vomu_tolvan_gripper::TolvanGripperDevice& gripper() { return host_->gripper(); }

  LoadValues payload() const override;
  LoadValues toolLoad() const override;
  tq3_program_api::CmdResult<void*> publishHWReady() override;
  tq3_program_api::CmdResult<void*> restartHardware() override;
  EventLog events(std::uint64_t since) const override;
  ActivationOutcome activation() const override;
  /// How many of the newest events are kept; older ones are only counted.
  static constexpr std::size_t EVENTS_KEPT = 1000;

 private:
  // The steps of start(); each reports what failed. Loads the plug-in, makes the device,
  // onCreate and onBind: false when one failed.
  bool createAndBind();
  // Activation (a failure is kept in activation_), the mount, one HWReady.
  void activateAndMount();
  // The sim.* methods, then serving on `server` if given: false when a thread for them
  // could not be started.
  bool serveRemoteCalls(std::unique_ptr<XmlRpcHttpServer> server);
  void record(EventEntry entry);
  /// Publishes the phase through options_.lock, if any; a failure is logged.
  void publish(ControllerPhase phase);

  ControllerOptions options_;
  boost::shared_ptr<tq3rc_api::SimulatedToolBoard> board_;
  boost::shared_ptr<VacuumModel> model_;
  boost::shared_ptr<tq3_program_api::ProgramInterface> api_;
  std::unique_ptr<DeviceHost> host_;
  std::unique_ptr<SimMethods> sim_methods_;
  std::unique_ptr<XmlRpcHttpServer> server_;
  bool created_ = false;
  bool bound_ = false;
  bool stopping_ = false;  ///< "stopping" published
  // Set by start() before the server serves; read by its threads afterwards.
  ActivationOutcome activation_;

  mutable std::mutex events_mutex_;
  std::deque<EventEntry> events_;
  std::uint64_t events_dropped_ = 0;
  // Subscriber identity on the bus, separate from the device's.
  const char subscriber_tag_ = 0;
};

}  // namespace tolvan_sim
