// The `inspect` subcommand's command line (the records and their controller, or the
// incidents): its options and their checks.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/incident_command.h"
#include "cli/subcommands.h"
#include "common/errors.h"

namespace tolvan_sim {
namespace {

constexpr int DEFAULT_WATCH_MS = 200;

/// What a word read as a whole number gave.
struct WholeNumber {
  bool ok = false;  ///< the whole word is an int
  int value = 0;
};

/// The int that `text` is as a whole (leading blanks and a sign allowed, as std::stoi
/// takes them); not ok for anything else or a number out of range.
WholeNumber wholeNumber(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(start, &end, 10);
  if (end == start || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return {};
  }
  return {true, static_cast<int>(value)};
}

/// The period of --watch [MS], "--watch 500" as well as "--watch=500"; 0 without --watch.
int watchPeriod(const po::variables_map& vm) {
  if (!vm.count("watch")) {
    if (vm.count("ms")) {
      throw UsageError("inspect: unexpected '" + vm["ms"].as<std::string>() + "'");
    }
    return 0;
  }
  int watch_ms = vm["watch"].as<int>();
  if (vm.count("ms")) {
    if (watch_ms != DEFAULT_WATCH_MS || vm["watch"].defaulted()) {
      throw UsageError("inspect: unexpected '" + vm["ms"].as<std::string>() + "'");
    }
    const std::string text = vm["ms"].as<std::string>();
    const WholeNumber number = wholeNumber(text);
    if (!number.ok) throw UsageError("inspect: --watch takes a number of ms, not '" + text + "'");
    watch_ms = number.value;
  }
  if (watch_ms <= 0) throw UsageError("--watch must be positive");
  return watch_ms;
}

}  // namespace

int inspectCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim inspect options");
  options.add_options()("help,h", "show this help")("json", "print the records as one JSON object")(
      "watch", po::value<int>()->value_name("MS")->implicit_value(DEFAULT_WATCH_MS),
      "redraw every MS ms (default 200) until Ctrl-C")(
      "xmlrpc-port", po::value<int>()->value_name("PORT"),
      "the running controller's XML-RPC port for the diagnostics line of its grip figures "
      "(without --json the port the controller published is used; not while watching)");
  addInspectIncidentOptions(options);
  // "--watch -5" would otherwise read as an unknown option "-5".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--watch" && args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
        std::isdigit(static_cast<unsigned char>(args[i + 1][1]))) {
      throw UsageError("--watch must be positive, not " + args[i + 1]);
    }
  }
  const auto vm = parse("inspect", options, args, "ms");
  if (wantsHelp(vm,
                "usage: tolvan-sim inspect [--json] [--watch [MS]] [--xmlrpc-port PORT]\n"
                "       tolvan-sim inspect --incidents [--json] [--xmlrpc-port PORT]\n"
                "exit: 0 records of a running controller (its incidents), 1 no records, 2 "
                "usage, 3 its activation failed, 5 the controller is gone, stopped by a signal "
                "or not trusted (or does not answer for its incidents)",
                options)) {
    return 0;
  }
  refuseWords("inspect", vm);
  if (vm.count("incidents")) return inspectIncidents(vm);
  InspectOptions o;
  o.json = vm.count("json") > 0;
  o.xmlrpc_port = publishedPortOption(vm);
  o.watch_ms = watchPeriod(vm);
  const int signal_fd = o.watch_ms > 0 ? terminationSignals("inspect") : -1;
  return runInspect(o, signal_fd);
}

}  // namespace tolvan_sim
