// tolvan-sim: a simulated robot controller that loads libtolvan_gripper like the
// controller's runtime, plus a second host process, a record inspector and a demo.
#include <arpa/inet.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "controller.h"
#include "device_host.h"
#include "log.h"
#include "run_loop.h"
#include "subcommands.h"
#include "tq3_program_api/arg_provider.h"
#include "web_files.h"

namespace po = boost::program_options;
using namespace tolvan_sim;

namespace {

constexpr int EXIT_USAGE = 2;

const char* const OVERVIEW =
    "usage: tolvan-sim COMMAND [options]   (tolvan-sim COMMAND --help for its options)\n"
    "\n"
    "  run      a simulated controller: the gripper device activated and mounted on a\n"
    "           simulated tool board, commands on standard input, XML-RPC over HTTP\n"
    "  client   a second host process: one grip, release or status against a running\n"
    "           controller's shared gripper state\n"
    "  inspect  print the four shared gripper records\n"
    "  demo     a controller here, grip and release from second processes, every step\n"
    "           checked\n";

/// A command-line mistake: reported with a pointer to --help, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Boost's parse errors, such as an unknown option or letters where a number belongs, come out as
// UsageError with the command in front, so that main can answer them with exit 2. positional is
// passed only by a command that takes a bare word.
po::variables_map parse(const std::string& command, const po::options_description& options,
                        const std::vector<std::string>& args,
                        const po::positional_options_description* positional = nullptr) {
  po::variables_map vm;
  try {
    po::command_line_parser parser(args);
    parser.options(options);
    if (positional != nullptr) parser.positional(*positional);
    po::store(parser.run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError(command + ": " + e.what());
  }
  return vm;
}

// Called after parse and before the values are checked: --help next to a port out of range still
// prints the help, while an unknown option beside it is an error.
bool wantsHelp(const po::variables_map& vm, const std::string& usage,
               const po::options_description& options) {
  if (!vm.count("help")) return false;
  std::ostringstream out;
  out << usage << "\n\n" << options;
  std::cout << out.str();
  return true;
}

// The option's name comes without dashes and serves only the message. Values are returned only
// when parseLoadList accepted the text.
LoadValues loadOption(const std::string& option, const std::string& text) {
  LoadValues values{};
  std::string error;
  if (!parseLoadList(text, &values, &error)) throw UsageError("--" + option + ": " + error);
  return values;
}

int nonNegative(const po::variables_map& vm, const std::string& option) {
  const int value = vm[option].as<int>();
  if (value < 0) throw UsageError("--" + option + " must not be negative");
  return value;
}

// True for IPv4 loopback and the exact text ::1. Another spelling of it, or a host name, counts as
// not loopback and so draws the warning in runCommand.
bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return address == "::1";
}

void addPluginOption(po::options_description& options) {
  options.add_options()("plugin", po::value<std::string>()->default_value(defaultPluginPath()),
                        "path of libtolvan_gripper.so to load");
}

// The default stands only in the help text and is not given to Boost, so vm.count tells
// webRootOption whether the user named a folder.
void addWebRootOption(po::options_description& options) {
  options.add_options()("web-root", po::value<std::string>(),
                        "folder of the front-end page's files served at / (default: "
                        "../share/tolvan-sim/web next to the program's folder)");
}

// A folder named by the user must hold a readable index.html, or the command stops with exit 2.
// The default folder is optional: without it the result is empty, a line is logged and the command
// goes on.
std::string webRootOption(const po::variables_map& vm) {
  if (vm.count("web-root")) {
    const auto root = vm["web-root"].as<std::string>();
    if (::access((root + "/index.html").c_str(), R_OK) != 0) {
      throw UsageError("--web-root " + root + ": no readable index.html there");
    }
    return root;
  }
  const auto root = defaultWebRoot();
  if (root.empty()) logLine("web: no page files next to the program; / answers 404");
  return root;
}

// Checks the options into ControllerOptions, then starts the controller and hands over to
// runUntilStopped, whose result is the exit code. The checks here all come before signals are
// blocked or the controller is built.
int runCommand(const std::vector<std::string>& args) {
  po::options_description options("tolvan-sim run options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  options.add_options()(
      "generation", po::value<int>()->default_value(2),
      "robot generation passed to activation (1 or 2; other values go to the device as "
      "they are)")(
      "activation-params", po::value<std::string>(),
      "XML argument tree file (<args>...</args>) used as the activation input instead of "
      "--generation")(
      "tool-load", po::value<std::string>(),
      "tool load to mount: m,x,y,z,xx,yy,zz,xy,xz,yz (default 0.85,0,0,0.045,0.0012,0.0012,"
      "0.0008,0,0,0)")("no-mount", "do not mount a tool load")(
      "xmlrpc-port", po::value<int>()->default_value(0),
      "XML-RPC port; 0 lets the system pick a free one")(
      "xmlrpc-bind", po::value<std::string>()->default_value("127.0.0.1"),
      "numeric address the XML-RPC server binds")(
      "vacuum-ms", po::value<int>()->default_value(50),
      "ms until the gripped input rises above 12.0 once suction holds a part (0: next "
      "reading)")("release-ms", po::value<int>()->default_value(50),
                  "ms until the gripped input falls to 0 once suction stops or release is on")(
      "part", po::value<std::string>()->default_value("present"),
      "whether a part is under the cup at start: present or absent")(
      "serve", "ignore standard input; run until SIGINT or SIGTERM");
  addWebRootOption(options);
  const auto vm = parse("run", options, args);
  if (wantsHelp(vm,
                "usage: tolvan-sim run [options]\n"
                "standard input: grip [block] [m,...,yz] | release [block] | status |\n"
                "                part present|absent | hwready | quit",
                options)) {
    return 0;
  }

  ControllerOptions c;
  c.plugin_path = vm["plugin"].as<std::string>();
  c.generation = vm["generation"].as<int>();
  if (vm.count("activation-params")) {
    // defaulted() tells a typed --generation from the built-in 2, so even --generation 2 typed
    // next to --activation-params is refused.
    if (!vm["generation"].defaulted()) {
      throw UsageError("run: give either --generation or --activation-params, not both");
    }
    const auto path = vm["activation-params"].as<std::string>();
    try {
      // Read here so that a missing or malformed file is a usage error before the controller
      // starts.
      c.activation_tree = tq3_program_api::readArgTreeFile(path);
    } catch (const std::exception& e) {
      throw UsageError("--activation-params " + path + ": " + e.what());
    }
  }
  if (vm.count("tool-load"))
    c.tool_load = loadOption("tool-load", vm["tool-load"].as<std::string>());
  c.mount = !vm.count("no-mount");
  c.xmlrpc_port = vm["xmlrpc-port"].as<int>();
  // 0 is valid and asks for a free port; 70000 would not fit the 16 bits of a TCP port.
  if (c.xmlrpc_port < 0 || c.xmlrpc_port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  c.xmlrpc_bind = vm["xmlrpc-bind"].as<std::string>();
  c.web_root = webRootOption(vm);
  c.vacuum.vacuum_time = std::chrono::milliseconds(nonNegative(vm, "vacuum-ms"));
  c.vacuum.release_time = std::chrono::milliseconds(nonNegative(vm, "release-ms"));
  const auto part = vm["part"].as<std::string>();
  if (part != "present" && part != "absent") throw UsageError("--part: present or absent");
  c.vacuum.part_present = part == "present";
  // Only a warning: startup goes on with the address as given.
  if (!isLoopback(c.xmlrpc_bind)) {
    logLine(
        "run: warning: the XML-RPC server has no authentication and switches outputs; "
        "binding " +
        c.xmlrpc_bind + " exposes it beyond this machine");
  }

  std::string error;
  // Done before the Controller exists, because new threads inherit the signal mask of the thread
  // that starts them. The descriptor then goes to runUntilStopped.
  const int signal_fd = blockTerminationSignals(&error);
  if (signal_fd < 0) {
    logLine("run: " + error);
    return 1;
  }
  Controller controller(c);
  if (!controller.start()) return 1;
  // The last argument says whether commands are read from standard input; --serve turns that off.
  return runUntilStopped(controller, signal_fd, !vm.count("serve"));
}

// Refuses options that do not fit the command before runClient is called; runClient's result is
// the exit code.
int clientCommand(const std::vector<std::string>& args) {
  po::options_description options("tolvan-sim client options");
  options.add_options()("help,h", "show this help")("command", po::value<std::string>(),
                                                    "grip, release or status")(
      "blocking", "wait until the gripper has done it")(
      "payload", po::value<std::string>(), "grip only: payload m,x,y,z,xx,yy,zz,xy,xz,yz");
  addPluginOption(options);
  options.add_options()("timeout-ms", po::value<int>()->default_value(30000),
                        "give up (result EXCEPTION, exit 4) after this many ms");
  po::positional_options_description positional;
  // The first bare word becomes the value of --command, so "client grip" equals "client --command
  // grip". The limit of 1 makes a second bare word a parse error.
  positional.add("command", 1);
  const auto vm = parse("client", options, args, &positional);
  if (wantsHelp(vm,
                "usage: tolvan-sim client grip|release|status [options]\n"
                "exit: 0 OK, 3 ERROR, 4 EXCEPTION (also no controller, time-out), 2 usage",
                options)) {
    return 0;
  }
  ClientOptions c;
  // The option is not marked as required in Boost, so --help works without a command and this
  // message can name the choices.
  if (!vm.count("command")) throw UsageError("client: name a command: grip, release or status");
  c.command = vm["command"].as<std::string>();
  if (c.command != "grip" && c.command != "release" && c.command != "status") {
    throw UsageError("client: unknown command '" + c.command + "' (grip, release or status)");
  }
  c.blocking = vm.count("blocking") > 0;
  if (vm.count("payload")) {
    // A payload given with release or status is refused rather than dropped unnoticed.
    if (c.command != "grip") throw UsageError("client: --payload only goes with grip");
    c.payload = loadOption("payload", vm["payload"].as<std::string>());
  }
  if (c.blocking && c.command == "status") throw UsageError("client: status takes no --blocking");
  c.plugin_path = vm["plugin"].as<std::string>();
  c.timeout_ms = vm["timeout-ms"].as<int>();
  // Unlike the vacuum times, 0 is refused, as it would leave no time for an answer.
  if (c.timeout_ms <= 0) throw UsageError("--timeout-ms must be positive");
  return runClient(c);
}

int inspectCommand(const std::vector<std::string>& args) {
  po::options_description options("tolvan-sim inspect options");
  options.add_options()("help,h", "show this help");
  const auto vm = parse("inspect", options, args);
  if (wantsHelp(vm,
                "usage: tolvan-sim inspect\nprints the four shared gripper records; "
                "exit 1 when they do not exist",
                options)) {
    return 0;
  }
  return runInspect();
}

// Applies the same port, time and web-root checks as run, but passes the times as plain
// milliseconds and leaves the rest to runDemo.
int demoCommand(const std::vector<std::string>& args) {
  po::options_description options("tolvan-sim demo options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  options.add_options()("vacuum-ms", po::value<int>()->default_value(100),
                        "simulated vacuum rise time")(
      "release-ms", po::value<int>()->default_value(100), "simulated vacuum fall time")(
      "xmlrpc-port", po::value<int>()->default_value(0),
      "port of the XML-RPC server and the gripper's page; 0 lets the system pick one")(
      "hold", "after the walk-through, keep the controller and its page up until SIGINT");
  addWebRootOption(options);
  const auto vm = parse("demo", options, args);
  if (wantsHelp(vm,
                "usage: tolvan-sim demo [options]\nexit 0 only if every step did what it "
                "should",
                options)) {
    return 0;
  }
  DemoOptions d;
  d.plugin_path = vm["plugin"].as<std::string>();
  d.vacuum_ms = nonNegative(vm, "vacuum-ms");
  d.release_ms = nonNegative(vm, "release-ms");
  d.xmlrpc_port = vm["xmlrpc-port"].as<int>();
  if (d.xmlrpc_port < 0 || d.xmlrpc_port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  d.hold = vm.count("hold") > 0;
  d.web_root = webRootOption(vm);
  std::string error;
  // As in run, this comes before any thread of the demo can start. It is done with or without
  // --hold, so runDemo gets a valid descriptor either way.
  const int signal_fd = blockTerminationSignals(&error);
  if (signal_fd < 0) {
    logLine("demo: " + error);
    return 1;
  }
  return runDemo(d, signal_fd);
}

}  // namespace

// Picks the command and maps failures to exit codes: 2 for usage mistakes, 1 for other standard
// exceptions, otherwise what the command returned.
int main(int argc, char** argv) {
  if (argc < 2) {
    // A missing command is a mistake, so the text goes to standard error with exit 2; help that
    // was asked for goes to standard output with exit 0.
    std::cerr << OVERVIEW;
    return EXIT_USAGE;
  }
  const std::string command = argv[1];
  // With argc 2 both pointers are equal and args is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "run") return runCommand(args);
    if (command == "client") return clientCommand(args);
    if (command == "inspect") return inspectCommand(args);
    if (command == "demo") return demoCommand(args);
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << OVERVIEW;
      return 0;
    }
    // Thrown so that it takes the same path as option mistakes. UsageError is itself a
    // std::exception, so its handler has to stand first or these would exit with 1.
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    // Picks the help to point at: "run --xmlrpc-port 70000" ends with (see tolvan-sim run --help),
    // an unknown word such as "grab" with (see tolvan-sim --help).
    const bool known =
        command == "run" || command == "client" || command == "inspect" || command == "demo";
    logLine(std::string("tolvan-sim ") + e.what() + " (see tolvan-sim " +
            (known ? command + " --help" : std::string("--help")) + ")");
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    logLine(std::string("tolvan-sim: ") + e.what());
    return 1;
  }
}
