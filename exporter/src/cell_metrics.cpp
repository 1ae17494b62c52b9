/*
 * Turns a controller's XML-RPC answers into a CellSample and samples into Prometheus text.
 * sampleFrom() checks each member's type and leaves a field empty where it finds nothing usable;
 * render() walks the table from families(), whose writers skip empty fields, so an absent figure
 * becomes an absent line. sampleLocal() feeds the same path from this process's own registry
 * instead of the network. The only state kept here is that table, built on first use and then only
 * read.
 */
#include "cell_metrics.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <functional>

namespace tolvan_metrics {

namespace {

using tq3_xmlrpc::Value;

// Null stands alike for no answer, an answer that is not a struct and a missing member. The
// pointer leads into `answer` and must not outlive it.
const Value* member(const boost::optional<Value>& answer, const char* name) {
  if (!answer || answer->type() != Value::Type::STRUCT) return nullptr;
  const auto& members = answer->asStruct();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// Both integer widths are accepted and widened to 64 bits; a double or a string, even "7", counts
// as missing.
boost::optional<std::int64_t> intMember(const boost::optional<Value>& answer, const char* name) {
  const Value* value = member(answer, name);
  if (value == nullptr) return boost::none;
  if (value->type() == Value::Type::INT) return std::int64_t{value->asInt()};
  if (value->type() == Value::Type::I8) return value->asI8();
  return boost::none;
}

// A time or volts member; -1 (not measured) and anything not finite are left out.
boost::optional<double> measured(const boost::optional<Value>& answer, const char* name) {
  const Value* value = member(answer, name);
  if (value == nullptr || value->type() != Value::Type::DOUBLE) return boost::none;
  const double number = value->asDouble();
  if (!std::isfinite(number) || number < 0.0) return boost::none;
  return number;
}

std::string number(double value) {
  // to_chars writes the shortest digits that read back as the same double, whatever the locale:
  // 1.0 becomes 1, 0.0625 stays 0.0625. That takes far fewer than 64 characters, so the buffer
  // cannot run out.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A quote would end the label value and a line break the sample line; the backslash is escaped
// because it introduces the other escapes. Other bytes, UTF-8 included, pass unchanged.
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

struct Family {
  const char* name;
  const char* type;
  // render() writes it as it stands, so it must hold no line break or backslash.
  const char* help;
  /// Appends this cell's series of the family, given its label text ("" or `target="x"`).
  std::function<void(const CellSample&, const std::string& labels, std::string& out)> write;
};

std::string braces(const std::string& labels) { return labels.empty() ? "" : "{" + labels + "}"; }

void line(std::string& out, const char* name, const std::string& labels, double value) {
  out += name;
  out += braces(labels);
  out += ' ';
  out += number(value);
  out += '\n';
}

// Builds the writer for a family with one plain series per cell, read from `field`. `name` must
// repeat the family's own name, because the writer does not see its table entry. `scale` converts
// the unit: 70 ms times 0.001 is written as 0.07 s.
template <typename T>
std::function<void(const CellSample&, const std::string&, std::string&)> simple(
    const char* name, boost::optional<T> CellSample::*field, double scale = 1.0) {
  return [name, field, scale](const CellSample& cell, const std::string& labels, std::string& out) {
    // sampleFrom() fills the statistics even when getStatus failed, so `up` is checked as well as
    // the field; otherwise a down cell would show more than its up 0.
    if (cell.up && cell.*field)
      line(out, name, labels, static_cast<double>(*(cell.*field)) * scale);
  };
}

// The table's order is the order of the families in the output.
const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"tolvan_gripper_up", "gauge",
       "Whether the controller answered the last poll (1) or not (0).",
       [](const CellSample& cell, const std::string& labels, std::string& out) {
         line(out, "tolvan_gripper_up", labels, cell.up ? 1.0 : 0.0);
       }},
      {"tolvan_gripper_status", "gauge",
       "Gripper status: 0 idle or not activated, 1 gripped, 2 no part, 3 released.",
       simple("tolvan_gripper_status", &CellSample::status)},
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
       "Vacuum build-up time over the last 100 grips, by quantile.",
       [](const CellSample& cell, const std::string& labels, std::string& out) {
         if (!cell.up) return;
         // The comma is needed only after an existing label: without one the text is
         // {quantile="0.5"}, with one {target="x",quantile="0.5"}.
         const std::string sep = labels.empty() ? "" : ",";
         if (cell.build_up_ms_p50) {
           line(out, "tolvan_gripper_build_up_seconds", labels + sep + "quantile=\"0.5\"",
                *cell.build_up_ms_p50 / 1000.0);
         }
         if (cell.build_up_ms_p95) {
           line(out, "tolvan_gripper_build_up_seconds", labels + sep + "quantile=\"0.95\"",
                *cell.build_up_ms_p95 / 1000.0);
         }
       }},
      {"tolvan_gripper_build_up_last_seconds", "gauge", "Vacuum build-up time of the last grip.",
       simple("tolvan_gripper_build_up_last_seconds", &CellSample::build_up_ms_last, 0.001)},
      {"tolvan_gripper_release_last_seconds", "gauge",
       "Time from switching release on to the status turning released, last release.",
       simple("tolvan_gripper_release_last_seconds", &CellSample::release_ms_last, 0.001)},
      {"tolvan_gripper_input_volts", "gauge", "The last reading of the gripped input.",
       simple("tolvan_gripper_input_volts", &CellSample::input_volts)},
  };
  return table;
}

boost::optional<Value> localCall(const char* method) {
  try {
    return tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params());
  } catch (const std::exception&) {
    return boost::none;
  }
}

}  // namespace

CellSample sampleFrom(const std::string& target, const boost::optional<Value>& status,
                      const boost::optional<Value>& statistics) {
  CellSample cell;
  cell.target = target;
  // The mere presence of an answer counts: success 0, or even a value that is no struct, still
  // means up.
  cell.up = static_cast<bool>(status);
  // A missing success counts as 0, so status and activated are taken only from an answer that
  // reports success.
  if (intMember(status, "success").value_or(0) == 1) {
    if (const auto code = intMember(status, "status")) cell.status = static_cast<int>(*code);
    if (const auto activated = intMember(status, "activated")) cell.activated = *activated == 1;
  }
  // Here success is itself a figure: 0 gives monitor_running false, while an answer without it
  // leaves all the statistics unset. The other members are read at 0 too.
  if (const auto success = intMember(statistics, "success")) {
    cell.monitor_running = *success == 1;
    cell.grips = intMember(statistics, "grips");
    cell.releases = intMember(statistics, "releases");
    cell.parts_lost = intMember(statistics, "parts_lost");
    cell.grips_without_vacuum = intMember(statistics, "grips_without_vacuum");
    cell.build_up_ms_p50 = measured(statistics, "build_up_ms_p50");
    cell.build_up_ms_p95 = measured(statistics, "build_up_ms_p95");
    cell.build_up_ms_last = measured(statistics, "build_up_ms_last");
    cell.release_ms_last = measured(statistics, "release_ms_last");
    cell.input_volts = measured(statistics, "input_volts");
  }
  return cell;
}

std::string render(const std::vector<CellSample>& cells) {
  std::string out;
  // Families form the outer loop because the text format wants all lines of one metric together
  // under a single HELP and TYPE.
  for (const Family& family : families()) {
    std::string series;
    for (const CellSample& cell : cells) {
      const std::string labels =
          cell.target.empty() ? "" : "target=\"" + escapeLabel(cell.target) + "\"";
      family.write(cell, labels, series);
    }
    if (series.empty()) continue;
    out += std::string("# HELP ") + family.name + " " + family.help + "\n";
    out += std::string("# TYPE ") + family.name + " " + family.type + "\n";
    out += series;
  }
  return out;
}

CellSample sampleLocal() {
  return sampleFrom("", localCall("getStatus"), localCall("getGripStatistics"));
}

}  // namespace tolvan_metrics
