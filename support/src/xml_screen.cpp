#include "tolvan_support/xml_screen.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <expat.h>

namespace tolvan_support {
namespace {

// The parser read the text as Latin-1 and hands on UTF-8: `utf8`'s characters (all below
// U+0100) as the bytes they were read from.
void appendLatin1(const char* utf8, std::size_t size, std::string* out) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 >= size) {
      out->push_back(static_cast<char>(c));
    } else {
      const auto next = static_cast<unsigned char>(utf8[++i]);
      out->push_back(static_cast<char>(((c & 0x03U) << 6U) | (next & 0x3FU)));
    }
  }
}

struct Screen {
  XML_Parser parser;
  XmlHandler* handler;
  std::size_t max_depth;
  // Hand on the bytes the text was read from (XmlBytes::ANY), not the parser's UTF-8.
  bool as_bytes = false;
  std::size_t depth = 0;
  XmlVerdict refusal = XmlVerdict::OK;
  std::string unknown_encoding;
  // For as_bytes: the converted name, attributes and text.
  std::string scratch;
  std::vector<std::string> attribute_texts;
  std::vector<const char*> attribute_list;

  void refuse(XmlVerdict verdict) {
    refusal = verdict;
    XML_StopParser(parser, XML_FALSE);
  }

  const char* bytesOf(const char* utf8, std::string* out) {
    out->clear();
    appendLatin1(utf8, std::strlen(utf8), out);
    return out->c_str();
  }
};

Screen& screenOf(void* data) { return *static_cast<Screen*>(data); }

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  Screen& screen = screenOf(data);
  if (++screen.depth > screen.max_depth) return screen.refuse(XmlVerdict::TOO_DEEP);
  if (screen.handler == nullptr) return;
  if (!screen.as_bytes) return screen.handler->startElement(name, attributes);
  std::size_t count = 0;
  while (attributes[count] != nullptr) ++count;
  if (screen.attribute_texts.size() < count) screen.attribute_texts.resize(count);
  screen.attribute_list.clear();
  for (std::size_t i = 0; i < count; ++i) {
    screen.attribute_list.push_back(screen.bytesOf(attributes[i], &screen.attribute_texts[i]));
  }
  screen.attribute_list.push_back(nullptr);
  screen.handler->startElement(screen.bytesOf(name, &screen.scratch), screen.attribute_list.data());
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  Screen& screen = screenOf(data);
  --screen.depth;
  if (screen.handler == nullptr) return;
  screen.handler->endElement(screen.as_bytes ? screen.bytesOf(name, &screen.scratch) : name);
}

void XMLCALL onText(void* data, const XML_Char* text, int size) {
  Screen& screen = screenOf(data);
  if (screen.handler == nullptr || size <= 0) return;
  if (!screen.as_bytes) return screen.handler->text(text, static_cast<std::size_t>(size));
  screen.scratch.clear();
  appendLatin1(text, static_cast<std::size_t>(size), &screen.scratch);
  screen.handler->text(screen.scratch.data(), screen.scratch.size());
}

// Called for a declared encoding the parser has no table for: refused, by name.
int XMLCALL onUnknownEncoding(void* data, const XML_Char* name, XML_Encoding*) {
  static_cast<Screen*>(data)->unknown_encoding = name != nullptr ? name : "";
  return XML_STATUS_ERROR;
}

bool startsUtf16(std::string_view text) {
  if (text.size() < 2) return false;
  const auto a = static_cast<unsigned char>(text[0]);
  const auto b = static_cast<unsigned char>(text[1]);
  return (a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || (a == '<' && b == 0) ||
         (a == 0 && b == '<');
}

bool sameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reached at "<!DOCTYPE name", before any declaration inside it is read.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  screenOf(data).refuse(XmlVerdict::DECLARATION);
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  screenOf(data).refuse(XmlVerdict::DECLARATION);
}

// One parser per thread, reset for each text: creating one costs a dozen allocations.
struct ThreadParser {
  XML_Parser parser = nullptr;
  bool busy = false;
  ~ThreadParser() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
  XML_Parser take(const char* encoding) {
    if (parser == nullptr) {
      parser = XML_ParserCreate(encoding);
    } else if (XML_ParserReset(parser, encoding) == XML_FALSE) {
      XML_ParserFree(parser);
      parser = XML_ParserCreate(encoding);
    }
    if (parser == nullptr) throw std::bad_alloc();
    return parser;
  }
};

// The salt of expat's hash tables (element and attribute names), random once per process:
// unknown to a client, so it cannot pick names that collide, without gathering entropy
// for every text as expat would.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    std::random_device device;
    unsigned long value = 0;
    while (value == 0) {  // 0 asks expat for a salt of its own
      value = (static_cast<unsigned long>(device()) << 32U) ^ device();
    }
    return value;
  }();
  return salt;
}

// The plainest XML, read without the parser: an optional declaration of version 1.0 in
// UTF-8, elements without attributes, and text of printable ASCII, blanks and line feeds
// without references. Most XML-RPC calls and answers are no more, and the parser's set-up
// and tables cost many times what such a text does. Anything else (a comment, a reference,
// a carriage return, which the parser would turn into a line feed, a NUL byte, a name or
// nesting past the limits) makes it give up, and the parser reads the text instead.
class PlainXml {
 public:
  PlainXml(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  /// Whether the text is that plain; with a handler, its elements and text are handed on
  /// as the parser would. Gives up before handing on anything: call once without a handler
  /// (which notes what it would hand on), then replay() to a handler.
  bool read(XmlHandler* handler) {
    i_ = 0;
    depth_ = 0;
    noted_ = 0;
    if (skip("<?xml")) {
      if (!skip(" version=\"1.0\"") && !skip(" version='1.0'")) return false;
      if (skip(" encoding=")) {
        if (!skip("\"UTF-8\"") && !skip("'UTF-8'") && !skip("\"utf-8\"") && !skip("'utf-8'")) {
          return false;
        }
      }
      while (i_ < text_.size() && text_[i_] == ' ') ++i_;
      if (!skip("?>")) return false;
    }
    bool root_done = false;
    while (i_ < text_.size()) {
      if (text_[i_] != '<') {
        const std::size_t from = i_;
        if (depth_ == 0) {
          // Outside the root only blanks, which the parser does not hand on.
          while (i_ < text_.size() && isBlank(text_[i_])) ++i_;
          if (i_ == from) return false;
          continue;
        }
        while (i_ < text_.size() && isPlainText(text_[i_])) ++i_;
        if (i_ == from || (i_ < text_.size() && text_[i_] != '<')) return false;
        emit(handler, Event::TEXT, text_.substr(from, i_ - from));
        continue;
      }
      if (root_done) return false;
      ++i_;
      const bool closing = skipChar('/');
      const std::string_view name = readName();
      if (name.empty()) return false;
      if (closing) {
        if (!skipChar('>') || depth_ == 0 || open_[depth_ - 1] != name) return false;
        --depth_;
        emit(handler, Event::END, name);
      } else {
        const bool empty = skipChar('/');
        if (!skipChar('>')) return false;
        if (depth_ + 1 > max_depth_ || depth_ + 1 > MAX_OPEN) return false;
        emit(handler, Event::START, name);
        if (empty) {
          emit(handler, Event::END, name);
        } else {
          open_[depth_++] = name;
        }
      }
      root_done = depth_ == 0;
    }
    return root_done;
  }

  /// Hands `handler` what the last read() without one found, in the same order; reads the
  /// text again if there was more than it noted. Only after that read() returned true.
  void replay(XmlHandler* handler) {
    if (noted_ > MAX_NOTED) {
      read(handler);
      return;
    }
    for (std::size_t i = 0; i < noted_; ++i) deliver(handler, noted_events_[i]);
  }

 private:
  static constexpr std::size_t MAX_OPEN = 32;
  // Enough for the common calls and answers; a larger text is read a second time instead.
  static constexpr std::size_t MAX_NOTED = 64;

  // Plain data, so that the room for them costs nothing to make.
  struct Event {
    enum Kind : unsigned char { START, END, TEXT } kind;
    const char* data;  ///< the element's name or the text
    std::size_t size;
  };

  // Hands an element or text to `handler`, or without one notes it for replay().
  void emit(XmlHandler* handler, Event::Kind kind, std::string_view span) {
    const Event event{kind, span.data(), span.size()};
    if (handler != nullptr) return deliver(handler, event);
    if (noted_ < MAX_NOTED) noted_events_[noted_] = event;
    ++noted_;
  }

  void deliver(XmlHandler* handler, const Event& event) {
    switch (event.kind) {
      case Event::START:
        return handler->startElement(cName({event.data, event.size}), no_attributes_);
      case Event::END:
        return handler->endElement(cName({event.data, event.size}));
      case Event::TEXT:
        return handler->text(event.data, event.size);
    }
  }

  static constexpr std::size_t MAX_NAME = 63;

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // '>' is fine in text, but not as "]]>": left to the parser.
  static bool isPlainText(char c) {
    return c == ' ' || c == '\t' || c == '\n' ||
           (c > ' ' && c <= '~' && c != '<' && c != '&' && c != '>');
  }
  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isNameChar(char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == ':';
  }

  bool skipChar(char c) {
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }

  bool skip(std::string_view literal) {
    if (text_.substr(i_, literal.size()) != literal) return false;
    i_ += literal.size();
    return true;
  }

  std::string_view readName() {
    const std::size_t from = i_;
    if (i_ >= text_.size() || !isLetter(text_[i_])) return {};
    while (i_ < text_.size() && isNameChar(text_[i_])) ++i_;
    if (i_ - from > MAX_NAME) return {};
    return text_.substr(from, i_ - from);
  }

  // The name as the handler takes it, ended by a NUL.
  const char* cName(std::string_view name) {
    name.copy(name_, name.size());
    name_[name.size()] = '\0';
    return name_;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::string_view open_[MAX_OPEN];
  char name_[MAX_NAME + 1] = {};
  const char* no_attributes_[1] = {nullptr};
  std::size_t noted_ = 0;
  Event noted_events_[MAX_NOTED];  // the first noted_ of them (up to MAX_NOTED)
};

}  // namespace

XmlScreenResult screenXml(std::string_view text, std::size_t max_depth, XmlHandler* handler,
                          XmlBytes bytes) {
  if (bytes == XmlBytes::UTF8) {
    PlainXml plain(text, max_depth);
    if (plain.read(nullptr)) {
      if (handler != nullptr) plain.replay(handler);
      return {};
    }
  }
  return screenXmlParsed(text, max_depth, handler, bytes);
}

bool readsWithoutParser(std::string_view text, std::size_t max_depth) {
  return PlainXml(text, max_depth).read(nullptr);
}

std::string declaredEncoding(std::string_view text) {
  if (startsUtf16(text)) return "UTF-16";
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 5) != "<?xml") return {};
  const std::size_t end = text.find("?>");
  std::string_view declaration = text.substr(0, end);
  const std::size_t key = declaration.find("encoding");
  if (key == std::string_view::npos) return {};
  declaration.remove_prefix(key + 8);
  const auto skipBlanks = [&declaration] {
    while (!declaration.empty() && (declaration[0] == ' ' || declaration[0] == '\t' ||
                                    declaration[0] == '\r' || declaration[0] == '\n')) {
      declaration.remove_prefix(1);
    }
  };
  skipBlanks();
  if (declaration.empty() || declaration[0] != '=') return {};
  declaration.remove_prefix(1);
  skipBlanks();
  if (declaration.empty() || (declaration[0] != '"' && declaration[0] != '\'')) return {};
  const char quote = declaration[0];
  declaration.remove_prefix(1);
  return std::string(declaration.substr(0, declaration.find(quote)));
}

namespace {

// What is refused before the parser sees the text: a NUL byte in a text that is not UTF-16
// (said with its line), or a text too large for the parser's length.
std::optional<XmlScreenResult> refusedUnparsed(std::string_view text, bool utf16) {
  XmlScreenResult result;
  if (!utf16) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (nul != nullptr) {
      result.verdict = XmlVerdict::NOT_UTF8;
      const auto before = static_cast<const char*>(nul) - text.data();
      result.line =
          1 + static_cast<unsigned long>(std::count(text.data(), text.data() + before, '\n'));
      return result;
    }
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    result.verdict = XmlVerdict::MALFORMED;
    result.reason = "too large";
    return result;
  }
  return std::nullopt;
}

// The encoding the parser is told, none to read the text as it declares. A text in another
// encoding is read as it declares (the parser knows the names); one in UTF-8 or declaring
// none as the caller says (a byte-order mark dropped when read as bytes).
const char* parserEncoding(std::string_view& text, bool utf16, XmlBytes bytes) {
  const std::string declared = utf16 ? std::string() : declaredEncoding(text);
  const bool as_declared = utf16 || (!declared.empty() && !sameAscii(declared, "UTF-8"));
  if (as_declared) return nullptr;
  if (bytes != XmlBytes::ANY) return "UTF-8";
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return "ISO-8859-1";
}

// A reset parser has no handlers, user data or salt: all are set again.
void attachScreen(XML_Parser parser, Screen& screen) {
  XML_SetUnknownEncodingHandler(parser, onUnknownEncoding, &screen);
  XML_SetHashSalt(parser, hashSalt());
  XML_SetUserData(parser, &screen);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetEntityDeclHandler(parser, onEntity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlScreenResult verdictOf(const Screen& screen, XML_Parser parser, XML_Status status) {
  XmlScreenResult result;
  if (screen.refusal != XmlVerdict::OK) {
    result.verdict = screen.refusal;
  } else if (!screen.unknown_encoding.empty()) {
    result.verdict = XmlVerdict::ENCODING;
    result.reason = screen.unknown_encoding;
  } else if (status != XML_STATUS_OK) {
    result.verdict = XmlVerdict::MALFORMED;
    const XML_LChar* reason = XML_ErrorString(XML_GetErrorCode(parser));
    result.reason = reason != nullptr ? reason : "not well-formed";
  }
  // Counted from the start of the text: only when there is something to report.
  if (!result.ok()) result.line = XML_GetCurrentLineNumber(parser);
  return result;
}

}  // namespace

XmlScreenResult screenXmlParsed(std::string_view text, std::size_t max_depth, XmlHandler* handler,
                                XmlBytes bytes) {
  const bool utf16 = startsUtf16(text);
  if (auto refused = refusedUnparsed(text, utf16)) return *refused;
  const char* encoding = parserEncoding(text, utf16, bytes);
  thread_local ThreadParser cached;
  // A handler that screens another text gets a parser of its own.
  ThreadParser nested;
  ThreadParser& mine = cached.busy ? nested : cached;
  const XML_Parser parser = mine.take(encoding);
  mine.busy = true;
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{mine.busy};
  Screen screen{parser, handler, max_depth, false, 0, XmlVerdict::OK, {}, {}, {}, {}};
  screen.as_bytes = encoding != nullptr && bytes == XmlBytes::ANY;
  attachScreen(parser, screen);
  const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  return verdictOf(screen, parser, status);
}

std::string describe(const XmlScreenResult& result, std::size_t max_depth) {
  switch (result.verdict) {
    case XmlVerdict::OK:
      return "well-formed";
    case XmlVerdict::NOT_UTF8:
      return "not UTF-8 text (it holds a NUL byte)";
    case XmlVerdict::DECLARATION:
      return "a DOCTYPE or entity declaration";
    case XmlVerdict::TOO_DEEP:
      return "elements nested deeper than " + std::to_string(max_depth);
    case XmlVerdict::MALFORMED:
      return result.reason + " at line " + std::to_string(result.line);
    case XmlVerdict::ENCODING:
      return "the encoding '" + result.reason +
             "' (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are read)";
  }
  return "refused";
}

}  // namespace tolvan_support
