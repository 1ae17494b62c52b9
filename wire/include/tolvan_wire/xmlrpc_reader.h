// XML-RPC bodies read: a methodCall or methodResponse turned into tq3_xmlrpc values in the
// same pass as the XML screen (tolvan_support/xml_screen.h) parses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolvan_support/xml_screen.h"
#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// What a body held, once read.
struct XmlRpcMessage {
  /// Empty when the whole body was XML-RPC; else the first thing that was not (an unknown
  /// element, text where none belongs, a value out of range).
  std::string error;
  /// A value of a type tq3_xmlrpc cannot hold (base64, dateTime) was read.
  bool unsupported = false;
  bool fault = false;                     ///< a methodResponse carrying a fault
  std::string method;                     ///< a methodCall's method name
  std::vector<tq3_xmlrpc::Value> params;  ///< its parameters, or a response's result or fault
};

enum class XmlRpcRoot { CALL, RESPONSE };

/// Reads `body` as a methodCall or methodResponse through the XML screen, nesting at most
/// `max_depth` deep. The screen's verdict is returned; `*message` holds what was read
/// (meaningful when the verdict is ok). The commonest calls (a method name and scalar
/// parameters, plainly written) are read without the screen, to the same result. Throws
/// only std::bad_alloc. Safe on any thread.
tolvan_support::XmlScreenResult readXmlRpc(std::string_view body, std::size_t max_depth,
                                           XmlRpcRoot root, XmlRpcMessage* message);

/// readXmlRpc() through the screen even for the plainest call, which readXmlRpc() reads
/// without it: the reading both must agree on.
tolvan_support::XmlScreenResult readXmlRpcScreened(std::string_view body, std::size_t max_depth,
                                                   XmlRpcRoot root, XmlRpcMessage* message);

}  // namespace tolvan_sim
