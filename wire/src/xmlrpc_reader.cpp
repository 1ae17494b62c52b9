#include "tolvan_wire/xmlrpc_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// ---------------------------------------------------------------------------------------
// Reading values

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  return read.ec == std::errc() && read.ptr == end;
}

/// A decimal number, optionally with a fraction and an exponent; finite. No "inf", "nan"
/// or hexadecimal.
bool readDouble(std::string_view text, double* value) {
  text = trimmed(text);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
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
  return read.ec == std::errc() && read.ptr == end && std::isfinite(*value);
}

/// YYYYMMDDTHH:MM:SS with an optional fraction, or the same with dashes in the date.
bool plausibleDateTime(std::string_view text) {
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
  enum class Root { CALL, RESPONSE };
  explicit MessageReader(Root root) : root_(root) { stack_.reserve(16); }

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

  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  void push(Kind kind, const char* tag) {
    stack_.emplace_back();
    stack_.back().kind = kind;
    stack_.back().tag = tag;
  }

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
        if (name == "value" && parent.has_name && !parent.has_value) {
          return push(Kind::VALUE, "value");
        }
        break;
      case Kind::VALUE:
        if (parent.has_value) break;
        parent.has_value = true;
        if (name == "array") return push(Kind::ARRAY, "array");
        if (name == "struct") return push(Kind::STRUCT, "struct");
        for (const ScalarName& scalar : SCALARS) {
          if (name == scalar.name) {
            push(Kind::SCALAR, scalar.name);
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

  Value scalarValue(Frame& frame) {
    switch (frame.scalar) {
      case Scalar::INT: {
        std::int64_t n = 0;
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
        return Value(std::move(frame.text));
      case Scalar::NIL:
        if (!blank(frame.text)) fail(std::string("<") + frame.tag + "> holds text");
        return Value();
      case Scalar::DATETIME:
        if (!plausibleDateTime(frame.text)) fail("<dateTime.iso8601> is not a date and time");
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
      ~Pop() { stack.pop_back(); }
    } pop{stack_};
    Frame& frame = stack_.back();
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
        if (root_ == Root::RESPONSE && params_.size() != 1) {
          fail("a response holds one parameter");
        }
        return;
      case Kind::PARAM:
      case Kind::FAULT:
        if (!frame.has_value) return fail(std::string("<") + frame.tag + "> without <value>");
        fault_ = frame.kind == Kind::FAULT;
        params_.push_back(std::move(frame.value));
        return;
      case Kind::SCALAR:
        parent->value = scalarValue(frame);
        return;
      case Kind::VALUE: {
        Value value;
        if (!frame.has_value) {
          value = Value(std::move(frame.text));  // a bare value is a string
        } else if (!blank(frame.text)) {
          return fail("text beside the type inside <value>");
        } else {
          value = std::move(frame.value);
        }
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

}  // namespace

tolvan_support::XmlScreenResult readXmlRpc(std::string_view body, std::size_t max_depth,
                                           XmlRpcRoot root, XmlRpcMessage* message) {
  MessageReader reader(root == XmlRpcRoot::CALL ? MessageReader::Root::CALL
                                                : MessageReader::Root::RESPONSE);
  tolvan_support::XmlScreenResult screened = tolvan_support::screenXml(body, max_depth, &reader);
  message->error = reader.error();
  message->unsupported = reader.unsupported();
  message->fault = reader.isFault();
  message->method = std::move(reader.method());
  message->params = std::move(reader.params());
  return screened;
}

}  // namespace tolvan_sim
