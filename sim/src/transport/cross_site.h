// Which calls a browser must not deliver: a page of another site, or one whose own name was
// made to point at this server (DNS rebinding).
#pragma once

#include <string>

#include "tolvan_wire/http_common.h"

namespace tolvan_sim {

/// Why a POST is refused as a cross-site request, or empty. `host` and `origin` are the
/// request's Host and Origin header values as sent (empty when absent); both are compared
/// without regard to ASCII case, and quoted in lower case in the refusal. An Origin that
/// does not name the request's Host is refused; on a loopback server (`loopback`) so is a
/// Host that is not a loopback name. Clients outside a browser send neither and are
/// unaffected. Pure; any thread; allocates only for a refusal (or a long host name).
std::string crossSiteRefusal(beast::string_view host, beast::string_view origin, bool loopback);

}  // namespace tolvan_sim
