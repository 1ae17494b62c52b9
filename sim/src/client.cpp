/*
 * Runs one gripper command in a process of its own: it creates a device on a simulated board,
 * binds it, runs the command on a worker thread, prints the result and unbinds. The order matters:
 * onBind must succeed before the command starts, and the worker must have ended before the device
 * is unbound and dropped. A time-out leaves this path and ends the whole process.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "device_commands.h"
#include "device_host.h"
#include "log.h"
#include "subcommands.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {
namespace {

using tq3_program_api::CmdResult;

int exitCodeOf(const CmdResult<void*>& result) {
  switch (result.result_) {
    case tq3_program_api::OK:
      return CLIENT_OK;
    case tq3_program_api::ERROR:
      return CLIENT_ERROR;
    default:
      return CLIENT_EXCEPTION;
  }
}

// Prints a failure in the same form as a command's own result, with code -1.
int fail(const std::string& message) {
  logLine(formatResult(CmdResult<void*>::Exception(-1, message)));
  return CLIENT_EXCEPTION;
}

}  // namespace

int runClient(const ClientOptions& options) {
  // This process never activates the device, so its board only has to exist.
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  auto api = tq3_program_api::ProgramInterface::make(board);
  std::string error;
  auto host = DeviceHost::create(options.plugin_path, api, "gripper", &error);
  if (!host) return fail(error);

  const char* no_controller = "no controller running: shared gripper state not found";
  try {
    const int rc = host->device().onBind();
    if (rc != 0)
      return fail(std::string(no_controller) + " (onBind returned " + std::to_string(rc) + ")");
  } catch (const std::exception& e) {
    return fail(std::string(no_controller) + " (" + e.what() + ")");
  }

  // The command runs on a worker so that a wait on a dead controller's records can be cut
  // short; the result comes back with the query answers for status.
  struct Outcome {
    CmdResult<void*> result;
    // Filled for status only; grip and release leave it empty, so no status line is printed for
    // them.
    std::string detail;
  };
  auto& gripper = host->gripper();
  // Both captures are references. They stay valid because runClient either joins the worker or
  // ends the process before they go out of scope.
  std::packaged_task<Outcome()> task([&gripper, &options] {
    if (options.command == "grip")
      return Outcome{invokeGrip(gripper, options.blocking, options.payload), ""};
    if (options.command == "release") return Outcome{invokeRelease(gripper, options.blocking), ""};
    const StatusAnswers answers = queryStatus(gripper);
    if (!answers.ok) return Outcome{CmdResult<void*>::Exception(-1, answers.error), answers.text()};
    return Outcome{CmdResult<void*>::Success(), answers.text()};
  });
  auto future = task.get_future();
  std::thread worker(std::move(task));
  if (future.wait_for(std::chrono::milliseconds(options.timeout_ms)) != std::future_status::ready) {
    logLine(formatResult(CmdResult<void*>::Exception(
        -1, options.command + " timed out after " + std::to_string(options.timeout_ms) + " ms")));
    // _exit doesn't flush stdio buffers, so standard output is flushed by hand. Returning instead
    // would destroy a joinable std::thread, which calls std::terminate.
    std::fflush(stdout);
    ::_exit(CLIENT_EXCEPTION);
  }
  worker.join();
  const Outcome outcome = future.get();
  if (!outcome.detail.empty()) logLine("status: " + outcome.detail);
  logLine(formatResult(outcome.result));

  try {
    // A standard exception here is only logged: the command has already finished, and the exit
    // code still comes from its result.
    host->device().onUnbind();
  } catch (const std::exception& e) {
    logLine(std::string("client: onUnbind threw: ") + e.what());
  }
  host.reset();
  return exitCodeOf(outcome.result);
}

}  // namespace tolvan_sim
