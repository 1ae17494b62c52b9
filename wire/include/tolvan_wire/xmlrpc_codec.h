// XML-RPC calls answered: a body read (xmlrpc_reader.h), the call made to the process's
// tq3_xmlrpc registry (or to the introspection methods system.listMethods,
// system.methodSignature, system.methodHelp and system.methodExist, answered here), and
// the answer or fault written (xmlrpc_writer.h). The client's side too: a call written,
// an answer read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/optional.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// The fault codes callers see (the numbering XML-RPC servers commonly use).
namespace fault_code {
constexpr int INTERNAL = -500;        ///< a method failed, or its answer cannot be written
constexpr int TYPE = -501;            ///< a parameter missing or of the wrong type
constexpr int PARSE = -503;           ///< not a readable call (malformed XML or XML-RPC)
constexpr int NO_SUCH_METHOD = -506;  ///< no method of that name
constexpr int REFUSED = -507;         ///< a NUL byte, a DOCTYPE or entity declaration
constexpr int LIMIT = -509;           ///< elements nested deeper than the limit
}  // namespace fault_code

/// Answers one XML-RPC request body with a response body (a result or a fault); never
/// throws. A body with a NUL byte, a markup declaration or elements nested deeper than
/// `max_depth` is refused with a fault; so are malformed calls, values out of range
/// (an <int> beyond 32 bits, an <i8> beyond 64), unknown methods, bad parameters, any
/// exception of a method, and an answer that XML cannot carry (a string that is not valid
/// UTF-8 or holds a control character, a double that is not finite). <base64> and
/// <dateTime.iso8601> are read but have no tq3_xmlrpc counterpart: a type fault. Safe on
/// any thread.
std::string answerXmlRpc(std::string_view body, std::size_t max_depth);

/// A methodCall body. Throws std::invalid_argument for a value XML cannot carry (see
/// answerXmlRpc).
std::string encodeCall(const std::string& method, const std::vector<tq3_xmlrpc::Value>& params);

/// The result of a methodResponse body; none for a fault or for anything that is no
/// well-formed response within `max_depth`. Never throws but std::bad_alloc.
boost::optional<tq3_xmlrpc::Value> decodeResponse(std::string_view body, std::size_t max_depth);

}  // namespace tolvan_sim
