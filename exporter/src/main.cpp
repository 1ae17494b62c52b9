// tolvan-exporter: serves the gripper metrics of several controllers to Prometheus.
//
//   tolvan-exporter --target cell-1=http://10.0.0.11:8080/RPC2 ... [--targets-file FILE]
//                   [--web.listen-address 127.0.0.1:9466]
//
//   GET /metrics              polls every cell of the static list at once (getStatus, then
//                             getGripStatistics) and answers with the series of all of them,
//                             labelled `target` and each cell's labels, and the exporter's own
//   GET /probe?target=URL     polls that one cell: its series without a `target` label, and
//                             tolvan_gripper_probe_success and _probe_duration_seconds
//   GET /                     a page linking both
// Prints the metrics URL on standard output once it listens; messages go to standard error.
// SIGHUP reads the targets file again; SIGINT or SIGTERM end it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/signalfd.h>

#include <boost/optional.hpp>
#include <boost/program_options.hpp>

#include "exporter_stats.h"
#include "poller.h"
#include "target_list.h"
#include "tolvan_gripper/version.h"
#include "tolvan_support/termination_signals.h"
#include "tolvan_wire/cell_metrics.h"
#include "web_module_loader.h"
#include "web_security.h"
#include "web_server.h"

namespace po = boost::program_options;
using tolvan_exporter::WebRequest;
using tolvan_exporter::WebResponse;

namespace {

// Taken last: ExporterStats calls logLine() while holding its own mutex, so nothing that runs
// under log_mutex may call into the stats.
std::mutex log_mutex;

void logLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::cerr << "tolvan-exporter: " << text << std::endl;
}

/// --help on standard output (exit 0); a usage error with the usage on standard error (2).
int usage(const po::options_description& options, const std::string& error) {
  std::ostream& out = error.empty() ? std::cout : std::cerr;
  if (!error.empty()) out << "tolvan-exporter: " << error << "\n";
  out << "usage: tolvan-exporter [--target [NAME=]http://HOST:PORT/RPC2 ...] "
         "[--targets-file FILE] [options]\n"
      << options;
  return error.empty() ? 0 : 2;
}

/// HOST:PORT, [IPV6]:PORT or :PORT (every IPv4 address) into address and port.
bool splitListenAddress(const std::string& text, std::string* address, int* port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9466"
  // gives "[::1]" and "9466".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  // At most five digits keep std::stoi from overflowing or throwing; 99999 still gets through here
  // and is refused by the range check. Port 0 is accepted.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(digits);
  // The caller's port is already overwritten here, so after a false return it must not be used;
  // readSettings() ends the program in that case.
  if (*port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  *address = host.empty() ? "0.0.0.0" : host;
  return true;
}

// For intervals, such as how long ago a cell was last polled: setting the system clock does not
// disturb it.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock time, for stamping samples. It can jump when the system clock is set, so durations
// here are taken from steady_clock instead.
double unixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// What the scrapes share.
struct Exporter {
  Exporter(tolvan_exporter::TargetList* list, std::chrono::milliseconds per_cell, std::string path)
      : targets(list), timeout(per_cell), telemetry_path(std::move(path)) {}

  // Not owned: main() declares the list before the Exporter, so it outlives it.
  tolvan_exporter::TargetList* targets;
  std::chrono::milliseconds timeout;
  // readSettings() has made sure that this starts with / and is neither / nor /probe.
  std::string telemetry_path;
  tolvan_exporter::ExporterStats stats{logLine};
  // Kept across scrapes and keyed by cell URL, so /metrics and /probe stamp the same cell under
  // one key.
  tolvan_metrics::EventClock clock;

  /// The end of a poll begun now: the per-cell time-out, or less when Prometheus tells
  /// how long it waits (minus a margin for sending the answer).
  std::chrono::steady_clock::time_point deadline(const WebRequest& request) const {
    // The time-out is an upper limit that a short scrape time-out lowers. With 2000 ms here and 10
    // s from Prometheus, the margin is 0.5 s and min(2, 9.5) leaves 2 s. With 1 s from Prometheus
    // the margin is 0.2 s and the poll gets 0.8 s.
    auto budget = std::chrono::duration<double>(timeout);
    if (request.scrape_timeout_seconds) {
      const double seconds = *request.scrape_timeout_seconds;
      const double margin = std::min(0.5, seconds * 0.2);
      budget = std::min(budget, std::chrono::duration<double>(seconds - margin));
    }
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
  }

  std::vector<tolvan_metrics::CellSample> poll(const std::vector<tolvan_exporter::Target>& cells,
                                               const WebRequest& request, const char* endpoint) {
    auto samples = tolvan_exporter::pollAll(cells, deadline(request));
    std::vector<std::string> keys;
    keys.reserve(cells.size());
    const double now = unixSeconds();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      keys.push_back(cells[i].url);
      clock.stamp(cells[i].url, samples[i], now);
    }
    stats.record(endpoint, samples, keys, monotonicSeconds());
    return samples;
  }

  WebResponse metrics(const WebRequest& request) {
    // Fetched once for both the poll and the target count below, so the two agree even if SIGHUP
    // reloads the list in between. The pollers also keep references to its elements until
    // pollAll() returns.
    const auto cells = targets->current();
    const auto start = std::chrono::steady_clock::now();
    std::string text = tolvan_metrics::render(poll(*cells, request, "metrics"));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tolvan_metrics::appendFamily(
        text, "tolvan_exporter_poll_duration_seconds", "gauge",
        "How long this scrape's poll of the static list took.",
        tolvan_metrics::seriesLine("tolvan_exporter_poll_duration_seconds", {}, took));
    // Read into a local because render() takes a pointer, where null means that there is no
    // targets file. poll() has already recorded this scrape, so the counters written here include
    // it.
    const bool reload_ok = targets->lastReloadOk();
    text += stats.render(cells->size(), targets->hasFile() ? &reload_ok : nullptr);
    return {200, tolvan_metrics::CONTENT_TYPE, text};
  }

  WebResponse probe(const WebRequest& request) {
    // A request refused here or by probeUrl() never reaches poll(), so it does not count as a
    // scrape.
    const auto found = request.query.find("target");
    if (found == request.query.end() || found->second.empty()) {
      return {400, "text/plain; charset=utf-8", "the target parameter is missing\n"};
    }
    // The name stays empty, which is why the probe's series carry no `target` label.
    tolvan_exporter::Target target;
    try {
      target.url = tolvan_exporter::probeUrl(found->second);
    } catch (const std::invalid_argument& e) {
      return {400, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
    }
    const auto start = std::chrono::steady_clock::now();
    const auto samples = poll({target}, request, "probe");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text = tolvan_metrics::render(samples);
    tolvan_metrics::appendFamily(
        text, "tolvan_gripper_probe_success", "gauge",
        "Whether the cell answered this probe with values a gripper can have (1) or not (0).",
        tolvan_metrics::seriesLine("tolvan_gripper_probe_success", {}, samples[0].up ? 1.0 : 0.0));
    tolvan_metrics::appendFamily(
        text, "tolvan_gripper_probe_duration_seconds", "gauge", "How long the probe took.",
        tolvan_metrics::seriesLine("tolvan_gripper_probe_duration_seconds", {}, took));
    // A cell that is down still gets a 200: the failure is told by tolvan_gripper_probe_success 0,
    // and Prometheus would drop the body of an error status.
    return {200, tolvan_metrics::CONTENT_TYPE, text};
  }

  WebResponse landing() const {
    const std::string body =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>tolvan-exporter</title></head><body>\n<h1>tolvan-exporter " +
        std::string(TOLVAN_GRIPPER_VERSION) +
        "</h1>\n<p>Vacuum gripper metrics for Prometheus.</p>\n<ul>\n<li><a href=\"" +
        telemetry_path +
        "\">Metrics</a>: every cell of the static list, and the exporter's own</li>\n"
        "<li><a href=\"/probe?target=127.0.0.1:8080\">/probe?target=HOST:PORT</a>: one "
        "cell, for Prometheus's multi-target configuration</li>\n</ul>\n</body></html>\n";
    return {200, "text/html; charset=utf-8", body};
  }

  // Paths must match exactly. The telemetry path is compared first, so it would hide /probe or the
  // landing page if readSettings() let it take their names.
  WebResponse answer(const WebRequest& request) {
    if (request.path == telemetry_path) return metrics(request);
    if (request.path == "/probe") return probe(request);
    if (request.path == "/") return landing();
    return {404, "text/plain; charset=utf-8", "no such resource\n"};
  }
};

// The listen options have no default here, because readSettings() uses vm.count() to tell whether
// they were given; their defaults are in Settings. --timeout-ms and --web.telemetry-path do have
// one, so they can be read without asking first.
po::options_description exporterOptions() {
  po::options_description options("options");
  options.add_options()("help", "this text")("version", "print the version and exit")(
      "target", po::value<std::vector<std::string>>()->value_name("[NAME=]URL"),
      "a controller's XML-RPC endpoint, labelled NAME (default: its HOST:PORT); repeatable")(
      "targets-file", po::value<std::string>()->value_name("FILE"),
      "more controllers, with labels, in the JSON form of Prometheus's file_sd; SIGHUP "
      "reads it again")("web.listen-address", po::value<std::string>()->value_name("HOST:PORT"),
                        "where to serve (default 127.0.0.1:9466; :PORT is every IPv4 address; no "
                        "authentication: keep it on a trusted network)")(
      "web.telemetry-path", po::value<std::string>()->value_name("PATH")->default_value("/metrics"),
      "path of the static list's metrics")(
      "web.config.file", po::value<std::string>()->value_name("FILE"),
      "TLS and basic authentication, in the exporter-toolkit's YAML form")(
      "address", po::value<std::string>()->value_name("ADDR"),
      "address to serve on (the older form of --web.listen-address)")(
      "port", po::value<int>()->value_name("PORT"),
      "port to serve on, 0: one the system picks (the older form of --web.listen-address)")(
      "timeout-ms", po::value<int>()->value_name("MS")->default_value(2000),
      "how long the whole poll of a cell may take before it counts as down (less when "
      "Prometheus's scrape time-out is shorter)");
  return options;
}

/// What the command line asks for.
struct Settings {
  po::variables_map vm;
  std::vector<tolvan_exporter::Target> fixed;
  // Loopback and this port hold unless an option replaces them; --port alone changes the port and
  // stays on loopback.
  std::string address = "127.0.0.1";
  int port = 9466;
};

/// Reads and checks the command line into `settings`: the exit code when the program ends
/// here (--help, --version, a usage error), none when it goes on.
boost::optional<int> readSettings(const po::options_description& options, int argc, char** argv,
                                  Settings& settings) {
  po::variables_map& vm = settings.vm;
  // Throws on an unknown option or a malformed value; main() turns that into a usage error, exit
  // code 2.
  po::store(po::parse_command_line(argc, argv, options), vm);
  po::notify(vm);
  // Comes before the checks below, so --help works even beside values they would refuse.
  if (vm.count("help")) return usage(options, "");
  if (vm.count("version")) {
    std::cout << "tolvan-exporter " << TOLVAN_GRIPPER_VERSION << "\n";
    return 0;
  }
  // Not an error: /metrics then carries only the exporter's own series.
  if (!vm.count("target") && !vm.count("targets-file")) {
    logLine("no --target and no --targets-file: only /probe serves cells");
  }
  if (vm.count("target")) {
    for (const auto& text : vm["target"].as<std::vector<std::string>>()) {
      // Throws std::invalid_argument on a malformed target, which main() reports like any other
      // usage error.
      settings.fixed.push_back(tolvan_exporter::parseTarget(text));
    }
  }
  if (vm["timeout-ms"].as<int>() <= 0) return usage(options, "--timeout-ms must be positive");
  if (vm.count("web.listen-address")) {
    if (vm.count("address") || vm.count("port")) {
      return usage(options, "give --web.listen-address or --address/--port, not both");
    }
    if (!splitListenAddress(vm["web.listen-address"].as<std::string>(), &settings.address,
                            &settings.port)) {
      return usage(options, "--web.listen-address: expected HOST:PORT, [IPV6]:PORT or :PORT");
    }
  }
  // Reached with either older option only when --web.listen-address is absent, so neither line can
  // undo what was parsed above.
  if (vm.count("address")) settings.address = vm["address"].as<std::string>();
  if (vm.count("port")) settings.port = vm["port"].as<int>();
  const auto& path = vm["web.telemetry-path"].as<std::string>();
  // The test for an empty path must come first, as path[0] is read next. The two refused names are
  // the ones answer() serves itself.
  if (path.empty() || path[0] != '/' || path == "/" || path == "/probe") {
    return usage(options, "--web.telemetry-path must start with / and not be / or /probe");
  }
  return boost::none;
}

/// The server, listening with the TLS and the users of `security` (none: plain HTTP, no
/// users). Throws what listening or the TLS set-up throws.
std::unique_ptr<tolvan_exporter::WebServer> listenFor(
    Exporter& exporter, const Settings& settings,
    const std::shared_ptr<tolvan_exporter::WebSecurity>& security) {
  tolvan_exporter::WebServerOptions server_options;
  server_options.address = settings.address;
  server_options.port = settings.port;
  if (security && security->tls()) server_options.tls = security->tlsConnections();
  if (security && security->authenticates()) {
    // Captured by value, so the callback shares ownership and the security object lives as long as
    // the callback does.
    server_options.authenticate = [security](const std::string& header) {
      return security->check(header);
    };
  }
  // The exporter is captured by reference and must outlive the server; main() declares it first,
  // so it is destroyed after it.
  return tolvan_exporter::WebServer::listen(
      server_options, [&exporter](const WebRequest& request) { return exporter.answer(request); });
}

/// --web.config.file read by the web module: the exit code when the program ends here (the
/// module cannot be loaded, 1; the file is refused, a usage error), none when it goes on.
boost::optional<int> readWebConfigFile(const po::options_description& options,
                                       const po::variables_map& vm,
                                       std::shared_ptr<tolvan_exporter::WebSecurity>* security) {
  if (!vm.count("web.config.file")) return boost::none;
  std::string error;
  bool module_fault = false;
  *security = tolvan_exporter::loadWebConfig(tolvan_exporter::webModulePath(),
                                             vm["web.config.file"].as<std::string>(), &error,
                                             &module_fault);
  // A refused file is the user's to correct and gets the usage text and exit code 2; a module that
  // cannot be loaded is only logged and gives 1.
  if (*security) return boost::none;
  if (!module_fault) return usage(options, error);
  logLine(error);
  return 1;
}

/// Serves until SIGINT or SIGTERM; SIGHUP reads the targets file again.
void serveUntilStopped(int signal_fd, tolvan_exporter::TargetList& targets) {
  // The main thread waits here while the server answers requests. Anything but an interrupted read
  // or a SIGHUP with a targets file leaves the loop, a failed read included.
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t got = ::read(signal_fd, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGHUP && targets.hasFile()) {
      // The returned text is empty on success. After a failed reload the exporter goes on with the
      // list it had.
      const std::string error = targets.reload();
      logLine(error.empty() ? "targets file read again: " +
                                  std::to_string(targets.current()->size()) + " target(s)"
                            : "targets file not taken, the list stays as it was: " + error);
      continue;
    }
    return;
  }
}

}  // namespace

// Set-up runs from what can be checked without side effects to what listens: command line, web
// configuration, targets, signals, server. A usage error or a refused file returns 2, a failed
// set-up step 1, and a stop by signal 0.
int main(int argc, char** argv) {
  const po::options_description options = exporterOptions();
  Settings settings;
  try {
    if (const auto ended = readSettings(options, argc, argv, settings)) return *ended;
  } catch (const std::exception& e) {
    return usage(options, e.what());
  }
  const po::variables_map& vm = settings.vm;

  std::shared_ptr<tolvan_exporter::WebSecurity> security;
  if (const auto ended = readWebConfigFile(options, vm, &security)) return *ended;

  tolvan_exporter::TargetList targets(settings.fixed, vm.count("targets-file")
                                                          ? vm["targets-file"].as<std::string>()
                                                          : std::string());
  // The first read of the list. Unlike a reload on SIGHUP, a failure here ends the program, since
  // there is no earlier list to keep.
  const std::string refused = targets.reload();
  if (!refused.empty()) return usage(options, refused);

  int signal_fd = -1;
  try {
    // Has to come before the server starts: new threads inherit the signal mask, and one that left
    // SIGTERM unblocked could take the signal with its default action, ending the process without
    // the orderly stop below.
    signal_fd = tolvan_support::blockTerminationSignals();
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }
  Exporter exporter(&targets, std::chrono::milliseconds(vm["timeout-ms"].as<int>()),
                    vm["web.telemetry-path"].as<std::string>());
  std::unique_ptr<tolvan_exporter::WebServer> server;
  try {
    server = listenFor(exporter, settings, security);
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }
  // Returns while the server goes on answering, so the lines below run with the port already open.
  server->serve();
  // The only line on standard output in normal running, flushed at once so that a script can wait
  // for it. With --port 0 this is where the chosen port can be read.
  std::cout << server->baseUrl() << exporter.telemetry_path << std::endl;
  // TLS alone does not silence the warning: it encrypts the connection but does not ask who is
  // calling.
  if (!server->loopback() && !(security && security->authenticates())) {
    logLine("warning: listening on " + server->baseUrl() +
            " without authentication: anyone who reaches it reads every cell and can make it "
            "probe any address");
  }
  logLine(std::to_string(targets.current()->size()) + " target(s); Ctrl-C ends");
  serveUntilStopped(signal_fd, targets);
  // Stopped while exporter and targets still exist, because the request handler uses both.
  server->stop();
  ::close(signal_fd);
  return 0;
}
