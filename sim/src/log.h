// The simulator's own messages. They all go to standard error, one whole line per call,
// so standard output holds only what the plug-in writes.
#pragma once

#include <string>

namespace tolvan_sim {

/// Writes the line and a newline to standard error in one piece; thread-safe.
void logLine(const std::string& line);

}  // namespace tolvan_sim

#include "tq3_program_api/cmd_result.h"

namespace tolvan_sim {

/// "result=OK|ERROR|EXCEPTION code=N message=TEXT"
std::string formatResult(const tq3_program_api::CmdResult<void*>& result);

}  // namespace tolvan_sim
