// Where the device's diagnostic lines go. By default each line is written to standard
// output and flushed, as the controller expects:
//   "[ERROR] [VQ_LINE] " or "[INFO] [VQ_LINE] ", the function name, " (", the source line,
//   "): ", the message; and the one raw line "is_gripped_duid_ = <id>".
//
// The sink is part of the device's code, not of the plug-in's exported interface: code
// linked with the device (its tests) may redirect it; a plug-in a host loads by path always
// writes standard output.
#pragma once

#include <functional>
#include <string>

namespace vomu_tolvan_gripper {

/// Receives one whole line, without its line end.
using LogSink = std::function<void(const std::string& line)>;

/// Sends every later line to `sink` (an empty function: standard output again) and returns
/// the sink it replaces. Thread-safe. The sink is called on whichever thread logs, one line
/// at a time under the log's lock, so lines never interleave; it must not log itself and
/// should not throw.
LogSink setLogSink(LogSink sink);

}  // namespace vomu_tolvan_gripper
