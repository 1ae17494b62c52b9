#include "cli/shared_records.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/interprocess/exceptions.hpp>

#include "cli/grip_diagnostics.h"
#include "cli/subcommands.h"
#include "common/json_text.h"
#include "common/log.h"
#include "host/device_commands.h"
#include "tolvan_gripper/records.h"
#include "tolvan_gripper/shared_memory.h"

namespace tolvan_sim {
namespace {

namespace vtg = vomu_tolvan_gripper;

std::string recordPath(const char* suffix) { return "/dev/shm/" + vtg::recordName(suffix); }

template <typename T>
bool attach(vtg::SharedMemoryObject<T>& object, std::vector<std::string>* problems) {
  try {
    object.attach();
    return true;
  } catch (const boost::interprocess::interprocess_exception& e) {
    problems->push_back(object.name() + ": " + e.what());
    return false;
  }
}

const char* statusMeaning(std::int32_t status) {
  switch (status) {
    case vtg::IDLE_OR_ERROR:
      return "nothing published yet";
    case vtg::RELEASED:
      return "input 12.0 V or lower";
    case vtg::NO_PART:
      return "a grip ended with no part";
    case vtg::GRIPPED:
      return "input above 12.0 V";
    case vtg::STATUS_ERROR:
      return "the gripped input is not among the controller's records";
    default:
      return "not a status value";
  }
}

std::string statusLine(std::int32_t status) {
  const int remote = remoteStatusCode(status);
  return "status: " + statusName(status) + " (" + statusMeaning(status) + "; record value " +
         std::to_string(status) + ", " +
         (remote < 0 ? std::string("getStatus answers success 0")
                     : "getStatus code " + std::to_string(remote)) +
         ")";
}

}  // namespace

bool anySharedName() {
  for (const char* suffix : vtg::RECORD_SUFFIXES) {
    if (::access(recordPath(suffix).c_str(), F_OK) == 0) return true;
  }
  return false;
}

bool sharedNamesDenied() {
  for (const char* suffix : vtg::RECORD_SUFFIXES) {
    const std::string path = recordPath(suffix);
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0 &&
        errno == EACCES) {
      return true;
    }
  }
  return false;
}

RecordsSnapshot readRecords() {
  RecordsSnapshot snapshot;
  if (sharedNamesDenied()) {
    snapshot.kind = RecordsSnapshot::PERMISSION_DENIED;
    return snapshot;
  }
  vtg::SharedMemoryObject<vtg::LoadRecord> load(vtg::recordName(vtg::LOAD_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::StatusRecord> status(vtg::recordName(vtg::STATUS_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::ActionRecord> action(vtg::recordName(vtg::ACTION_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::CounterRecord> counter(vtg::recordName(vtg::COUNTER_RECORD_SUFFIX));
  auto* problems = &snapshot.problems;
  const bool found = attach(load, problems) & attach(status, problems) & attach(action, problems) &
                     attach(counter, problems);
  if (!found) {
    snapshot.kind = RecordsSnapshot::MISSING;
    return snapshot;
  }
  try {
    // The payload's lock is taken here rather than through get(), to learn whether its
    // last writer died holding it (the value is then reset, as every reader does).
    vtg::LoadRecord& record = *load.getData();
    snapshot.payload_reset = record.mutex_.lockRecovering();
    if (snapshot.payload_reset) vtg::OwnerDiedRepair<vtg::LoadData>::apply(record.data_);
    const vtg::LoadData data = record.data_;
    record.mutex_.unlock();
    snapshot.payload = {data.mass, data.x,  data.y,  data.z,  data.xx,
                        data.yy,   data.zz, data.xy, data.xz, data.yz};
    snapshot.status = status.getData()->get();
    snapshot.action = action.getData()->get();
    snapshot.request_increment = counter.getData()->get();
    snapshot.kind = RecordsSnapshot::READ;
  } catch (const std::exception& e) {
    snapshot.kind = RecordsSnapshot::FAILED;
    snapshot.error = e.what();
  }
  return snapshot;
}

int remoteStatusCode(std::int32_t record_status) {
  switch (record_status) {
    case vtg::GRIPPED:
      return 1;
    case vtg::NO_PART:
      return 2;
    case vtg::RELEASED:
      return 3;
    case vtg::STATUS_ERROR:
      return -1;
    default:
      return 0;
  }
}

std::string statusFromQueries(double released, double gripped, double no_part, double error) {
  if (released != 0) return "RELEASED";
  if (gripped != 0) return "GRIPPED";
  if (no_part != 0) return "NO_PART";
  if (error != 0) return "IDLE_OR_ERROR";
  return "UNKNOWN";
}

std::string describeLoad(const LoadValues& v) {
  const auto n = [](double x) { return formatNumber(x); };
  return "mass=" + n(v[0]) + " kg, cog x=" + n(v[1]) + " y=" + n(v[2]) + " z=" + n(v[3]) +
         " m, inertia xx=" + n(v[4]) + " yy=" + n(v[5]) + " zz=" + n(v[6]) + " xy=" + n(v[7]) +
         " xz=" + n(v[8]) + " yz=" + n(v[9]) + " kg·m²";
}

std::vector<std::string> recordsText(const RecordsSnapshot& records,
                                     const ControllerState& controller) {
  std::vector<std::string> lines;
  switch (records.kind) {
    case RecordsSnapshot::PERMISSION_DENIED:
      lines.push_back("records: permission denied (they belong to another user)");
      return lines;
    case RecordsSnapshot::MISSING:
      for (const auto& problem : records.problems) lines.push_back("missing: " + problem);
      lines.push_back("records: none (no controller running)");
      return lines;
    case RecordsSnapshot::FAILED:
      lines.push_back("records: reading failed: " + records.error);
      return lines;
    case RecordsSnapshot::READ:
      break;
  }
  lines.push_back("controller " + controller.describe());
  lines.push_back(statusLine(records.status));
  std::string action = "action: " + actionName(records.action);
  if (records.action != vtg::NONE && !controller.running()) {
    action += " (still posted; no monitor will carry it out)";
  }
  lines.push_back(action);
  lines.push_back("request_increment: " + std::to_string(records.request_increment));
  lines.push_back("payload: " + describeLoad(records.payload));
  if (records.payload_reset) {
    lines.push_back(
        "note: the payload's last writer died holding its lock; the payload was reset to the "
        "zero load, as every reader of the record does");
  }
  return lines;
}

std::string controllerJson(const ControllerState& controller) {
  JsonObject object;
  if (controller.pid > 0) {
    object.integer("pid", controller.pid);
  } else {
    object.null("pid");
  }
  object.boolean("running", controller.running());
  object.string("state", controller.describe());
  return object.str();
}

std::string recordsJson(const RecordsSnapshot& records, const ControllerState& controller) {
  JsonObject object;
  object.raw("controller", controllerJson(controller));
  const char* kinds[] = {"read", "missing", "permission denied", "failed"};
  object.string("records", kinds[records.kind]);
  if (records.kind == RecordsSnapshot::FAILED) object.string("error", records.error);
  if (records.kind != RecordsSnapshot::READ) return object.str();
  object.string("status", statusName(records.status));
  object.integer("status_value", records.status);
  const int remote = remoteStatusCode(records.status);
  if (remote < 0) {
    object.null("getstatus_code");
  } else {
    object.integer("getstatus_code", remote);
  }
  object.string("action", actionName(records.action));
  object.integer("action_value", records.action);
  object.integer("request_increment", static_cast<std::int64_t>(records.request_increment));
  JsonObject payload;
  for (std::size_t i = 0; i < records.payload.size(); ++i) {
    payload.number(LOAD_FIELD_NAMES[i], records.payload[i]);
  }
  object.raw("payload", payload.str());
  object.boolean("payload_reset", records.payload_reset);
  return object.str();
}

int inspectExit(const RecordsSnapshot& records, const ControllerState& controller) {
  if (records.kind != RecordsSnapshot::READ) return INSPECT_NO_RECORDS;
  return controller.running() ? INSPECT_OK : EXIT_NOT_RUNNING;
}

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
    if (controller.running()) printGripDiagnostics(options.xmlrpc_port, options.json);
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
