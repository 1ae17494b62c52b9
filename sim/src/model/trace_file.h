// A recorded vacuum trace read back from a file: what `tolvan-sim incident ID` wrote (CSV or
// JSON), for `tolvan-sim run --replay`.
//
// CSV: a header row naming the eight row keys (any order, each once), then one row per line:
//   t_ms,readings,volts,status,grip,release,action,request
// JSON: getIncidentTrace's answer, {"id", "reason", "time", "period_ms", "rows": [{the same
// eight keys}, ...]} (the members besides "rows" may be missing). A row stands for `readings`
// equal readings one period apart from t_ms on; volts below 0 means the input had no record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan_sim {

/// One run of equal readings, as the plug-in's recorder kept it.
struct RecordedRow {
  double t_ms = 0.0;          ///< its first reading, in ms from the trace's reference
  std::int64_t readings = 1;  ///< readings in the run, at least 1
  double volts = 0.0;         ///< the input's value; below 0: no record of the input
  int status = 0;             ///< the status the plug-in read (0..4)
  bool grip = false;          ///< the grip output after the first reading's tick
  bool release = false;       ///< the release output after it
  int action = 2;             ///< taken at the first reading: 0 grip, 1 release, 2 none
  std::int64_t request = 0;   ///< the shared request counter at the last action taken
};

struct RecordedTrace {
  double period_ms = 10.0;        ///< the monitor's period (JSON's period_ms; CSV: 10)
  std::string reason;             ///< JSON's reason, if given
  std::vector<RecordedRow> rows;  ///< t_ms never decreasing; at least one
};

/// A file that is no trace: the message names the file and the line (CSV, JSON syntax) or
/// the row and field (JSON) at fault.
class TraceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The row keys in the order the CSV header lists them.
const std::vector<std::string>& recordedRowKeys();

/// Reads `path`: JSON when its first character past blanks is '{', else CSV. Throws
/// TraceFileError.
RecordedTrace readTraceFile(const std::string& path);
/// The same for a text in memory; `name` heads the messages.
RecordedTrace parseTraceCsv(const std::string& text, const std::string& name);
RecordedTrace parseTraceJson(const std::string& text, const std::string& name);

}  // namespace tolvan_sim
