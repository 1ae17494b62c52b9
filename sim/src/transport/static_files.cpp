#include "transport/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>

namespace tolvan_sim {
namespace {

// Content types of the files a front end is made of; other files are not served.
const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  return types;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a request target, without query or fragment; none when malformed
// or when it could leave the web root (a "." or ".." segment, a hidden name, a NUL or a
// backslash).
boost::optional<std::string> safePath(beast::string_view target) {
  const std::string raw(target.substr(0, target.find_first_of("?#")));
  if (raw.empty() || raw[0] != '/') return boost::none;
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return boost::none;
    const int high = hexDigit(raw[i + 1]);
    const int low = hexDigit(raw[i + 2]);
    if (high < 0 || low < 0) return boost::none;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return boost::none;
  }
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start && path[start] == '.') return boost::none;
    start = end + 1;
  }
  if (path.back() == '/') path += "index.html";
  return path;
}

// Opens a regular file for a file body; false for anything else. The name may have been
// swapped since it was resolved: a FIFO must not block the opening thread, a symbolic link
// must not lead out of the web root, and only what the descriptor itself is counts.
bool openRegularFile(const std::string& path, http::file_body::value_type* body) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  beast::file file;
  file.native_handle(fd);
  beast::error_code ec;
  body->reset(std::move(file), ec);
  return !ec;
}

}  // namespace

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

Response serveStaticFile(const Request& request, const std::string& web_root,
                         boost::optional<FileResponse>* file) {
  const unsigned version = request.version();
  if (web_root.empty()) {
    return textResponse(http::status::not_found, version,
                        "no web page is served here (tolvan-sim run --web-root DIR)");
  }
  const auto path = safePath(request.target());
  if (!path) return textResponse(http::status::not_found, version, "no such file");
  const auto dot = path->rfind('.');
  const auto type = contentTypes().find(dot == std::string::npos ? "" : lower(path->substr(dot)));
  const std::string full = realPath(web_root + *path);
  // The resolved path must still lie under the root: a symbolic link may point elsewhere.
  if (type == contentTypes().end() || full.compare(0, web_root.size() + 1, web_root + "/") != 0) {
    return textResponse(http::status::not_found, version, "no such file");
  }
  http::file_body::value_type body;
  if (!openRegularFile(full, &body)) {
    return textResponse(http::status::not_found, version, "no such file");
  }
  file->emplace(std::piecewise_construct, std::make_tuple(std::move(body)),
                std::make_tuple(http::status::ok, version));
  (*file)->set(http::field::content_type, type->second);
  (*file)->set(http::field::cache_control, "no-cache");
  (*file)->set("X-Content-Type-Options", "nosniff");
  if (type->second.rfind("text/html", 0) == 0) {
    // The page runs only its own files and is never framed by another site's page.
    (*file)->set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                 "base-uri 'none'; form-action 'none'");
    (*file)->set("X-Frame-Options", "DENY");
  }
  (*file)->prepare_payload();
  return Response{};
}

}  // namespace tolvan_sim
