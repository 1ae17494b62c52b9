/*
 * Answers three remote calls from the device's flight recorder by turning its incidents and trace
 * rows into XML-RPC values. Each call reads the recorder through the device pointer, fills a
 * struct and moves it into the answer, keeping nothing for the next call. Both trace calls share
 * one row builder and differ in the moment their times count from. The incident list and the
 * single trace share the code that names an incident, so their fields agree.
 */
#include "trace_methods.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {

namespace {

using tq3_xmlrpc::ParamError;
using tq3_xmlrpc::Value;

/// The monitor's pause between readings: a run's readings lie this far apart.
constexpr double PERIOD_MS = 10.0;

// Caps only the upper end: 3,000,000,000 becomes 2,147,483,647. A count below the 32-bit minimum
// is not handled here.
Value::Int clampedInt(std::int64_t count) {
  constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
  return Value::Int(static_cast<std::int32_t>(count < largest ? count : largest));
}

Value rowsValue(const std::vector<TraceRow>& rows, std::int64_t reference_ns) {
  Value::Array array;
  array.reserve(rows.size());
  for (const TraceRow& row : rows) {
    Value::Struct r;
    // Subtracts as integers first, so no nanoseconds are lost to rounding large clock values; a
    // run 20,000,000 ns before the reference gives -20.0.
    r["t_ms"] = Value(static_cast<double>(row.at_ns - reference_ns) / 1e6);
    r["readings"] = Value(clampedInt(row.readings));
    // -1 rather than NaN: an XML-RPC double has no NaN.
    r["volts"] = Value(std::isfinite(row.volts) ? row.volts : -1.0);
    r["status"] = Value(Value::Int(row.status));
    r["grip"] = Value(Value::Int((row.outputs & OUTPUT_GRIP) != 0 ? 1 : 0));
    r["release"] = Value(Value::Int((row.outputs & OUTPUT_RELEASE) != 0 ? 1 : 0));
    r["action"] = Value(Value::Int(row.action));
    // The unsigned counter is capped at the signed 64-bit maximum first; a larger value could turn
    // negative in the cast and slip past clampedInt's upper cap.
    r["request"] = Value(clampedInt(static_cast<std::int64_t>(
        std::min<std::uint64_t>(row.request, std::numeric_limits<std::int64_t>::max()))));
    array.emplace_back(std::move(r));
  }
  return Value(std::move(array));
}

void describe(Value::Struct& values, const IncidentSummary& incident) {
  values["id"] = Value(clampedInt(incident.id));
  values["reason"] = Value(incidentReasonName(incident.reason));
  values["time"] = Value(static_cast<double>(incident.wall_ms) / 1000.0);
}

}  // namespace

Value GetIncidentsMethod::execute(const tq3_xmlrpc::Params& /*a_params*/) {
  const FlightRecorder& recorder = device_->flightRecorder();
  Value::Struct values;
  values["success"] = Value(Value::Int(device_->monitorCycling() ? 1 : 0));
  values["found"] = Value(clampedInt(recorder.incidentsFound()));
  values["dropped"] = Value(clampedInt(recorder.incidentsDropped()));
  Value::Array list;
  for (const IncidentSummary& incident : recorder.incidents()) {
    Value::Struct entry;
    describe(entry, incident);
    list.emplace_back(std::move(entry));
  }
  values["incidents"] = Value(std::move(list));
  return Value(std::move(values));
}

Value GetIncidentTraceMethod::execute(const tq3_xmlrpc::Params& a_params) {
  const std::int32_t id = a_params.getInt(0);
  IncidentRecord incident;
  // An id listed earlier may have been dropped since, so a miss is answered with a fault.
  if (!device_->flightRecorder().incident(id, incident)) {
    throw ParamError("no incident " + std::to_string(id) + " is kept");
  }
  Value::Struct values;
  describe(values, incident.summary);
  values["period_ms"] = Value(PERIOD_MS);
  // Counting from the incident's moment makes earlier rows negative: 2 s before it is -2000.
  values["rows"] = rowsValue(incident.rows, incident.summary.at_ns);
  return Value(std::move(values));
}

Value GetTraceMethod::execute(const tq3_xmlrpc::Params& a_params) {
  const Value& wanted = a_params.at(0);
  double seconds = 0.0;
  if (wanted.type() == Value::Type::INT) {
    seconds = wanted.asInt();
  } else if (wanted.type() == Value::Type::DOUBLE) {
    seconds = wanted.asDouble();
  } else {
    throw ParamError(std::string("parameter 0: expected int or double, got ") +
                     tq3_xmlrpc::toString(wanted.type()));
  }
  // The limit follows SPAN, but the message below spells out 30, so change them together.
  const double most = static_cast<double>(FlightRecorder::SPAN.count());
  // Also refuses NaN.
  if (!(seconds > 0.0 && seconds <= most)) {
    throw ParamError("parameter 0: seconds must be above 0 and at most 30");
  }
  const FlightRecorder& recorder = device_->flightRecorder();
  const auto now = FlightRecorder::Clock::now();
  // The range check must come first: converting NaN or a huge double to integer clock ticks is
  // undefined.
  const std::vector<TraceRow> rows =
      recorder.trace(std::chrono::duration_cast<FlightRecorder::Clock::duration>(
          std::chrono::duration<double>(seconds)));
  Value::Struct values;
  values["success"] = Value(Value::Int(device_->monitorCycling() ? 1 : 0));
  values["period_ms"] = Value(PERIOD_MS);
  values["rows"] = rowsValue(
      rows, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  return Value(std::move(values));
}

}  // namespace vomu_tolvan_gripper
