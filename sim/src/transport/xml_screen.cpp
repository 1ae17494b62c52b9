#include "transport/xml_screen.h"

namespace tolvan_sim {
namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

}  // namespace

ScreenVerdict screenXmlBody(std::string_view body, std::size_t max_depth) {
  // Text in another encoding could hide a declaration from the byte scan below.
  if (body.find('\0') != std::string_view::npos) return ScreenVerdict::NOT_UTF8;
  std::size_t depth = 0;
  std::size_t at = 0;
  while ((at = body.find('<', at)) != std::string_view::npos) {
    const std::size_t next = at + 1;
    std::string_view terminator;
    if (startsWith(body, next, "!--")) {
      terminator = "-->";
    } else if (startsWith(body, next, "![CDATA[")) {
      terminator = "]]>";
    } else if (startsWith(body, next, "!")) {
      return ScreenVerdict::DECLARATION;
    } else if (startsWith(body, next, "?")) {
      terminator = "?>";
    } else if (startsWith(body, next, "/")) {
      if (depth > 0) --depth;
      terminator = ">";
    }
    if (!terminator.empty()) {
      const std::size_t end = body.find(terminator, next);
      // Unterminated: nothing more can open, and the parser refuses it.
      if (end == std::string_view::npos) return ScreenVerdict::OK;
      at = end + terminator.size();
      continue;
    }
    // A start tag; a ">" inside a quoted attribute value does not end it.
    char quote = 0;
    std::size_t end = next;
    for (; end < body.size(); ++end) {
      const char c = body[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end == body.size()) return ScreenVerdict::OK;
    if (body[end - 1] != '/' && ++depth > max_depth) return ScreenVerdict::TOO_DEEP;
    at = end + 1;
  }
  return ScreenVerdict::OK;
}

std::string describe(ScreenVerdict verdict, std::size_t max_depth) {
  switch (verdict) {
    case ScreenVerdict::OK:
      return "accepted";
    case ScreenVerdict::NOT_UTF8:
      return "request refused: the body is not UTF-8 text (it holds a NUL byte)";
    case ScreenVerdict::DECLARATION:
      return "request refused: XML-RPC takes no DOCTYPE or entity declarations";
    case ScreenVerdict::TOO_DEEP:
      return "request refused: elements nested deeper than " + std::to_string(max_depth);
  }
  return "request refused";
}

}  // namespace tolvan_sim
