#include "transport/cross_site.h"

namespace tolvan_sim {
namespace {

// The host part of a Host header or of an origin's authority, without the port.
std::string hostName(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool isLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  beast::error_code ec;
  const auto address = net::ip::make_address_v4(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

// Browsers send Origin with every cross-origin POST, so a page of another site is refused
// whatever its content type.
std::string crossSiteRefusal(const Request& request, bool loopback) {
  const std::string host = lower(std::string(request[http::field::host]));
  if (loopback && !host.empty() && !isLoopbackName(hostName(host))) {
    return "refused: Host '" + host + "' is not this machine";
  }
  const std::string origin = lower(std::string(request[http::field::origin]));
  if (origin.empty()) return std::string();
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos || origin.substr(scheme + 3) != host) {
    return "refused: a request from origin '" + origin + "'";
  }
  return std::string();
}

}  // namespace tolvan_sim
