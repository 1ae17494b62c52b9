// The address the XML-RPC server binds, as a user may give it.
#pragma once

#include <string>

namespace tolvan_sim {

/// Resolves a numeric address or a host name ("localhost", a name of this machine) to one
/// numeric address; an IPv4 address is preferred when a name has both. False with *error
/// when the name does not resolve.
bool resolveBindAddress(const std::string& name, std::string* numeric, std::string* error);

/// Whether a numeric address reaches only this machine (127.0.0.0/8, ::1, and IPv4
/// loopback mapped into IPv6). The wildcard addresses are not loopback.
bool isLoopbackAddress(const std::string& numeric);

}  // namespace tolvan_sim
