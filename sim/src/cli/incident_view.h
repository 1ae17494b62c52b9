// The plug-in's incidents as a running controller answers them: `inspect --incidents` lists
// them, `incident ID` writes one out with its vacuum trace. Both ask the controller this
// user trusts through its XML-RPC methods getIncidents and getIncidentTrace on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// Exit codes of `inspect --incidents` and `incident` besides EXIT_NOT_RUNNING (the
/// controller is gone, stopped, not trusted or does not answer) and 2 (usage).
enum IncidentExit : int { INCIDENT_OK = 0, INCIDENT_NO_CONTROLLER = 1, INCIDENT_UNKNOWN = 4 };

struct IncidentOptions {
  enum Format { TEXT, CSV, JSON } format = TEXT;
  std::int64_t id = 0;  ///< `incident`: the incident to write out
  /// The controller's XML-RPC port; 0: the one the running controller published.
  int xmlrpc_port = 0;
};

/// `inspect --incidents`: the kept incidents (id, reason, time) with how many were found
/// and dropped, as lines of text or (JSON) one object, on standard output. Messages go to
/// standard error.
int listIncidents(const IncidentOptions& options);

/// `incident ID`: the incident's trace as CSV (a header row with the row keys, then one
/// line per row) or as JSON (getIncidentTrace's answer), on standard output.
/// INCIDENT_UNKNOWN when no incident of that id is kept.
int writeIncident(const IncidentOptions& options);

/// getIncidentTrace's answer as CSV: the header "t_ms,readings,volts,status,grip,release,
/// action,request", then one line per row; "" when the answer holds no rows.
std::string incidentCsv(const tq3_xmlrpc::Value& trace);
/// Any XML-RPC value as JSON (members in name order; nil as null).
std::string valueJson(const tq3_xmlrpc::Value& value);
/// "2026-12-31T06:40:12.345Z" for seconds since the Unix epoch.
std::string utcTime(double seconds);

}  // namespace tolvan_sim
