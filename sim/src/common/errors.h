// The simulator's two kinds of failure. A function that cannot do what it was asked throws
// one of them with the whole message; main() turns it into the line on standard error and
// the exit code, so no caller passes error texts around.
#pragma once

#include <stdexcept>

namespace tolvan_sim {

/// A mistake in what the user gave: an option, an argument, a line of input. On the
/// command line it ends the program with exit 2 and a pointer to --help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// What the system or a peer refused (a library that does not load, a signal that cannot
/// be blocked, a controller lock someone else holds). On the command line: exit 1.
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tolvan_sim
