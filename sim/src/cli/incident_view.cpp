/*
 * Lists a running controller's kept incidents, or writes the trace of one, over XML-RPC on
 * 127.0.0.1. Both commands first call reachController for an address or an exit code, then
 * askIncidents, which makes sure the answer has an "incidents" array. listText, listJson and
 * writeIncident rely on that and use the array without testing it again. Results go through
 * resultLine and explanations through errorLine, so a failed command writes no partial result.
 */
#include "cli/incident_view.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/optional.hpp>

#include "cli/shared_records.h"
#include "cli/subcommands.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/number_text.h"
#include "model/trace_file.h"
#include "tolvan_wire/xmlrpc_client.h"

namespace tolvan_sim {

namespace {

using tq3_xmlrpc::Value;

// A controller that answers at all answers these within a fraction of it.
constexpr std::chrono::milliseconds CALL_TIMEOUT{5000};

// The pointer leads into `answer` and is valid only as long as that value lives. Null stands for a
// missing member as well as for an answer that is no struct.
const Value* member(const Value& answer, const char* name) {
  if (answer.type() != Value::Type::STRUCT) return nullptr;
  const auto it = answer.asStruct().find(name);
  return it == answer.asStruct().end() ? nullptr : &it->second;
}

// Takes both integer widths. Any other type gives `otherwise`: -1 by default, which is no valid
// incident id, while callers reading totals pass 0.
std::int64_t intMember(const Value& answer, const char* name, std::int64_t otherwise = -1) {
  const Value* value = member(answer, name);
  if (value == nullptr) return otherwise;
  if (value->type() == Value::Type::INT) return value->asInt();
  if (value->type() == Value::Type::I8) return value->asI8();
  return otherwise;
}

// A missing value, or one that is no number or bool, becomes an empty cell, so the later columns
// of the row stay under their headers.
std::string field(const Value& row, const std::string& key) {
  const Value* value = member(row, key.c_str());
  if (value == nullptr) return "";
  switch (value->type()) {
    case Value::Type::INT:
      return std::to_string(value->asInt());
    case Value::Type::I8:
      return std::to_string(value->asI8());
    case Value::Type::DOUBLE:
      return formatNumber(value->asDouble());
    case Value::Type::BOOL:
      return value->asBool() ? "1" : "0";
    default:
      return "";
  }
}

/// The running controller's XML-RPC address, or the exit code that says why there is none
/// (its message written).
struct Reached {
  // Filled only when exit_code is INCIDENT_OK, so callers test the code first.
  std::string url;
  int exit_code = INCIDENT_OK;
};

Reached reachController(const IncidentOptions& options) {
  // The lock first, as inspect does: a controller that starts in between is seen.
  const ControllerState controller = probeController();
  const RecordsSnapshot records = readRecords();
  Reached reached;
  // Both signs must be absent to say that there is no controller. If one has ended but left its
  // records, the next test reports it with EXIT_NOT_RUNNING instead.
  if (!controller.alive() && records.kind == RecordsSnapshot::MISSING) {
    errorLine(
        "no controller is running (no shared gripper records); start one with tolvan-sim run");
    reached.exit_code = INCIDENT_NO_CONTROLLER;
    return reached;
  }
  if (!controller.running() || !recordsTrusted(records)) {
    errorLine(std::string("the controller is not running (") + controller.name() +
              (recordsTrusted(records) ? "" : ", records of a user not trusted") + ")");
    reached.exit_code = EXIT_NOT_RUNNING;
    return reached;
  }
  // A port named on the command line wins over the published one; 0 means that none was named.
  const int port = options.xmlrpc_port != 0 ? options.xmlrpc_port : controller.xmlrpc_port;
  if (port <= 0) {
    errorLine("the controller (pid " + std::to_string(controller.pid) +
              ") published no XML-RPC port; name it with --xmlrpc-port PORT");
    reached.exit_code = EXIT_NOT_RUNNING;
    return reached;
  }
  reached.url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
  return reached;
}

/// getIncidents' answer, or none with the message written.
boost::optional<Value> askIncidents(const std::string& url) {
  auto answer = callXmlRpc(url, "getIncidents", CALL_TIMEOUT);
  // The tests run in this order because each relies on the one before: a struct, then the member,
  // then its type.
  if (!answer || answer->type() != Value::Type::STRUCT || member(*answer, "incidents") == nullptr ||
      member(*answer, "incidents")->type() != Value::Type::ARRAY) {
    errorLine("no answer to getIncidents from " + url +
              " (not a controller with this plug-in, or it does not answer)");
    return boost::none;
  }
  return answer;
}

std::string listText(const Value& answer) {
  const auto& list = member(answer, "incidents")->asArray();
  // The kept number is the length of the list itself, while found and dropped are the controller's
  // own totals.
  std::string text = "incidents: " + std::to_string(intMember(answer, "found", 0)) + " found, " +
                     std::to_string(list.size()) + " kept, " +
                     std::to_string(intMember(answer, "dropped", 0)) + " dropped" +
                     (intMember(answer, "success", 0) == 1 ? "" : " (monitor not running)");
  for (const Value& incident : list) {
    const Value* time = member(incident, "time");
    const Value* reason = member(incident, "reason");
    char line[160];
    // The string returned by utcTime lives until the end of this statement, so its c_str() is
    // valid during the call. A long reason is cut at the size of `line` rather than overrunning
    // it.
    std::snprintf(
        line, sizeof line, "\n  %4lld  %-10s  %s",
        static_cast<long long>(intMember(incident, "id")),
        reason != nullptr && reason->type() == Value::Type::STRING ? reason->asString().c_str()
                                                                   : "?",
        time != nullptr && time->type() == Value::Type::DOUBLE ? utcTime(time->asDouble()).c_str()
                                                               : "?");
    text += line;
  }
  return text;
}

std::string listJson(const Value& answer) {
  JsonObject object;
  object.integer("found", intMember(answer, "found", 0));
  object.integer("dropped", intMember(answer, "dropped", 0));
  object.boolean("monitor_running", intMember(answer, "success", 0) == 1);
  object.raw("incidents", valueJson(*member(answer, "incidents")));
  return object.str();
}

}  // namespace

// Rounds down to the whole second and takes the rest as milliseconds, which also works before
// 1970: 1.25 gives 1970-01-01T00:00:01.250Z, and -0.25 gives second -1 plus 750 ms,
// 1969-12-31T23:59:59.750Z.
std::string utcTime(double seconds) {
  // Converting NaN or infinity to time_t would be undefined, so they are turned away first.
  if (!std::isfinite(seconds)) return "?";
  const double whole = std::floor(seconds);
  const auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  // Milliseconds are cut off, not rounded: .9996 gives 999. For a tiny negative time the
  // subtraction can round to exactly 1.0, and the cap keeps that from printing as 1000.
  const int ms = std::min(999, static_cast<int>((seconds - whole) * 1000.0));
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buffer;
}

// Calls itself for the items of arrays and structs, so nesting of any depth comes out as one JSON
// text.
std::string valueJson(const Value& value) {
  switch (value.type()) {
    case Value::Type::NIL:
      return "null";
    case Value::Type::BOOL:
      return value.asBool() ? "true" : "false";
    case Value::Type::INT:
      return std::to_string(value.asInt());
    case Value::Type::I8:
      return std::to_string(value.asI8());
    case Value::Type::DOUBLE:
      return jsonNumber(value.asDouble());
    case Value::Type::STRING:
      return jsonString(value.asString());
    case Value::Type::ARRAY: {
      std::string out = "[";
      for (const Value& item : value.asArray()) {
        // `out` starts as "[", so a size above 1 means an item is already there and needs a
        // separator: 1 and 2 become "[1, 2]".
        out += (out.size() > 1 ? ", " : "") + valueJson(item);
      }
      return out + "]";
    }
    // Leaves the switch for the object code below it.
    case Value::Type::STRUCT:
      break;
  }
  JsonObject object;
  for (const auto& entry : value.asStruct()) object.raw(entry.first, valueJson(entry.second));
  return object.str();
}

// Header and cells both follow recordedRowKeys, so the columns keep one order whatever order the
// answer's members have. An empty rows array gives the header alone; an answer without such an
// array gives an empty text.
std::string incidentCsv(const Value& trace) {
  const Value* rows = member(trace, "rows");
  if (rows == nullptr || rows->type() != Value::Type::ARRAY) return "";
  std::string out;
  for (const std::string& key : recordedRowKeys()) out += (out.empty() ? "" : ",") + key;
  for (const Value& row : rows->asArray()) {
    // The line break goes before each row, so the text doesn't end with one.
    out += '\n';
    // A flag is needed because `out` already holds the header and can't show whether a cell is the
    // row's first.
    bool first = true;
    for (const std::string& key : recordedRowKeys()) {
      out += (first ? "" : ",") + field(row, key);
      first = false;
    }
  }
  return out;
}

int listIncidents(const IncidentOptions& options) {
  const Reached reached = reachController(options);
  if (reached.exit_code != INCIDENT_OK) return reached.exit_code;
  const auto answer = askIncidents(reached.url);
  if (!answer) return EXIT_NOT_RUNNING;
  resultLine(options.format == IncidentOptions::JSON ? listJson(*answer) : listText(*answer));
  return INCIDENT_OK;
}

int writeIncident(const IncidentOptions& options) {
  const Reached reached = reachController(options);
  if (reached.exit_code != INCIDENT_OK) return reached.exit_code;
  // Asked before the trace for two reasons: a controller that doesn't answer gets EXIT_NOT_RUNNING
  // here instead of passing for an unknown id, and the message below can name the ids that are
  // kept.
  const auto list = askIncidents(reached.url);
  if (!list) return EXIT_NOT_RUNNING;
  std::string kept;
  for (const Value& incident : member(*list, "incidents")->asArray()) {
    kept += (kept.empty() ? "" : ", ") + std::to_string(intMember(incident, "id"));
  }
  // The narrowing to 32 bits loses nothing for ids from incidentId, which refuses larger ones.
  const auto trace = callXmlRpc(reached.url, "getIncidentTrace", CALL_TIMEOUT,
                                {Value(Value::Int(static_cast<std::int32_t>(options.id)))});
  // A fault: not kept (never found, or dropped for a newer one).
  if (!trace || member(*trace, "rows") == nullptr) {
    errorLine("no incident " + std::to_string(options.id) +
              " is kept (kept: " + (kept.empty() ? std::string("none") : kept) + "; " +
              std::to_string(intMember(*list, "found", 0)) + " found, " +
              std::to_string(intMember(*list, "dropped", 0)) + " dropped)");
    return INCIDENT_UNKNOWN;
  }
  // Any format other than JSON is written as CSV.
  resultLine(options.format == IncidentOptions::JSON ? valueJson(*trace) : incidentCsv(*trace));
  return INCIDENT_OK;
}

}  // namespace tolvan_sim
