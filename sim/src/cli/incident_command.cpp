#include "cli/incident_command.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>

#include "cli/incident_view.h"
#include "common/errors.h"

namespace po = boost::program_options;

namespace tolvan_sim {

namespace {

const char* const USAGE =
    "usage: tolvan-sim incident ID --csv|--json [--xmlrpc-port PORT]\n"
    "writes the kept incident ID (see tolvan-sim inspect --incidents) with its vacuum trace to\n"
    "standard output: CSV (a header row with the row keys, then one line per row) or JSON\n"
    "(the getIncidentTrace answer); either replays with tolvan-sim run --replay FILE\n"
    "exit: 0 written, 1 no controller, 2 usage, 4 no incident ID is kept, 5 the controller is\n"
    "gone, stopped by a signal, not trusted or does not answer";

int portOption(const po::variables_map& vm) {
  if (!vm.count("xmlrpc-port")) return 0;
  const int port = vm["xmlrpc-port"].as<int>();
  if (port <= 0 || port > 65535) throw UsageError("--xmlrpc-port: 1 to 65535");
  return port;
}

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
  po::options_description options("tolvan-sim incident options", 100, 50);
  options.add_options()("help,h", "show this help")("csv", "write the trace as CSV")(
      "json", "write the trace as JSON")("xmlrpc-port", po::value<int>()->value_name("PORT"),
                                         "the running controller's XML-RPC port (default: the "
                                         "one it published)");
  po::options_description hidden;
  hidden.add_options()("id", po::value<std::vector<std::string>>());
  po::options_description all;
  all.add(options).add(hidden);
  po::positional_options_description positional;
  positional.add("id", -1);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError(std::string("incident: ") + e.what());
  }
  if (vm.count("help")) {
    std::ostringstream out;
    out << USAGE << "\n\n" << options;
    std::cout << out.str() << std::flush;
    return 0;
  }
  if (!vm.count("id")) throw UsageError("incident: name an incident ID");
  const auto& words = vm["id"].as<std::vector<std::string>>();
  if (words.size() > 1) throw UsageError("incident: unexpected '" + words[1] + "'");
  IncidentOptions o;
  o.id = incidentId(words[0]);
  if (vm.count("csv") == vm.count("json")) {
    throw UsageError("incident: give one of --csv and --json");
  }
  o.format = vm.count("csv") ? IncidentOptions::CSV : IncidentOptions::JSON;
  o.xmlrpc_port = portOption(vm);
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
  o.format = vm.count("json") ? IncidentOptions::JSON : IncidentOptions::TEXT;
  o.xmlrpc_port = portOption(vm);
  return listIncidents(o);
}

}  // namespace tolvan_sim
