/*
 * Turns a double into its shortest round-trip text with to_chars, whatever the locale.
 */
#include "common/number_text.h"

#include <charconv>

namespace tolvan_sim {

std::string formatNumber(double value) {
  // The longest such text has 24 characters, so 32 bytes always suffice.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, written.ptr);
}

}  // namespace tolvan_sim
