#include "tq3_program_api/arg_provider.h"
#include "tolvan_support/system_text.h"
#include "tolvan_support/xml_screen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tq3_program_api {
namespace {

// getLoad() and addLoad() walk this table by index, so its order must match the layout of
// Load::values(): mass, x to z, then the six inertia terms.
constexpr std::array<const char*, 10> LOAD_FIELDS = {"mass", "x",  "y",  "z",  "xx",
                                                     "yy",   "zz", "xy", "xz", "yz"};
// Property trees keep XML attributes under an `<xmlattr>` child, so this path reaches the `type`
// attribute of an `arg` element.
constexpr const char* TYPE_ATTR = "<xmlattr>.type";

std::string withArticle(const std::string& type) {
  const bool vowel = !type.empty() && std::string("aeiou").find(type[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + type;
}

// The index is printed as given, counted from zero. The error is returned, not thrown, so the
// throw stays visible at the call.
PlatformError argError(std::size_t index, const std::string& reason) {
  return PlatformError("argument " + std::to_string(index) + ": " + reason);
}

// Pretty-printed XML puts whitespace around the text; numbers and flags ignore it.
std::string_view trimmed(const std::string& text) {
  const char* ws = " \t\r\n";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(ws);
  // The view points into `text`, so the caller's string must outlive it.
  return std::string_view(text).substr(first, last - first + 1);
}

// OUT_OF_RANGE is kept apart so that getInt() can tell a well-formed number that does not fit from
// text that is no number.
enum class Parse { OK, MALFORMED, OUT_OF_RANGE };

// The whole text must be the number: trailing junk is malformed, not ignored.
template <typename T>
Parse parseWhole(std::string_view text, T& out) {
  // from_chars takes no leading plus, so one is stripped here. The check after it keeps "+-5" from
  // reading as -5; "++5" fails later on its second plus.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return Parse::MALFORMED;
    }
  }
  if (text.empty()) {
    return Parse::MALFORMED;
  }
  const char* end = text.data() + text.size();
  // `ptr` is the first character not consumed: "12abc" stops at the a and is malformed. On
  // overflow it still moves past all the digits, so an oversized number reaches `end` and is
  // reported as OUT_OF_RANGE.
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Parse::MALFORMED;
  }
  return ec == std::errc() ? Parse::OK : Parse::OUT_OF_RANGE;
}

// Accepts any number from_chars reads in general format, including "inf" and "nan", so that
// every tree ArgTreeBuilder writes reads back; whether a load is usable is Load::valid().
bool parseDouble(const std::string& text, double& out) {
  // A double too large to represent, such as 1e999, is refused just like malformed text.
  return parseWhole(trimmed(text), out) == Parse::OK;
}

std::string formatDouble(double value) {
  // to_chars without a precision writes the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer has room to spare.
  std::array<char, 64> buf{};
  const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), ptr) : std::string("nan");
}

}  // namespace

// --- ArgProviderXml ---

ArgProviderXml::ArgProviderXml(const ptree& tree) {
  for (const auto& child : tree) {
    // Other children, such as attributes or XML comments, are skipped and do not shift the
    // argument indexes.
    if (child.first == "arg") {
      args_.push_back(child.second);
    }
  }
}

std::size_t ArgProviderXml::getArgCount() const { return args_.size(); }

const ptree& ArgProviderXml::arg(std::size_t index, const char* type) const {
  if (index >= args_.size()) {
    const std::size_t n = args_.size();
    throw argError(
        index, "missing (" + std::to_string(n) + (n == 1 ? " argument" : " arguments") + " given)");
  }
  const ptree& a = args_[index];
  const auto declared = a.get_optional<std::string>(TYPE_ATTR);
  // An argument with no type attribute passes for any requested type; the getter's own parsing
  // then decides. A declared type must match exactly: getDouble() refuses an argument declared
  // "int".
  if (declared && *declared != type) {
    // This list only picks the message: a known type that differs gives "argument 0: is a double,
    // not an int", anything else "unknown type".
    static const std::array<std::string, 5> known = {"bool", "int", "double", "string", "load"};
    bool is_known = false;
    for (const auto& k : known) {
      is_known = is_known || k == *declared;
    }
    if (!is_known) {
      throw argError(index, "unknown type '" + *declared + "'");
    }
    throw argError(index, "is " + withArticle(*declared) + ", not " + withArticle(type));
  }
  return a;
}

bool ArgProviderXml::getBool(std::size_t index) const {
  const std::string& text = arg(index, "bool").data();
  const std::string_view t = trimmed(text);
  // The comparison is case-sensitive, so "True" is refused.
  if (t == "true" || t == "1") {
    return true;
  }
  if (t == "false" || t == "0") {
    return false;
  }
  throw argError(index, "expected a bool, got '" + text + "'");
}

int ArgProviderXml::getInt(std::size_t index) const {
  const std::string& text = arg(index, "int").data();
  std::int32_t value = 0;
  switch (parseWhole(trimmed(text), value)) {
    case Parse::OK:
      return value;
    // 2147483648 ends up here: every digit was read, but the value is one past the largest 32-bit
    // int.
    case Parse::OUT_OF_RANGE:
      throw argError(index, "expected an int, got '" + text + "' (outside 32 bits)");
    case Parse::MALFORMED:
      break;
  }
  throw argError(index, "expected an int, got '" + text + "'");
}

double ArgProviderXml::getDouble(std::size_t index) const {
  const std::string& text = arg(index, "double").data();
  double value = 0.0;
  if (!parseDouble(text, value)) {
    throw argError(index, "expected a double, got '" + text + "'");
  }
  return value;
}

// Unlike numbers and flags, a string is returned untrimmed, since whitespace may be part of it.
std::string ArgProviderXml::getString(std::size_t index) const {
  return arg(index, "string").data();
}

Load ArgProviderXml::getLoad(std::size_t index) const {
  const ptree& a = arg(index, "load");
  std::array<double, 10> values{};
  for (std::size_t i = 0; i < LOAD_FIELDS.size(); ++i) {
    const auto field = a.get_child_optional(LOAD_FIELDS[i]);
    if (!field) {
      throw argError(index, std::string("load field '") + LOAD_FIELDS[i] + "' missing");
    }
    if (!parseDouble(field->data(), values[i])) {
      throw argError(index, std::string("load field '") + LOAD_FIELDS[i] +
                                "': expected a number, got '" + field->data() + "'");
    }
  }
  // All ten fields must be present and numeric, but their values are not judged: a negative mass
  // passes here and makes Load::valid() false.
  return Load::fromValues(values);
}

// Only an absent argument gives none. One that is present but has the wrong type or a bad field
// still throws.
boost::optional<Load> ArgProviderXml::getLoadOptional(std::size_t index) const {
  if (index >= args_.size()) {
    return boost::none;
  }
  return getLoad(index);
}

// --- ArgTreeBuilder ---

ArgTreeBuilder& ArgTreeBuilder::addBool(bool value) {
  return addRaw(value ? "true" : "false", "bool");
}

ArgTreeBuilder& ArgTreeBuilder::addInt(int value) { return addRaw(std::to_string(value), "int"); }

ArgTreeBuilder& ArgTreeBuilder::addDouble(double value) {
  return addRaw(formatDouble(value), "double");
}

ArgTreeBuilder& ArgTreeBuilder::addString(const std::string& value) {
  return addRaw(value, "string");
}

ArgTreeBuilder& ArgTreeBuilder::addLoad(const Load& load) {
  ptree a;
  a.put(TYPE_ATTR, "load");
  // A load without a value is written as ten zeros, so it reads back as a load that has a value,
  // with mass 0.
  const std::array<double, 10> values = load.hasValue() ? load.values() : std::array<double, 10>{};
  for (std::size_t i = 0; i < LOAD_FIELDS.size(); ++i) {
    // add_child with a plain name: field names contain no path separator.
    a.add_child(LOAD_FIELDS[i], ptree(formatDouble(values[i])));
  }
  tree_.push_back(ptree::value_type("arg", a));
  return *this;
}

ArgTreeBuilder& ArgTreeBuilder::addRaw(const std::string& text, const std::string& type) {
  ptree a(text);
  // With an empty type the attribute is left out, and the argument then passes the type check of
  // any getter.
  if (!type.empty()) {
    a.put(TYPE_ATTR, type);
  }
  // push_back rather than add(): the text is data, never parsed as a path.
  tree_.push_back(ptree::value_type("arg", a));
  return *this;
}

// --- files ---

namespace {

// Builds the tree as the property tree's XML reader does (each element a child under its
// name, attributes under "<xmlattr>", text added to the element's data), from the screen's
// one pass, so that what is checked is what is read.
class TreeBuilder : public tolvan_support::XmlHandler {
 public:
  TreeBuilder() { open_.push_back(&doc_); }

  void startElement(const char* name, const char** attributes) override {
    ptree& element = open_.back()->push_back(ptree::value_type(name, ptree()))->second;
    if (attributes[0] != nullptr) {
      ptree& listed = element.push_back(ptree::value_type("<xmlattr>", ptree()))->second;
      for (const char** a = attributes; *a != nullptr; a += 2) {
        listed.push_back(ptree::value_type(a[0], ptree(a[1])));
      }
    }
    open_.push_back(&element);
  }
  void endElement(const char*) override { open_.pop_back(); }
  void text(const char* data, std::size_t size) override {
    open_.back()->data().append(data, size);
  }

  ptree& doc() { return doc_; }

 private:
  ptree doc_;
  std::vector<ptree*> open_;
};

// What is refused and why, for a message that names the file once.
std::string refusalOf(const tolvan_support::XmlScreenResult& screened) {
  using tolvan_support::XmlVerdict;
  const std::string at = " refused at line " + std::to_string(screened.line) + ": ";
  switch (screened.verdict) {
    case XmlVerdict::DECLARATION:
      return at +
             "it holds a DOCTYPE or entity declaration, which an argument file may not "
             "(entities can expand without bound or read other files)";
    case XmlVerdict::NOT_UTF8:
      return at + "it holds a NUL byte, which no text in these encodings holds";
    case XmlVerdict::TOO_DEEP:
      return at + "elements nested deeper than " + std::to_string(MAX_ARG_TREE_DEPTH) +
             " levels, which an argument tree never needs";
    case XmlVerdict::ENCODING:
      return at + "it declares the encoding '" + screened.reason +
             "', which is not read (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are)";
    case XmlVerdict::MALFORMED:
    case XmlVerdict::OK:
      break;
  }
  return ": " + tolvan_support::describe(screened, MAX_ARG_TREE_DEPTH);
}

}  // namespace

ptree parseArgTreeXml(const std::string& text, const std::string& source) {
  if (text.size() > MAX_ARG_FILE_BYTES) {
    throw PlatformError(source + ": larger than " + std::to_string(MAX_ARG_FILE_BYTES) + " bytes");
  }
  // A recursive reader would overflow the stack on a deep file, and a general one takes
  // declarations it should not: the screen reads the file, and the tree is built as it
  // goes. A file in UTF-8 or declaring no encoding is taken as bytes (text that is not
  // UTF-8 is repaired where it is shown, not refused); one declaring another encoding the
  // screen knows is read in it.
  TreeBuilder builder;
  const tolvan_support::XmlScreenResult screened =
      tolvan_support::screenXml(text, MAX_ARG_TREE_DEPTH, &builder, tolvan_support::XmlBytes::ANY);
  if (!screened.ok()) throw PlatformError(source + refusalOf(screened));
  const auto args = builder.doc().get_child_optional("args");
  if (!args) {
    throw PlatformError(source + " has no <args> root");
  }
  return *args;
}

ptree readArgTreeFile(const std::string& path) {
  const std::string source = "argument file '" + path + "'";
  // Non-blocking, so that a FIFO cannot hold the open; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw PlatformError("cannot read " + source + ": " + tolvan_support::errnoText(errno));
  }
  std::string text;
  // The checks below record their refusal here instead of throwing, so control reaches the close()
  // first. The text is built at once because close() may change errno.
  std::string refusal;
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (::fstat(fd, &st) != 0) {
    refusal = std::string("cannot read ") + source + ": " + tolvan_support::errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = source + " is not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > MAX_ARG_FILE_BYTES) {
    refusal = source + ": larger than " + std::to_string(MAX_ARG_FILE_BYTES) + " bytes";
  } else {
    // Read at most one byte past the cap: a file that grows meanwhile is refused too.
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        refusal = std::string("cannot read ") + source + ": " + tolvan_support::errnoText(errno);
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      // Checked after each block, so `text` never holds more than the cap plus one buffer.
      if (text.size() > MAX_ARG_FILE_BYTES) {
        refusal = source + ": larger than " + std::to_string(MAX_ARG_FILE_BYTES) + " bytes";
        break;
      }
    }
  }
  ::close(fd);
  if (!refusal.empty()) throw PlatformError(refusal);
  return parseArgTreeXml(text, source);
}

}  // namespace tq3_program_api
