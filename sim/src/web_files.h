// The front-end page's files: where they are and what a GET for one of them answers.
//
// Kept apart from the HTTP server, so whichever server serves /RPC2 can serve the page by
// calling webResponse() for every request that is not an XML-RPC call.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvan_sim {

/// The folder of the page's files next to the program: PROGRAM_DIR/../share/tolvan-sim/web
/// (the build tree's bin/ and an install prefix's bin/ alike). Empty when it holds no
/// index.html.
std::string defaultWebRoot();

/// One HTTP answer: status, headers (besides Content-Length) and body.
struct WebResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// The answer to `method` ("GET", "POST", ...) on `path` (the request target without its
/// query) from the files directly in `web_root`:
///   GET "/" is index.html; GET "/NAME.EXT" is that file when NAME is letters, digits, '-'
///   or '_' and EXT is html, css, js, svg, png or ico (200, with its content type);
///   anything else GET asks for is 404, as is everything when `web_root` is empty;
///   any other method is 405 with "Allow: GET".
/// Reads the file on every call, so an edited page is served at once. Thread-safe.
WebResponse webResponse(const std::string& web_root, const std::string& method,
                        const std::string& path);

}  // namespace tolvan_sim
