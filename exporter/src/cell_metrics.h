// The gripper's metrics in the Prometheus text format (version 0.0.4), for the simulator's
// GET /metrics and for tolvan-exporter: one place that names the series and writes them.
//
// Series (every one per cell; `target` labels a cell where one scrape covers several):
//   tolvan_gripper_up                          1: the controller answered, 0: it did not
//   tolvan_gripper_status                      getStatus's code: 0 idle or inactive,
//                                              1 gripped, 2 no part, 3 released
//   tolvan_gripper_activated                   1 / 0
//   tolvan_gripper_monitor_running             1 where the monitor of the answering process
//                                              runs (getGripStatistics's success)
//   tolvan_gripper_grips_total, _releases_total, _parts_lost_total,
//   tolvan_gripper_grips_without_vacuum_total  counters (they restart with the plug-in)
//   tolvan_gripper_build_up_seconds{quantile="0.5"|"0.95"}
//                                              over the last 100 grips: a summary's
//                                              quantiles (no _sum, _count), not a histogram:
//                                              the plug-in keeps the times, not buckets
//   tolvan_gripper_build_up_last_seconds, tolvan_gripper_release_last_seconds
//   tolvan_gripper_input_volts                 the last reading of the gripped input
// A cell that did not answer has only `tolvan_gripper_up 0`; a figure not measured yet, or
// a status that could not be read, is left out rather than written as a made-up value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_metrics {

/// What one poll of one controller found.
struct CellSample {
  /// The `target` label's value; empty: no label (a controller's own endpoint).
  std::string target;
  bool up = false;
  boost::optional<int> status;  ///< getStatus's code, when it answered success
  boost::optional<bool> activated;
  /// From getGripStatistics, when the controller serves it.
  boost::optional<bool> monitor_running;
  boost::optional<std::int64_t> grips, releases, parts_lost, grips_without_vacuum;
  boost::optional<double> build_up_ms_p50, build_up_ms_p95, build_up_ms_last, release_ms_last;
  boost::optional<double> input_volts;
};

/// A sample from the answers of "getStatus" and "getGripStatistics" (either may be absent:
/// a controller whose plug-in has no statistics, or a call that failed). `up` is whether
/// getStatus answered. Members of the wrong type or missing are left out; never throws.
CellSample sampleFrom(const std::string& target, const boost::optional<tq3_xmlrpc::Value>& status,
                      const boost::optional<tq3_xmlrpc::Value>& statistics);

/// The exposition of these cells: each family's HELP and TYPE once, then its series in
/// the cells' order.
std::string render(const std::vector<CellSample>& cells);

/// The content type of render()'s text.
constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

/// A sample of this process's own controller, through its XML-RPC registry (no network):
/// what the simulator's GET /metrics serves. Any thread.
CellSample sampleLocal();

}  // namespace tolvan_metrics
