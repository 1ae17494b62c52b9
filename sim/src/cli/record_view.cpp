// The `inspect` subcommand: the four shared records and their controller, printed once or
// redrawn until a signal, with the grip diagnostics of a running controller.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/grip_diagnostics.h"
#include "cli/shared_records.h"
#include "cli/subcommands.h"
#include "common/log.h"

namespace tolvan_sim {

namespace {

int inspectExit(const RecordsSnapshot& records, const ControllerState& controller) {
  if (records.kind != RecordsSnapshot::READ) return INSPECT_NO_RECORDS;
  if (!controller.running() || !recordsTrusted(records)) return EXIT_NOT_RUNNING;
  return controller.kind == ControllerState::ACTIVATION_FAILED ? EXIT_ACTIVATION_FAILED
                                                               : INSPECT_OK;
}

}  // namespace

int runInspect(const InspectOptions& options, int signal_fd) {
  const auto take = [] {
    // The lock first: a controller that starts in between is then seen with its records.
    const ControllerState controller = probeController();
    return std::make_pair(readRecords(), controller);
  };
  if (options.watch_ms <= 0) {
    const auto [records, controller] = take();
    if (options.json) {
      resultLine(recordsJson(records, controller));
    } else {
      for (const auto& line : recordsText(records, controller)) resultLine(line);
    }
    // The port the controller published, unless the command line names one. JSON readers
    // get the second object only when they ask for it: one object is what scripts parse.
    const int port = options.xmlrpc_port != 0 ? options.xmlrpc_port
                     : options.json           ? 0
                                              : controller.xmlrpc_port;
    // Only a controller this user trusts is asked: a forged state file names any port.
    if (controller.running() && recordsTrusted(records)) printGripDiagnostics(port, options.json);
    return inspectExit(records, controller);
  }

  // Watching: redraw until SIGINT or SIGTERM. On a terminal each block is drawn from the
  // top of a cleared screen (a line wider than the terminal wraps, so moving up by the
  // block's line count would miss); otherwise (and with --json) one block after the other.
  const bool redraw = !options.json && ::isatty(STDOUT_FILENO) == 1;
  for (;;) {
    const auto [records, controller] = take();
    if (options.json) {
      resultLine(recordsJson(records, controller));
    } else {
      std::string block = redraw ? "\033[H\033[J" : "";
      for (const auto& line : recordsText(records, controller)) block += line + "\n";
      block.pop_back();  // resultLine ends the last line
      if (!redraw) block += "\n";
      resultLine(block);
    }
    pollfd fd{signal_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, options.watch_ms);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  return INSPECT_OK;  // a person stopped watching
}

}  // namespace tolvan_sim
