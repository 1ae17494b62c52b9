// Polls controllers' XML-RPC endpoints for the gripper's status and statistics.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cell_metrics.h"

namespace tolvan_exporter {

/// One controller: its `target` label and its XML-RPC URL (http://HOST:PORT/RPC2).
struct Target {
  std::string name;
  std::string url;
};

/// "NAME=URL" or a bare URL, whose label is then its HOST:PORT. Throws
/// std::invalid_argument for anything but an http:// URL or an empty name.
Target parseTarget(const std::string& text);

/// Asks every target at once for "getStatus" and "getGripStatistics", each call bounded by
/// `timeout`; one sample per target, in order. A target that does not answer getStatus is
/// down (up 0, nothing else): no value is carried over from an earlier poll. Any thread;
/// throws nothing.
std::vector<tolvan_metrics::CellSample> pollAll(const std::vector<Target>& targets,
                                                std::chrono::milliseconds timeout);

}  // namespace tolvan_exporter
