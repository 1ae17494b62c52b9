// The simulator's output. Its own messages go to standard error, one whole line per call;
// the result of a command that a script reads (client, inspect) goes to standard output,
// also whole, after any line of the plug-in.
#pragma once

#include <string>

#include "tq3_program_api/cmd_result.h"

namespace tolvan_sim {

/// Writes the line and a newline to standard error in one piece; thread-safe.
void logLine(const std::string& line);

/// An error that ends a subcommand: "tolvan-sim: " + message, on standard error.
void errorLine(const std::string& message);

/// Writes the line and a newline to the result stream (standard output, unless
/// routePluginOutput moved it) in one piece; thread-safe. Text the plug-in wrote to
/// standard output before is flushed first, so a result always comes after it.
void resultLine(const std::string& line);

/// Where the plug-in's own log lines (it writes them to standard output) go.
enum class PluginOutput {
  STDOUT,   ///< where they are: mixed with the results
  STDERR,   ///< to standard error, so standard output holds only results
  DISCARD,  ///< nowhere
};

/// Moves what the plug-in writes to file descriptor 1 to `where`, keeping the real
/// standard output for resultLine. Call once, before the plug-in is loaded and before any
/// thread starts. False when the descriptors cannot be rearranged (nothing is changed).
bool routePluginOutput(PluginOutput where);

/// "result=OK|ERROR|EXCEPTION code=N message=TEXT"
std::string formatResult(const tq3_program_api::CmdResult<void*>& result);

}  // namespace tolvan_sim
