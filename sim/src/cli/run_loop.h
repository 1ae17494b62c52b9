// The `run` subcommand's main loop: standard-input commands and termination signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/controller.h"

namespace tolvan_sim {

/// tolvan_support::blockTerminationSignals (SIGINT, SIGTERM and SIGHUP blocked, read from
/// the returned signalfd) for the subcommands. Call before any thread is started, so every
/// thread (the bus, the monitor, the server's) inherits the mask. Throws RuntimeError when
/// it cannot. SIGPIPE keeps its default: a command that holds nothing (inspect --watch |
/// head -1) simply ends with it.
int blockTerminationSignals();

/// For commands that must tear down before they end (run, demo): a write to a closed
/// standard output (or any pipe) no longer kills the process; the first one raises SIGTERM
/// instead, which the signalfd of blockTerminationSignals delivers, and
/// outputClosed() turns true. Call after blockTerminationSignals, before threads start.
void stopOnClosedOutput();
/// True once a write hit a closed pipe (see stopOnClosedOutput); async-signal-safe.
bool outputClosed();

/// The exit code of a command that stopped because its standard output was closed, as a
/// shell reports a process that SIGPIPE ended.
constexpr int EXIT_OUTPUT_CLOSED = 141;

/// Runs the standard-input commands against a controller, one line at a time:
///   grip [block] [m,x,y,z,xx,yy,zz,xy,xz,yz]   release [block]   status
///   part present|absent   hwready   quit
/// Each is answered with one line on standard error. grip and release run on a thread of
/// their own, since a blocking command waits for the gripper; at most `max_running` at
/// once, and a finished one's thread is joined at the next line. All calls but the command
/// threads' own are made from one thread (the run loop's).
class CommandShell {
 public:
  /// Commands that may run at once unless told otherwise.
  static constexpr std::size_t MAX_RUNNING = 16;

  /// -1 in wakeFd() (and commands still run) when no eventfd can be made.
  explicit CommandShell(Controller& controller, std::size_t max_running = MAX_RUNNING);
  /// Joins the command threads; call waitIdle first.
  ~CommandShell();
  CommandShell(const CommandShell&) = delete;
  CommandShell& operator=(const CommandShell&) = delete;

  /// Handles one line; false when it asks to quit. A grip or release that cannot get a
  /// thread is answered with an error line and not run; the shell goes on.
  bool handle(const std::string& line);
  /// True while max_running commands run: the caller holds further lines back until one
  /// ends (wakeFd turns readable), so a flood of input waits in its pipe instead of memory.
  bool full();
  /// Readable when a command has ended since the last call of full(); for poll().
  int wakeFd() const { return wake_fd_; }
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

  /// Joins the threads of commands that have ended.
  void reap();

  Controller& controller_;
  const std::size_t max_running_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::string> in_flight_;
  std::map<unsigned long, std::thread> threads_;  ///< not joined yet; the run loop's only
  std::vector<unsigned long> finished_;           ///< ended, not joined yet; under mutex_
  unsigned long next_id_ = 0;
};

/// Serves a started controller until `quit` or end of standard input (unless
/// `read_stdin` is false) or a signal on `signal_fd`, then shuts it down. Commands still
/// running get one 10 s grace period in all. A terminal standard input of a background
/// job is not read (reading it would stop the process): it serves as without input and
/// says so. Returns 0, or EXIT_OUTPUT_CLOSED when a closed standard output stopped it.
int runUntilStopped(Controller& controller, int signal_fd, bool read_stdin);

/// True when `fd` is a terminal whose foreground process group is not this process's, so
/// that reading it would stop the process with SIGTTIN.
bool backgroundTerminal(int fd);

}  // namespace tolvan_sim
