// The remote methods of the flight recorder: the incidents the monitor kept, an incident's
// trace, and the live trace of the last seconds.
//
// A trace is an array of rows, oldest first; each row is a run of equal readings of the
// gripped input, one monitor period ("period_ms") apart:
//   "t_ms"     double: the run's first reading, in milliseconds from the trace's reference
//              (an incident's moment; for the live trace the answer's own time, so <= 0)
//   "readings" int: readings in the run (at least 1)
//   "volts"    double: the input's value, -1 while it was not found
//   "status"   int: what the reading decided (1 released, 3 gripped, 4 input not found)
//   "grip", "release"  int 1 or 0: the outputs as the tick last switched them
//   "action"   int: the action the tick of the run's first reading took (0 grip,
//              1 release, 2 none)
//   "request"  int: the shared request counter at the last action taken (0 unknown)
// Every method runs on any thread, takes no lock the monitor or a command waits on, and
// answers a fault (the transport's, for a ParamError) for a bad argument.
#pragma once

#include "tq3_xmlrpc/xmlrpc.h"

namespace vomu_tolvan_gripper {

class TolvanGripperDevice;

/// "getIncidents", no parameters. Answers a struct: "success" (1, or 0 where this
/// process's monitor does not run: the list is what an earlier run kept), "found" (int:
/// incidents found so far), "dropped" (int: of those, no longer kept; the newest 16 are),
/// "incidents" (array, oldest first, of structs "id" (int), "reason" ("part_lost",
/// "no_vacuum" or "stuck_part") and "time" (double, seconds since the Unix epoch)). An
/// incident is listed once the second after its moment has passed.
class GetIncidentsMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit GetIncidentsMethod(const TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  const TolvanGripperDevice* device_;
};

/// "getIncidentTrace", one int parameter: an id "getIncidents" listed. Answers a struct:
/// "id", "reason", "time" (as listed), "period_ms" (double) and "rows" (the trace from 2 s
/// before the incident's moment to 1 s after it; "t_ms" from the moment). Faults: the
/// parameter missing or not an int, or no incident of that id kept.
class GetIncidentTraceMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit GetIncidentTraceMethod(const TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  const TolvanGripperDevice* device_;
};

/// "getTrace", one parameter: the seconds wanted (int or double, above 0 and at most 30).
/// Answers a struct: "success" (as for "getIncidents"), "period_ms" and "rows" (every run
/// that ended within those seconds; "t_ms" from now). Faults: the parameter missing, not a
/// number, or out of range.
class GetTraceMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit GetTraceMethod(const TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  const TolvanGripperDevice* device_;
};

}  // namespace vomu_tolvan_gripper
