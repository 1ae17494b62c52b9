// The command lines of `incident ID` and `inspect --incidents` (incident_view.h does the
// work).
#pragma once

#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace tolvan_sim {

/// `tolvan-sim incident ID --csv|--json [--xmlrpc-port PORT]`; throws UsageError for a
/// bad command line (an id that is no positive whole number, neither or both formats).
int incidentCommand(const std::vector<std::string>& args);

/// The options `inspect` adds for --incidents.
void addInspectIncidentOptions(boost::program_options::options_description& options);
/// `inspect --incidents [--json] [--xmlrpc-port PORT]`, given inspect's parsed options;
/// --watch does not go with it (UsageError).
int inspectIncidents(const boost::program_options::variables_map& vm);

}  // namespace tolvan_sim
