// The `client` subcommand's command line: its options and their checks.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/subcommands.h"
#include "common/errors.h"

namespace tolvan_sim {

// Turns the argument words into one ClientOptions and returns runClient's exit code. Every
// UsageError thrown in this body comes before runClient looks for a controller, so a bad command
// line posts nothing. Options that do not fit the command are refused rather than ignored.
int clientCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim client options");
  options.add_options()("help,h", "show this help")("blocking",
                                                    "wait until the gripper has done it")(
      "payload", po::value<std::string>()->value_name("LOAD"),
      "grip only: the payload carried afterwards, LOAD = m,x,y,z,xx,yy,zz,xy,xz,yz in kg, m, "
      "kg·m²");
  addPluginOption(options);
  options.add_options()("timeout-ms", po::value<int>()->value_name("MS")->default_value(30000),
                        "give up (result EXCEPTION, exit 4) after this many ms")(
      "json", "print the result as one JSON object (the plug-in's own lines go to stderr)")(
      "quiet-plugin", "drop the plug-in's own log lines");
  const auto vm = parse("client", options, args, "command");
  // Answered before the command is checked, so help needs no command word.
  if (wantsHelp(vm,
                "usage: tolvan-sim client grip|release|status [options]\n"
                "exit: 0 OK, 3 ERROR (also: the controller's activation failed), 4 EXCEPTION "
                "(also: no controller, permission denied, time-out, a thread not started), 5 "
                "controller not running (gone, stopped by a signal, or not trusted), 2 usage",
                options)) {
    return 0;
  }
  refuseWords("client", vm);
  ClientOptions c;
  if (!vm.count("command")) throw UsageError("client: name a command: grip, release or status");
  c.command = vm["command"].as<std::string>();
  // commandTask treats whatever is neither grip nor release as a status query, so an unknown word
  // must stop here.
  if (c.command != "grip" && c.command != "release" && c.command != "status") {
    throw UsageError("client: unknown command '" + c.command + "' (grip, release or status)");
  }
  c.blocking = vm.count("blocking") > 0;
  if (vm.count("payload")) {
    // Only invokeGrip receives the payload; release would drop it silently.
    if (c.command != "grip") throw UsageError("client: --payload only goes with grip");
    c.payload = loadOption("payload", vm["payload"].as<std::string>());
  }
  if (c.blocking && c.command == "status") throw UsageError("client: status takes no --blocking");
  c.plugin_path = pluginPath(vm);
  c.timeout_ms = vm["timeout-ms"].as<int>();
  // With 0, waitFor's deadline would already be reached on its first pass, ending any command not
  // yet finished.
  if (c.timeout_ms <= 0) throw UsageError("--timeout-ms must be positive");
  c.json = vm.count("json") > 0;
  // --quiet-plugin wins over --json; with --json alone the plug-in's lines move to stderr, keeping
  // them out of the JSON on stdout.
  if (vm.count("quiet-plugin")) {
    c.plugin_output = PluginOutput::DISCARD;
  } else if (c.json) {
    c.plugin_output = PluginOutput::STDERR;
  }
  // Client keeps a reference to c, which lives until runClient returns.
  return runClient(c);
}

}  // namespace tolvan_sim
