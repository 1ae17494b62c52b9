// The `run` subcommand's command line: its options, their checks, the server bound before
// the controller starts.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/replay_driver.h"
#include "cli/run_loop.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "host/controller.h"
#include "host/controller_lock.h"
#include "tolvan_wire/cell_metrics.h"
#include "tq3_program_api/arg_provider.h"
#include "transport/xmlrpc_http.h"

namespace tolvan_sim {
namespace {

/// Replaces the bytes that are not UTF-8 in every value of `tree`, since the device may
/// quote them in events that leave by XML-RPC; true when there were any.
bool makeValidUtf8(boost::property_tree::ptree& tree) {
  bool replaced = false;
  bool here = false;
  tree.data() = validUtf8(tree.data(), &here);
  replaced = replaced || here;
  for (auto& child : tree) {
    if (makeValidUtf8(child.second)) replaced = true;
  }
  return replaced;
}

po::options_description runOptions() {
  auto options = describedOptions("tolvan-sim run options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  options.add_options()(
      "generation", po::value<int>()->value_name("N")->default_value(2),
      "robot generation passed to activation (1 or 2; other values go to the device as "
      "they are)")(
      "activation-params", po::value<std::string>()->value_name("FILE"),
      "XML argument tree file (<args>...</args>) used as the activation input instead of "
      "--generation")(
      "tool-load", po::value<std::string>()->value_name("LOAD"),
      "tool load to mount, LOAD = m,x,y,z,xx,yy,zz,xy,xz,yz in kg, m, kg·m² (default: "
      "0.85,0,0,0.045,0.0012,0.0012,0.0008,0,0,0)")("no-mount", "do not mount a tool load")(
      "xmlrpc-port", po::value<int>()->value_name("PORT")->default_value(0),
      "XML-RPC port; 0 lets the system pick a free one")(
      "xmlrpc-bind", po::value<std::string>()->value_name("ADDR")->default_value("127.0.0.1"),
      "address or host name the XML-RPC server binds (it has no authentication: anything "
      "but loopback exposes the outputs)")(
      "vacuum-ms", po::value<int>()->value_name("MS")->default_value(50),
      "ms until the gripped input rises above 12.0 V once suction holds a part, from no "
      "vacuum; a grip that starts from residual vacuum takes less (0: next reading)")(
      "release-ms", po::value<int>()->value_name("MS")->default_value(50),
      "ms until the gripped input falls below 12.0 V once suction stops or release is on, "
      "from the hold level; from less vacuum it takes less")(
      "part", po::value<std::string>()->value_name("present|absent")->default_value("present"),
      "whether a part is under the cup at start")(
      "serve", "ignore standard input; run until SIGINT, SIGTERM or SIGHUP")(
      "replay", po::value<std::string>()->value_name("FILE"),
      "play the trace of FILE (written by tolvan-sim incident ID --csv or --json) into the "
      "gripped input, with its grip and release commands at their times; then go on as usual");
  addWebRootOption(options);
  return options;
}

/// The activation tree of --activation-params FILE.
boost::property_tree::ptree activationTree(const po::variables_map& vm) {
  if (!vm["generation"].defaulted()) {
    throw UsageError("run: give either --generation or --activation-params, not both");
  }
  const auto path = vm["activation-params"].as<std::string>();
  boost::property_tree::ptree tree;
  try {
    tree = tq3_program_api::readArgTreeFile(path);
  } catch (const std::exception& e) {
    // The message names the file already.
    throw UsageError(std::string("--activation-params: ") + e.what());
  }
  if (makeValidUtf8(tree)) {
    logLine("run: --activation-params " + path + ": bytes that are not UTF-8 replaced by U+FFFD");
  }
  return tree;
}

/// What `run` was told: the controller's options and where its server listens.
struct RunSettings {
  ControllerOptions controller;
  int port = 0;
  std::string bind_name;
};

/// Checks every option of `run`, in the order they are reported.
RunSettings runSettings(const po::variables_map& vm) {
  RunSettings settings;
  ControllerOptions& c = settings.controller;
  c.plugin_path = pluginPath(vm);
  c.generation = vm["generation"].as<int>();
  if (vm.count("activation-params")) c.activation_tree = activationTree(vm);
  if (vm.count("tool-load"))
    c.tool_load = loadOption("tool-load", vm["tool-load"].as<std::string>());
  c.mount = !vm.count("no-mount");
  settings.port = vm["xmlrpc-port"].as<int>();
  if (settings.port < 0 || settings.port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  c.web_root = webRootOption(vm);
  c.vacuum.vacuum_time = std::chrono::milliseconds(nonNegative(vm, "vacuum-ms"));
  c.vacuum.release_time = std::chrono::milliseconds(nonNegative(vm, "release-ms"));
  const auto part = vm["part"].as<std::string>();
  if (part != "present" && part != "absent") throw UsageError("--part: present or absent");
  c.vacuum.part_present = part == "present";
  settings.bind_name = vm["xmlrpc-bind"].as<std::string>();
  return settings;
}

/// The controller's server, bound. An address that does not resolve or a port that cannot
/// be bound is a usage error, unless a controller already running is the likely holder.
std::unique_ptr<XmlRpcHttpServer> bindServer(const RunSettings& settings) {
  std::string error;
  try {
    ServerOptions server_options;
    server_options.address = settings.bind_name;
    server_options.port = settings.port;
    server_options.web_root = settings.controller.web_root;
    // The controller's own gripper metrics, for a Prometheus server that scrapes it.
    server_options.generated["/metrics"] = {
        tolvan_metrics::CONTENT_TYPE,
        [] { return tolvan_metrics::render({tolvan_metrics::sampleLocal()}); }};
    return XmlRpcHttpServer::listen(server_options);
  } catch (const UnresolvedAddress& e) {
    throw UsageError(std::string("--xmlrpc-bind: ") + e.what());
  } catch (const ListenError& e) {
    error = e.what();
  }
  // The likeliest holder of a busy port is a controller already running.
  const ControllerState other = probeController();
  if (other.running()) throw RuntimeError(refusal(other.pid, ""));
  throw UsageError("--xmlrpc-bind/--xmlrpc-port: " + error + busyPortHint(error));
}

}  // namespace

int runCommand(const std::vector<std::string>& args) {
  const auto options = runOptions();
  const auto vm = parse("run", options, args);
  if (wantsHelp(
          vm,
          "usage: tolvan-sim run [options]\n"
          "standard input: grip [block] [LOAD] | release [block] | status |\n"
          "                part present|absent | hwready | quit\n"
          "stops on quit, end of input, SIGINT, SIGTERM, SIGHUP or a closed standard output,\n"
          "always through the device's teardown\n"
          "exit: 0 stopped, 1 another controller runs or the controller cannot start (the "
          "device, or a thread it needs), 2 usage (also: the address does not resolve or "
          "the port cannot be bound), 141 standard output was closed",
          options)) {
    return 0;
  }
  refuseWords("run", vm);

  // Every option is checked, the address resolved and the port bound before the
  // controller lock is taken (so a usage error creates nothing, not even the lock file)
  // and before the plug-in sees its first call.
  RunSettings settings = runSettings(vm);
  boost::optional<ReplayPlan> replay;
  if (vm.count("replay")) replay = loadReplay(vm["replay"].as<std::string>());
  const int signal_fd = terminationSignals("run");
  stopOnClosedOutput();
  auto server = bindServer(settings);
  const auto lock = takeControllerLock();
  if (!server->loopback()) {
    logLine(
        "run: warning: the XML-RPC server has no authentication and switches outputs; "
        "binding " +
        server->address() + " exposes it beyond this machine");
  }

  settings.controller.lock = lock.get();
  Controller controller(settings.controller);
  if (!controller.start(std::move(server))) {
    throw RuntimeError("run: the controller could not start (see above)");
  }
  const auto replaying = startReplay(std::move(replay), controller);
  return runUntilStopped(controller, signal_fd, !vm.count("serve"));
}

}  // namespace tolvan_sim
