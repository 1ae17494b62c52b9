#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "cli/shared_records.h"
#include "cli/subcommands.h"
#include "common/json_text.h"
#include "common/log.h"
#include "host/controller_lock.h"
#include "host/device_commands.h"
#include "host/device_host.h"
#include "tolvan_gripper/tolvan_gripper.h"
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

class Client {
 public:
  explicit Client(const ClientOptions& options) : options_(options) {}

  int run() {
    if (!routePluginOutput(options_.plugin_output)) {
      errorLine("client: cannot redirect the plug-in's output");
    }
    // Decide from outside the plug-in whether anyone serves the records: binding to the
    // records of a dead controller would post a command nobody carries out.
    if (anySharedName()) {
      if (sharedNamesDenied()) {
        return refuse(CLIENT_EXCEPTION,
                      "permission denied: the shared gripper state belongs to another user "
                      "(only its owner may send commands)");
      }
      controller_ = probeController();
      if (!controller_.running()) {
        std::string message = "controller " + controller_.describe();
        const RecordsSnapshot records = readRecords();
        if (records.kind == RecordsSnapshot::READ && records.action != vomu_tolvan_gripper::NONE) {
          message +=
              "; " + actionName(records.action) + " is still posted and nothing will carry it out";
        }
        return refuse(EXIT_NOT_RUNNING, message);
      }
    }

    // This process never activates the device, so its board only has to exist.
    auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
    auto api = tq3_program_api::ProgramInterface::make(board);
    std::string error;
    auto host = DeviceHost::create(options_.plugin_path, api, "gripper", &error);
    if (!host) return refuse(CLIENT_EXCEPTION, error);

    const std::string no_controller = "no controller running: shared gripper state not found";
    try {
      const int rc = host->device().onBind();
      if (rc != 0) {
        return refuse(CLIENT_EXCEPTION,
                      no_controller + " (onBind returned " + std::to_string(rc) + ")");
      }
    } catch (const std::exception& e) {
      return refuse(CLIENT_EXCEPTION, no_controller + " (" + e.what() + ")");
    }
    if (controller_.kind == ControllerState::NO_LOCK_FILE) controller_ = probeController();

    // The command runs on a worker so that a wait that never ends can be cut short.
    auto& gripper = host->gripper();
    const ClientOptions& options = options_;
    std::packaged_task<Outcome()> task([&gripper, &options] {
      Outcome outcome;
      if (options.command == "grip") {
        outcome.result = invokeGrip(gripper, options.blocking, options.payload);
      } else if (options.command == "release") {
        outcome.result = invokeRelease(gripper, options.blocking);
      } else {
        outcome.answers = queryStatus(gripper);
        outcome.result = outcome.answers->ok
                             ? CmdResult<void*>::Success()
                             : CmdResult<void*>::Exception(-1, outcome.answers->error);
      }
      return outcome;
    });
    auto future = task.get_future();
    std::thread worker(std::move(task));
    if (future.wait_for(std::chrono::milliseconds(options_.timeout_ms)) !=
        std::future_status::ready) {
      Outcome late;
      late.result = CmdResult<void*>::Exception(
          -1, options_.command + " timed out after " + std::to_string(options_.timeout_ms) + " ms");
      print(late);
      std::fflush(stdout);
      ::_exit(CLIENT_EXCEPTION);
    }
    worker.join();
    const Outcome outcome = future.get();
    print(outcome);

    try {
      host->device().onUnbind();
    } catch (const std::exception& e) {
      logLine(std::string("client: onUnbind threw: ") + e.what());
    }
    host.reset();
    return exitCodeOf(outcome.result);
  }

 private:
  struct Outcome {
    CmdResult<void*> result = CmdResult<void*>::Success();
    boost::optional<StatusAnswers> answers;
  };

  int refuse(int code, const std::string& message) {
    errorLine("client: " + message);
    Outcome outcome;
    outcome.result = CmdResult<void*>::Exception(-1, message);
    print(outcome);
    return code;
  }

  void print(const Outcome& outcome) {
    const bool status_answered = outcome.answers && outcome.answers->ok;
    if (!options_.json) {
      if (status_answered) {
        const StatusAnswers& a = *outcome.answers;
        resultLine("status: " + statusFromQueries(a.released, a.gripped, a.no_part, a.error_flag) +
                   " " + a.text());
      }
      resultLine(formatResult(outcome.result));
      return;
    }
    JsonObject object;
    object.string("command", options_.command);
    object.string("result", tq3_program_api::toString(outcome.result.result_));
    object.integer("code", outcome.result.code_);
    object.string("message", outcome.result.message_);
    if (status_answered) {
      const StatusAnswers& a = *outcome.answers;
      object.string("status", statusFromQueries(a.released, a.gripped, a.no_part, a.error_flag));
      JsonObject queries;
      queries.number("isReleased", a.released)
          .number("isGripped", a.gripped)
          .number("isNoPart", a.no_part)
          .number("isError", a.error_flag);
      object.raw("queries", queries.str());
    }
    if (options_.command == "status") {
      // What the records hold besides: the payload, the counter, the posted action.
      object.raw("records", recordsJson(readRecords(), controller_));
    } else {
      object.raw("controller", controllerJson(controller_));
    }
    resultLine(object.str());
  }

  const ClientOptions& options_;
  ControllerState controller_;
};

}  // namespace

int runClient(const ClientOptions& options) { return Client(options).run(); }

}  // namespace tolvan_sim
