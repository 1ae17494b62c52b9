// The one gate every XML text from outside goes through (argument files, XML-RPC requests
// and answers), on expat.
//
// XML that these programs read needs neither document type declarations nor deep nesting,
// and both are what hurts a reader: entity expansion ("billion laughs", external entities)
// and trees deep enough to overflow a recursive walk. The screen refuses a NUL byte in text
// that is not UTF-16 (it could hide markup from a byte-wise look), any DOCTYPE or entity
// declaration, and elements nested deeper than the limit, counted as the parser goes. A text
// is read in the encoding it declares (by its XML declaration or a byte-order mark) when the
// parser knows it: UTF-8, UTF-16 (also BE and LE), ISO-8859-1 and US-ASCII; any other declared
// encoding is refused by name. A text that declares none, or UTF-8, is read as UTF-8, or as
// bytes for a reader that repairs text itself. It must be well-formed. Elements and text are
// handed to a caller's handler as they come, always as UTF-8 (as bytes for XmlBytes::ANY),
// so a caller builds what it needs in the same pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvan_support {

enum class XmlVerdict {
  OK,           ///< well-formed, within the limits (the handler may still dislike it)
  NOT_UTF8,     ///< a NUL byte in text that is not UTF-16: UTF-32 text, or binary data
  DECLARATION,  ///< a DOCTYPE or entity declaration
  TOO_DEEP,     ///< more than the allowed number of nested elements
  MALFORMED,    ///< not well-formed XML, or not in its encoding
  ENCODING,     ///< a declared encoding the parser does not know (named in `reason`)
};

/// What the screen hands on, in document order. Called on the screening thread only; must
/// not throw (the parser is C). A handler that has seen enough ignores the rest: the screen
/// still reads to the end, so a later refusal (depth, declaration) is reported.
class XmlHandler {
 public:
  /// `attributes` alternates names and values and ends with a null.
  virtual void startElement(const char* name, const char** attributes) = 0;
  virtual void endElement(const char* name) = 0;
  /// Character data, in pieces of any size (entities and CDATA already resolved).
  virtual void text(const char* data, std::size_t size) = 0;

 protected:
  ~XmlHandler() = default;
};

struct XmlScreenResult {
  XmlVerdict verdict = XmlVerdict::OK;
  /// For MALFORMED: the parser's reason ("not well-formed (invalid token)"); for ENCODING:
  /// the encoding's name as declared.
  std::string reason;
  /// For a refusal: the line it was reached on, 1 for the first.
  unsigned long line = 0;

  bool ok() const { return verdict == XmlVerdict::OK; }
};

/// How the bytes of a text that declares no encoding, or UTF-8, are read.
enum class XmlBytes {
  UTF8,  ///< as UTF-8; bytes that are not UTF-8 are MALFORMED
  /// each byte handed on as it is, after an optional UTF-8 byte-order mark: for a reader
  /// that takes text as bytes and repairs it itself
  ANY,
};

/// The encoding `text` declares by a byte-order mark or its XML declaration, as it is
/// written there ("UTF-16" for a UTF-16 mark or a UTF-16 start without one); empty when
/// it declares none.
std::string declaredEncoding(std::string_view text);

/// Screens `text` in one pass, handing its elements and text to `handler` if given. Stops
/// at the first refusal. Safe on any thread (it reuses one parser per thread, reset for
/// each text).
XmlScreenResult screenXml(std::string_view text, std::size_t max_depth,
                          XmlHandler* handler = nullptr, XmlBytes bytes = XmlBytes::UTF8);

/// Whether screenXml() reads `text` (as UTF-8) without the parser. It never does for a text
/// that declares another encoding.
bool readsWithoutParser(std::string_view text, std::size_t max_depth);

/// screenXml() with the parser even for the plainest text, which screenXml() reads without
/// it: the reading both must agree on.
XmlScreenResult screenXmlParsed(std::string_view text, std::size_t max_depth,
                                XmlHandler* handler = nullptr, XmlBytes bytes = XmlBytes::UTF8);

/// What was refused, in a few words for a message: "elements nested deeper than 64",
/// "not well-formed (invalid token) at line 3", "the encoding 'EBCDIC' (UTF-8, UTF-16,
/// ISO-8859-1 and US-ASCII are read)"; "well-formed" for OK.
std::string describe(const XmlScreenResult& result, std::size_t max_depth);

}  // namespace tolvan_support
