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

  bool pushed(Kind kind, const char* tag) {
    push(kind, tag);
    return true;
  }

  void open(const char* tag) {
    const std::string_view name(tag);
    if (stack_.empty()) return openRoot(tag);
    Frame& parent = stack_.back();
    if (!openInMessage(parent, name) && !openInValue(parent, name)) {
      fail(std::string("<") + tag + "> inside <" + parent.tag + ">");
    }
  }

  void openRoot(const char* tag) {
    const std::string_view name(tag);
    if (root_ == Root::CALL && name == "methodCall") return push(Kind::METHOD_CALL, "methodCall");
    if (root_ == Root::RESPONSE && name == "methodResponse") {
      return push(Kind::METHOD_RESPONSE, "methodResponse");
    }
    fail(std::string("<") + tag + "> is no XML-RPC message");
  }

  // An element of the message's frame (its name, its parameters, a fault): true when it is
  // one that may stand inside `parent` (and was pushed).
  bool openInMessage(Frame& parent, std::string_view name) {
    switch (parent.kind) {
      case Kind::METHOD_CALL:
        if (name == "methodName" && !parent.has_value && !parent.has_name) {
          parent.has_value = true;
          return pushed(Kind::METHOD_NAME, "methodName");
        }
        if (name == "params" && parent.has_value && !parent.has_name) {
          parent.has_name = true;
          return pushed(Kind::PARAMS, "params");
        }
        return false;
      case Kind::METHOD_RESPONSE:
        if (parent.has_name) return false;
        parent.has_name = true;
        if (name == "params") return pushed(Kind::PARAMS, "params");
        if (name == "fault") return pushed(Kind::FAULT, "fault");
        return false;
      case Kind::PARAMS:
        return name == "param" && pushed(Kind::PARAM, "param");
      case Kind::PARAM:
      case Kind::FAULT:
        return name == "value" && !parent.has_value && pushed(Kind::VALUE, "value");
      default:
        return false;
    }
  }

  // An element of a value (its type, an array's data, a struct's members): true when it is
  // one that may stand inside `parent` (and was pushed).
  bool openInValue(Frame& parent, std::string_view name) {
    switch (parent.kind) {
      case Kind::DATA:
        return name == "value" && pushed(Kind::VALUE, "value");
      case Kind::MEMBER:
        if (name == "name" && !parent.has_name) return pushed(Kind::NAME, "name");
        return name == "value" && parent.has_name && !parent.has_value &&
               pushed(Kind::VALUE, "value");
      case Kind::VALUE:
        if (parent.has_value) return false;
        parent.has_value = true;
        return openType(name);
      case Kind::ARRAY:
        if (name != "data" || parent.has_value) return false;
        parent.has_value = true;
        return pushed(Kind::DATA, "data");
      case Kind::STRUCT:
        return name == "member" && pushed(Kind::MEMBER, "member");
      default:
        return false;
    }
  }

  // The type inside a <value>.
  bool openType(std::string_view name) {
    if (name == "array") return pushed(Kind::ARRAY, "array");
    if (name == "struct") return pushed(Kind::STRUCT, "struct");
    for (const ScalarName& scalar : SCALARS) {
      if (name == scalar.name) {
        push(Kind::SCALAR, scalar.name);
        stack_.back().scalar = scalar.scalar;
        return true;
      }
    }
    return false;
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
    if (!closeInMessage(frame)) closeInValue(frame, *parent);
  }

  // Ends an element of the message's frame; false when `frame` is none.
  bool closeInMessage(Frame& frame) {
    switch (frame.kind) {
      case Kind::METHOD_CALL:
        if (!frame.has_value) fail("<methodCall> without <methodName>");
        return true;
      case Kind::METHOD_RESPONSE:
        if (!frame.has_name) fail("<methodResponse> without <params> or <fault>");
        return true;
      case Kind::METHOD_NAME:
        method_ = std::move(frame.text);
        return true;
      case Kind::PARAMS:
        if (root_ == Root::RESPONSE && params_.size() != 1) {
          fail("a response holds one parameter");
        }
        return true;
      case Kind::PARAM:
      case Kind::FAULT:
        if (!frame.has_value) {
          fail(std::string("<") + frame.tag + "> without <value>");
          return true;
        }
        fault_ = frame.kind == Kind::FAULT;
        params_.push_back(std::move(frame.value));
        return true;
      default:
        return false;
    }
  }

  // Ends an element of a value, handing what it read to `parent`.
  void closeInValue(Frame& frame, Frame& parent) {
    switch (frame.kind) {
      case Kind::SCALAR:
        parent.value = scalarValue(frame);
        return;
      case Kind::VALUE:
        return closeValue(frame, parent);
      case Kind::ARRAY:
        if (!frame.has_value) return fail("<array> without <data>");
        parent.value = Value(std::move(frame.items));
        return;
      case Kind::DATA:
        parent.items = std::move(frame.items);
        return;
      case Kind::STRUCT:
        parent.value = Value(std::move(frame.members));
        return;
      case Kind::MEMBER:
        if (!frame.has_value) return fail("<member> without <name> and <value>");
        parent.members.emplace(std::move(frame.name), std::move(frame.value));
        return;
      case Kind::NAME:
        parent.name = std::move(frame.text);
        parent.has_name = true;
        return;
      default:
        return;
    }
  }

  void closeValue(Frame& frame, Frame& parent) {
    Value value;
    if (!frame.has_value) {
      value = Value(std::move(frame.text));  // a bare value is a string
    } else if (!blank(frame.text)) {
      return fail("text beside the type inside <value>");
    } else {
      value = std::move(frame.value);
    }
    parent.has_value = parent.kind != Kind::DATA;
    if (parent.kind == Kind::DATA) {
      parent.items.push_back(std::move(value));
    } else {
      parent.value = std::move(value);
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

// The commonest calls read without the screen: a plain declaration (as the screen's own
// plain reading takes it), <methodCall>, a <methodName> of printable ASCII, and parameters
// that are each one <int>, <i4>, <double>, <boolean>, plain <string> or <nil/>, with only
// blanks between the elements that hold no text. Such a text is well-formed and holds
// nothing the screen refuses, and reads as the full reading would; anything else (a
// reference, a comment, another type or layout, a value out of range, nesting past the
// limit) makes it give up, and the full reading reads the text instead.
class PlainCall {
 public:
  PlainCall(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  /// Whether the text is such a call; if so, its name and parameters are in *message.
  bool read(XmlRpcMessage* message) {
    if (max_depth_ < 2 || !declaration()) return false;
    outsideBlanks();
    if (!skip("<methodCall>")) return false;
    blanks();
    if (!skip("<methodName>") || !name(&message->method) || !skip("</methodName>")) return false;
    blanks();
    if (skip("<params/>")) {
      blanks();
    } else if (skip("<params>")) {
      if (!params(&message->params) || !skip("</params>")) return false;
      blanks();
    }
    if (!skip("</methodCall>")) return false;
    outsideBlanks();
    return i_ == text_.size();
  }

 private:
  static bool isPlainText(char c) {
    return c == ' ' || c == '\t' || c == '\n' ||
           (c > ' ' && c <= '~' && c != '<' && c != '&' && c != '>');
  }

  bool skip(std::string_view literal) {
    if (text_.substr(i_, literal.size()) != literal) return false;
    i_ += literal.size();
    return true;
  }

  // Blanks between the elements inside the root. A carriage return is left to the full
  // reading there, as the screen's plain reading leaves it; outside the root it is a blank.
  void blanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n')) ++i_;
  }
  void outsideBlanks() {
    while (i_ < text_.size() && isSpace(text_[i_])) ++i_;
  }

  bool declaration() {
    if (!skip("<?xml")) return true;
    if (!skip(" version=\"1.0\"") && !skip(" version='1.0'")) return false;
    if (skip(" encoding=") && !skip("\"UTF-8\"") && !skip("'UTF-8'") && !skip("\"utf-8\"") &&
        !skip("'utf-8'")) {
      return false;
    }
    while (i_ < text_.size() && text_[i_] == ' ') ++i_;
    return skip("?>");
  }

  // The characters from here on that are `allowed`.
  template <class Allowed>
  std::string_view run(Allowed allowed) {
    const std::size_t from = i_;
    while (i_ < text_.size() && allowed(text_[i_])) ++i_;
    return text_.substr(from, i_ - from);
  }

  bool name(std::string* method) {
    const std::string_view read = run([](char c) { return c > ' ' && isPlainText(c); });
    if (read.empty()) return false;
    method->assign(read);
    return true;
  }

  bool params(std::vector<Value>* values) {
    // methodCall, params, param, value and the type.
    const bool deep_enough = max_depth_ >= 5;
    blanks();
    while (skip("<param>")) {
      blanks();
      Value value;
      if (!deep_enough || !skip("<value>") || !scalar(&value) || !skip("</value>")) return false;
      blanks();
      if (!skip("</param>")) return false;
      values->push_back(std::move(value));
      blanks();
    }
    return true;
  }

  bool scalar(Value* value) {
    if (skip("<nil/>")) return true;
    const auto number = [](char c) {
      return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    };
    std::int64_t n = 0;
    const char* integer_end = skip("<int>") ? "</int>" : skip("<i4>") ? "</i4>" : nullptr;
    if (integer_end != nullptr) {
      if (!readInteger(run(number), &n) || n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::int32_t>::max() || !skip(integer_end)) {
        return false;
      }
      *value = Value(Value::Int(static_cast<std::int32_t>(n)));
      return true;
    }
    double d = 0.0;
    if (skip("<double>")) {
      if (!readDouble(run(number), &d) || !skip("</double>")) return false;
      *value = Value(d);
      return true;
    }
    if (skip("<boolean>")) {
      const std::string_view digit = run([](char c) { return c == '0' || c == '1'; });
      if (digit.size() != 1 || !skip("</boolean>")) return false;
      *value = Value(digit == "1");
      return true;
    }
    if (!skip("<string>")) return false;
    const std::string_view text = run(isPlainText);
    if (!skip("</string>")) return false;
    *value = Value(std::string(text));
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
};

}  // namespace

tolvan_support::XmlScreenResult readXmlRpc(std::string_view body, std::size_t max_depth,
                                           XmlRpcRoot root, XmlRpcMessage* message) {
  if (root == XmlRpcRoot::CALL) {
    XmlRpcMessage plain;
    if (PlainCall(body, max_depth).read(&plain)) {
      *message = std::move(plain);
      return {};
    }
  }
  return readXmlRpcScreened(body, max_depth, root, message);
}

tolvan_support::XmlScreenResult readXmlRpcScreened(std::string_view body, std::size_t max_depth,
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
