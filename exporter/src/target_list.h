// The static list of cells: the --target options and a targets file in the JSON form of
// Prometheus's file-based service discovery, which SIGHUP re-reads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "poller.h"

namespace tolvan_exporter {

/// The cells of a targets file:
///   [{"targets": ["cell-1=http://10.0.0.11:8080/RPC2", "10.0.0.12:8080"],
///     "labels": {"site": "hall-2", "robot": "r7"}}, ...]
/// Each entry of "targets" is "[NAME=]URL" as --target takes it, or HOST:PORT for
/// http://HOST:PORT/RPC2; the group's "labels" go on every series of its cells. A label
/// "target" names the group's cell. Label names are Prometheus's ([a-zA-Z_][a-zA-Z0-9_]*,
/// not starting "__"), other than the names the series use themselves. Throws
/// std::runtime_error naming the file and what is wrong.
std::vector<Target> readTargetsFile(const std::string& path);

/// The cells a /metrics scrape polls. Any thread.
class TargetList {
 public:
  /// `fixed`: the --target cells; `file`: a targets file, or empty for none.
  TargetList(std::vector<Target> fixed, std::string file);

  /// Reads the file again; the list changes only when the file reads well and no name is
  /// given twice. Empty when it did, else why not (the list kept as it was).
  std::string reload();
  /// The list as it is now; a reload does not change a list already handed out.
  std::shared_ptr<const std::vector<Target>> current() const;
  bool hasFile() const { return !file_.empty(); }
  /// Whether the last reload succeeded (true without a file).
  bool lastReloadOk() const;

 private:
  const std::vector<Target> fixed_;
  const std::string file_;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<Target>> current_;
  bool last_ok_ = true;
};

}  // namespace tolvan_exporter
