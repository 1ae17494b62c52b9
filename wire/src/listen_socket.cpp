/*
 * Opens a listening TCP socket on a named or numeric address and reports where it ended up.
 * listenOn() resolves the address, then opens, binds and listens, each step running only if the
 * ones before it succeeded; a failure among them closes the acceptor and throws ListenError. The
 * ListenPoint is filled from the bound socket, not from the request.
 */
#include "tolvan_wire/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tolvan_sim {

bool resolveBindAddress(const std::string& name, std::string* numeric, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve '" + name + "': " + ::gai_strerror(rc);
    return false;
  }
  const addrinfo* chosen = found;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  const int name_rc = chosen == nullptr ? EAI_NONAME
                                        : ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text,
                                                        sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (name_rc != 0) {
    *error = "cannot resolve '" + name + "': " + ::gai_strerror(name_rc);
    return false;
  }
  *numeric = text;
  return true;
}

bool isLoopbackAddress(const std::string& numeric) {
  in_addr v4{};
  if (::inet_pton(AF_INET, numeric.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, numeric.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address mapped into IPv6 keeps its first octet in byte 12, as in ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

ListenPoint listenOn(tcp::acceptor& acceptor, const std::string& address, int port) {
  // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 is allowed and lets
  // the system choose.
  if (port < 0 || port > 65535) throw ListenError("port out of range: " + std::to_string(port));
  std::string numeric;
  std::string error;
  if (!resolveBindAddress(address, &numeric, &error)) throw UnresolvedAddress(error);
  const std::string where = address + ":" + std::to_string(port);
  beast::error_code ec;
  const auto ip = net::ip::make_address(numeric, ec);
  if (ec) throw ListenError("cannot listen on " + where + ": " + ec.message());
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Has to precede bind() to have an effect; it lets a restarted server take its port again while
  // old connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) {
    // Programs this process starts must not inherit the port.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  }
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error reported below.
    beast::error_code ignored;
    acceptor.close(ignored);
    throw ListenError("cannot listen on " + where + ": " + ec.message());
  }
  ListenPoint point;
  point.address = bound.address().to_string();
  point.port = bound.port();
  point.loopback = isLoopbackAddress(point.address);
  const std::string host = bound.address().is_v6() ? "[" + point.address + "]" : point.address;
  point.url = "http://" + host + ":" + std::to_string(point.port) + "/RPC2";
  return point;
}

}  // namespace tolvan_sim
