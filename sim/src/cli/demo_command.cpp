// The `demo` subcommand's command line: its options and their checks.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/run_loop.h"
#include "cli/subcommands.h"
#include "common/errors.h"
#include "host/controller_lock.h"

namespace tolvan_sim {

// Checks every option before the signals are blocked and the lock is taken, so a usage mistake is
// reported without touching a running controller.
int demoCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim demo options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  // The defaults put these three options into the map even when they are not given, so they can be
  // read below without a count() test.
  options.add_options()("vacuum-ms", po::value<int>()->value_name("MS")->default_value(100),
                        "simulated vacuum rise time, from no vacuum to above 12.0 V (from "
                        "residual vacuum it takes less)")(
      "release-ms", po::value<int>()->value_name("MS")->default_value(100),
      "simulated vacuum fall time, from the hold level to below 12.0 V (from less vacuum it "
      "takes less)")(
      "xmlrpc-port", po::value<int>()->value_name("PORT")->default_value(0),
      "port of the XML-RPC server and the gripper's page; 0 lets the system pick one")(
      "hold",
      "after the walk-through, keep the controller and its page up until SIGINT, SIGTERM "
      "or SIGHUP");
  addWebRootOption(options);
  const auto vm = parse("demo", options, args);
  // Comes before the other checks, so --help also answers when a stray word or a bad value is
  // present.
  if (wantsHelp(vm,
                "usage: tolvan-sim demo [options]\nexit: 0 every step did what it should, 1 a "
                "check failed or another controller runs, 2 usage (also: the port cannot be "
                "bound), 128+N ended by signal N after the teardown (130 Ctrl-C, 143 SIGTERM, "
                "129 SIGHUP), 141 standard output was closed",
                options)) {
    return 0;
  }
  refuseWords("demo", vm);
  DemoOptions d;
  d.plugin_path = pluginPath(vm);
  d.vacuum_ms = nonNegative(vm, "vacuum-ms");
  d.release_ms = nonNegative(vm, "release-ms");
  d.xmlrpc_port = vm["xmlrpc-port"].as<int>();
  // 0 is allowed here, unlike in publishedPortOption(): 0 and 65535 pass, -1 and 65536 are
  // refused.
  if (d.xmlrpc_port < 0 || d.xmlrpc_port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  d.hold = vm.count("hold") > 0;
  d.web_root = webRootOption(vm);
  // Blocked before runDemo() starts its threads, which inherit the mask.
  const int signal_fd = terminationSignals("demo");
  stopOnClosedOutput();
  const auto lock = takeControllerLock();
  // A borrowed pointer: `lock` keeps ownership and holds the lock until runDemo() has returned.
  d.lock = lock.get();
  return runDemo(d, signal_fd);
}

}  // namespace tolvan_sim
