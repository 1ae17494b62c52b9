#include "tolvan_wire/xmlrpc_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace tolvan_sim {

namespace {

using tq3_xmlrpc::Value;

// ---------------------------------------------------------------------------------------
// Text checks

/// The length of the UTF-8 sequence at `at` if it encodes a character XML 1.0 can carry
/// (no overlong form, surrogate, code point past U+10FFFF, U+FFFE/U+FFFF, or C0 control
/// but tab, line feed and carriage return), else 0.
std::size_t xmlCharAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
      code == 0xFFFF) {
    return 0;
  }
  return length;
}

}  // namespace

/// `text` as XML character data: & < > escaped, a carriage return as a reference (a parser
/// would turn a raw one into a line feed). Throws Unwritable for what XML cannot hold.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of plain printable ASCII goes in at once.
    std::size_t run = i;
    while (run < text.size()) {
      const char c = text[run];
      if (c < 0x20 || c > 0x7E || c == '&' || c == '<' || c == '>') break;
      ++run;
    }
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default: {
        const std::size_t length = xmlCharAt(text, i);
        if (length == 0) {
          throw Unwritable("a string is not valid UTF-8 or holds a control character");
        }
        out.append(text, i, length);
        i += length;
        continue;
      }
    }
    ++i;
  }
}

namespace {

/// `text` with every byte XML cannot carry replaced by U+FFFD: fault texts may quote
/// anything a method was given or said.
std::string writableText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = xmlCharAt(text, i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  return clean;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing values

void appendValue(std::string& out, const tq3_xmlrpc::Value& value) {
  out += "<value>";
  switch (value.type()) {
    case Value::Type::NIL:
      out += "<nil/>";
      break;
    case Value::Type::BOOL:
      out += value.asBool() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
      break;
    case Value::Type::INT:
    case Value::Type::I8: {
      const bool wide = value.type() == Value::Type::I8;
      char digits[24];
      const auto written =
          std::to_chars(std::begin(digits), std::end(digits), wide ? value.asI8() : value.asInt());
      out += wide ? "<i8>" : "<i4>";
      out.append(digits, written.ptr);
      out += wide ? "</i8>" : "</i4>";
      break;
    }
    case Value::Type::DOUBLE: {
      const double d = value.asDouble();
      if (!std::isfinite(d)) throw Unwritable("XML-RPC has no infinite or NaN double");
      // Fixed notation (XML-RPC knows no exponent), as few digits as read back the same.
      char digits[400];
      const auto written =
          std::to_chars(std::begin(digits), std::end(digits), d, std::chars_format::fixed);
      out += "<double>";
      out.append(digits, written.ptr);
      out += "</double>";
      break;
    }
    case Value::Type::STRING:
      out += "<string>";
      appendEscaped(out, value.asString());
      out += "</string>";
      break;
    case Value::Type::ARRAY:
      out += "<array><data>";
      for (const Value& item : value.asArray()) appendValue(out, item);
      out += "</data></array>";
      break;
    case Value::Type::STRUCT:
      out += "<struct>";
      for (const auto& member : value.asStruct()) {
        out += "<member><name>";
        appendEscaped(out, member.first);
        out += "</name>";
        appendValue(out, member.second);
        out += "</member>";
      }
      out += "</struct>";
      break;
  }
  out += "</value>";
}

std::string resultResponse(const tq3_xmlrpc::Value& value) {
  std::string xml;
  // Room for the common answers (getStatus's is 388 bytes) without growing.
  xml.reserve(512);
  xml += XML_DECLARATION;
  xml += "<methodResponse><params><param>";
  appendValue(xml, value);
  xml += "</param></params></methodResponse>\r\n";
  return xml;
}

std::string faultResponse(int code, std::string_view text) {
  Value::Struct members;
  members.emplace("faultCode", Value(Value::Int(code)));
  members.emplace("faultString", Value(writableText(text)));
  std::string xml = XML_DECLARATION;
  xml += "<methodResponse><fault>";
  appendValue(xml, Value(std::move(members)));
  xml += "</fault></methodResponse>\r\n";
  return xml;
}

}  // namespace tolvan_sim
