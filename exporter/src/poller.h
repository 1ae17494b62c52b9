// Polls controllers' XML-RPC endpoints for the gripper's status and statistics: every cell
// of a scrape at once on one thread, the whole poll of each bounded by one deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "tolvan_wire/cell_metrics.h"

namespace tolvan_exporter {

/// One controller: its `target` label, its XML-RPC URL (http://HOST:PORT/RPC2) and the
/// labels it carries besides `target`.
struct Target {
  std::string name;
  std::string url;
  tolvan_metrics::Labels labels;
};

/// An http:// URL taken apart. `host` is bare (an IPv6 literal without its brackets), for
/// connecting; `authority` is as written (brackets kept), for the Host header.
struct Endpoint {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

/// http://HOST[:PORT][/PATH], HOST a name, an IPv4 address or an IPv6 address in brackets.
/// None for anything else (another scheme, user information, an empty host, a port that is
/// not 1 to 65535).
boost::optional<Endpoint> parseUrl(const std::string& url);

/// "NAME=URL" or a bare URL, whose label is then its HOST:PORT as written. Throws
/// std::invalid_argument for an empty name or a URL parseUrl() refuses.
Target parseTarget(const std::string& text);

/// A probe's target: a URL, or HOST:PORT meaning http://HOST:PORT/RPC2 (the form service
/// discovery hands out). Throws std::invalid_argument as parseTarget() does.
std::string probeUrl(const std::string& text);

/// The first name that two targets share, or empty.
std::string duplicateName(const std::vector<Target>& targets);

/// Asks every target at once for "getStatus" and then "getGripStatistics", all on the
/// calling thread; nothing of a target's poll runs past `deadline`. One sample per target,
/// in order, labelled with its name and labels. A target that does not answer getStatus
/// in time, or answers both in time but not getGripStatistics, is down with its reason
/// (no value is carried over from an earlier poll); a getGripStatistics that is answered
/// with a fault (a plug-in without it) only leaves its series out. Host names are resolved
/// by the system's resolver, whose own time-outs bound that step. Throws nothing but
/// std::bad_alloc.
std::vector<tolvan_metrics::CellSample> pollAll(const std::vector<Target>& targets,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace tolvan_exporter
