#include "cli/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>

#include "cli/run_loop.h"
#include "common/errors.h"
#include "common/log.h"
#include "host/controller.h"
#include "host/controller_lock.h"
#include "host/device_host.h"
#include "tolvan_support/system_text.h"

namespace tolvan_sim {
namespace {

// Wide enough that no default value or argument name is broken over two lines.
constexpr unsigned HELP_WIDTH = 100;
constexpr unsigned HELP_DESCRIPTION_WIDTH = 50;

}  // namespace

po::options_description describedOptions(const std::string& caption) {
  return po::options_description(caption, HELP_WIDTH, HELP_DESCRIPTION_WIDTH);
}

/// Parses `args` against the visible and hidden options. Words that are no option go to
/// the hidden positional "word"s; a subcommand that takes none refuses them.
po::variables_map parse(const std::string& command, const po::options_description& visible,
                        const std::vector<std::string>& args, const std::string& first_word) {
  po::options_description hidden;
  if (!first_word.empty()) hidden.add_options()(first_word.c_str(), po::value<std::string>());
  hidden.add_options()("word", po::value<std::vector<std::string>>());
  po::positional_options_description positional;
  if (!first_word.empty()) positional.add(first_word.c_str(), 1);
  positional.add("word", -1);
  po::options_description all;
  all.add(visible).add(hidden);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError(command + ": " + e.what());
  }
  return vm;
}

void refuseWords(const std::string& command, const po::variables_map& vm) {
  if (!vm.count("word")) return;
  throw UsageError(command + ": unexpected '" + vm["word"].as<std::vector<std::string>>()[0] + "'");
}

bool wantsHelp(const po::variables_map& vm, const std::string& usage,
               const po::options_description& options) {
  if (!vm.count("help")) return false;
  std::ostringstream out;
  out << usage << "\n\n" << options;
  std::cout << out.str() << std::flush;
  return true;
}

LoadValues loadOption(const std::string& option, const std::string& text) {
  try {
    return parseLoadList(text);
  } catch (const UsageError& e) {
    throw UsageError("--" + option + ": " + e.what());
  }
}

int publishedPortOption(const po::variables_map& vm) {
  if (!vm.count("xmlrpc-port")) return 0;
  const int port = vm["xmlrpc-port"].as<int>();
  if (port <= 0 || port > 65535) throw UsageError("--xmlrpc-port: 1 to 65535");
  return port;
}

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
      throw UsageError(std::string(e.what()) + "; name it with --plugin PATH");
    }
  }
  std::string path = vm["plugin"].as<std::string>();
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
  return error.find("in use") != std::string::npos ? " (--xmlrpc-port 0 picks a free one)" : "";
}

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
    if (::access((root + "/index.html").c_str(), R_OK) != 0) {
      throw UsageError("--web-root " + root + ": no readable index.html there");
    }
    return root;
  }
  auto root = defaultWebRoot();
  if (root.empty()) logLine("web: no page files found next to the program; / answers 404");
  return root;
}

}  // namespace tolvan_sim
