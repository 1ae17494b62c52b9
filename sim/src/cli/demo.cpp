// The `demo` subcommand: a controller in this process, grip and release from second
// processes, every step checked, then the teardown.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "cli/demo_session.h"
#include "cli/demo_stages.h"
#include "cli/plugin_lines.h"
#include "cli/run_loop.h"
#include "cli/subcommands.h"
#include "common/log.h"
#include "common/number_text.h"
#include "host/controller.h"
#include "host/device_host.h"
#include "tolvan_gripper/records.h"

namespace tolvan_sim {
namespace {

constexpr int EXIT_DEMO_USAGE = 2;

// The page's server, bound before the controller touches the device, as `run` does; none
// (said as a command-line matter, as for `run`) when the port cannot be bound.
std::unique_ptr<XmlRpcHttpServer> bindPageServer(const DemoOptions& options) {
  try {
    ServerOptions server_options;
    server_options.port = options.xmlrpc_port;
    server_options.web_root = options.web_root;
    return XmlRpcHttpServer::listen(server_options);
  } catch (const ListenError& e) {
    const std::string error = e.what();
    errorLine(
        "demo: --xmlrpc-port: " + error +
        (error.find("in use") != std::string::npos ? " (--xmlrpc-port 0 picks a free one)" : "") +
        " (see tolvan-sim demo --help)");
    return nullptr;
  }
}

ControllerOptions demoController(const DemoOptions& options) {
  ControllerOptions controller_options;
  controller_options.plugin_path = options.plugin_path;
  controller_options.web_root = options.web_root;
  controller_options.lock = options.lock;
  controller_options.vacuum.vacuum_time = std::chrono::milliseconds(options.vacuum_ms);
  controller_options.vacuum.release_time = std::chrono::milliseconds(options.release_ms);
  return controller_options;
}

bool noSharedNames() {
  for (const char* suffix : vomu_tolvan_gripper::RECORD_SUFFIXES) {
    const std::string path = vomu_tolvan_gripper::recordPath(suffix);
    if (::access(path.c_str(), F_OK) == 0) {
      logLine("demo:   left over: " + path);
      return false;
    }
  }
  return true;
}

// Shuts the controller down and checks that it left the outputs off and no record behind.
void tearDown(DemoSession& session, Controller& controller) {
  session.tearDown();
  session.step("tear down the controller");
  controller.shutdown();
  const auto& ports = controller.ports();
  session.check(!controller.board().isOn(ports.power) && !controller.board().isOn(ports.suction) &&
                    !controller.board().isOn(ports.release),
                "power, grip and release outputs are off");
  // Only the four records: the controller lock and state files are not this check's.
  std::string records;
  for (const char* suffix : vomu_tolvan_gripper::RECORD_SUFFIXES) {
    records += (records.empty() ? "" : ", ") + vomu_tolvan_gripper::recordPath(suffix);
  }
  session.check(noSharedNames(), "none of the four shared records is left: " + records);
}

// The demo's last line and its exit code.
int conclusion(const DemoSession& session, const DemoOptions& options) {
  if (session.signal() != 0) {
    if (outputClosed()) {
      logLine("demo: standard output closed; torn down");
      return EXIT_OUTPUT_CLOSED;
    }
    logLine("demo: interrupted; torn down");
    return 128 + session.signal();
  }
  if (session.ok()) {
    logLine("demo: every step did what it should");
    if (!options.hold) {
      // The program's own path, so the hint runs as typed when it is not on PATH.
      logLine("demo: to watch and drive the gripper from a browser, run `" + programDirectory() +
              "tolvan-sim demo --hold` and open the page it names");
    }
    return 0;
  }
  logLine("demo: FAILED (see the [FAIL] lines above)");
  return 1;
}

}  // namespace

int runDemo(const DemoOptions& options, int signal_fd) {
  auto server = bindPageServer(options);
  if (!server) return EXIT_DEMO_USAGE;
  DemoSession session(signal_fd, options.plugin_path);
  PluginLines plugin_lines;
  Controller controller(demoController(options));
  walkThrough(session, controller, std::move(server));
  if (options.hold && session.ok() && !session.interrupted()) holdForVisitors(session, controller);
  tearDown(session, controller);
  plugin_lines.stop();
  return conclusion(session, options);
}

}  // namespace tolvan_sim
