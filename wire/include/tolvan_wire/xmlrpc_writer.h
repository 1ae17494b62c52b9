// XML-RPC bodies written by hand: values, answers and faults, with the text checks that
// keep them well-formed XML (UTF-8 only, no character XML 1.0 cannot carry).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// The first line of every body written here.
inline constexpr char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

/// A string that XML cannot carry (not valid UTF-8, or a control character); the answer
/// becomes a fault.
class Unwritable : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Appends `text` with & < > escaped and a carriage return as a character reference.
/// Throws Unwritable for text XML cannot carry (`out` may then hold part of it). Any thread.
void appendEscaped(std::string& out, std::string_view text);
/// Appends <value>...</value>. Throws Unwritable for a string XML cannot carry or a double
/// that is not finite (`out` may then hold part of it). Any thread.
void appendValue(std::string& out, const tq3_xmlrpc::Value& value);
/// A methodResponse carrying `value`. Throws Unwritable as appendValue does.
std::string resultResponse(const tq3_xmlrpc::Value& value);
/// A methodResponse carrying a fault; bytes of `text` XML cannot carry become U+FFFD.
std::string faultResponse(int code, std::string_view text);

}  // namespace tolvan_sim
