/*
 * Counts scrapes, polls and poll errors, and remembers for each cell key why its last poll failed,
 * so that a change of that reason can be logged. record() takes in a finished scrape; render()
 * turns the counters into Prometheus text. Both lock the same mutex, so a render never sees a
 * half-recorded scrape. A scrape that should appear in its own answer must be recorded before it
 * is rendered.
 */
#include "exporter_stats.h"

namespace tolvan_exporter {

namespace {
// A cell not polled for this long (a probe target that went away) is forgotten.
constexpr double FORGET_AFTER_S = 24 * 3600.0;
// More cells than a fleet has; beyond it new cells are not followed (nor logged again).
constexpr std::size_t MAX_CELLS = 100000;
}  // namespace

ExporterStats::ExporterStats(std::function<void(const std::string&)> log) : log_(std::move(log)) {
  // Starting each known reason at 0 makes its series exist from the first scrape, so Prometheus
  // sees the first error as a step from 0 to 1.
  for (const char* reason : tolvan_metrics::down_reason::all()) errors_[reason] = 0;
  scrapes_["metrics"] = 0;
  scrapes_["probe"] = 0;
}

void ExporterStats::record(const char* endpoint,
                           const std::vector<tolvan_metrics::CellSample>& cells,
                           const std::vector<std::string>& keys, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++scrapes_[endpoint];
  // Runs before this scrape's cells are looked up, so a cell back after more than a day counts as
  // new: if it is up, nothing is logged.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = now - it->second.last > FORGET_AFTER_S ? seen_.erase(it) : std::next(it);
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& cell = cells[i];
    ++polls_;
    if (!cell.up) ++errors_[cell.down_reason];
    std::string name = cell.target.empty() ? keys[i] : cell.target + " (" + keys[i] + ")";
    const std::string reason = cell.up ? "" : cell.down_reason;
    const auto found = seen_.find(keys[i]);
    // The detail is not compared: a time-out followed by a refused connection is logged, two
    // time-outs in a row are not.
    const bool changed = found == seen_.end() ? !cell.up : found->second.reason != reason;
    if (changed) {
      if (cell.up) {
        name += " answers again";
      } else {
        name += " down: ";
        name += reason;
        name += ": ";
        name += cell.down_detail;
      }
      // mutex_ is still held and is not recursive, so log_ must not call back into this object.
      log_(name);
    }
    if (found == seen_.end()) {
      // Probes of ever new addresses must not grow it without end.
      if (seen_.size() < MAX_CELLS) seen_[keys[i]] = {reason, now};
      continue;
    }
    found->second = {reason, now};
  }
}

std::string ExporterStats::render(std::size_t targets, const bool* reload_ok) const {
  using tolvan_metrics::appendFamily;
  using tolvan_metrics::seriesLine;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  std::string series;
  for (const auto& scrape : scrapes_) {
    series += seriesLine("tolvan_exporter_scrapes_total", {{"endpoint", scrape.first}},
                         static_cast<double>(scrape.second));
  }
  appendFamily(out, "tolvan_exporter_scrapes_total", "counter", "Scrapes answered, by endpoint.",
               series);
  appendFamily(out, "tolvan_exporter_polls_total", "counter", "Polls of a cell made.",
               seriesLine("tolvan_exporter_polls_total", {}, static_cast<double>(polls_)));
  series.clear();
  for (const auto& error : errors_) {
    series += seriesLine("tolvan_exporter_poll_errors_total", {{"reason", error.first}},
                         static_cast<double>(error.second));
  }
  appendFamily(out, "tolvan_exporter_poll_errors_total", "counter",
               "Polls of a cell that found it down, by reason.", series);
  appendFamily(out, "tolvan_exporter_targets", "gauge", "Cells in the static list.",
               seriesLine("tolvan_exporter_targets", {}, static_cast<double>(targets)));
  if (reload_ok != nullptr) {
    appendFamily(
        out, "tolvan_exporter_targets_last_reload_successful", "gauge",
        "Whether the last read of the targets file succeeded (1) or not (0).",
        seriesLine("tolvan_exporter_targets_last_reload_successful", {}, *reload_ok ? 1.0 : 0.0));
  }
  return out;
}

}  // namespace tolvan_exporter
