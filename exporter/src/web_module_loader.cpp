#include "web_module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tolvan_support/system_text.h"

#ifndef TOLVAN_EXPORTER_WEB_MODULE_FROM_BIN
#define TOLVAN_EXPORTER_WEB_MODULE_FROM_BIN "../lib/tolvan-exporter/tolvan_exporter_web.so"
#endif

namespace tolvan_exporter {

std::string webModulePath() {
  char exe[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return std::string();
  std::string dir(exe, static_cast<std::size_t>(length));
  dir.erase(dir.find_last_of('/'));
  // "../" taken off the folder, so that messages name the file plainly.
  std::string relative = TOLVAN_EXPORTER_WEB_MODULE_FROM_BIN;
  while (relative.compare(0, 3, "../") == 0 && dir.find('/') != std::string::npos) {
    dir.erase(dir.find_last_of('/'));
    relative.erase(0, 3);
  }
  return dir + "/" + relative;
}

namespace {

// Whether the file holds every byte its loadable segments name: the loader maps them
// beyond a truncated file's end, and the first touch there is a SIGBUS, not an error.
// Anything else dlopen checks itself.
bool wholeFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return true;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return true;
  }
  file.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(file.tellg());
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  file.seekg(static_cast<std::streamoff>(header.e_phoff));
  const auto bytes = static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr));
  bool whole = static_cast<bool>(file.read(reinterpret_cast<char*>(segments.data()), bytes));
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > size) whole = false;
  }
  if (!whole) *error = "truncated (" + std::to_string(size) + " bytes)";
  return whole;
}

// The entry point of the module at `path`, or null with the fault in `*error`.
ReadWebConfig openModule(const std::string& path, std::string* error) {
  const std::string prefix = "cannot load the web configuration module " + path + ": ";
  if (path.empty()) {
    *error = prefix + "the program's folder is unknown";
    return nullptr;
  }
  std::string text;
  if (!wholeFile(path, &text)) {
    *error = prefix + text;
    return nullptr;
  }
  // Never closed: the TLS context and the services it registers live until the end.
  void* handle = tolvan_support::openLibrary(path, RTLD_NOW | RTLD_LOCAL, &text);
  if (handle == nullptr) {
    *error = prefix + (text.empty() ? "unknown error" : text);
    return nullptr;
  }
  const auto* tag = static_cast<const char*>(::dlsym(handle, WEB_MODULE_TAG));
  if (tag == nullptr || std::strcmp(tag, WEB_MODULE_ABI) != 0) {
    *error = prefix + "not the module of this build (expected \"" + WEB_MODULE_ABI + "\")";
    return nullptr;
  }
  void* entry = ::dlsym(handle, WEB_MODULE_ENTRY);
  if (entry == nullptr) {
    *error = prefix + "no " + WEB_MODULE_ENTRY;
    return nullptr;
  }
  return reinterpret_cast<ReadWebConfig>(entry);  // NOLINT: what dlsym gives for a function
}

}  // namespace

std::unique_ptr<WebSecurity> loadWebConfig(const std::string& path, const std::string& config_path,
                                           std::string* error, bool* module_fault) {
  *module_fault = true;
  const ReadWebConfig read = openModule(path, error);
  if (read == nullptr) return nullptr;
  *module_fault = false;
  return std::unique_ptr<WebSecurity>(read(config_path.c_str(), error));
}

}  // namespace tolvan_exporter
