#include "tolvan_wire/xmlrpc_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// A small buffer in front of the answer: an answer is mostly short tags, and copying each
// into the buffer costs a few instructions where an append to the string is a call.
// Written through to `out` by flush(); after a throw, what was buffered is dropped.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  /// A literal, its length known when compiled.
  template <std::size_t N>
  void put(const char (&literal)[N]) {
    write(literal, N - 1);
  }

  void write(const char* data, std::size_t size) {
    if (size > ROOM - used_) {
      flush();
      if (size > ROOM) {
        out_.append(data, size);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }

  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t ROOM = 512;
  std::string& out_;
  std::size_t used_ = 0;
  char buffer_[ROOM];
};

/// `text` as XML character data: & < > escaped, a carriage return as a reference (a parser
/// would turn a raw one into a line feed). Throws Unwritable for what XML cannot hold.
void writeEscaped(Writer& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of plain printable ASCII goes in at once.
    std::size_t run = i;
    while (run < text.size()) {
      const char c = text[run];
      if (c < 0x20 || c > 0x7E || c == '&' || c == '<' || c == '>') break;
      ++run;
    }
    out.write(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    switch (text[i]) {
      case '&':
        out.put("&amp;");
        break;
      case '<':
        out.put("&lt;");
        break;
      case '>':
        out.put("&gt;");
        break;
      case '\r':
        out.put("&#13;");
        break;
      default: {
        const std::size_t length = xmlCharAt(text, i);
        if (length == 0) {
          throw Unwritable("a string is not valid UTF-8 or holds a control character");
        }
        out.write(text.data() + i, length);
        i += length;
        continue;
      }
    }
    ++i;
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  Writer writer(out);
  writeEscaped(writer, text);
  writer.flush();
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

void writeValue(Writer& out, const Value& value);

void writeInteger(Writer& out, const Value& value) {
  const bool wide = value.type() == Value::Type::I8;
  char digits[24];
  const auto written =
      std::to_chars(std::begin(digits), std::end(digits), wide ? value.asI8() : value.asInt());
  if (wide) {
    out.put("<value><i8>");
    out.write(digits, static_cast<std::size_t>(written.ptr - digits));
    out.put("</i8></value>");
  } else {
    out.put("<value><i4>");
    out.write(digits, static_cast<std::size_t>(written.ptr - digits));
    out.put("</i4></value>");
  }
}

void writeDouble(Writer& out, double d) {
  if (!std::isfinite(d)) throw Unwritable("XML-RPC has no infinite or NaN double");
  // Fixed notation (XML-RPC knows no exponent), as few digits as read back the same.
  char digits[400];
  const auto written =
      std::to_chars(std::begin(digits), std::end(digits), d, std::chars_format::fixed);
  out.put("<value><double>");
  out.write(digits, static_cast<std::size_t>(written.ptr - digits));
  out.put("</double></value>");
}

void writeStruct(Writer& out, const Value::Struct& members) {
  out.put("<value><struct>");
  for (const auto& member : members) {
    out.put("<member><name>");
    writeEscaped(out, member.first);
    out.put("</name>");
    writeValue(out, member.second);
    out.put("</member>");
  }
  out.put("</struct></value>");
}

void writeValue(Writer& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::NIL:
      return out.put("<value><nil/></value>");
    case Value::Type::BOOL:
      return value.asBool() ? out.put("<value><boolean>1</boolean></value>")
                            : out.put("<value><boolean>0</boolean></value>");
    case Value::Type::INT:
    case Value::Type::I8:
      return writeInteger(out, value);
    case Value::Type::DOUBLE:
      return writeDouble(out, value.asDouble());
    case Value::Type::STRING:
      out.put("<value><string>");
      writeEscaped(out, value.asString());
      return out.put("</string></value>");
    case Value::Type::ARRAY:
      out.put("<value><array><data>");
      for (const Value& item : value.asArray()) writeValue(out, item);
      return out.put("</data></array></value>");
    case Value::Type::STRUCT:
      return writeStruct(out, value.asStruct());
  }
}

}  // namespace

void appendValue(std::string& out, const tq3_xmlrpc::Value& value) {
  Writer writer(out);
  writeValue(writer, value);
  writer.flush();
}

std::string resultResponse(const tq3_xmlrpc::Value& value) {
  std::string xml;
  // Room for the common answers without growing (getStatus's is 388 bytes, the page's
  // loads about 800).
  xml.reserve(1024);
  Writer writer(xml);
  writer.put(XML_DECLARATION);
  writer.put("<methodResponse><params><param>");
  writeValue(writer, value);
  writer.put("</param></params></methodResponse>\r\n");
  writer.flush();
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
