/*
 * Maps a request's method and path to a finished HTTP answer, built from small files in one flat
 * folder. webResponse() judges the path as text first, with splitName() and contentType(), and
 * goes to the disk only for a name that passes both. Nothing is kept between calls, and the folder
 * comes in as an argument; defaultWebRoot() finds one relative to the running program.
 */
#include "web_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace tolvan_sim {
namespace {

// The page's files are a few kilobytes; anything far larger is not one of them.
constexpr off_t MAX_FILE_SIZE = 4 * 1024 * 1024;

// Doubles as the list of extensions served: nullptr makes webResponse() answer 404. The comparison
// is case-sensitive, so "HTML" is not known.
const char* contentType(const std::string& extension) {
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "js") return "text/javascript; charset=utf-8";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "ico") return "image/x-icon";
  return nullptr;
}

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Only flat names of a fixed alphabet: no '/', no "..", no escapes, so no request can
// name a file outside the folder.
bool splitName(const std::string& name, std::string* extension) {
  // The first dot is the only one allowed: in "a.b.js" the second is no nameCharacter() and the
  // name is refused, as are ".js" and "app.".
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && !nameCharacter(name[i])) return false;
  }
  *extension = name.substr(dot + 1);
  return true;
}

WebResponse plain(int status, const std::string& text) {
  WebResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = text + "\n";
  return response;
}

}  // namespace

std::string defaultWebRoot() {
  char exe[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink() writes no terminating NUL, so the string is built from the returned length.
  if (length <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(length));
  // Keeps the trailing slash: "/usr/bin/sim" becomes "/usr/bin/", and the root
  // "/usr/bin/../share/tolvan-sim/web".
  dir.erase(dir.find_last_of('/') + 1);
  const std::string root = dir + "../share/tolvan-sim/web";
  return ::access((root + "/index.html").c_str(), R_OK) == 0 ? root : std::string();
}

WebResponse webResponse(const std::string& web_root, const std::string& method,
                        const std::string& path) {
  if (method != "GET") {
    WebResponse response = plain(405, "method not allowed");
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  // "/app.js" gives "app.js". An empty path is cut at 0 because substr(1) would throw on it; the
  // test below then refuses it.
  const std::string name = path == "/" ? "index.html" : path.substr(path.empty() ? 0 : 1);
  std::string extension;
  const char* type = nullptr;
  if (web_root.empty() || path.empty() || path[0] != '/' || !splitName(name, &extension) ||
      (type = contentType(extension)) == nullptr) {
    return plain(404, "not found");
  }
  const std::string file = web_root + "/" + name;
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link with a valid name fails S_ISREG and is 404,
  // like a directory.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_FILE_SIZE) {
    return plain(404, "not found");
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in) return plain(404, "not found");

  WebResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", type},
      // Always the files on disk: an updated page shows on the next load.
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (extension == "html") {
    // The page runs only its own scripts and talks only to this server.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' data:; "
                                  "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.headers.emplace_back("X-Frame-Options", "DENY");
  }
  response.body = body.str();
  return response;
}

}  // namespace tolvan_sim
