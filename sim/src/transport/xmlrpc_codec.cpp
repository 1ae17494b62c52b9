/*
 * Answers XML-RPC calls given as text, and also encodes calls and decodes responses. For a call,
 * the XML screen parses the body and drives a MessageReader, which builds the method name and
 * parameter values; dispatch() then runs a system method or a registered one, and appendValue()
 * writes the result. Failures on the way become fault answers, checked in a fixed order: the
 * screen's verdict, the reader's error, an unsupported type, then whatever the method threw. The
 * state of one message lives in its reader; the file itself holds only constant tables.
 */
#include "transport/xmlrpc_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tolvan_support/xml_screen.h"
#include "transport/method_docs.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// ---------------------------------------------------------------------------------------
// Text checks

/// The length of the UTF-8 sequence at `at` if it encodes a character XML 1.0 can carry
/// (no overlong form, surrogate, code point past U+10FFFF, U+FFFE/U+FFFF, or C0 control
/// but tab, line feed and carriage return), else 0.
std::size_t xmlCharAt(std::string_view text, std::size_t at) {
  // The cast keeps bytes from 0x80 up positive, which the comparisons below rely on. The position
  // must lie inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t least = 0;
  // The lead byte gives the length, its payload bits and the least code that length may carry. For
  // E2 82 AC the length is 3 and the code grows from 0x2 to 0x82 to 0x20AC, above the least 0x800.
  // C0 80 comes to 0, under its least 0x80, and is refused as overlong.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; without this check the loop would read
  // past the end.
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

/// A string that XML cannot carry; the answer becomes a fault.
class Unwritable : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// `text` as XML character data: & < > escaped, a carriage return as a reference (a parser
/// would turn a raw one into a line feed). Throws Unwritable for what XML cannot hold.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of plain printable ASCII goes in at once.
    std::size_t run = i;
    while (run < text.size()) {
      const char c = text[run];
      // Where char is signed, bytes from 0x80 up are negative and stop the run at the first test;
      // where it is unsigned, the second test stops it.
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
        // Tab, line feed, DEL and multi-byte sequences end up here and are copied whole. The
        // position then already stands behind them, so the loop continues without the increment
        // below.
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

/// `text` with every byte XML cannot carry replaced by U+FFFD: fault texts may quote
/// anything a method was given or said.
std::string writableText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = xmlCharAt(text, i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      // Only one byte is skipped, so that the next good character is not lost: E2 82 followed by
      // the letter A gives two replacement characters and then A.
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  return clean;
}

// ---------------------------------------------------------------------------------------
// Writing values

constexpr char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Recurses for arrays and structs, so stack use grows with the nesting of the value. When it
// throws Unwritable, the output is left half written and must be dropped.
void appendValue(std::string& out, const Value& value) {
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
      // The longest number, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room.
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
      // 400 characters hold every finite double: the largest have 309 digits before the point, the
      // smallest about 324 places after it, plus a sign and a leading zero.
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

// The text grows in a local string, so an Unwritable thrown halfway discards it and the caller can
// still answer with a fault.
std::string resultResponse(const Value& value) {
  std::string xml;
  xml.reserve(384);
  xml += XML_DECLARATION;
  xml += "<methodResponse><params><param>";
  appendValue(xml, value);
  xml += "</param></params></methodResponse>\r\n";
  return xml;
}

// The text goes through writableText() first, so appendValue() cannot throw Unwritable here.
// answerXmlRpc() needs that, because it builds faults inside its own exception handlers.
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

// ---------------------------------------------------------------------------------------
// Reading values

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the argument, so the text behind it must outlive the result. Only the four
// XML whitespace characters count, whatever the locale.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool blank(std::string_view text) { return trimmed(text).empty(); }

/// Decimal digits with an optional sign, within int64; whitespace around is allowed.
bool readInteger(std::string_view text, std::int64_t* value) {
  text = trimmed(text);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // One sign at most; from_chars takes a minus only.
  if (text.empty() || (text.front() == '-' && plus) ||
      (text.front() != '-' && (text.front() < '0' || text.front() > '9'))) {
    return false;
  }
  const char* end = text.data() + text.size();
  const auto read = std::from_chars(text.data(), end, *value);
  // Both tests are needed: 9223372036854775808 is reported as out of range, while 12x reads as 12
  // and stops before the end. A lone minus sign passes the check above and fails in from_chars.
  return read.ec == std::errc() && read.ptr == end;
}

/// A decimal number, optionally with a fraction and an exponent; finite. No "inf", "nan"
/// or hexadecimal.
bool readDouble(std::string_view text, double* value) {
  text = trimmed(text);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // The form is scanned by hand first because from_chars would also accept inf and nan. Digits on
  // both sides of the point are counted together, so "5." and ".5" pass, a lone point does not,
  // and "1e" fails for want of exponent digits.
  std::size_t i = 0;
  if (!plus && i < text.size() && text[i] == '-') ++i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != text.size()) return false;
  const char* end = text.data() + text.size();
  const auto read = std::from_chars(text.data(), end, *value);
  // The scan settles the form but not the size: 1e999 gets through it and is refused here as out
  // of range.
  return read.ec == std::errc() && read.ptr == end && std::isfinite(*value);
}

/// YYYYMMDDTHH:MM:SS with an optional fraction, or the same with dashes in the date.
bool plausibleDateTime(std::string_view text) {
  // Looks at the length, the characters and the T only; 20240131T12:30:45 has just the 17
  // characters required. The value is dropped either way, so the outcome only decides between a
  // parse fault and a type fault.
  text = trimmed(text);
  if (text.size() < 17) return false;
  for (const char c : text) {
    if ((c < '0' || c > '9') && c != '-' && c != ':' && c != 'T' && c != '.' && c != 'Z' &&
        c != '+') {
      return false;
    }
  }
  return text.find('T') != std::string_view::npos;
}

// Tests the alphabet alone, since the data is never decoded: a message that holds base64 is turned
// down as unsupported.
bool plausibleBase64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || isSpace(c);
  });
}

enum class Scalar { INT, I8, BOOLEAN, DOUBLE, STRING, NIL, DATETIME, BASE64 };

struct ScalarName {
  const char* name;
  Scalar scalar;
};

// Names with a prefix are matched as literal text, without a namespace lookup. Frames keep
// pointers to these names as their tags, so the table must outlive every reader.
constexpr ScalarName SCALARS[] = {
    {"int", Scalar::INT},         {"i4", Scalar::INT},
    {"i8", Scalar::I8},           {"ex:i8", Scalar::I8},
    {"boolean", Scalar::BOOLEAN}, {"double", Scalar::DOUBLE},
    {"string", Scalar::STRING},   {"nil", Scalar::NIL},
    {"ex:nil", Scalar::NIL},      {"dateTime.iso8601", Scalar::DATETIME},
    {"base64", Scalar::BASE64},
};

/// Reads a methodCall or methodResponse while the screen parses it: a stack of the open
/// XML-RPC elements, each value moved to its parent as its element ends. The first thing
/// that is not XML-RPC (an unknown element, text where none belongs, a value out of range)
/// is kept as the error and everything after it is ignored.
class MessageReader final : public tolvan_support::XmlHandler {
 public:
  // Selects the root element open() accepts, and whether close() insists on exactly one parameter.
  enum class Root { CALL, RESPONSE };
  // A double parameter takes five frames (methodCall, params, param, value, double) and each array
  // around it three more (value, array, data), so 16 covers three levels of arrays without moving
  // frames.
  explicit MessageReader(Root root) : root_(root) { stack_.reserve(16); }

  // Attributes are ignored. Like the other two callbacks, this one turns exceptions into the
  // reader's error instead of throwing through the parser. After the first error the callbacks
  // return at once, so the stack no longer follows the document.
  void startElement(const char* name, const char**) override {
    if (!error_.empty()) return;
    try {
      open(name);
    } catch (const std::exception&) {
      fail("out of memory");
    }
  }

  void endElement(const char*) override {
    if (!error_.empty()) return;
    try {
      close();
    } catch (const std::exception&) {
      fail("out of memory");
    }
  }

  void text(const char* data, std::size_t size) override {
    if (!error_.empty() || stack_.empty()) return;
    try {
      Frame& top = stack_.back();
      // Text is appended, so pieces delivered separately join up. Elsewhere only whitespace is
      // accepted, which lets a sender indent its elements.
      switch (top.kind) {
        case Kind::METHOD_NAME:
        case Kind::NAME:
        case Kind::VALUE:
        case Kind::SCALAR:
          top.text.append(data, size);
          return;
        default:
          if (!blank(std::string_view(data, size))) {
            fail(std::string("text inside <") + top.tag + ">");
          }
          return;
      }
    } catch (const std::exception&) {
      fail("out of memory");
    }
  }

  /// Empty when the whole message was XML-RPC.
  const std::string& error() const { return error_; }
  /// Whether a value of a type tq3_xmlrpc cannot hold (base64, dateTime) was read.
  bool unsupported() const { return unsupported_; }
  // The caller may move the method name and parameters out, but should use them only when error()
  // is empty and unsupported() is false; otherwise they may be incomplete or hold a nil in place
  // of a value.
  std::string& method() { return method_; }
  std::vector<Value>& params() { return params_; }
  bool isFault() const { return fault_; }

 private:
  enum class Kind {
    METHOD_CALL,
    METHOD_NAME,
    METHOD_RESPONSE,
    PARAMS,
    PARAM,
    FAULT,
    VALUE,
    SCALAR,
    ARRAY,
    DATA,
    STRUCT,
    MEMBER,
    NAME,
  };

  // One open element. All kinds share this layout and use only some of it: text gathers
  // characters, items serves data and array, members serves struct, name serves member, and value
  // holds a finished child until the element closes.
  struct Frame {
    Kind kind;
    const char* tag = "";  ///< the element's name (a literal of the tables here)
    Scalar scalar = Scalar::STRING;
    std::string text;
    Value value;
    Value::Array items;
    Value::Struct members;
    std::string name;
    bool has_value = false;  ///< a value, or <data> for an array, or <methodName>
    bool has_name = false;   ///< a member's <name>, or a message's <params> or <fault>
  };

  // Keeps the first reason only, since later ones may just follow from it.
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  // Growing the stack can move the frames, so references to a frame taken before this call must
  // not be used after it.
  void push(Kind kind, const char* tag) {
    stack_.emplace_back();
    stack_.back().kind = kind;
    stack_.back().tag = tag;
  }

  // Checks a new element against its parent. An accepted element is pushed and the function
  // returns; whatever breaks out of the switch reaches the error at the end.
  void open(const char* tag) {
    const std::string_view name(tag);
    if (stack_.empty()) {
      if (root_ == Root::CALL && name == "methodCall") return push(Kind::METHOD_CALL, "methodCall");
      if (root_ == Root::RESPONSE && name == "methodResponse") {
        return push(Kind::METHOD_RESPONSE, "methodResponse");
      }
      return fail(std::string("<") + tag + "> is no XML-RPC message");
    }
    Frame& parent = stack_.back();
    switch (parent.kind) {
      case Kind::METHOD_CALL:
        if (name == "methodName" && !parent.has_value && !parent.has_name) {
          parent.has_value = true;
          return push(Kind::METHOD_NAME, "methodName");
        }
        // The method name has to come first. The params element may be missing, which makes a call
        // without parameters, but it may not come twice.
        if (name == "params" && parent.has_value && !parent.has_name) {
          parent.has_name = true;
          return push(Kind::PARAMS, "params");
        }
        break;
      case Kind::METHOD_RESPONSE:
        if (parent.has_name) break;
        parent.has_name = true;
        if (name == "params") return push(Kind::PARAMS, "params");
        if (name == "fault") return push(Kind::FAULT, "fault");
        break;
      case Kind::PARAMS:
        if (name == "param") return push(Kind::PARAM, "param");
        break;
      case Kind::PARAM:
      case Kind::FAULT:
        if (name == "value" && !parent.has_value) return push(Kind::VALUE, "value");
        break;
      case Kind::DATA:
        if (name == "value") return push(Kind::VALUE, "value");
        break;
      case Kind::MEMBER:
        if (name == "name" && !parent.has_name) return push(Kind::NAME, "name");
        // A member's name must precede its value. The flag is set when the name element closes,
        // not when it opens.
        if (name == "value" && parent.has_name && !parent.has_value) {
          return push(Kind::VALUE, "value");
        }
        break;
      case Kind::VALUE:
        // A value takes one type element, so a second one beside it ends in the error below.
        if (parent.has_value) break;
        parent.has_value = true;
        if (name == "array") return push(Kind::ARRAY, "array");
        if (name == "struct") return push(Kind::STRUCT, "struct");
        for (const ScalarName& scalar : SCALARS) {
          if (name == scalar.name) {
            push(Kind::SCALAR, scalar.name);
            // Reached through the stack, because push() may have left the parent reference
            // dangling.
            stack_.back().scalar = scalar.scalar;
            return;
          }
        }
        break;
      case Kind::ARRAY:
        if (name == "data" && !parent.has_value) {
          parent.has_value = true;
          return push(Kind::DATA, "data");
        }
        break;
      case Kind::STRUCT:
        if (name == "member") return push(Kind::MEMBER, "member");
        break;
      case Kind::METHOD_NAME:
      case Kind::NAME:
      case Kind::SCALAR:
        break;
    }
    fail(std::string("<") + tag + "> inside <" + parent.tag + ">");
  }

  // After a failure this still returns a nil, which the parent stores; the recorded error keeps
  // the message from being used.
  Value scalarValue(Frame& frame) {
    switch (frame.scalar) {
      case Scalar::INT: {
        std::int64_t n = 0;
        // Read as 64 bits first, so 2147483648 is seen as too large instead of wrapping to a
        // negative number.
        if (!readInteger(frame.text, &n) || n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
          fail(std::string("<") + frame.tag + "> is not a 32-bit integer: '" + frame.text + "'");
          return Value();
        }
        return Value(Value::Int(static_cast<std::int32_t>(n)));
      }
      case Scalar::I8: {
        std::int64_t n = 0;
        if (!readInteger(frame.text, &n)) {
          fail(std::string("<") + frame.tag + "> is not a 64-bit integer: '" + frame.text + "'");
          return Value();
        }
        return Value(Value::I8(n));
      }
      case Scalar::BOOLEAN: {
        const std::string_view text = trimmed(frame.text);
        if (text != "0" && text != "1") {
          fail("<boolean> is neither 0 nor 1: '" + frame.text + "'");
          return Value();
        }
        return Value(text == "1");
      }
      case Scalar::DOUBLE: {
        double d = 0.0;
        if (!readDouble(frame.text, &d)) {
          fail("<double> is not a finite decimal number: '" + frame.text + "'");
          return Value();
        }
        return Value(d);
      }
      case Scalar::STRING:
        // Strings are not trimmed: leading and trailing whitespace belongs to the value.
        return Value(std::move(frame.text));
      case Scalar::NIL:
        if (!blank(frame.text)) fail(std::string("<") + frame.tag + "> holds text");
        return Value();
      case Scalar::DATETIME:
        if (!plausibleDateTime(frame.text)) fail("<dateTime.iso8601> is not a date and time");
        // The nil returned below only fills the place; both users of the reader check this flag
        // before they take the parameters.
        unsupported_ = true;
        return Value();
      case Scalar::BASE64:
        if (!plausibleBase64(frame.text)) fail("<base64> holds other characters");
        unsupported_ = true;
        return Value();
    }
    return Value();
  }

  void close() {
    // Read in place, then dropped: nothing is pushed meanwhile, so both stay put.
    struct Pop {
      std::vector<Frame>& stack;
      // A destructor pops the frame on every way out, early returns and exceptions included.
      ~Pop() { stack.pop_back(); }
    } pop{stack_};
    Frame& frame = stack_.back();
    // Null only for the message element at the bottom of the stack, and the two cases for it do
    // not use the parent.
    Frame* parent = stack_.size() > 1 ? &stack_[stack_.size() - 2] : nullptr;
    switch (frame.kind) {
      case Kind::METHOD_CALL:
        if (!frame.has_value) fail("<methodCall> without <methodName>");
        return;
      case Kind::METHOD_RESPONSE:
        if (!frame.has_name) fail("<methodResponse> without <params> or <fault>");
        return;
      case Kind::METHOD_NAME:
        method_ = std::move(frame.text);
        return;
      case Kind::PARAMS:
        // A call may have any number of parameters. A fault response has no params element and
        // does not come through here.
        if (root_ == Root::RESPONSE && params_.size() != 1) {
          fail("a response holds one parameter");
        }
        return;
      case Kind::PARAM:
      case Kind::FAULT:
        if (!frame.has_value) return fail(std::string("<") + frame.tag + "> without <value>");
        // The fault's value goes into the parameters as well, so a count of one does not mean
        // success; decodeResponse() has to ask isFault() too.
        fault_ = frame.kind == Kind::FAULT;
        params_.push_back(std::move(frame.value));
        return;
      case Kind::SCALAR:
        parent->value = scalarValue(frame);
        return;
      case Kind::VALUE: {
        // The text is all that stood directly inside the element, indentation included. Beside a
        // type element it must be blank; without one it is the string itself, so an empty value
        // element gives an empty string.
        Value value;
        if (!frame.has_value) {
          value = Value(std::move(frame.text));  // a bare value is a string
        } else if (!blank(frame.text)) {
          return fail("text beside the type inside <value>");
        } else {
          value = std::move(frame.value);
        }
        // A data element may hold many values and is not marked. Param, fault and member take one,
        // and open() refuses a second by this flag.
        parent->has_value = parent->kind != Kind::DATA;
        if (parent->kind == Kind::DATA) {
          parent->items.push_back(std::move(value));
        } else {
          parent->value = std::move(value);
        }
        return;
      }
      case Kind::ARRAY:
        if (!frame.has_value) return fail("<array> without <data>");
        parent->value = Value(std::move(frame.items));
        return;
      case Kind::DATA:
        // For an array of 1 and 2, both values were collected in the data frame. They move to the
        // array frame here and become one Value when that closes.
        parent->items = std::move(frame.items);
        return;
      case Kind::STRUCT:
        parent->value = Value(std::move(frame.members));
        return;
      case Kind::MEMBER:
        if (!frame.has_value) return fail("<member> without <name> and <value>");
        parent->members.emplace(std::move(frame.name), std::move(frame.value));
        return;
      case Kind::NAME:
        parent->name = std::move(frame.text);
        parent->has_name = true;
        return;
    }
  }

  Root root_;
  std::vector<Frame> stack_;
  std::string error_;
  bool unsupported_ = false;
  bool fault_ = false;
  std::string method_;
  std::vector<Value> params_;
};

// ---------------------------------------------------------------------------------------
// Calling

/// A fault to answer with.
struct Fault {
  int code;
  std::string text;
};

Value listMethods() {
  auto names = tq3_xmlrpc::Registry::instance().names();
  const auto& own = systemMethodNames();
  names.insert(names.end(), own.begin(), own.end());
  std::sort(names.begin(), names.end());
  // unique() drops only neighbours that are equal, so the sort must come first. A name both
  // registered and built in is then listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Value::Array items;
  items.reserve(names.size());
  for (auto& name : names) items.emplace_back(std::move(name));
  return Value(std::move(items));
}

bool isSystemMethod(const std::string& name) {
  const auto& own = systemMethodNames();
  return std::find(own.begin(), own.end(), name) != own.end();
}

// Must agree with dispatch() on what can be called, since introspection reports existence from
// here.
bool answers(const std::string& name) {
  return isSystemMethod(name) || tq3_xmlrpc::Registry::instance().contains(name);
}

Value introspect(const std::string& method, const std::vector<Value>& params) {
  if (method == "system.listMethods") {
    if (!params.empty()) throw Fault{fault_code::TYPE, "system.listMethods takes no parameter"};
    return listMethods();
  }
  if (params.size() != 1 || params[0].type() != Value::Type::STRING) {
    throw Fault{fault_code::TYPE, method + " takes one parameter, a method name (string)"};
  }
  const std::string& name = params[0].asString();
  // Answered before the check for unknown names, because here an unknown name is a proper question
  // with the answer false.
  if (method == "system.methodExist") return Value(answers(name));
  if (!answers(name)) throw Fault{fault_code::NO_SUCH_METHOD, "no method '" + name + "'"};
  const MethodDoc* doc = findMethodDoc(name);
  if (method == "system.methodHelp") return Value(doc ? doc->help : std::string());
  // Introspection's answer for a method whose signature is not known.
  if (!doc) return Value("undef");
  // Any system method not matched above arrives here and gets a signature answer, so a new one
  // needs its own branch earlier. The result is a list of signatures, here with a single entry.
  Value::Array types;
  for (const auto& type : doc->signature) types.emplace_back(type);
  Value::Array signatures;
  signatures.emplace_back(std::move(types));
  return Value(std::move(signatures));
}

Value dispatch(const std::string& method, std::vector<Value> params) {
  try {
    // System names come first, so a registered method of the same name is not reached.
    if (isSystemMethod(method)) return introspect(method, params);
    return tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params(std::move(params)));
  } catch (const Fault&) {
    // Fault is no std::exception, so without this handler the last one would replace its code and
    // text with a general failure.
    throw;
  } catch (const tq3_xmlrpc::UnknownMethod& e) {
    throw Fault{fault_code::NO_SUCH_METHOD, e.what()};
  } catch (const tq3_xmlrpc::ParamError& e) {
    throw Fault{fault_code::TYPE, e.what()};
  } catch (const std::exception& e) {
    throw Fault{fault_code::INTERNAL, e.what()};
  } catch (...) {
    throw Fault{fault_code::INTERNAL, "method failed"};
  }
}

// Expects a verdict other than OK. Refused content, excess depth and malformed XML get different
// fault codes, so a client can tell them apart.
std::string refusal(const tolvan_support::XmlScreenResult& screened, std::size_t max_depth) {
  switch (screened.verdict) {
    case tolvan_support::XmlVerdict::NOT_UTF8:
      return faultResponse(fault_code::REFUSED,
                           "request refused: the body is not UTF-8 text (it holds a NUL byte)");
    case tolvan_support::XmlVerdict::DECLARATION:
      return faultResponse(fault_code::REFUSED,
                           "request refused: XML-RPC takes no DOCTYPE or entity declarations");
    case tolvan_support::XmlVerdict::TOO_DEEP:
      return faultResponse(fault_code::LIMIT, "request refused: elements nested deeper than " +
                                                  std::to_string(max_depth));
    case tolvan_support::XmlVerdict::MALFORMED:
    case tolvan_support::XmlVerdict::OK:
      break;
  }
  return faultResponse(fault_code::PARSE,
                       "cannot read the call: " + tolvan_support::describe(screened, max_depth));
}

}  // namespace

std::string answerXmlRpc(std::string_view body, std::size_t max_depth) {
  try {
    MessageReader reader(MessageReader::Root::CALL);
    const tolvan_support::XmlScreenResult screened =
        tolvan_support::screenXml(body, max_depth, &reader);
    // Comes before the reader's error: after a failed screen the reader may have seen only part of
    // the body, and an empty error would prove nothing.
    if (!screened.ok()) return refusal(screened, max_depth);
    if (!reader.error().empty()) {
      return faultResponse(fault_code::PARSE, "cannot read the call: " + reader.error());
    }
    if (reader.unsupported()) {
      return faultResponse(fault_code::TYPE, "unsupported XML-RPC value type");
    }
    try {
      const Value result = dispatch(reader.method(), std::move(reader.params()));
      return resultResponse(result);
    } catch (const Fault& fault) {
      return faultResponse(fault.code, fault.text);
    } catch (const Unwritable& e) {
      // Only writing the result leads here, because dispatch() turns whatever a method throws into
      // a Fault.
      return faultResponse(fault_code::INTERNAL, std::string("cannot answer: ") + e.what());
    }
  } catch (...) {
  }
  // Last resort (out of memory, most likely).
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><int>-500</int></value></member>"
         "<member><name>faultString</name><value><string>internal error</string></value>"
         "</member></struct></value></fault></methodResponse>\r\n";
}

// Unlike answerXmlRpc(), this lets Unwritable out to the caller, as a std::invalid_argument, when
// the name or a parameter cannot be written in XML.
std::string encodeCall(const std::string& method, const std::vector<Value>& params) {
  std::string xml = XML_DECLARATION;
  xml += "<methodCall><methodName>";
  appendEscaped(xml, method);
  xml += "</methodName><params>";
  for (const Value& param : params) {
    xml += "<param>";
    appendValue(xml, param);
    xml += "</param>";
  }
  xml += "</params></methodCall>\r\n";
  return xml;
}

// A fault, an unreadable body and an unsupported type all give none, so the caller cannot tell
// them apart.
boost::optional<Value> decodeResponse(std::string_view body, std::size_t max_depth) {
  MessageReader reader(MessageReader::Root::RESPONSE);
  if (!tolvan_support::screenXml(body, max_depth, &reader).ok() || !reader.error().empty() ||
      reader.unsupported() || reader.isFault() || reader.params().size() != 1) {
    return boost::none;
  }
  return std::move(reader.params().front());
}

}  // namespace tolvan_sim
