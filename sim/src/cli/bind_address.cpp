/*
 * Turns a host name or address into numeric text through the system resolver, and tells from such
 * text whether it is a loopback address.
 */
#include "cli/bind_address.h"

#include <arpa/inet.h>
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
  // The resolver's first entry is the fallback; the first IPv4 entry, if there is one, replaces
  // it.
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
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace tolvan_sim
