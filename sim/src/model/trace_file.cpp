/*
 * Turns the text of a recorded trace into checked rows, and refuses with a TraceFileError anything
 * it cannot take whole. readTraceFile loads the file and picks a parser by its first character
 * past blanks. Both parsers feed each field's text through setField, so CSV and JSON obey the same
 * ranges, then add the row with append, which guards the time order, and end with finish, which
 * refuses a trace without rows. The caller's place in the text travels along as a string that
 * heads each message.
 */
#include "model/trace_file.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tolvan_sim {

namespace {

namespace pt = boost::property_tree;

// Longer than any incident or live trace: a file beyond it is no trace of ours.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{16} << 20;

// The pieces of a message, joined (one allocation as it grows, not a temporary per piece).
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

// The '\r' matters for files with CRLF line ends: std::getline takes off only the '\n'. Text of
// blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

double number(const std::string& text, const std::string& where) {
  const std::string value = trimmed(text);
  double parsed = 0.0;
  // from_chars ignores the locale, so the decimal sign is a point everywhere. It skips no leading
  // blanks, hence the trimming, and stops quietly at the first character it cannot use: "12x"
  // parses as 12, and only the check of ptr against the end refuses it. It also accepts "inf" and
  // "nan", which isfinite turns away.
  const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (value.empty() || result.ec != std::errc() || result.ptr != value.data() + value.size() ||
      !std::isfinite(parsed)) {
    throw TraceFileError(where + ": '" + value + "' is not a finite number");
  }
  return parsed;
}

// Reads through a double, so "3.0" and "1e3" pass as whole numbers while "2.5" does not. The range
// is checked before the cast, since casting a double outside the integer's range is undefined.
std::int64_t whole(const std::string& text, const std::string& where, std::int64_t low,
                   std::int64_t high) {
  const double value = number(text, where);
  if (value != std::floor(value) || value < static_cast<double>(low) ||
      value > static_cast<double>(high)) {
    throw TraceFileError(where + ": " + trimmed(text) + " is not a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<std::int64_t>(value);
}

constexpr std::int64_t MAX_COUNT = std::int64_t{1} << 53;  // a double holds it exactly

// Sets the field `key` of `row` from `text`; `where` names the line or row for a message.
void setField(RecordedRow& row, const std::string& key, const std::string& text,
              const std::string& where) {
  const std::string at = where + ": " + key;
  // A key that matches no branch is ignored without a message. Callers pass only names from
  // recordedRowKeys(), so a key added there needs a branch here too.
  if (key == "t_ms") {
    row.t_ms = number(text, at);
  } else if (key == "readings") {
    row.readings = whole(text, at, 1, MAX_COUNT);
  } else if (key == "volts") {
    row.volts = number(text, at);
  } else if (key == "status") {
    row.status = static_cast<int>(whole(text, at, 0, 4));
  } else if (key == "grip") {
    row.grip = whole(text, at, 0, 1) == 1;
  } else if (key == "release") {
    row.release = whole(text, at, 0, 1) == 1;
  } else if (key == "action") {
    row.action = static_cast<int>(whole(text, at, 0, 2));
  } else if (key == "request") {
    row.request = whole(text, at, 0, MAX_COUNT);
  }
}

void append(RecordedTrace& trace, const RecordedRow& row, const std::string& where) {
  // Equal times pass: after a row at 20, another at 20 is kept and one at 10 throws.
  if (!trace.rows.empty() && row.t_ms < trace.rows.back().t_ms) {
    std::ostringstream message;
    message << where << ": t_ms " << row.t_ms << " comes before the row above ("
            << trace.rows.back().t_ms << ")";
    throw TraceFileError(message.str());
  }
  trace.rows.push_back(row);
}

// Empty fields are kept: "a,,b" gives three and "a," gives two, so a missing value shows up in the
// count or in number(). Quotes have no special meaning.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    // On the last field comma is npos, and npos - start still exceeds what is left, so substr runs
    // to the end of the line.
    fields.push_back(trimmed(line.substr(start, comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// The header's keys, checked: each known, each once, none missing.
std::vector<std::string> csvHeader(const std::string& line, const std::string& where) {
  std::vector<std::string> keys = splitFields(line);
  std::map<std::string, int> seen;
  for (const std::string& key : keys) {
    bool known = false;
    for (const std::string& name : recordedRowKeys()) known = known || key == name;
    if (!known) throw TraceFileError(joined({where, ": unknown column '", key, "' in the header"}));
    if (++seen[key] > 1) throw TraceFileError(joined({where, ": column '", key, "' twice"}));
  }
  for (const std::string& name : recordedRowKeys()) {
    if (seen.count(name) == 0) throw TraceFileError(joined({where, ": no column '", name, "'"}));
  }
  // The order is the file's own; parseTraceCsv uses it to match the fields of each row by
  // position.
  return keys;
}

void finish(const RecordedTrace& trace, const std::string& name) {
  if (trace.rows.empty()) throw TraceFileError(name + ": no rows");
}

}  // namespace

const std::vector<std::string>& recordedRowKeys() {
  static const std::vector<std::string> keys = {"t_ms", "readings", "volts",  "status",
                                                "grip", "release",  "action", "request"};
  return keys;
}

RecordedTrace parseTraceCsv(const std::string& text, const std::string& name) {
  RecordedTrace trace;
  std::vector<std::string> keys;
  std::istringstream in(text);
  std::size_t number_of_line = 0;
  for (std::string line; std::getline(in, line);) {
    ++number_of_line;
    const std::string where = name + ":" + std::to_string(number_of_line);
    // Blank lines are skipped only after being counted, so the line numbers in messages match the
    // file.
    if (trimmed(line).empty()) continue;
    // Empty keys mean the header is still to come; csvHeader never returns an empty list, so this
    // happens once.
    if (keys.empty()) {
      keys = csvHeader(line, where);
      continue;
    }
    const std::vector<std::string> fields = splitFields(line);
    // Must come before the loop below, which indexes fields by the header's positions.
    if (fields.size() != keys.size()) {
      throw TraceFileError(where + ": " + std::to_string(fields.size()) +
                           " fields, the header has " + std::to_string(keys.size()));
    }
    RecordedRow row;
    for (std::size_t i = 0; i < keys.size(); ++i) setField(row, keys[i], fields[i], where);
    append(trace, row, where);
  }
  if (keys.empty()) throw TraceFileError(name + ": empty, no header row");
  finish(trace, name);
  return trace;
}

RecordedTrace parseTraceJson(const std::string& text, const std::string& name) {
  pt::ptree root;
  try {
    std::istringstream in(text);
    pt::read_json(in, root);
  } catch (const pt::json_parser_error& e) {
    throw TraceFileError(name + ":" + std::to_string(e.line()) + ": " + e.message());
  }
  RecordedTrace trace;
  // Fetched as text so that it passes the same finite-number check as the row fields; when absent,
  // the default period stays.
  if (const auto period = root.get_optional<std::string>("period_ms")) {
    trace.period_ms = number(*period, name + ": period_ms");
    if (trace.period_ms <= 0.0) throw TraceFileError(name + ": period_ms must be above 0");
  }
  trace.reason = root.get<std::string>("reason", "");
  const auto rows = root.get_child_optional("rows");
  // An empty array gets past this check, and finish refuses it after the loop.
  if (!rows) throw TraceFileError(name + ": no \"rows\" array");
  std::size_t index = 0;
  for (const auto& entry : *rows) {
    const std::string where = name + ": rows[" + std::to_string(index++) + "]";
    RecordedRow row;
    for (const std::string& key : recordedRowKeys()) {
      const auto value = entry.second.get_child_optional(key);
      if (!value) throw TraceFileError(joined({where, ": no \"", key, "\""}));
      // The property tree keeps JSON scalars as text, so 1 and "1" read alike, but a literal true
      // arrives as "true" and is refused. Members beyond the known keys are not looked at.
      setField(row, key, value->data(), where);
    }
    append(trace, row, where);
  }
  finish(trace, name);
  return trace;
}

RecordedTrace readTraceFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TraceFileError(path + ": cannot be read");
  std::string text;
  char buffer[65536];
  // The last, partly filled read fails yet still delivers bytes; the gcount test keeps that tail,
  // and the next read gives 0 and ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Checked per chunk, so an oversized file is given up at most one buffer past the limit
    // instead of being loaded whole.
    if (text.size() > MAX_FILE_BYTES) throw TraceFileError(path + ": larger than any trace");
  }
  // Reaching the end sets eof and fail but not bad; without this test a read error midway could
  // pass for a shorter trace.
  if (file.bad()) throw TraceFileError(path + ": cannot be read");
  const auto first = text.find_first_not_of(" \t\r\n");
  // A file that is empty or all blanks goes to the CSV parser, which reports the missing header.
  if (first != std::string::npos && text[first] == '{') return parseTraceJson(text, path);
  return parseTraceCsv(text, path);
}

}  // namespace tolvan_sim
