// The exporter's own bookkeeping: why each cell is down, logged once per change of reason,
// and the tolvan_exporter_* series (scrapes, polls, poll errors by reason).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tolvan_wire/cell_metrics.h"

namespace tolvan_exporter {

class ExporterStats {
 public:
  /// `log` takes one message line (without its line end); it is called under a lock, from
  /// the thread that records.
  explicit ExporterStats(std::function<void(const std::string&)> log);

  /// Counts one scrape of `endpoint` ("metrics" or "probe") and its cells' polls; logs each
  /// cell, keyed by `keys[i]` (its URL), whose reason for being down differs from its last
  /// poll's (and the first poll of a cell that is down). `now`: monotonic seconds. Any
  /// thread.
  void record(const char* endpoint, const std::vector<tolvan_metrics::CellSample>& cells,
              const std::vector<std::string>& keys, double now);

  /// The tolvan_exporter_* families; `targets`: the static list's size, `reload_ok`: how the
  /// last read of the targets file went (none: no file).
  std::string render(std::size_t targets, const bool* reload_ok) const;

 private:
  struct Seen {
    std::string reason;
    double last = 0;
  };
  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> scrapes_;
  std::uint64_t polls_ = 0;
  std::map<std::string, std::uint64_t> errors_;
  std::map<std::string, Seen> seen_;
};

}  // namespace tolvan_exporter
