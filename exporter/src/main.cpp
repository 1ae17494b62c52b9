// tolvan-exporter: serves the gripper metrics of several controllers to Prometheus.
//
//   tolvan-exporter --target cell-1=http://10.0.0.11:8080/RPC2 --target ... [--port 9466]
//
// Each GET /metrics polls every target at once (getStatus, getGripStatistics) and answers
// with the series of all of them, labelled `target`. Prints the metrics URL on standard
// output once it listens; messages go to standard error. Ends on SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sys/signalfd.h>

#include <boost/program_options.hpp>

#include "cell_metrics.h"
#include "cli/run_loop.h"
#include "poller.h"
#include "tolvan_gripper/version.h"
#include "transport/xmlrpc_http.h"

namespace po = boost::program_options;

namespace {

/// --help on standard output (exit 0); a usage error with the usage on standard error (2).
int usage(const po::options_description& options, const std::string& error) {
  // An empty `error` is what selects the help case: stream, prefix and exit code all follow from
  // it.
  std::ostream& out = error.empty() ? std::cout : std::cerr;
  if (!error.empty()) out << "tolvan-exporter: " << error << "\n";
  out << "usage: tolvan-exporter --target [NAME=]http://HOST:PORT/RPC2 ... [options]\n" << options;
  return error.empty() ? 0 : 2;
}

}  // namespace

// Runs in a fixed order: options, signals, server, then the wait for the end. Bad arguments exit 2
// before anything is opened; a failure to set up the signals or the server exits 1.
int main(int argc, char** argv) {
  po::options_description options("options");
  options.add_options()("help", "this text")("version", "print the version and exit")(
      "target", po::value<std::vector<std::string>>()->value_name("[NAME=]URL"),
      "a controller's XML-RPC endpoint, labelled NAME (default: its HOST:PORT); repeatable")(
      "address", po::value<std::string>()->value_name("ADDR")->default_value("127.0.0.1"),
      "address to serve /metrics on (no authentication: keep it on a trusted network)")(
      "port", po::value<int>()->value_name("PORT")->default_value(9466),
      "port to serve /metrics on (0: one the system picks)")(
      "timeout-ms", po::value<int>()->value_name("MS")->default_value(2000),
      "how long each call to a controller may take before it counts as down");
  po::variables_map vm;
  std::vector<tolvan_exporter::Target> targets;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
    // Help and version come before the target check, so both work without --target.
    if (vm.count("help")) return usage(options, "");
    if (vm.count("version")) {
      std::cout << "tolvan-exporter " << TOLVAN_GRIPPER_VERSION << "\n";
      return 0;
    }
    if (!vm.count("target")) return usage(options, "at least one --target is needed");
    // A malformed target makes parseTarget() throw, and the catch below turns that into a usage
    // error, as it does for an unknown option or a port that is no number.
    for (const auto& text : vm["target"].as<std::vector<std::string>>()) {
      targets.push_back(tolvan_exporter::parseTarget(text));
    }
    if (vm["timeout-ms"].as<int>() <= 0) return usage(options, "--timeout-ms must be positive");
  } catch (const std::exception& e) {
    return usage(options, e.what());
  }
  const std::chrono::milliseconds timeout(vm["timeout-ms"].as<int>());

  int signal_fd = -1;
  try {
    // Must come before the server: threads inherit the signal mask, so those started from here on
    // have the signals blocked too, and SIGINT or SIGTERM waits for the read below instead of
    // ending the process.
    signal_fd = tolvan_sim::blockTerminationSignals();
  } catch (const std::exception& e) {
    std::cerr << "tolvan-exporter: " << e.what() << "\n";
    return 1;
  }
  std::unique_ptr<tolvan_sim::XmlRpcHttpServer> server;
  try {
    tolvan_sim::ServerOptions server_options;
    server_options.address = vm["address"].as<std::string>();
    server_options.port = vm["port"].as<int>();
    // The handler keeps its own copies of the targets and the timeout. Each call polls afresh, so
    // a slow controller delays that answer.
    server_options.generated["/metrics"] = {
        tolvan_metrics::CONTENT_TYPE, [targets, timeout] {
          return tolvan_metrics::render(tolvan_exporter::pollAll(targets, timeout));
        }};
    server = tolvan_sim::XmlRpcHttpServer::listen(server_options);
  } catch (const std::exception& e) {
    std::cerr << "tolvan-exporter: " << e.what() << "\n";
    return 1;
  }
  server->serve();
  // port() is printed rather than the option, since --port 0 leaves the choice to the system. endl
  // flushes, so a program reading the URL through a pipe gets it at once.
  std::cout << "http://" << server->address() << ":" << server->port() << "/metrics" << std::endl;
  std::cerr << "tolvan-exporter: " << targets.size() << " target(s); Ctrl-C ends" << std::endl;

  signalfd_siginfo info{};
  // Blocks until a termination signal arrives. A read interrupted with EINTR is repeated, as it
  // would otherwise shut the exporter down without a request to end.
  while (::read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  server->stop();
  ::close(signal_fd);
  return 0;
}
