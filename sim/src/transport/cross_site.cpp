#include "transport/cross_site.h"

namespace tolvan_sim {
namespace {

// The host part of a Host header or of an origin's authority, without the port.
beast::string_view hostName(beast::string_view authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool isLoopbackName(beast::string_view host) {
  if (beast::iequals(host, "localhost") || host == "[::1]") return true;
  beast::error_code ec;
  const auto address = net::ip::make_address_v4(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace

// Browsers send Origin with every cross-origin POST, so a page of another site is refused
// whatever its content type. Compared in place: the lower-case copies are made only to
// quote them in a refusal.
std::string crossSiteRefusal(beast::string_view host, beast::string_view origin, bool loopback) {
  if (loopback && !host.empty() && !isLoopbackName(hostName(host))) {
    return "refused: Host '" + lower(std::string(host)) + "' is not this machine";
  }
  if (origin.empty()) return std::string();
  const auto scheme = origin.find("://");
  if (scheme == beast::string_view::npos || !beast::iequals(origin.substr(scheme + 3), host)) {
    return "refused: a request from origin '" + lower(std::string(origin)) + "'";
  }
  return std::string();
}

}  // namespace tolvan_sim
