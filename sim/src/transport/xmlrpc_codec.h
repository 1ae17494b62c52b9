// XML-RPC bodies in and out: the screen before any parser, xmlrpc-c's parse, the call to
// the process's tq3_xmlrpc registry (or to the introspection methods system.listMethods,
// system.methodSignature, system.methodHelp and system.methodExist, answered here), and
// the answer or fault written back.
#pragma once

#include <cstddef>
#include <string>

#include <xmlrpc-c/base.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// Value conversion between xmlrpc-c and tq3_xmlrpc. Types without a counterpart
/// (datetime, base64, C pointers) throw tq3_xmlrpc::ParamError.
tq3_xmlrpc::Value fromXmlrpc(const xmlrpc_c::value& value);
xmlrpc_c::value toXmlrpc(const tq3_xmlrpc::Value& value);

/// Answers one XML-RPC request body with a response body (a result or a fault); never
/// throws. A leading UTF-8 byte-order mark is skipped. A body with a markup declaration, a
/// NUL byte or elements nested deeper than `max_depth` is refused with a fault before any
/// XML parser sees it. Unknown methods, bad parameters and any exception of a method are
/// faults too. Safe on any thread.
std::string answerXmlRpc(const std::string& body, std::size_t max_depth);

/// Sets xmlrpc-c's process-wide limits on nesting and document size.
void limitXmlrpcParser(std::size_t max_depth, std::size_t max_size);

}  // namespace tolvan_sim
