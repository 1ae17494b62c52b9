// A small XML-RPC client over HTTP with one deadline for the whole call, for tools that ask
// a controller for a figure (inspect, tolvan-exporter).
#pragma once

#include <chrono>
#include <string>

#include <boost/optional.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// Calls `method` without parameters at `url` (http://HOST:PORT/PATH; no TLS). The
/// result, or none when the server cannot be reached, does not answer within `timeout`,
/// answers with a fault or with something that is no XML-RPC response. Any thread; throws
/// nothing.
boost::optional<tq3_xmlrpc::Value> callXmlRpc(const std::string& url, const std::string& method,
                                              std::chrono::milliseconds timeout);

}  // namespace tolvan_sim
