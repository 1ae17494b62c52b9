// Where the server listens: the address a user gives, resolved once to one numeric address
// (IPv4 first), whether that address reaches this machine only, and the socket listening
// there.
#pragma once

#include <stdexcept>
#include <string>

#include "tolvan_wire/http_common.h"

namespace tolvan_sim {

/// The listening socket could not be set up: bad port, unknown host, address in use.
class ListenError : public std::runtime_error {
 public:
  explicit ListenError(const std::string& message) : std::runtime_error(message) {}
};

/// The address names nothing that resolves.
class UnresolvedAddress : public ListenError {
 public:
  using ListenError::ListenError;
};

/// Resolves a numeric address or a host name ("localhost", a name of this machine) to one
/// numeric address; an IPv4 address is preferred when a name has both. False with *error
/// when the name does not resolve.
bool resolveBindAddress(const std::string& name, std::string* numeric, std::string* error);

/// Whether a numeric address reaches only this machine (127.0.0.0/8, ::1, and IPv4
/// loopback mapped into IPv6). The wildcard addresses are not loopback.
bool isLoopbackAddress(const std::string& numeric);

/// Where a socket listens.
struct ListenPoint {
  std::string address;  ///< numeric
  int port = 0;
  bool loopback = false;
  std::string url;  ///< "http://ADDRESS:PORT/RPC2", an IPv6 address in brackets
};

/// Resolves `address` (0 for `port`: the system picks one), opens `acceptor` there with
/// SO_REUSEADDR and close-on-exec, and listens, so clients queue before anything is served.
/// Throws UnresolvedAddress ("cannot resolve 'NAME': ...") or ListenError with a text such
/// as "cannot listen on 127.0.0.1:8080: Address already in use".
ListenPoint listenOn(tcp::acceptor& acceptor, const std::string& address, int port);

}  // namespace tolvan_sim
