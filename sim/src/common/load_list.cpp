/*
 * Converts load lists between text and ten doubles. parseLoadList walks the text comma by comma,
 * checks each field before storing it, and checks the final count and the mass once the text is
 * used up; the first problem found throws UsageError. formatLoadList writes the same layout back.
 */
#include "common/load_list.h"

#include <charconv>
#include <cmath>

#include "common/errors.h"
#include "common/number_text.h"

namespace tolvan_sim {

const std::array<const char*, 10> LOAD_FIELD_NAMES = {"mass", "x",  "y",  "z",  "xx",
                                                      "yy",   "zz", "xy", "xz", "yz"};

namespace {

// "load number 5 (xx)": the number at `index`, for the messages.
std::string numberLabel(std::size_t index) {
  return "load number " + std::to_string(index + 1) + " (" + LOAD_FIELD_NAMES[index] + ")";
}

}  // namespace

LoadValues parseLoadList(const std::string& text) {
  LoadValues values{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    const std::string field = text.substr(start, end - start);
    // Checked before parsing, so an eleventh field never indexes values or LOAD_FIELD_NAMES past
    // the end.
    if (count == values.size()) throw UsageError("a load needs exactly 10 numbers, got more");
    const char* first = field.data();
    const char* last = field.data() + field.size();
    double value = 0.0;
    const auto parsed = std::from_chars(first, last, value);
    // For 1e999 from_chars reports out of range yet consumes the whole field; 1e999x stops before
    // the end and is reported as not a number.
    if (!field.empty() && parsed.ec == std::errc::result_out_of_range && parsed.ptr == last) {
      throw UsageError(numberLabel(count) + " is out of range: '" + field + "'");
    }
    // An empty field fails here, as in "1,,2" or an empty text; so do blanks and a leading plus,
    // which from_chars does not skip.
    if (field.empty() || parsed.ec != std::errc() || parsed.ptr != last) {
      throw UsageError(numberLabel(count) + " is not a number: '" + field + "'");
    }
    // from_chars accepts "inf" and "nan", so they get this far.
    if (!std::isfinite(value)) throw UsageError(numberLabel(count) + " is not finite");
    values[count++] = value;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (count != values.size()) {
    throw UsageError("a load needs exactly 10 numbers (mass,x,y,z,xx,yy,zz,xy,xz,yz), got " +
                     std::to_string(count));
  }
  if (values[0] < 0.0) throw UsageError("the load's mass must not be negative");
  return values;
}

std::string formatLoadList(const LoadValues& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += formatNumber(values[i]);
  }
  return out;
}

LoadValues valuesOf(const tq3_program_api::Load& load) {
  if (!load.hasValue()) return LoadValues{};
  return load.values();
}

}  // namespace tolvan_sim
