// Which calls a browser must not deliver: a page of another site, or one whose own name was
// made to point at this server (DNS rebinding).
#pragma once

#include <string>

#include "tolvan_wire/http_common.h"

namespace tolvan_sim {

/// Why a POST is refused as a cross-site request, or empty. An Origin that does not name
/// the request's Host is refused; on a loopback server (`loopback`) so is a Host that is not
/// a loopback name. Clients outside a browser send neither and are unaffected. Pure.
std::string crossSiteRefusal(const Request& request, bool loopback);

}  // namespace tolvan_sim
