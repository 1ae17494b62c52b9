// The subcommands besides `run`: a second host process, the record inspector and the demo.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "load_list.h"

namespace tolvan_sim {

/// Exit codes of `client`.
enum ClientExit : int { CLIENT_OK = 0, CLIENT_USAGE = 2, CLIENT_ERROR = 3, CLIENT_EXCEPTION = 4 };

struct ClientOptions {
  std::string command;  ///< "grip", "release" or "status"
  bool blocking = false;
  boost::optional<LoadValues> payload;
  std::string plugin_path;
  int timeout_ms = 30000;
};

/// A second host process: loads the plug-in, creates a device, onBind, runs one command,
/// prints "result=... code=... message=..." on standard error, onUnbind, drops the device
/// and closes the library. Returns a ClientExit; a command that outlives timeout_ms ends
/// the process with _exit(CLIENT_EXCEPTION), since it cannot be cancelled.
int runClient(const ClientOptions& options);

/// Prints the four shared records without changing them. 0, or 1 when they do not exist.
int runInspect();

struct DemoOptions {
  std::string plugin_path;
  int vacuum_ms = 100;
  int release_ms = 100;
  int xmlrpc_port = 0;   ///< the server of the gripper's page; 0: the system picks
  std::string web_root;  ///< the page's files
  bool hold = false;     ///< keep serving after the walk-through until a signal
};

/// The walk-through: a controller here, grip and release from second processes, checks at
/// every step, teardown. 0 only if every check held. `signal_fd` (from
/// blockTerminationSignals) aborts the walk-through early.
int runDemo(const DemoOptions& options, int signal_fd);

}  // namespace tolvan_sim
