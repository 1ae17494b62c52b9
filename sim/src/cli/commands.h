// The subcommands of tolvan-sim, each from its command-line words (what follows the
// subcommand's name) to its exit code. Each prints its --help and returns 0; throws
// UsageError for a command-line mistake (exit 2) and RuntimeError for what the system or
// another controller refused (exit 1).
#pragma once

#include <string>
#include <vector>

namespace tolvan_sim {

/// `run`: a simulated controller until quit, end of input or a signal.
int runCommand(const std::vector<std::string>& args);
/// `client`: a second host process running one grip, release or status.
int clientCommand(const std::vector<std::string>& args);
/// `inspect`: the four shared records, once or redrawn.
int inspectCommand(const std::vector<std::string>& args);
/// `demo`: the checked walk-through.
int demoCommand(const std::vector<std::string>& args);

}  // namespace tolvan_sim
