// The `run` subcommand's main loop: standard-input commands and termination signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/controller.h"

namespace tolvan_sim {

/// Blocks SIGINT and SIGTERM and ignores SIGPIPE. Call before any thread is started, so
/// every thread (the bus, the monitor, the server's) inherits the mask and the signals
/// are only read from the returned signalfd. -1 with *error on failure.
int blockTerminationSignals(std::string* error);

/// Runs the standard-input commands against a controller, one line at a time:
///   grip [block] [m,x,y,z,xx,yy,zz,xy,xz,yz]   release [block]   status
///   part present|absent   hwready   quit
/// Each is answered with one line on standard error. grip and release run on a thread of
/// their own, since a blocking command waits for the gripper.
class CommandShell {
 public:
  explicit CommandShell(Controller& controller) : controller_(controller) {}
  /// Joins finished command threads; call waitIdle first.
  ~CommandShell();
  CommandShell(const CommandShell&) = delete;
  CommandShell& operator=(const CommandShell&) = delete;

  /// Handles one line; false when it asks to quit.
  bool handle(const std::string& line);
  /// Waits for grip/release commands still running; false if some still run at the end.
  bool waitIdle(std::chrono::milliseconds timeout);
  bool waitIdleUntil(std::chrono::steady_clock::time_point deadline);
  /// The commands still running, as typed ("grip block, release"); empty when idle.
  std::string running();

 private:
  /// `name` answers the line; `label` names the command while it runs.
  void launch(const std::string& name, const std::string& label,
              std::function<std::string()> command);
  void status();

  Controller& controller_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::string> in_flight_;
  std::vector<std::thread> threads_;
};

/// Serves a started controller until `quit` or end of standard input (unless
/// `read_stdin` is false) or a signal on `signal_fd`, then shuts it down. Commands still
/// running get one 10 s grace period in all. Returns 0.
int runUntilStopped(Controller& controller, int signal_fd, bool read_stdin);

}  // namespace tolvan_sim
