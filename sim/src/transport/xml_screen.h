// A cheap look at an XML-RPC request body before any XML parser sees it.
//
// XML-RPC needs neither document type declarations nor deep nesting, and both are what
// hurts an XML parser: entity expansion ("billion laughs", external entities) and trees
// deep enough to overflow a recursive walk. The screen refuses those in one linear pass
// without building anything, and with them every <i8> (or <ex:i8>) element that holds
// anything but plain decimal digits with an optional sign (at most 18): Debian's xmlrpc-c
// crashes the process (a null dereference while it reports the error) on any other i8
// text, such as "x", "1:", "1 " or too many digits. It may refuse some valid i8 (written with
// entities, attributes or a comment); it never passes one that crashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvan_sim {

enum class ScreenVerdict {
  OK,           ///< hand the body to the parser (which may still reject it)
  NOT_UTF8,     ///< a NUL byte: UTF-16 or UTF-32 text, or binary data
  DECLARATION,  ///< "<!DOCTYPE", "<!ENTITY" or any other markup declaration
  TOO_DEEP,     ///< more than the allowed number of nested elements
  BAD_I8,       ///< an <i8> or <ex:i8> that is not plain decimal digits with an optional sign
};

/// Scans `body` once. Comments, CDATA sections and processing instructions are skipped;
/// every other "<" that does not close an element or end in "/>" counts as one level.
/// Malformed markup is left to the parser: the scan only ever over-counts depth.
/// Pure function; safe on any thread.
ScreenVerdict screenXmlBody(std::string_view body, std::size_t max_depth);

/// A one-line reason for a refusal, for the fault string.
std::string describe(ScreenVerdict verdict, std::size_t max_depth);

}  // namespace tolvan_sim
