// tolvan-sim: a simulated robot controller that loads libtolvan_gripper like the
// controller's runtime, plus a second host process, a record inspector and a demo.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/property_tree/ptree.hpp>

#include "cli/run_loop.h"
#include "cli/subcommands.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "host/controller.h"
#include "host/controller_lock.h"
#include "host/device_host.h"
#include "tolvan_gripper/version.h"
#include "tolvan_support/system_text.h"
#include "tolvan_wire/cell_metrics.h"
#include "tq3_program_api/arg_provider.h"
#include "transport/xmlrpc_http.h"

namespace po = boost::program_options;
using namespace tolvan_sim;

namespace {

// Exit code for a missing command and for each UsageError that reaches main; a RuntimeError ends
// with EXIT_FAILURE instead.
constexpr int EXIT_USAGE = 2;
// Wide enough that no default value or argument name is broken over two lines.
constexpr unsigned HELP_WIDTH = 100;
// Least number of columns kept for the descriptions, however long the option names are. Boost
// asserts that it is less than the line width minus one, so check it when HELP_WIDTH shrinks.
constexpr unsigned HELP_DESCRIPTION_WIDTH = 50;

// Goes to standard error when no command was given and to standard output when help was asked for.
const char* const OVERVIEW =
    "usage: tolvan-sim COMMAND [options]   (tolvan-sim COMMAND --help for its options)\n"
    "       tolvan-sim --version\n"
    "\n"
    "  run      a simulated controller: the gripper device activated and mounted on a\n"
    "           simulated tool board, commands on standard input, XML-RPC over HTTP\n"
    "  client   a second host process: one grip, release or status against a running\n"
    "           controller's shared gripper state\n"
    "  inspect  print the four shared gripper records and whether their controller runs\n"
    "  demo     a controller here, grip and release from second processes, every step\n"
    "           checked\n";

/// The project's version, from the build.
const char* version() { return TOLVAN_GRIPPER_VERSION; }

po::options_description describedOptions(const std::string& caption) {
  return po::options_description(caption, HELP_WIDTH, HELP_DESCRIPTION_WIDTH);
}

/// Parses `args` against the visible and hidden options. Words that are no option go to
/// the hidden positional "word"s; a subcommand that takes none refuses them.
po::variables_map parse(const std::string& command, const po::options_description& visible,
                        const std::vector<std::string>& args, const std::string& first_word = "") {
  po::options_description hidden;
  if (!first_word.empty()) hidden.add_options()(first_word.c_str(), po::value<std::string>());
  hidden.add_options()("word", po::value<std::vector<std::string>>());
  po::positional_options_description positional;
  // At most one bare word goes to `first_word`, and -1 lets "word" take the unlimited rest. In
  // `client grip now`, "grip" becomes the command and "now" a word, which refuseWords then
  // reports.
  if (!first_word.empty()) positional.add(first_word.c_str(), 1);
  positional.add("word", -1);
  po::options_description all;
  // The hidden names join this merged set alone, so the help, which is printed from `visible`,
  // does not show them.
  all.add(visible).add(hidden);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    // Unknown options, missing values and malformed numbers all arrive here as po::error. The
    // command's name goes in front in the form main looks for, so main does not add it a second
    // time.
    throw UsageError(command + ": " + e.what());
  }
  return vm;
}

/// Replaces the bytes that are not UTF-8 in every value of `tree`, since the device may
/// quote them in events that leave by XML-RPC; true when there were any.
bool makeValidUtf8(boost::property_tree::ptree& tree) {
  bool replaced = false;
  bool here = false;
  tree.data() = validUtf8(tree.data(), &here);
  replaced = replaced || here;
  for (auto& child : tree) {
    // The recursive call must run for each child, even after a replacement was found. Written as
    // `replaced || makeValidUtf8(child.second)` it would be skipped from the first hit on, and
    // later children would keep their invalid bytes.
    if (makeValidUtf8(child.second)) replaced = true;
  }
  return replaced;
}

// The subcommands call this after wantsHelp, so `run now --help` still prints the help. Of several
// stray words the first is named.
void refuseWords(const std::string& command, const po::variables_map& vm) {
  if (!vm.count("word")) return;
  throw UsageError(command + ": unexpected '" + vm["word"].as<std::vector<std::string>>()[0] + "'");
}

// True means the help was printed and the caller returns 0. It has to be asked before the values
// are checked, so that `client --help` works without a command; a line that parse() refuses still
// fails first.
bool wantsHelp(const po::variables_map& vm, const std::string& usage,
               const po::options_description& options) {
  if (!vm.count("help")) return false;
  std::ostringstream out;
  out << usage << "\n\n" << options;
  std::cout << out.str() << std::flush;
  return true;
}

// Puts the option's name in front of the message, because --tool-load and --payload share one
// parser whose errors cannot tell which of the two was wrong.
LoadValues loadOption(const std::string& option, const std::string& text) {
  try {
    return parseLoadList(text);
  } catch (const UsageError& e) {
    throw UsageError("--" + option + ": " + e.what());
  }
}

// The option must have a default or be given, since as<int>() throws on an empty value. 0 is
// accepted.
int nonNegative(const po::variables_map& vm, const std::string& option) {
  const int value = vm[option].as<int>();
  if (value < 0) throw UsageError("--" + option + " must not be negative");
  return value;
}

void addPluginOption(po::options_description& options) {
  options.add_options()("plugin", po::value<std::string>()->value_name("PATH"),
                        "path of libtolvan_gripper.so to load (default: the one beside this "
                        "program, else ../lib/<multiarch>/tolvan_gripper/ from its folder)");
}

/// The plug-in to load; one that cannot be read is a usage error, found before anything
/// else is done.
std::string pluginPath(const po::variables_map& vm) {
  if (!vm.count("plugin")) {
    try {
      return defaultPluginPath();
    } catch (const RuntimeError& e) {
      // Rethrown as a usage error, so the exit code is 2 and not 1: naming a path on the command
      // line cures it.
      throw UsageError(std::string(e.what()) + "; name it with --plugin PATH");
    }
  }
  std::string path = vm["plugin"].as<std::string>();
  // Tests readability only; whether the file loads as a plug-in shows later, when it is opened.
  if (::access(path.c_str(), R_OK) != 0) {
    throw UsageError("--plugin " + path + ": " + tolvan_support::errnoText(errno));
  }
  return path;
}

/// Reads the signals a subcommand stops on; a RuntimeError naming the subcommand when that
/// is impossible.
int terminationSignals(const std::string& command) {
  try {
    return blockTerminationSignals();
  } catch (const RuntimeError& e) {
    throw RuntimeError(command + ": " + e.what());
  }
}

/// For a port already taken, what to do instead.
std::string busyPortHint(const std::string& error) {
  // Goes by the wording of the system's message: "Address already in use" gets the hint,
  // "Permission denied" gets an empty string.
  return error.find("in use") != std::string::npos ? " (--xmlrpc-port 0 picks a free one)" : "";
}

// A negative holder means the lock failed for some other reason, and `error` is passed on
// unchanged. Otherwise a controller holds it, and 0 stands for a pid that is not known: 4711 gives
// "another controller is running (pid 4711); stop it first", 0 the same without the brackets.
std::string refusal(pid_t holder, const std::string& error) {
  if (holder < 0) return error;
  return "another controller is running" +
         (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) + "; stop it first";
}

/// The controller lock for this process; a RuntimeError saying who holds it otherwise.
std::unique_ptr<ControllerLock> takeControllerLock() {
  pid_t holder = 0;
  std::string error;
  auto lock = ControllerLock::acquire(&holder, &error);
  if (!lock) throw RuntimeError(refusal(holder, error));
  return lock;
}

void addWebRootOption(po::options_description& options) {
  options.add_options()("web-root", po::value<std::string>()->value_name("DIR"),
                        "folder of the front-end page's files served at / (default: "
                        "../share/tolvan-sim/web next to the program's folder)");
}

std::string webRootOption(const po::variables_map& vm) {
  if (vm.count("web-root")) {
    auto root = vm["web-root"].as<std::string>();
    // Looks for index.html and not just for the folder, so a mistyped --web-root is refused at the
    // start instead of showing up later as missing pages.
    if (::access((root + "/index.html").c_str(), R_OK) != 0) {
      throw UsageError("--web-root " + root + ": no readable index.html there");
    }
    return root;
  }
  auto root = defaultWebRoot();
  // Unlike a folder named by the user, a missing default folder is no error: it is logged, and the
  // empty root is returned for the controller to run without a page.
  if (root.empty()) logLine("web: no page files found next to the program; / answers 404");
  return root;
}

// Options with a default_value may be read without a count() test, as runSettings does for the
// generation, the port and the times. Those without one (plugin, activation-params, tool-load,
// web-root) must be tested first, because as<>() throws on an empty value. Removing a default here
// therefore needs a change where the option is read.
po::options_description runOptions() {
  auto options = describedOptions("tolvan-sim run options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  options.add_options()(
      "generation", po::value<int>()->value_name("N")->default_value(2),
      "robot generation passed to activation (1 or 2; other values go to the device as "
      "they are)")(
      "activation-params", po::value<std::string>()->value_name("FILE"),
      "XML argument tree file (<args>...</args>) used as the activation input instead of "
      "--generation")(
      "tool-load", po::value<std::string>()->value_name("LOAD"),
      "tool load to mount, LOAD = m,x,y,z,xx,yy,zz,xy,xz,yz in kg, m, kg·m² (default: "
      "0.85,0,0,0.045,0.0012,0.0012,0.0008,0,0,0)")("no-mount", "do not mount a tool load")(
      "xmlrpc-port", po::value<int>()->value_name("PORT")->default_value(0),
      "XML-RPC port; 0 lets the system pick a free one")(
      "xmlrpc-bind", po::value<std::string>()->value_name("ADDR")->default_value("127.0.0.1"),
      "address or host name the XML-RPC server binds (it has no authentication: anything "
      "but loopback exposes the outputs)")(
      "vacuum-ms", po::value<int>()->value_name("MS")->default_value(50),
      "ms until the gripped input rises above 12.0 V once suction holds a part, from no "
      "vacuum; a grip that starts from residual vacuum takes less (0: next reading)")(
      "release-ms", po::value<int>()->value_name("MS")->default_value(50),
      "ms until the gripped input falls below 12.0 V once suction stops or release is on, "
      "from the hold level; from less vacuum it takes less")(
      "part", po::value<std::string>()->value_name("present|absent")->default_value("present"),
      "whether a part is under the cup at start")(
      "serve", "ignore standard input; run until SIGINT, SIGTERM or SIGHUP");
  addWebRootOption(options);
  return options;
}

/// The activation tree of --activation-params FILE.
boost::property_tree::ptree activationTree(const po::variables_map& vm) {
  // defaulted() tells a value the user typed from the built-in one, so `--generation 2
  // --activation-params FILE` is refused although 2 is also the default.
  if (!vm["generation"].defaulted()) {
    throw UsageError("run: give either --generation or --activation-params, not both");
  }
  const auto path = vm["activation-params"].as<std::string>();
  boost::property_tree::ptree tree;
  try {
    tree = tq3_program_api::readArgTreeFile(path);
  } catch (const std::exception& e) {
    // The message names the file already.
    throw UsageError(std::string("--activation-params: ") + e.what());
  }
  // The tree is changed in place and the run goes on; the log line is the only sign that the
  // activation input differs from the file.
  if (makeValidUtf8(tree)) {
    logLine("run: --activation-params " + path + ": bytes that are not UTF-8 replaced by U+FFFD");
  }
  return tree;
}

/// What `run` was told: the controller's options and where its server listens.
struct RunSettings {
  // Its `lock` member is not filled in by runSettings; runCommand sets it once the lock has been
  // taken.
  ControllerOptions controller;
  int port = 0;
  // The name as typed; it is resolved only when bindServer listens.
  std::string bind_name;
};

/// Checks every option of `run`, in the order they are reported.
RunSettings runSettings(const po::variables_map& vm) {
  RunSettings settings;
  ControllerOptions& c = settings.controller;
  c.plugin_path = pluginPath(vm);
  // Not checked for range: values other than 1 and 2 are meant to reach the device, as the help
  // text says.
  c.generation = vm["generation"].as<int>();
  if (vm.count("activation-params")) c.activation_tree = activationTree(vm);
  if (vm.count("tool-load"))
    c.tool_load = loadOption("tool-load", vm["tool-load"].as<std::string>());
  c.mount = !vm.count("no-mount");
  settings.port = vm["xmlrpc-port"].as<int>();
  // 0 is within the range because it asks the system for a free port; inspect, which needs the
  // port of a running server, refuses it.
  if (settings.port < 0 || settings.port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  c.web_root = webRootOption(vm);
  c.vacuum.vacuum_time = std::chrono::milliseconds(nonNegative(vm, "vacuum-ms"));
  c.vacuum.release_time = std::chrono::milliseconds(nonNegative(vm, "release-ms"));
  const auto part = vm["part"].as<std::string>();
  if (part != "present" && part != "absent") throw UsageError("--part: present or absent");
  c.vacuum.part_present = part == "present";
  settings.bind_name = vm["xmlrpc-bind"].as<std::string>();
  return settings;
}

/// The controller's server, bound. An address that does not resolve or a port that cannot
/// be bound is a usage error, unless a controller already running is the likely holder.
std::unique_ptr<XmlRpcHttpServer> bindServer(const RunSettings& settings) {
  // Filled in by the ListenError handler. Each other way out of the try block returns or throws,
  // so the code after it runs only for an address that resolved but could not be listened on.
  std::string error;
  try {
    ServerOptions server_options;
    server_options.address = settings.bind_name;
    server_options.port = settings.port;
    server_options.web_root = settings.controller.web_root;
    // The controller's own gripper metrics, for a Prometheus server that scrapes it.
    server_options.generated["/metrics"] = {
        tolvan_metrics::CONTENT_TYPE,
        [] { return tolvan_metrics::render({tolvan_metrics::sampleLocal()}); }};
    return XmlRpcHttpServer::listen(server_options);
  } catch (const UnresolvedAddress& e) {
    throw UsageError(std::string("--xmlrpc-bind: ") + e.what());
  } catch (const ListenError& e) {
    error = e.what();
  }
  // The likeliest holder of a busy port is a controller already running.
  const ControllerState other = probeController();
  // A RuntimeError, so the exit code is 1: the options may be fine and only the other controller
  // is in the way. The probe runs after the failure, so a successful bind does not wait for it.
  if (other.running()) throw RuntimeError(refusal(other.pid, ""));
  throw UsageError("--xmlrpc-bind/--xmlrpc-port: " + error + busyPortHint(error));
}

int runCommand(const std::vector<std::string>& args) {
  const auto options = runOptions();
  const auto vm = parse("run", options, args);
  if (wantsHelp(
          vm,
          "usage: tolvan-sim run [options]\n"
          "standard input: grip [block] [LOAD] | release [block] | status |\n"
          "                part present|absent | hwready | quit\n"
          "stops on quit, end of input, SIGINT, SIGTERM, SIGHUP or a closed standard output,\n"
          "always through the device's teardown\n"
          "exit: 0 stopped, 1 another controller runs or the controller cannot start (the "
          "device, or a thread it needs), 2 usage (also: the address does not resolve or "
          "the port cannot be bound), 141 standard output was closed",
          options)) {
    return 0;
  }
  refuseWords("run", vm);

  // Every option is checked, the address resolved and the port bound before the
  // controller lock is taken (so a usage error creates nothing, not even the lock file)
  // and before the plug-in sees its first call.
  RunSettings settings = runSettings(vm);
  // Comes before the server and the controller exist: a new thread inherits the signal mask of the
  // thread that starts it, so signals blocked here stay blocked in threads started later.
  const int signal_fd = terminationSignals("run");
  stopOnClosedOutput();
  auto server = bindServer(settings);
  const auto lock = takeControllerLock();
  // Has to stay ahead of start(), because std::move hands the server over there and leaves
  // `server` null.
  if (!server->loopback()) {
    logLine(
        "run: warning: the XML-RPC server has no authentication and switches outputs; "
        "binding " +
        server->address() + " exposes it beyond this machine");
  }

  // The controller borrows a raw pointer. Locals are destroyed in reverse order, so `controller`,
  // declared after `lock`, goes first and the pointer stays valid for its whole life, also when a
  // failed start throws. Keep the two in this order.
  settings.controller.lock = lock.get();
  Controller controller(settings.controller);
  if (!controller.start(std::move(server))) {
    throw RuntimeError("run: the controller could not start (see above)");
  }
  // The last argument says whether commands are read from standard input; --serve turns that off.
  return runUntilStopped(controller, signal_fd, !vm.count("serve"));
}

int clientCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim client options");
  options.add_options()("help,h", "show this help")("blocking",
                                                    "wait until the gripper has done it")(
      "payload", po::value<std::string>()->value_name("LOAD"),
      "grip only: the payload carried afterwards, LOAD = m,x,y,z,xx,yy,zz,xy,xz,yz in kg, m, "
      "kg·m²");
  addPluginOption(options);
  options.add_options()("timeout-ms", po::value<int>()->value_name("MS")->default_value(30000),
                        "give up (result EXCEPTION, exit 4) after this many ms")(
      "json", "print the result as one JSON object (the plug-in's own lines go to stderr)")(
      "quiet-plugin", "drop the plug-in's own log lines");
  // The first bare word is taken as "command". Its absence is no parse error and is reported
  // further down, after --help had its turn.
  const auto vm = parse("client", options, args, "command");
  if (wantsHelp(vm,
                "usage: tolvan-sim client grip|release|status [options]\n"
                "exit: 0 OK, 3 ERROR (also: the controller's activation failed), 4 EXCEPTION "
                "(also: no controller, permission denied, time-out, a thread not started), 5 "
                "controller not running (gone, stopped by a signal, or not trusted), 2 usage",
                options)) {
    return 0;
  }
  refuseWords("client", vm);
  ClientOptions c;
  if (!vm.count("command")) throw UsageError("client: name a command: grip, release or status");
  c.command = vm["command"].as<std::string>();
  // The command is checked before the options that depend on it and before the plug-in path, so a
  // misspelt command is what the user hears about first.
  if (c.command != "grip" && c.command != "release" && c.command != "status") {
    throw UsageError("client: unknown command '" + c.command + "' (grip, release or status)");
  }
  c.blocking = vm.count("blocking") > 0;
  if (vm.count("payload")) {
    // Refused rather than ignored: with release or status the load would silently have no effect.
    if (c.command != "grip") throw UsageError("client: --payload only goes with grip");
    c.payload = loadOption("payload", vm["payload"].as<std::string>());
  }
  if (c.blocking && c.command == "status") throw UsageError("client: status takes no --blocking");
  c.plugin_path = pluginPath(vm);
  c.timeout_ms = vm["timeout-ms"].as<int>();
  // 0 is refused too; it does not mean "wait for ever".
  if (c.timeout_ms <= 0) throw UsageError("--timeout-ms must be positive");
  c.json = vm.count("json") > 0;
  // --quiet-plugin wins over --json when both are given. With --json alone the plug-in's lines
  // move to standard error, so that standard output holds just the JSON object; with neither,
  // ClientOptions' own default stands.
  if (vm.count("quiet-plugin")) {
    c.plugin_output = PluginOutput::DISCARD;
  } else if (c.json) {
    c.plugin_output = PluginOutput::STDERR;
  }
  return runClient(c);
}

// Serves twice: as the value of a bare --watch, and in watchPeriod as the mark that --watch came
// without a value of its own.
constexpr int DEFAULT_WATCH_MS = 200;

/// The period of --watch [MS], "--watch 500" as well as "--watch=500"; 0 without --watch.
int watchPeriod(const po::variables_map& vm) {
  if (!vm.count("watch")) {
    // parse() has put the first bare word into "ms", where refuseWords does not look, so a stray
    // word without --watch must be refused here.
    if (vm.count("ms")) {
      throw UsageError("inspect: unexpected '" + vm["ms"].as<std::string>() + "'");
    }
    return 0;
  }
  int watch_ms = vm["watch"].as<int>();
  if (vm.count("ms")) {
    // A number after a blank arrives as the bare word "ms", while --watch keeps its implicit
    // value. `--watch 500` thus gives 200 and "500", and the word is used; `--watch=300 500` gives
    // 300 and "500", and the second number is refused.
    if (watch_ms != DEFAULT_WATCH_MS || vm["watch"].defaulted()) {
      throw UsageError("inspect: unexpected '" + vm["ms"].as<std::string>() + "'");
    }
    try {
      std::size_t used = 0;
      const std::string text = vm["ms"].as<std::string>();
      watch_ms = std::stoi(text, &used);
      // std::stoi stops at the first character that is no digit: "500x" yields 500 with `used` 3
      // of 4 characters. The throw joins stoi's own exceptions for no number and for overflow, so
      // all three end in the same message.
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
      throw UsageError("inspect: --watch takes a number of ms, not '" + vm["ms"].as<std::string>() +
                       "'");
    }
  }
  // Covers both spellings. A 0 must not get through, since the callers take it to mean that
  // --watch was not given.
  if (watch_ms <= 0) throw UsageError("--watch must be positive");
  return watch_ms;
}

int inspectCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim inspect options");
  options.add_options()("help,h", "show this help")("json", "print the records as one JSON object")(
      "watch", po::value<int>()->value_name("MS")->implicit_value(DEFAULT_WATCH_MS),
      "redraw every MS ms (default 200) until Ctrl-C")(
      "xmlrpc-port", po::value<int>()->value_name("PORT"),
      "the running controller's XML-RPC port for the diagnostics line of its grip figures "
      "(without --json the port the controller published is used; not while watching)");
  // "--watch -5" would otherwise read as an unknown option "-5".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // Asks for a digit after the minus sign, so `--watch --json` and `--watch -h` pass. The cast
    // is needed because std::isdigit is undefined for negative char values, as bytes above 127 can
    // be.
    if (args[i] == "--watch" && args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
        std::isdigit(static_cast<unsigned char>(args[i + 1][1]))) {
      throw UsageError("--watch must be positive, not " + args[i + 1]);
    }
  }
  const auto vm = parse("inspect", options, args, "ms");
  if (wantsHelp(vm,
                "usage: tolvan-sim inspect [--json] [--watch [MS]] [--xmlrpc-port PORT]\n"
                "exit: 0 records of a running controller, 1 no records, 2 usage, 3 its "
                "activation failed, 5 the controller is gone, stopped by a signal or not "
                "trusted",
                options)) {
    return 0;
  }
  refuseWords("inspect", vm);
  InspectOptions o;
  o.json = vm.count("json") > 0;
  if (vm.count("xmlrpc-port")) {
    o.xmlrpc_port = vm["xmlrpc-port"].as<int>();
    // 0 is refused because runInspect reads it as "no port named" and would fall back to the
    // published one or, with --json, ask none.
    if (o.xmlrpc_port <= 0 || o.xmlrpc_port > 65535) throw UsageError("--xmlrpc-port: 1 to 65535");
  }
  o.watch_ms = watchPeriod(vm);
  // Signals are taken over only for watching. A single print keeps the default action of Ctrl-C,
  // and runInspect does not touch the descriptor then, so -1 is enough.
  const int signal_fd = o.watch_ms > 0 ? terminationSignals("inspect") : -1;
  return runInspect(o, signal_fd);
}

int demoCommand(const std::vector<std::string>& args) {
  auto options = describedOptions("tolvan-sim demo options");
  options.add_options()("help,h", "show this help");
  addPluginOption(options);
  options.add_options()("vacuum-ms", po::value<int>()->value_name("MS")->default_value(100),
                        "simulated vacuum rise time, from no vacuum to above 12.0 V (from "
                        "residual vacuum it takes less)")(
      "release-ms", po::value<int>()->value_name("MS")->default_value(100),
      "simulated vacuum fall time, from the hold level to below 12.0 V (from less vacuum it "
      "takes less)")(
      "xmlrpc-port", po::value<int>()->value_name("PORT")->default_value(0),
      "port of the XML-RPC server and the gripper's page; 0 lets the system pick one")(
      "hold",
      "after the walk-through, keep the controller and its page up until SIGINT, SIGTERM "
      "or SIGHUP");
  addWebRootOption(options);
  const auto vm = parse("demo", options, args);
  if (wantsHelp(vm,
                "usage: tolvan-sim demo [options]\nexit: 0 every step did what it should, 1 a "
                "check failed or another controller runs, 2 usage (also: the port cannot be "
                "bound), 128+N ended by signal N after the teardown (130 Ctrl-C, 143 SIGTERM, "
                "129 SIGHUP), 141 standard output was closed",
                options)) {
    return 0;
  }
  refuseWords("demo", vm);
  DemoOptions d;
  d.plugin_path = pluginPath(vm);
  d.vacuum_ms = nonNegative(vm, "vacuum-ms");
  d.release_ms = nonNegative(vm, "release-ms");
  // Only the number is checked here. Unlike runCommand, this command takes the controller lock
  // without having bound a port, and leaves the port to runDemo.
  d.xmlrpc_port = vm["xmlrpc-port"].as<int>();
  if (d.xmlrpc_port < 0 || d.xmlrpc_port > 65535) throw UsageError("--xmlrpc-port: 0..65535");
  d.hold = vm.count("hold") > 0;
  d.web_root = webRootOption(vm);
  const int signal_fd = terminationSignals("demo");
  stopOnClosedOutput();
  // Held in a local until runDemo has returned, since `d.lock` is just a borrowed pointer to it.
  const auto lock = takeControllerLock();
  d.lock = lock.get();
  return runDemo(d, signal_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    errorLine("name a command");
    std::cerr << OVERVIEW;
    return EXIT_USAGE;
  }
  const std::string command = argv[1];
  // Valid only because argc is at least 2 here; with exactly 2 both pointers are equal and the
  // list is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // Shapes the error message alone: for an unknown word it must not suggest `tolvan-sim WORD
  // --help`. A new subcommand has to be added here as well as to the dispatch below.
  const bool known =
      command == "run" || command == "client" || command == "inspect" || command == "demo";
  try {
    if (command == "run") return runCommand(args);
    if (command == "client") return clientCommand(args);
    if (command == "inspect") return inspectCommand(args);
    if (command == "demo") return demoCommand(args);
    const bool overview = command == "--help" || command == "-h" || command == "help";
    // Extra words after help or --version are a mistake, so `tolvan-sim help run` ends with exit 2
    // and not with the overview.
    if ((overview || command == "--version") && !args.empty()) {
      throw UsageError(command + " takes nothing more, not '" + args[0] + "'");
    }
    if (overview) {
      std::cout << OVERVIEW;
      return 0;
    }
    if (command == "--version") {
      std::cout << "tolvan-sim " << version() << "\n";
      return 0;
    }
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    // One form for every command-line mistake: "tolvan-sim: COMMAND: WHAT (see ...)".
    std::string what = e.what();
    const std::string prefix = command + ": ";
    // Checks deep in the helpers do not know their command. "--timeout-ms must be positive"
    // becomes "client: --timeout-ms must be positive", while "client: name a command..." already
    // starts with the prefix and stays as it is.
    if (known && what.compare(0, prefix.size(), prefix) != 0) what = prefix + what;
    errorLine(what + " (see tolvan-sim " + (known ? command + " --help" : std::string("--help")) +
              ")");
    return EXIT_USAGE;
  } catch (const RuntimeError& e) {
    // Printed without the pointer to --help, because the command line was not at fault.
    errorLine(e.what());
    return EXIT_FAILURE;
  } catch (const std::exception& e) {
    // Not foreseen (memory, a thread refused outside a command): said as it is, exit 1.
    errorLine(e.what());
    return EXIT_FAILURE;
  }
}
