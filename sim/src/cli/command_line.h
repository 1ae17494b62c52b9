// What every subcommand's command line shares: the option sets' layout and parsing, the
// options several subcommands take (--plugin, --web-root) and the checks of their values.
// Every check throws UsageError (exit 2) or RuntimeError (exit 1) with the whole message.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "common/load_list.h"

namespace tolvan_sim {

class ControllerLock;

namespace po = boost::program_options;

/// An empty option set with `caption`, laid out for the help text.
po::options_description describedOptions(const std::string& caption);

/// Parses `args` against the visible and hidden options. Words that are no option go to
/// the hidden positional "word"s; a subcommand that takes none refuses them. `first_word`,
/// when given, names the first of them. Throws UsageError "COMMAND: ..." on a bad option.
po::variables_map parse(const std::string& command, const po::options_description& visible,
                        const std::vector<std::string>& args, const std::string& first_word = "");

/// Throws UsageError for the first word that is no option.
void refuseWords(const std::string& command, const po::variables_map& vm);

/// With --help: prints `usage` and the options on standard output and returns true.
bool wantsHelp(const po::variables_map& vm, const std::string& usage,
               const po::options_description& options);

/// The load list of --OPTION; UsageError "--OPTION: ..." when it is not one.
LoadValues loadOption(const std::string& option, const std::string& text);

/// The port of --xmlrpc-port for a tool that asks a running controller: 1 to 65535 (else a
/// UsageError), or 0 when not given, for the port the controller published.
int publishedPortOption(const po::variables_map& vm);

/// The int of --OPTION; UsageError when it is negative.
int nonNegative(const po::variables_map& vm, const std::string& option);

/// --plugin PATH, and the plug-in it names or the default one; a plug-in that cannot be
/// read is a usage error, found before anything else is done.
void addPluginOption(po::options_description& options);
std::string pluginPath(const po::variables_map& vm);

/// --web-root DIR, and the folder it names (which must hold a readable index.html) or the
/// default one (none, said on standard error, when there is no page).
void addWebRootOption(po::options_description& options);
std::string webRootOption(const po::variables_map& vm);

/// Blocks the signals a subcommand stops on and returns their signalfd; a RuntimeError
/// naming the subcommand when that is impossible.
int terminationSignals(const std::string& command);

/// For a port already taken, what to do instead; empty for other errors.
std::string busyPortHint(const std::string& error);

/// Why the controller lock is refused: "another controller is running (pid N); stop it
/// first" when `holder` is not negative, else `error`.
std::string refusal(pid_t holder, const std::string& error);

/// The controller lock for this process; a RuntimeError saying who holds it otherwise.
std::unique_ptr<ControllerLock> takeControllerLock();

}  // namespace tolvan_sim
