// inspect's diagnostics line: the grip-quality figures of the running controller's monitor,
// asked through its XML-RPC method getGripStatistics on 127.0.0.1.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// One line for a person, e.g. "diagnostics: 12 grips, 11 releases, 1 part lost, 0 grips
/// without vacuum; build-up last 61.2 ms, median 58.0 ms, p95 70.1 ms; release last 40.3
/// ms; input 23.97 V" ("-" for a figure not measured yet, and "monitor not running" where
/// the answering process runs none).
std::string diagnosticsText(const tq3_xmlrpc::Value& statistics);
/// The same as {"diagnostics": {grips, releases, parts_lost, grips_without_vacuum,
/// build_up_ms_last, build_up_ms_p50, build_up_ms_p95, release_ms_last, input_volts,
/// monitor_running}} with null for a figure not measured yet.
std::string diagnosticsJson(const tq3_xmlrpc::Value& statistics);

/// Asks the controller serving XML-RPC on 127.0.0.1:`port` and prints its diagnostics line
/// (text or JSON) on standard output; with port 0 (not known), or when it does not answer
/// within a second, prints nothing and returns false.
bool printGripDiagnostics(int port, bool json);

}  // namespace tolvan_sim
