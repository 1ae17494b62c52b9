#include "tolvan_support/xml_screen.h"

#include <climits>
#include <cstring>
#include <new>
#include <random>

#include <expat.h>

namespace tolvan_support {
namespace {

struct Screen {
  XML_Parser parser;
  XmlHandler* handler;
  std::size_t max_depth;
  std::size_t depth = 0;
  XmlVerdict refusal = XmlVerdict::OK;

  void refuse(XmlVerdict verdict) {
    refusal = verdict;
    XML_StopParser(parser, XML_FALSE);
  }
};

Screen& screenOf(void* data) { return *static_cast<Screen*>(data); }

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  Screen& screen = screenOf(data);
  if (++screen.depth > screen.max_depth) return screen.refuse(XmlVerdict::TOO_DEEP);
  if (screen.handler != nullptr) screen.handler->startElement(name, attributes);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  Screen& screen = screenOf(data);
  --screen.depth;
  if (screen.handler != nullptr) screen.handler->endElement(name);
}

void XMLCALL onText(void* data, const XML_Char* text, int size) {
  Screen& screen = screenOf(data);
  if (screen.handler != nullptr && size > 0) {
    screen.handler->text(text, static_cast<std::size_t>(size));
  }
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

}  // namespace

XmlScreenResult screenXml(std::string_view text, std::size_t max_depth, XmlHandler* handler,
                          XmlBytes bytes) {
  XmlScreenResult result;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    result.verdict = XmlVerdict::NOT_UTF8;
    return result;
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    result.verdict = XmlVerdict::MALFORMED;
    result.reason = "too large";
    return result;
  }
  // A declared encoding must not change what is read: the caller says how.
  const char* encoding = "UTF-8";
  if (bytes == XmlBytes::ANY) {
    encoding = "ISO-8859-1";
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  thread_local ThreadParser cached;
  // A handler that screens another text gets a parser of its own.
  ThreadParser nested;
  ThreadParser& mine = cached.busy ? nested : cached;
  // A reset parser has no handlers, user data or salt: all are set again.
  const XML_Parser parser = mine.take(encoding);
  mine.busy = true;
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{mine.busy};
  Screen screen{parser, handler, max_depth};
  XML_SetHashSalt(parser, hashSalt());
  XML_SetUserData(parser, &screen);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetEntityDeclHandler(parser, onEntity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (screen.refusal != XmlVerdict::OK) {
    result.verdict = screen.refusal;
  } else if (status != XML_STATUS_OK) {
    result.verdict = XmlVerdict::MALFORMED;
    const XML_LChar* reason = XML_ErrorString(XML_GetErrorCode(parser));
    result.reason = reason != nullptr ? reason : "not well-formed";
  }
  // Counted from the start of the text: only when there is something to report.
  if (!result.ok()) result.line = XML_GetCurrentLineNumber(parser);
  return result;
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
  }
  return "refused";
}

}  // namespace tolvan_support
