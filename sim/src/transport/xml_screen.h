// A cheap look at an XML-RPC request body before any XML parser sees it.
//
// XML-RPC needs neither document type declarations nor deep nesting, and both are what
// hurts an XML parser: entity expansion ("billion laughs", external entities) and trees
// deep enough to overflow a recursive walk. The screen refuses those in one linear pass
// without building anything.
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
};

/// Scans `body` once. Comments, CDATA sections and processing instructions are skipped;
/// every other "<" that does not close an element or end in "/>" counts as one level.
/// Malformed markup is left to the parser: the scan only ever over-counts depth.
/// Pure function; safe on any thread.
ScreenVerdict screenXmlBody(std::string_view body, std::size_t max_depth);

/// A one-line reason for a refusal, for the fault string.
std::string describe(ScreenVerdict verdict, std::size_t max_depth);

}  // namespace tolvan_sim
