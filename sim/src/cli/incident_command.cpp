/*
 * Turns the arguments of `incident ID` and `inspect --incidents` into IncidentOptions, then
 * returns the exit code of writeIncident or listIncidents. Contradictory or missing arguments
 * throw UsageError before a controller is looked for.
 */
#include "cli/incident_command.h"

#include <cstdint>
#include <limits>

#include "cli/command_line.h"
#include "cli/incident_view.h"
#include "common/errors.h"

namespace tolvan_sim {

namespace {

const char* const USAGE =
    "usage: tolvan-sim incident ID --csv|--json [--xmlrpc-port PORT]\n"
    "writes the kept incident ID (see tolvan-sim inspect --incidents) with its vacuum trace to\n"
    "standard output: CSV (a header row with the row keys, then one line per row) or JSON\n"
    "(the getIncidentTrace answer); either replays with tolvan-sim run --replay FILE\n"
    "exit: 0 written, 1 no controller, 2 usage, 4 no incident ID is kept, 5 the controller is\n"
    "gone, stopped by a signal, not trusted or does not answer";

// `used` is how many characters stoll consumed, so trailing text is caught: "12x" gives 12 with
// used 2 of 3 and is refused. Text without digits or beyond 64 bits throws and ends in the same
// error through used = 0. The upper limit matters later, where writeIncident narrows the id to 32
// bits for the XML-RPC call.
std::int64_t incidentId(const std::string& text) {
  std::int64_t id = 0;
  std::size_t used = 0;
  try {
    id = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || id <= 0 ||
      id > std::numeric_limits<std::int32_t>::max()) {
    throw UsageError("incident: ID must be a whole number from 1 to 2147483647, not '" + text +
                     "'");
  }
  return id;
}

}  // namespace

int incidentCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim incident options");
  options.add_options()("help,h", "show this help")("csv", "write the trace as CSV")(
      "json", "write the trace as JSON")("xmlrpc-port", po::value<int>()->value_name("PORT"),
                                         "the running controller's XML-RPC port (default: the "
                                         "one it published)");
  const auto vm = parse("incident", options, args, "id");
  // Help is handled before the other tests, so --help works without an ID or a format.
  if (wantsHelp(vm, USAGE, options)) return 0;
  refuseWords("incident", vm);
  if (!vm.count("id")) throw UsageError("incident: name an incident ID");
  IncidentOptions o;
  o.id = incidentId(vm["id"].as<std::string>());
  // Equal counts mean neither option (0 and 0) or both (1 and 1), so one comparison refuses both
  // cases.
  if (vm.count("csv") == vm.count("json")) {
    throw UsageError("incident: give one of --csv and --json");
  }
  o.format = vm.count("csv") ? IncidentOptions::CSV : IncidentOptions::JSON;
  // A port of 0 makes reachController use the one the controller published.
  o.xmlrpc_port = publishedPortOption(vm);
  return writeIncident(o);
}

void addInspectIncidentOptions(po::options_description& options) {
  options.add_options()("incidents",
                        "list the plug-in's kept incidents (id, reason, time) with how many "
                        "were found and dropped, asked from the running controller");
}

int inspectIncidents(const po::variables_map& vm) {
  if (vm.count("watch")) throw UsageError("inspect: --incidents does not go with --watch");
  IncidentOptions o;
  // Text is the default here, whereas incidentCommand insists on a format.
  o.format = vm.count("json") ? IncidentOptions::JSON : IncidentOptions::TEXT;
  o.xmlrpc_port = publishedPortOption(vm);
  return listIncidents(o);
}

}  // namespace tolvan_sim
