// The web root's files: which paths may be served, what type they are, the headers that
// keep the page to itself, and opening a file so that nothing swapped in can block or
// mislead the serving thread.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "tolvan_wire/http_common.h"

namespace tolvan_sim {

/// The real path of `path` (links resolved), empty if it does not exist.
std::string realPath(const std::string& path);

/// Answers a GET of a file under `web_root` (a real path, empty: none). A file is answered
/// in *file and the text answer returned is empty; anything else (a 404) is the text
/// answer. Never follows a path out of the root, opens only regular files, never blocks on
/// one. Safe on any thread.
Response serveStaticFile(const Request& request, const std::string& web_root,
                         boost::optional<FileResponse>* file);

}  // namespace tolvan_sim
