// The `client` subcommand: a second host process that runs one command against the
// records of a running controller, through a device of its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <boost/make_shared.hpp>

#include "cli/shared_records.h"
#include "cli/subcommands.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/log.h"
#include "host/controller_lock.h"
#include "host/device_commands.h"
#include "host/device_host.h"
#include "tolvan_gripper/records.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {
namespace {

using tq3_program_api::CmdResult;

// How often a waiting command checks that its controller is still alive.
constexpr std::chrono::milliseconds LIVENESS_PERIOD{100};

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

// A command refused before the device carried it out: the exit code, and the message that
// goes to standard error and into the result.
class Refusal : public RuntimeError {
 public:
  Refusal(int code, const std::string& message) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Client {
 public:
  explicit Client(const ClientOptions& options) : options_(options) {}

  int run() {
    if (!routePluginOutput(options_.plugin_output)) {
      errorLine("client: cannot redirect the plug-in's output");
    }
    // Decide from outside the plug-in whether anyone serves the records: binding to the
    // records of a dead or stopped controller would post a command nobody carries out.
    try {
      if (anySharedName()) {
        const uid_t owner = vomu_tolvan_gripper::recordsOwner();
        const bool foreign = owner != static_cast<uid_t>(-1) && owner != ::geteuid();
        const bool posting = options_.command != "status";
        // Posting needs records this user owns: records not even trusted are refused first,
        // root's (read-only here) once their controller was checked.
        if (posting && foreign && !vomu_tolvan_gripper::trustedOwner(owner)) {
          throw Refusal(CLIENT_EXCEPTION, mixedCellRefusal(owner));
        }
        checkController();
        if (posting && foreign) throw Refusal(CLIENT_EXCEPTION, mixedCellRefusal(owner));
        if (sharedNamesForeign() || !controller_.takesCommands()) return statusFromCopy();
      }
      return runThroughDevice();
    } catch (const Refusal& e) {
      return refuse(e.code(), e.what());
    } catch (const std::system_error& e) {
      // Thread creation refused (a process or address-space limit) before the command's own
      // thread: the program interface starts its event thread, the plug-in its own.
      return refuse(CLIENT_EXCEPTION,
                    std::string("cannot start a thread of the program interface or the "
                                "plug-in: ") +
                        e.what());
    }
  }

 private:
  struct Outcome {
    CmdResult<void*> result = CmdResult<void*>::Success();
    boost::optional<StatusAnswers> answers;
  };

  // Reads the records' controller; a Refusal when it cannot take the command (gone,
  // stopped by a signal, stopping, its activation failed, not trusted). `status` is
  // answered from a copy when the records are there but whether their controller runs
  // cannot be told.
  void checkController() {
    const uid_t owner = vomu_tolvan_gripper::recordsOwner();
    if (owner != static_cast<uid_t>(-1) && !vomu_tolvan_gripper::trustedOwner(owner)) {
      throw Refusal(EXIT_NOT_RUNNING,
                    "not trusted: " + sharedStateOwner(owner) + ", not to this user (uid " +
                        std::to_string(::geteuid()) +
                        ") or root; only records of this user or root are believed, so "
                        "nothing is read or posted. Run the cell's processes as one user: "
                        "this command as uid " +
                        std::to_string(owner) + " (sudo -u '#" + std::to_string(owner) +
                        "' tolvan-sim client " + options_.command + " ...)");
    }
    controller_ = probeController();
    if (controller_.kind == ControllerState::UNKNOWN) {
      if (options_.command == "status") return;
      throw Refusal(EXIT_NOT_RUNNING,
                    "controller " + controller_.describe(true) + "; nothing posted");
    }
    if (!controller_.running()) {
      std::string message = "controller " + controller_.describe(true);
      const RecordsSnapshot records = readRecords();
      if (records.kind == RecordsSnapshot::READ && records.action != vomu_tolvan_gripper::NONE) {
        message += "; " + vomu_tolvan_gripper::actionText(records.action) +
                   " is still posted and nothing will carry it out";
      }
      throw Refusal(EXIT_NOT_RUNNING, message);
    }
    if (controller_.kind == ControllerState::STOPPING && options_.command != "status") {
      throw Refusal(EXIT_NOT_RUNNING, "controller " + controller_.describe(true) +
                                          ": it takes no new commands; nothing posted");
    }
    if (controller_.kind == ControllerState::ACTIVATION_FAILED && options_.command != "status") {
      throw Refusal(EXIT_ACTIVATION_FAILED,
                    "controller pid " + std::to_string(controller_.pid) + ": activation failed: " +
                        vomu_tolvan_gripper::printableText(controller_.reason) +
                        "; nothing posted");
    }
  }

  // grip or release on records of another user: who owns them, the rule, what to do.
  std::string mixedCellRefusal(uid_t owner) const {
    const std::string me = std::to_string(::geteuid());
    const std::string them = std::to_string(owner);
    const std::string as_owner =
        owner == 0 ? "sudo tolvan-sim client " + options_.command + " ..."
                   : "sudo -u '#" + them + "' tolvan-sim client " + options_.command + " ...";
    const std::string rule =
        vomu_tolvan_gripper::trustedOwner(owner)
            ? "they are read-only (0644) for this user (uid " + me +
                  "): only their owner may send commands through them"
            : "not to this user (uid " + me +
                  ") or root: only records of this user or root are trusted, and only their "
                  "owner may send commands through them";
    return "permission denied: " + sharedStateOwner(owner) + (owner == 0 ? "; " : ", ") + rule +
           "; nothing posted. Run the cell's processes as one user: this command as uid " + them +
           " (" + as_owner + ")";
  }

  int runThroughDevice() {
    // This process never activates the device, so its board only has to exist.
    auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
    auto api = tq3_program_api::ProgramInterface::make(board);
    std::unique_ptr<DeviceHost> host;
    try {
      host = DeviceHost::create(options_.plugin_path, api, "gripper");
      bind(*host);
    } catch (const RuntimeError& e) {
      // Answered while the device still exists: what it prints on the way out comes after.
      return refuse(CLIENT_EXCEPTION, e.what());
    }
    if (controller_.kind == ControllerState::NONE) controller_ = probeController();

    // The command runs on a worker so that a wait that never ends can be cut short.
    auto task = commandTask(*host);
    auto future = task.get_future();
    std::thread worker;
    try {
      worker = std::thread(std::move(task));
    } catch (const std::system_error& e) {
      const int code =
          refuse(CLIENT_EXCEPTION,
                 std::string("cannot start the thread that runs the command: ") + e.what());
      unbind(*host);
      return code;
    }
    waitFor(future);
    worker.join();
    const Outcome outcome = future.get();
    print(outcome);
    unbind(*host);
    host.reset();
    return exitCodeOf(outcome.result);
  }

  // onBind, which finds the records; a RuntimeError when there are none to bind to. A
  // thread that could not be started is thrown on as it is.
  static void bind(DeviceHost& host) {
    const std::string no_controller = anySharedName()
                                          ? "cannot bind the shared gripper state"
                                          : "no controller running: shared gripper state not found";
    int rc = 0;
    try {
      rc = bindDevice(host.device());
    } catch (const std::system_error&) {
      throw;  // a thread refused, not a missing controller
    } catch (const std::exception& e) {
      throw RuntimeError(no_controller + " (" + e.what() + ")");
    }
    if (rc != 0) {
      throw RuntimeError(no_controller + " (onBind returned " + std::to_string(rc) + ")");
    }
  }

  // The command of the options, as a task for the worker thread.
  std::packaged_task<Outcome()> commandTask(DeviceHost& host) {
    const ClientOptions& options = options_;
    return std::packaged_task<Outcome()>([&host, &options] {
      Outcome outcome;
      if (options.command == "grip") {
        outcome.result = invokeGrip(host.device(), options.blocking, options.payload);
      } else if (options.command == "release") {
        outcome.result = invokeRelease(host.device(), options.blocking);
      } else {
        outcome.answers = queryStatus(host.gripper());
        outcome.result = outcome.answers->ok
                             ? CmdResult<void*>::Success()
                             : CmdResult<void*>::Exception(-1, outcome.answers->error);
      }
      return outcome;
    });
  }

  // Waits for the command; ends the process when it outlives its time-out or its controller.
  void waitFor(std::future<Outcome>& future) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto slice = std::min(left, LIVENESS_PERIOD);
      if (slice.count() > 0 && future.wait_for(slice) == std::future_status::ready) return;
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      if (controller_.pid > 0 && !stillAlive(controller_)) {
        // The command cannot be cancelled inside the device: end the process.
        endNow(EXIT_NOT_RUNNING, "controller pid " + std::to_string(controller_.pid) + " is gone");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        endNow(CLIENT_EXCEPTION, options_.command + " timed out after " +
                                     std::to_string(options_.timeout_ms) + " ms");
      }
    }
  }

  [[noreturn]] void endNow(int code, const std::string& message) {
    if (code != CLIENT_EXCEPTION) errorLine("client: " + message);
    Outcome late;
    late.result = CmdResult<void*>::Exception(-1, message);
    print(late);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

  static void unbind(DeviceHost& host) {
    try {
      unbindDevice(host.device());
    } catch (const std::exception& e) {
      logLine(std::string("client: onUnbind threw: ") + e.what());
    }
  }

  // `status` for a user who may read the records but not bind to them: the answers the
  // device's four queries give, from a read-only copy of the status record.
  int statusFromCopy() {
    if (controller_.kind == ControllerState::UNKNOWN) {
      errorLine("client: controller " + controller_.describe(true) +
                "; the status below is what the records hold");
    }
    const RecordsSnapshot records = readRecords();
    if (records.kind != RecordsSnapshot::READ) {
      return refuse(CLIENT_EXCEPTION,
                    "cannot read the shared gripper state: " +
                        (records.error.empty() ? std::string("not found") : records.error));
    }
    Outcome outcome;
    StatusAnswers answers;
    answers.ok = true;
    answers.released = records.status == vomu_tolvan_gripper::RELEASED ? 1 : 0;
    answers.gripped = records.status == vomu_tolvan_gripper::GRIPPED ? 1 : 0;
    answers.no_part = records.status == vomu_tolvan_gripper::NO_PART ? 1 : 0;
    answers.error_flag = records.status == vomu_tolvan_gripper::IDLE_OR_ERROR ? 1 : 0;
    outcome.answers = answers;
    print(outcome);
    return CLIENT_OK;
  }

  // The result's word agrees with the exit code: ERROR for 3, EXCEPTION otherwise.
  int refuse(int code, const std::string& message) {
    errorLine("client: " + message);
    Outcome outcome;
    outcome.result = code == CLIENT_ERROR ? CmdResult<void*>::Error(-1, message)
                                          : CmdResult<void*>::Exception(-1, message);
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
      object.raw("controller", controllerJson(controller_, anySharedName()));
    }
    resultLine(object.str());
  }

  const ClientOptions& options_;
  ControllerState controller_;
};

}  // namespace

int runClient(const ClientOptions& options) { return Client(options).run(); }

}  // namespace tolvan_sim
