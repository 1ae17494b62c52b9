#include "transport/xml_screen.h"

#include <cctype>

namespace tolvan_sim {
namespace {

constexpr std::size_t MAX_I8_DIGITS = 18;

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// Where the name of the start tag at `at` ends if the tag is an i8 element, else npos.
std::size_t i8NameEnd(std::string_view text, std::size_t at) {
  for (const std::string_view name : {std::string_view("i8"), std::string_view("ex:i8")}) {
    if (!startsWith(text, at, name)) continue;
    const std::size_t end = at + name.size();
    if (end == text.size()) return end;
    // Another element whose name starts so (<i8x>) is no i8.
    const char c = text[end];
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '.' &&
        c != ':') {
      return end;
    }
  }
  return std::string_view::npos;
}

// Whether the i8 element whose name ends at `at` is empty or plain decimal digits with an
// optional sign, 18 at most (always in range), right up to its end tag.
bool plainI8(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i >= text.size()) return false;
  if (startsWith(text, i, "/>")) return true;  // <i8/>: empty, parsed safely
  if (text[i] != '>') return false;            // attributes or worse: refused
  std::size_t j = i + 1;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  const std::size_t digits = j;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) ++j;
  const bool empty = j == i + 1;
  if (!empty && (j == digits || j - digits > MAX_I8_DIGITS)) return false;
  return startsWith(text, j, "</");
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
    const std::size_t i8_name_end = i8NameEnd(body, next);
    if (i8_name_end != std::string_view::npos && !plainI8(body, i8_name_end)) {
      return ScreenVerdict::BAD_I8;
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
    case ScreenVerdict::BAD_I8:
      return "request refused: an i8 value that is not a plain decimal integer";
  }
  return "request refused";
}

}  // namespace tolvan_sim
