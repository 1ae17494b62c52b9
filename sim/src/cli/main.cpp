// tolvan-sim: a simulated robot controller that loads libtolvan_gripper like the
// controller's runtime, plus a second host process, a record inspector and a demo.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/incident_command.h"
#include "common/errors.h"
#include "common/log.h"
#include "tolvan_gripper/version.h"

using namespace tolvan_sim;

namespace {

constexpr int EXIT_USAGE = 2;

const char* const OVERVIEW =
    "usage: tolvan-sim COMMAND [options]   (tolvan-sim COMMAND --help for its options)\n"
    "       tolvan-sim --version\n"
    "\n"
    "  run       a simulated controller: the gripper device activated and mounted on a\n"
    "            simulated tool board, commands on standard input, XML-RPC over HTTP\n"
    "  client    a second host process: one grip, release or status against a running\n"
    "            controller's shared gripper state\n"
    "  inspect   print the four shared gripper records and whether their controller runs;\n"
    "            --incidents: the plug-in's incidents\n"
    "  incident  write one incident with its vacuum trace as CSV or JSON (for run --replay)\n"
    "  demo      a controller here, grip and release from second processes, every step\n"
    "            checked\n";

/// The project's version, from the build.
const char* version() { return TOLVAN_GRIPPER_VERSION; }

/// A subcommand: its name and what runs it.
struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

/// Every subcommand, in the order the overview names them.
const Subcommand SUBCOMMANDS[] = {
    {"run", runCommand},   {"client", clientCommand},     {"inspect", inspectCommand},
    {"demo", demoCommand}, {"incident", incidentCommand},
};

const Subcommand* findSubcommand(const std::string& name) {
  for (const Subcommand& subcommand : SUBCOMMANDS) {
    if (name == subcommand.name) return &subcommand;
  }
  return nullptr;
}

/// The words that are no subcommand: the overview, the version, or a mistake.
int answerWithoutSubcommand(const std::string& command, const std::vector<std::string>& args) {
  const bool overview = command == "--help" || command == "-h" || command == "help";
  if ((overview || command == "--version") && !args.empty()) {
    throw UsageError(command + " takes nothing more, not '" + args[0] + "'");
  }
  if (overview) {
    std::cout << OVERVIEW;
    return 0;
  }
  if (command == "--version") {
    std::cout << "tolvan-sim " << version() << "\n";
    return 0;
  }
  throw UsageError("unknown command '" + command + "'");
}

/// One form for every command-line mistake: "tolvan-sim: COMMAND: WHAT (see ...)".
void reportUsageError(const std::string& command, bool known, std::string what) {
  const std::string prefix = command + ": ";
  if (known && what.compare(0, prefix.size(), prefix) != 0) what = prefix + what;
  errorLine(what + " (see tolvan-sim " + (known ? command + " --help" : std::string("--help")) +
            ")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    errorLine("name a command");
    std::cerr << OVERVIEW;
    return EXIT_USAGE;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  const Subcommand* subcommand = findSubcommand(command);
  try {
    if (subcommand != nullptr) return subcommand->run(args);
    return answerWithoutSubcommand(command, args);
  } catch (const UsageError& e) {
    reportUsageError(command, subcommand != nullptr, e.what());
    return EXIT_USAGE;
  } catch (const RuntimeError& e) {
    errorLine(e.what());
    return EXIT_FAILURE;
  } catch (const std::exception& e) {
    // Not foreseen (memory, a thread refused outside a command): said as it is, exit 1.
    errorLine(e.what());
    return EXIT_FAILURE;
  }
}
