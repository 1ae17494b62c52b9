/*
 * Turns the answers of getStatus, getGripStatistics and getIncidents into one CellSample per
 * controller, and a list of samples into metrics text. sampleFrom() passes each answer to a fill
 * function that checks it member by member; an impossible value is thrown as Impossible and turns
 * the whole sample into a down one. EventClock::stamp() then adds the times at which the grip and
 * release counts were seen to change, so it has to run between filling and render(). render()
 * walks the table in families(), whose functions append nothing for an optional figure the sample
 * lacks. sampleLocal() does the filling and stamping for this process's own method registry.
 */
#include "tolvan_wire/cell_metrics.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <functional>

#include "tolvan_gripper/version.h"

namespace tolvan_metrics {

namespace down_reason {
// Built on the first call and shared from then on; the language makes that first initialisation
// thread-safe. A new reason has to be added to this list as well as to the constants, or code that
// walks the list misses it.
const std::vector<const char*>& all() {
  static const std::vector<const char*> reasons = {RESOLVE,     CONNECT,      TIMEOUT,
                                                   HTTP_STATUS, BAD_RESPONSE, IMPOSSIBLE_VALUE};
  return reasons;
}
}  // namespace down_reason

namespace {

using tq3_xmlrpc::Value;

// Longer than any build-up or release a gripper could take: a time beyond it is garbage.
constexpr double MAX_MS = 24.0 * 3600.0 * 1000.0;
// No tool board input reads beyond this.
constexpr double MAX_VOLTS = 1000.0;

// The first impossible member an answer holds, as the detail of a down sample.
struct Impossible {
  // Ends up in the sample's down_detail through sampleFrom(), the one place that catches this
  // type. Impossible does not derive from std::exception, so a handler for that class would let it
  // pass.
  std::string detail;
};

// Null when the answer has no such member. The pointer leads into `answer` and is valid only as
// long as that value lives. The answer must be a struct, which is why the fill functions call
// structAnswer() first.
const Value* member(const Value& answer, const char* name) {
  const auto& members = answer.asStruct();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// Reads both integer widths into 64 bits. A member of another type counts as missing, not as
// impossible: a count sent as the double 3.0 gives none and its series is simply left out.
boost::optional<std::int64_t> intMember(const Value& answer, const char* name) {
  const Value* value = member(answer, name);
  if (value == nullptr) return boost::none;
  if (value->type() == Value::Type::INT) return std::int64_t{value->asInt()};
  if (value->type() == Value::Type::I8) return value->asI8();
  return boost::none;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.25 gives "0.25" and 100000 gives "1e+05". That form always fits into 64
// bytes, so the error code is not looked at. No NUL is written, hence the length taken from
// result.ptr.
std::string number(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// For example, getStatus, status and 7 give "getStatus answered status = 7".
std::string impossible(const char* method, const char* name, const std::string& what) {
  return std::string(method) + " answered " + name + " = " + what;
}

// None for a missing or non-integer member, and Impossible for a negative one. Zero is an ordinary
// count and is kept.
boost::optional<std::int64_t> count(const Value& answer, const char* method, const char* name) {
  const auto value = intMember(answer, name);
  if (value && *value < 0) throw Impossible{impossible(method, name, std::to_string(*value))};
  return value;
}

// 0 or 1; anything else no gripper answers.
boost::optional<std::int64_t> flag(const Value& answer, const char* method, const char* name) {
  // A missing flag passes through as none, and the caller decides what that means: fillStatus()
  // takes a missing success as unreadable, fillStatistics() reads nothing further.
  const auto value = intMember(answer, name);
  if (value && *value != 0 && *value != 1) {
    throw Impossible{impossible(method, name, std::to_string(*value))};
  }
  return value;
}

// A time in ms; -1 (not measured) is left out.
boost::optional<double> time(const Value& answer, const char* name) {
  const Value* value = member(answer, name);
  if (value == nullptr || value->type() != Value::Type::DOUBLE) return boost::none;
  const double ms = value->asDouble();
  // Has to come before the range check, which would throw for -1 and take the whole cell down. The
  // exact comparison works because -1 has an exact representation as a double.
  if (ms == -1.0) return boost::none;
  // The finiteness test is needed for NaN, which is neither below 0 nor above MAX_MS and would
  // slip through both comparisons.
  if (!std::isfinite(ms) || ms < 0.0 || ms > MAX_MS) {
    throw Impossible{impossible("getGripStatistics", name, number(ms))};
  }
  return ms;
}

// Volts; a negative reading (-1: no input found) is left out.
// One result built in place: GCC's sanitizer builds take an early "return boost::none"
// here for a read of an uninitialised optional.
boost::optional<double> volts(const Value& answer, const char* name) {
  boost::optional<double> result;
  const Value* value = member(answer, name);
  if (value != nullptr && value->type() == Value::Type::DOUBLE) {
    const double v = value->asDouble();
    // The size is checked before the sign, so -2000 is impossible while -1 merely leaves the
    // reading out. As in time(), NaN needs the finiteness test.
    if (!std::isfinite(v) || std::fabs(v) > MAX_VOLTS) {
      throw Impossible{impossible("getGripStatistics", name, number(v))};
    }
    if (v >= 0.0) result = v;
  }
  return result;
}

// Guards member(), which calls asStruct() without a check of its own. Returns the same reference
// it was given, so the result lives as long as `answer`.
const Value& structAnswer(const Value& answer, const char* method) {
  if (answer.type() != Value::Type::STRUCT) {
    throw Impossible{std::string(method) + " answered something other than a struct"};
  }
  return answer;
}

// Escapes the three characters that would end or break a quoted label value. Working on one input
// character at a time keeps an added backslash from being escaped again. Other bytes, UTF-8
// sequences among them, pass unchanged.
std::string escapeLabel(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// One metric as render() writes it. `name` goes into the HELP and TYPE lines, while `write` puts
// the name into the series lines itself, so the two must be spelled alike. The pointers are not
// owned; the table fills them with string literals.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  /// Appends this cell's series of the family, given its labels.
  std::function<void(const CellSample&, const Labels& labels, std::string& out)> write;
};

// Takes the labels by value and returns the extended copy, so the caller's set stays as it was and
// can serve for the next series, as in statusSeries().
Labels with(Labels labels, const char* name, const std::string& value) {
  labels.emplace_back(name, value);
  return labels;
}

// Makes the writer for a family with one optional figure per cell. The member pointer selects the
// field and `scale` converts its unit: 250 ms with 0.001 is written as 0.25 s. A bool field
// becomes 1 or 0 through the cast. The lambda keeps the `name` pointer, not a copy of the text, so
// the name has to outlive the table.
template <typename T>
std::function<void(const CellSample&, const Labels&, std::string&)> simple(
    const char* name, boost::optional<T> CellSample::*field, double scale = 1.0) {
  return [name, field, scale](const CellSample& cell, const Labels& labels, std::string& out) {
    // Tests whether the field holds something, not what it holds: a count of 0 or a flag of false
    // is still written.
    if (cell.up && cell.*field) {
      out += seriesLine(name, labels, static_cast<double>(*(cell.*field)) * scale);
    }
  };
}

// The states of the state set, by getStatus's code.
const char* const STATES[] = {"idle", "gripped", "no_part", "released"};

// Written for up and down cells alike, so a controller that fails stays visible with the value 0.
void upSeries(const CellSample& cell, const Labels& labels, std::string& out) {
  out += seriesLine("tolvan_gripper_up", labels, cell.up ? 1.0 : 0.0);
}

// A down cell gets one series with its reason as a label; an up cell gets none, so the old reason
// disappears with the first good poll.
void downSeries(const CellSample& cell, const Labels& labels, std::string& out) {
  if (cell.up || cell.down_reason.empty()) return;
  out += seriesLine("tolvan_gripper_down", with(labels, "reason", cell.down_reason), 1.0);
}

// Writes the complete set or nothing. Status 2 gives no_part 1 and the other states 0, unreadable
// included. A failed read leaves `status` empty, so the four states are 0 and unreadable is 1. An
// answer with success 1 but no status member gives no set at all.
void statusSeries(const CellSample& cell, const Labels& labels, std::string& out) {
  if (!cell.up || (!cell.status && !cell.status_unreadable)) return;
  // The bound, the length of STATES and the range accepted by fillStatus() belong together: a new
  // code has to be added in all three places.
  for (int code = 0; code < 4; ++code) {
    out += seriesLine("tolvan_gripper_status", with(labels, "state", STATES[code]),
                      cell.status && *cell.status == code ? 1.0 : 0.0);
  }
  out += seriesLine("tolvan_gripper_status", with(labels, "state", "unreadable"),
                    cell.status_unreadable ? 1.0 : 0.0);
}

// The two quantiles are independent: if one was not measured, the other is still written. The
// fields hold milliseconds, hence the division by 1000.
void buildUpSeries(const CellSample& cell, const Labels& labels, std::string& out) {
  if (!cell.up) return;
  if (cell.build_up_ms_p50) {
    out += seriesLine("tolvan_gripper_build_up_seconds", with(labels, "quantile", "0.5"),
                      *cell.build_up_ms_p50 / 1000.0);
  }
  if (cell.build_up_ms_p95) {
    out += seriesLine("tolvan_gripper_build_up_seconds", with(labels, "quantile", "0.95"),
                      *cell.build_up_ms_p95 / 1000.0);
  }
}

// NOLINTNEXTLINE(readability-function-size): a table of the series, one row each
const std::vector<Family>& families() {
  // The rows are written out in this order. Durations arrive in milliseconds, so their rows pass
  // 0.001 to simple(); the two timestamps are already in seconds and the voltages in volts, so
  // those rows keep the scale of 1.
  static const std::vector<Family> table = {
      {"tolvan_gripper_up", "gauge",
       "Whether the controller answered the last poll with values a gripper can have (1) or "
       "not (0).",
       upSeries},
      {"tolvan_gripper_down", "gauge", "1 while the controller counts as down, by reason.",
       downSeries},
      {"tolvan_gripper_status", "gauge",
       "Gripper status as a state set: 1 for the current state, 0 for the others.", statusSeries},
      {"tolvan_gripper_status_code", "gauge",
       "Gripper status code: 0 idle or not activated, 1 gripped, 2 no part, 3 released.",
       simple("tolvan_gripper_status_code", &CellSample::status)},
      {"tolvan_gripper_activated", "gauge", "Whether the device is activated (1) or not (0).",
       simple("tolvan_gripper_activated", &CellSample::activated)},
      {"tolvan_gripper_monitor_running", "gauge",
       "Whether the answering process runs the gripper's monitor (1) or not (0).",
       simple("tolvan_gripper_monitor_running", &CellSample::monitor_running)},
      {"tolvan_gripper_grips_total", "counter", "Grips the monitor carried out.",
       simple("tolvan_gripper_grips_total", &CellSample::grips)},
      {"tolvan_gripper_releases_total", "counter", "Releases the monitor carried out.",
       simple("tolvan_gripper_releases_total", &CellSample::releases)},
      {"tolvan_gripper_parts_lost_total", "counter",
       "Parts lost: the input fell below the threshold while the grip was on.",
       simple("tolvan_gripper_parts_lost_total", &CellSample::parts_lost)},
      {"tolvan_gripper_grips_without_vacuum_total", "counter",
       "Grips after which the input did not rise above the threshold within 2 s.",
       simple("tolvan_gripper_grips_without_vacuum_total", &CellSample::grips_without_vacuum)},
      // A summary's quantiles over a sliding window (the plug-in keeps the last 100 times,
      // not buckets), without _sum and _count.
      {"tolvan_gripper_build_up_seconds", "summary",
       "Vacuum build-up time over the last 100 grips, by quantile.", buildUpSeries},
      {"tolvan_gripper_build_up_last_seconds", "gauge", "Vacuum build-up time of the last grip.",
       simple("tolvan_gripper_build_up_last_seconds", &CellSample::build_up_ms_last, 0.001)},
      {"tolvan_gripper_release_last_seconds", "gauge",
       "Time from switching release on to the status turning released, last release.",
       simple("tolvan_gripper_release_last_seconds", &CellSample::release_ms_last, 0.001)},
      {"tolvan_gripper_last_grip_timestamp_seconds", "gauge",
       "When a poll first saw the grip count change (Unix time).",
       simple("tolvan_gripper_last_grip_timestamp_seconds", &CellSample::last_grip_time)},
      {"tolvan_gripper_last_release_timestamp_seconds", "gauge",
       "When a poll first saw the release count change (Unix time).",
       simple("tolvan_gripper_last_release_timestamp_seconds", &CellSample::last_release_time)},
      {"tolvan_gripper_input_volts", "gauge", "The last reading of the gripped input.",
       simple("tolvan_gripper_input_volts", &CellSample::input_volts)},
      {"tolvan_gripper_releases_without_drop_total", "counter",
       "Releases after which the input stayed above the threshold: a part stuck to the cup or "
       "a release that did not blow.",
       simple("tolvan_gripper_releases_without_drop_total", &CellSample::releases_without_drop)},
      {"tolvan_gripper_hold_volts", "gauge",
       "The input's hold level of the last settled grip (once the vacuum had built up).",
       simple("tolvan_gripper_hold_volts", &CellSample::hold_volts_last)},
      {"tolvan_gripper_hold_volts_median", "gauge",
       "The median hold level of the last 100 settled grips.",
       simple("tolvan_gripper_hold_volts_median", &CellSample::hold_volts_p50)},
      {"tolvan_gripper_incidents_total", "counter",
       "Incidents the plug-in found (parts lost, grips without vacuum, parts stuck), kept or "
       "not.",
       simple("tolvan_gripper_incidents_total", &CellSample::incidents_found)},
  };
  return table;
}

// Makes a method that is not registered and one that fails look the same, namely none.
// sampleLocal() takes that as a down cell for getStatus and as missing figures for the other two.
boost::optional<Value> localCall(const char* method) {
  try {
    return tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params());
  } catch (const std::exception&) {
    return boost::none;
  }
}

void fillStatus(CellSample& cell, const Value& answer) {
  const Value& status = structAnswer(answer, "getStatus");
  const auto success = flag(status, "getStatus", "success");
  // A missing success is treated like 0. The cell still counts as up in this case: the controller
  // answered, only the gripper's status could not be read.
  if (success.value_or(0) != 1) {
    cell.status_unreadable = true;
    return;
  }
  if (const auto code = intMember(status, "status")) {
    // Checked while the code is still 64 bits wide, so the cast to int below cannot change it.
    if (*code < 0 || *code > 3) {
      throw Impossible{impossible("getStatus", "status", std::to_string(*code))};
    }
    cell.status = static_cast<int>(*code);
  }
  if (const auto activated = flag(status, "getStatus", "activated")) {
    cell.activated = *activated == 1;
  }
}

void fillStatistics(CellSample& cell, const Value& answer) {
  const char* method = "getGripStatistics";
  const Value& statistics = structAnswer(answer, method);
  const auto success = flag(statistics, method, "success");
  // Without a success member none of the figures is read. With success 0 the reading goes on, and
  // monitor_running tells that no monitor runs there.
  if (!success) return;
  cell.monitor_running = *success == 1;
  // Any of these reads may throw and leave the cell half filled. That does no harm, as
  // sampleFrom() then drops this cell and returns a fresh down sample.
  cell.grips = count(statistics, method, "grips");
  cell.releases = count(statistics, method, "releases");
  cell.parts_lost = count(statistics, method, "parts_lost");
  cell.grips_without_vacuum = count(statistics, method, "grips_without_vacuum");
  cell.build_up_ms_p50 = time(statistics, "build_up_ms_p50");
  cell.build_up_ms_p95 = time(statistics, "build_up_ms_p95");
  cell.build_up_ms_last = time(statistics, "build_up_ms_last");
  cell.release_ms_last = time(statistics, "release_ms_last");
  cell.input_volts = volts(statistics, "input_volts");
  cell.releases_without_drop = count(statistics, method, "releases_without_drop");
  cell.hold_volts_last = volts(statistics, "hold_volts_last");
  cell.hold_volts_p50 = volts(statistics, "hold_volts_p50");
}

// Takes only the running total `found`; the incidents themselves and the other members of the
// answer are not looked at.
void fillIncidents(CellSample& cell, const Value& answer) {
  const char* method = "getIncidents";
  cell.incidents_found = count(structAnswer(answer, method), method, "found");
}

}  // namespace

// Gives a complete line such as up{target="a"} 1, or the name and value alone when there are no
// labels. Label values are escaped here, so callers pass them raw; metric and label names are
// written as they are and must already be valid.
std::string seriesLine(const char* name, const Labels& labels, double value) {
  std::string out = name;
  if (!labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].first + "=\"" + escapeLabel(labels[i].second) + "\"";
    }
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
  return out;
}

void appendFamily(std::string& out, const char* name, const char* type, const char* help,
                  const std::string& series) {
  // A header without a series is left out, so a figure that no cell has does not show up at all.
  if (series.empty()) return;
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  out += series;
}

// Sets no figure, so nothing from a bad answer can leak into the output. The reason becomes a
// label in downSeries(); the detail is not written by render() and is there for other readers of
// the sample.
CellSample downSample(const std::string& target, const char* reason, const std::string& detail) {
  CellSample cell;
  cell.target = target;
  cell.down_reason = reason;
  cell.down_detail = detail;
  return cell;
}

// Only `status` is required. Without statistics or incidents the cell is still up and lacks just
// those figures, but an impossible value in either of them takes it down.
CellSample sampleFrom(const std::string& target, const boost::optional<Value>& status,
                      const boost::optional<Value>& statistics,
                      const boost::optional<Value>& incidents) {
  CellSample cell;
  cell.target = target;
  if (!status) {
    return downSample(target, down_reason::BAD_RESPONSE, "getStatus gave no XML-RPC answer");
  }
  try {
    fillStatus(cell, *status);
    if (statistics) fillStatistics(cell, *statistics);
    if (incidents) fillIncidents(cell, *incidents);
  } catch (const Impossible& e) {
    return downSample(target, down_reason::IMPOSSIBLE_VALUE, e.detail);
  }
  // Set last, once every answer present has passed its checks.
  cell.up = true;
  return cell;
}

EventClock::EventClock(std::chrono::seconds forget_after) : forget_after_(forget_after) {}

// Fills in last_grip_time and last_release_time from what earlier calls with the same `key` saw.
// `now` is in seconds, and the mutex covers the whole call because the map is shared by all cells.
void EventClock::stamp(const std::string& key, CellSample& cell, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cells no longer polled (a probe target that went away) are forgotten, so the map
  // stays as large as the fleet; a sweep a minute is enough for that.
  if (now - last_sweep_ > 60.0 || now < last_sweep_) {
    // Also reached when the clock was set back; without that case no sweep would run until the
    // time had caught up with the old mark.
    last_sweep_ = now;
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now - it->second.last_poll > static_cast<double>(forget_after_.count())) {
        it = seen_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Looked up after the sweep, since erasing would invalidate the iterator. A key that was just
  // forgotten starts afresh, without its former times.
  auto found = seen_.find(key);
  if (found == seen_.end()) {
    // Probes of ever new addresses must not grow it without end.
    if (seen_.size() >= MAX_CELLS) return;
    found = seen_.emplace(key, Seen()).first;
  }
  Seen& seen = found->second;
  // Done before the test for `up`, so a controller that is down but still polled is not forgotten
  // and keeps its counts and times.
  seen.last_poll = now;
  if (!cell.up) return;
  if (cell.grips) {
    // The first count only sets the baseline. Counts of 7, 7 and 9 at 100, 110 and 120 s leave the
    // time unset twice and then set it to 120. Any difference counts, a smaller number included.
    if (seen.grips && *seen.grips != *cell.grips) seen.grip_time = now;
    seen.grips = cell.grips;
  }
  if (cell.releases) {
    if (seen.releases && *seen.releases != *cell.releases) seen.release_time = now;
    seen.releases = cell.releases;
  }
  // Copied on every poll of an up cell, changed or not, so the time stays in the output between
  // two grips.
  cell.last_grip_time = seen.grip_time;
  cell.last_release_time = seen.release_time;
}

// The labels are built once per cell and reused for every family; labels[i] belongs to cells[i].
// An empty target, as sampleLocal() uses, gives no target label.
std::string render(const std::vector<CellSample>& cells) {
  std::string out;
  std::vector<Labels> labels;
  labels.reserve(cells.size());
  for (const CellSample& cell : cells) {
    Labels cell_labels;
    if (!cell.target.empty()) cell_labels.emplace_back("target", cell.target);
    cell_labels.insert(cell_labels.end(), cell.labels.begin(), cell.labels.end());
    labels.push_back(std::move(cell_labels));
  }
  // Families form the outer loop because the text format wants all series of a metric together
  // under one header.
  for (const Family& family : families()) {
    std::string series;
    for (std::size_t i = 0; i < cells.size(); ++i) family.write(cells[i], labels[i], series);
    appendFamily(out, family.name, family.type, family.help, series);
  }
  // Does not depend on the cells, so even an empty list gives valid, non-empty text.
  appendFamily(out, "tolvan_gripper_build_info", "gauge",
               "The version of the program serving these metrics; always 1.",
               seriesLine("tolvan_gripper_build_info", {{"version", TOLVAN_GRIPPER_VERSION}}, 1));
  return out;
}

// The static clock carries the counts from one call to the next; a local one would never see a
// change. The empty key suffices, as this clock knows only one cell. When getStatus fails, the
// other two methods are not called.
CellSample sampleLocal() {
  static EventClock clock;
  const auto status = localCall("getStatus");
  CellSample cell =
      status ? sampleFrom("", status, localCall("getGripStatistics"), localCall("getIncidents"))
             : downSample("", down_reason::BAD_RESPONSE, "getStatus failed");
  // The system clock, because the event times are published as Unix time.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock.stamp("", cell, now);
  return cell;
}

}  // namespace tolvan_metrics
