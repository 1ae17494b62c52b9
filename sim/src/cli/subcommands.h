// The subcommands besides `run`: a second host process, the record inspector and the demo.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "common/load_list.h"
#include "common/log.h"

namespace tolvan_sim {

class ControllerLock;

/// Exit code of `client` and `inspect` when the records exist but the controller that
/// made them is gone (killed, crashed): nothing serves them.
constexpr int EXIT_NOT_RUNNING = 5;

/// Exit code of `client` (a command refused, nothing posted) and `inspect` when the
/// controller runs but its device's activation failed.
constexpr int EXIT_ACTIVATION_FAILED = 3;

/// Exit codes of `client`. CLIENT_EXCEPTION also covers: no controller, permission denied,
/// a time-out, and a thread the command needs that could not be started.
enum ClientExit : int { CLIENT_OK = 0, CLIENT_USAGE = 2, CLIENT_ERROR = 3, CLIENT_EXCEPTION = 4 };

struct ClientOptions {
  std::string command;  ///< "grip", "release" or "status"
  bool blocking = false;
  boost::optional<LoadValues> payload;
  std::string plugin_path;
  int timeout_ms = 30000;
  bool json = false;  ///< one JSON object on standard output; the plug-in's lines to stderr
  PluginOutput plugin_output = PluginOutput::STDOUT;
};

/// A second host process: checks that a controller holds the records, loads the plug-in,
/// creates a device, onBind, runs one command, prints its result on standard output
/// ("result=... code=... message=...", or JSON), onUnbind, drops the device and closes the
/// library. Returns a ClientExit or EXIT_NOT_RUNNING; a command that outlives timeout_ms
/// ends the process with _exit(CLIENT_EXCEPTION), since it cannot be cancelled. Refuses
/// (posting nothing) a controller whose activation failed (EXIT_ACTIVATION_FAILED, result
/// ERROR) or that is stopped by a signal, stopping, or cannot be seen (EXIT_NOT_RUNNING), and
/// records of another user (CLIENT_EXCEPTION, naming their owner and what to do); a wait ends
/// with _exit(EXIT_NOT_RUNNING) within about 100 ms of the controller's death ("controller
/// pid N is gone"). `status` answers from a read-only copy on root's records for another
/// user, and while the controller is stopping or cannot be seen; records of a user this one
/// does not trust (not itself, not root) are refused (EXIT_NOT_RUNNING).
int runClient(const ClientOptions& options);

/// Exit codes of `inspect` besides EXIT_NOT_RUNNING and EXIT_ACTIVATION_FAILED.
enum InspectExit : int { INSPECT_OK = 0, INSPECT_NO_RECORDS = 1 };

struct InspectOptions {
  bool json = false;
  int watch_ms = 0;  ///< > 0: redraw every watch_ms until SIGINT or SIGTERM
  /// The controller's XML-RPC port for the diagnostics line; 0: unknown, no line.
  int xmlrpc_port = 0;
};

/// Prints the four shared records and whether their controller runs, on standard output,
/// without changing them (except the payload reset every reader applies after a writer
/// died holding its lock). `signal_fd` (from blockTerminationSignals) ends a watch.
int runInspect(const InspectOptions& options, int signal_fd);

struct DemoOptions {
  std::string plugin_path;
  int vacuum_ms = 100;
  int release_ms = 100;
  int xmlrpc_port = 0;   ///< the server of the gripper's page; 0: the system picks
  std::string web_root;  ///< the page's files
  bool hold = false;     ///< keep serving after the walk-through until a signal
  /// The controller lock the caller holds; the demo's controller publishes through it.
  ControllerLock* lock = nullptr;
};

/// The walk-through: a controller here, grip and release from second processes, checks at
/// every step, teardown. 0 only if every check held; 1 if one failed or the controller
/// lock is held; 128 + the signal's number after SIGINT or SIGTERM (with teardown).
/// `signal_fd` (from blockTerminationSignals) aborts the walk-through early.
int runDemo(const DemoOptions& options, int signal_fd);

}  // namespace tolvan_sim
