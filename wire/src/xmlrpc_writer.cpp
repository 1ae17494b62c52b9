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

namespace {

// A literal appended without measuring it at run time.
template <std::size_t N>
void put(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}

void appendInteger(std::string& out, const Value& value) {
  const bool wide = value.type() == Value::Type::I8;
  char digits[24];
  const auto written =
      std::to_chars(std::begin(digits), std::end(digits), wide ? value.asI8() : value.asInt());
  if (wide) {
    put(out, "<value><i8>");
    out.append(digits, written.ptr);
    put(out, "</i8></value>");
  } else {
    put(out, "<value><i4>");
    out.append(digits, written.ptr);
    put(out, "</i4></value>");
  }
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) throw Unwritable("XML-RPC has no infinite or NaN double");
  // Fixed notation (XML-RPC knows no exponent), as few digits as read back the same.
  char digits[400];
  const auto written =
      std::to_chars(std::begin(digits), std::end(digits), d, std::chars_format::fixed);
  put(out, "<value><double>");
  out.append(digits, written.ptr);
  put(out, "</double></value>");
}

void appendStruct(std::string& out, const Value::Struct& members) {
  put(out, "<value><struct>");
  for (const auto& member : members) {
    put(out, "<member><name>");
    appendEscaped(out, member.first);
    put(out, "</name>");
    appendValue(out, member.second);
    put(out, "</member>");
  }
  put(out, "</struct></value>");
}

}  // namespace

// Each element's tags go in with as few appends as they can: an answer is mostly tags.
void appendValue(std::string& out, const tq3_xmlrpc::Value& value) {
  switch (value.type()) {
    case Value::Type::NIL:
      return put(out, "<value><nil/></value>");
    case Value::Type::BOOL:
      return value.asBool() ? put(out, "<value><boolean>1</boolean></value>")
                            : put(out, "<value><boolean>0</boolean></value>");
    case Value::Type::INT:
    case Value::Type::I8:
      return appendInteger(out, value);
    case Value::Type::DOUBLE:
      return appendDouble(out, value.asDouble());
    case Value::Type::STRING:
      put(out, "<value><string>");
      appendEscaped(out, value.asString());
      return put(out, "</string></value>");
    case Value::Type::ARRAY:
      put(out, "<value><array><data>");
      for (const Value& item : value.asArray()) appendValue(out, item);
      return put(out, "</data></array></value>");
    case Value::Type::STRUCT:
      return appendStruct(out, value.asStruct());
  }
}

std::string resultResponse(const tq3_xmlrpc::Value& value) {
  std::string xml;
  // Room for the common answers without growing (getStatus's is 388 bytes, the page's
  // loads about 800).
  xml.reserve(1024);
  xml.append(XML_DECLARATION, sizeof XML_DECLARATION - 1);
  put(xml, "<methodResponse><params><param>");
  appendValue(xml, value);
  put(xml, "</param></params></methodResponse>\r\n");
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
