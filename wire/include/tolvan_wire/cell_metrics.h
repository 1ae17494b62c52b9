// The gripper's metrics in the Prometheus text format (version 0.0.4), for the simulator's
// GET /metrics and for tolvan-exporter: one place that names the series and writes them.
//
// Series (every one per cell; `target` and the cell's own labels mark a cell where one
// scrape covers several):
//   tolvan_gripper_up                          1: the controller answered with values a
//                                              gripper can have, 0: it did not
//   tolvan_gripper_down{reason=...}            1 while down, naming why (see DownReason)
//   tolvan_gripper_status{state=...}           a state set: 1 for the current state, 0 for
//                                              the others (idle, gripped, no_part, released,
//                                              unreadable: getStatus answered success 0)
//   tolvan_gripper_status_code                 getStatus's code: 0 idle or inactive,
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
//   tolvan_gripper_last_grip_timestamp_seconds, _last_release_timestamp_seconds
//                                              when the poller first saw the grip or release
//                                              count change (see EventClock)
//   tolvan_gripper_input_volts                 the last reading of the gripped input
//   tolvan_gripper_build_info{version=...}     1, once per text: the serving program's build
// A cell that is down has only `tolvan_gripper_up 0` and its reason; a figure not measured
// yet, or a status that could not be read, is left out rather than written as a made-up
// value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_metrics {

/// Why a cell counts as down: the value of the `reason` label, one word each.
namespace down_reason {
constexpr const char* RESOLVE = "resolve";            ///< the host name did not resolve
constexpr const char* CONNECT = "connect";            ///< connection refused or unreachable
constexpr const char* TIMEOUT = "timeout";            ///< no whole answer within the deadline
constexpr const char* HTTP_STATUS = "http_status";    ///< an HTTP answer other than 200
constexpr const char* BAD_RESPONSE = "bad_response";  ///< a fault, or no XML-RPC response
constexpr const char* IMPOSSIBLE_VALUE = "impossible_value";  ///< a value no gripper has
/// Every reason, in the order the exporter's error counters list them.
const std::vector<const char*>& all();
}  // namespace down_reason

/// Extra labels of a cell (site, robot, ...), in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

/// What one poll of one controller found.
struct CellSample {
  /// The `target` label's value; empty: no label (a controller's own endpoint, a probe).
  std::string target;
  /// Written after `target` on every series of the cell.
  Labels labels;
  bool up = false;
  /// While down: one of down_reason, and a sentence for the log.
  std::string down_reason, down_detail;
  /// getStatus answered, but with success 0 (the status record unreadable).
  bool status_unreadable = false;
  boost::optional<int> status;  ///< getStatus's code, when it answered success
  boost::optional<bool> activated;
  /// From getGripStatistics, when the controller serves it.
  boost::optional<bool> monitor_running;
  boost::optional<std::int64_t> grips, releases, parts_lost, grips_without_vacuum;
  boost::optional<double> build_up_ms_p50, build_up_ms_p95, build_up_ms_last, release_ms_last;
  boost::optional<double> input_volts;
  /// Seconds since the Unix epoch (EventClock).
  boost::optional<double> last_grip_time, last_release_time;
};

/// A down cell: up 0 with its reason.
CellSample downSample(const std::string& target, const char* reason, const std::string& detail);

/// A sample from the answers of "getStatus" and "getGripStatistics" (the statistics may be
/// absent: a controller whose plug-in has none, or a call that failed). An answer that no
/// gripper gives (not a struct, a negative count, a time that is not finite, negative other
/// than -1 or beyond a day, volts beyond ±1000, a status code outside 0..3, a flag other
/// than 0 or 1) makes the sample down with reason "impossible_value" and the member named
/// in its detail. Members missing or of another type are left out. Never throws.
CellSample sampleFrom(const std::string& target, const boost::optional<tq3_xmlrpc::Value>& status,
                      const boost::optional<tq3_xmlrpc::Value>& statistics);

/// The times of the last grip and release, as far as a poller can tell: the wall-clock time
/// of the first poll that saw a cell's grip (release) count differ from the poll before.
/// Until a change is seen (the first poll of a cell) the time is unknown and left out.
/// Remembers the cells stamped within the last `forget_after` only (swept once a minute),
/// and at most 100,000 of them. Any thread.
class EventClock {
 public:
  explicit EventClock(std::chrono::seconds forget_after = std::chrono::hours(24));
  /// Sets `cell`'s last grip and release times, keyed by `key` (the cell's URL or name).
  /// `now`: seconds since the Unix epoch.
  void stamp(const std::string& key, CellSample& cell, double now);

 private:
  struct Seen {
    boost::optional<std::int64_t> grips, releases;
    boost::optional<double> grip_time, release_time;
    double last_poll = 0;
  };
  /// More cells than a fleet has; beyond it new cells get no times.
  static constexpr std::size_t MAX_CELLS = 100000;
  std::chrono::seconds forget_after_;
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
  double last_sweep_ = 0;
};

/// The exposition of these cells: each family's HELP and TYPE once, then its series in
/// the cells' order, then `tolvan_gripper_build_info`.
std::string render(const std::vector<CellSample>& cells);

/// Writes one family's HELP, TYPE and `series` lines (each ending in a line feed); nothing
/// when `series` is empty. For callers that add series of their own.
void appendFamily(std::string& out, const char* name, const char* type, const char* help,
                  const std::string& series);
/// A series line: name{labels} value.
std::string seriesLine(const char* name, const Labels& labels, double value);

/// The content type of render()'s text.
constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

/// A sample of this process's own controller, through its XML-RPC registry (no network):
/// what the simulator's GET /metrics serves. Any thread.
CellSample sampleLocal();

}  // namespace tolvan_metrics
