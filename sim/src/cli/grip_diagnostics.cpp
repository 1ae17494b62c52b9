/*
 * Asks a controller on this machine for its grip figures and prints them as one line of text or
 * JSON. count and figure turn a missing or wrongly typed member into none, so both renderers keep
 * their full layout and show a gap as "-" or null. Nothing is printed unless an answer came.
 */
#include "cli/grip_diagnostics.h"

#include <chrono>
#include <cstdio>

#include "common/json_text.h"
#include "common/log.h"
#include "tolvan_wire/xmlrpc_client.h"

namespace tolvan_sim {

namespace {

using tq3_xmlrpc::Value;

// These names serve both as members of the answer and as keys of the JSON. The list decides the
// type asked for: COUNTS are read as INT, FIGURES as DOUBLE, and a name in the wrong list would
// come out as null. diagnosticsText names its members itself, so a new one has to be added there
// too.
const char* const COUNTS[] = {"grips", "releases", "parts_lost", "grips_without_vacuum"};
const char* const FIGURES[] = {"build_up_ms_last", "build_up_ms_p50", "build_up_ms_p95",
                               "release_ms_last", "input_volts"};

// A member of the answer: its value if it has the type, else none.
boost::optional<std::int64_t> count(const Value& answer, const char* name) {
  if (answer.type() != Value::Type::STRUCT) return boost::none;
  const auto it = answer.asStruct().find(name);
  // Only INT is accepted; an I8 member is treated like a missing one.
  if (it == answer.asStruct().end() || it->second.type() != Value::Type::INT) return boost::none;
  return std::int64_t{it->second.asInt()};
}

boost::optional<double> figure(const Value& answer, const char* name) {
  if (answer.type() != Value::Type::STRUCT) return boost::none;
  const auto it = answer.asStruct().find(name);
  if (it == answer.asStruct().end() || it->second.type() != Value::Type::DOUBLE) {
    return boost::none;
  }
  const double value = it->second.asDouble();
  // Every negative value is dropped, not just -1, while 0.0 stays a measurement.
  if (value < 0.0) return boost::none;  // -1: not measured yet
  return value;
}

// With one decimal, 61.24 becomes "61.2 ms"; none becomes "-" without a unit.
std::string fixed(const boost::optional<double>& value, const char* unit, int decimals) {
  if (!value) return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, *value, unit);
  return buffer;
}

// 1 gives "1 part lost", 0 gives "0 parts lost" and none gives "- parts lost".
std::string counted(const boost::optional<std::int64_t>& n, const char* one, const char* many) {
  if (!n) return std::string("- ") + many;
  return std::to_string(*n) + " " + (*n == 1 ? one : many);
}

}  // namespace

std::string diagnosticsText(const Value& s) {
  std::string line = "diagnostics: ";
  // A missing success member counts as 0, so it too reads as a monitor that is not running. The
  // figures still follow.
  if (count(s, "success").value_or(0) != 1) line += "monitor not running; ";
  line += counted(count(s, "grips"), "grip", "grips") + ", " +
          counted(count(s, "releases"), "release", "releases") + ", " +
          counted(count(s, "parts_lost"), "part lost", "parts lost") + ", " +
          counted(count(s, "grips_without_vacuum"), "grip without vacuum", "grips without vacuum") +
          "; build-up last " + fixed(figure(s, "build_up_ms_last"), "ms", 1) + ", median " +
          fixed(figure(s, "build_up_ms_p50"), "ms", 1) + ", p95 " +
          fixed(figure(s, "build_up_ms_p95"), "ms", 1) + "; release last " +
          fixed(figure(s, "release_ms_last"), "ms", 1) + "; input " +
          fixed(figure(s, "input_volts"), "V", 2);
  return line;
}

std::string diagnosticsJson(const Value& s) {
  JsonObject object;
  for (const char* name : COUNTS) {
    if (const auto n = count(s, name)) {
      object.integer(name, *n);
    } else {
      object.null(name);
    }
  }
  for (const char* name : FIGURES) {
    if (const auto value = figure(s, name)) {
      object.number(name, *value);
    } else {
      object.null(name);
    }
  }
  // Unlike the figures this is never null: without a success member it is false.
  object.boolean("monitor_running", count(s, "success").value_or(0) == 1);
  return JsonObject().raw("diagnostics", object.str()).str();
}

bool printGripDiagnostics(int port, bool json) {
  if (port <= 0) return false;
  const auto answer = callXmlRpc("http://127.0.0.1:" + std::to_string(port) + "/RPC2",
                                 "getGripStatistics", std::chrono::milliseconds(1000));
  if (!answer) return false;
  resultLine(json ? diagnosticsJson(*answer) : diagnosticsText(*answer));
  return true;
}

}  // namespace tolvan_sim
