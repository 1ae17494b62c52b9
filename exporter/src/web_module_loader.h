// Finds and loads the web module, the part of the exporter that reads a web configuration
// and speaks TLS (web_security.h), from its one place beside the program's libraries.
#pragma once

#include <memory>
#include <string>

#include "web_security.h"

namespace tolvan_exporter {

/// Where the module lies: WEB_MODULE_FROM_BIN from the program's own folder (as
/// /proc/self/exe names it), the same in the build tree and once installed. Never from the
/// environment or the current folder. Empty when the program's folder is unknown.
std::string webModulePath();

/// Loads the module at `path` (RTLD_NOW: every symbol it needs bound now, or no module),
/// checks its build tag and reads the web configuration `config_path` with it. The module
/// stays loaded for the life of the process (what it made may be in use until the end).
/// Returns the configuration; on a fault null, with the message in `*error`, and
/// `*module_fault` true when the module itself is missing or unusable (else the file is
/// at fault, in the module's words). Main thread, before any other thread starts.
std::unique_ptr<WebSecurity> loadWebConfig(const std::string& path, const std::string& config_path,
                                           std::string* error, bool* module_fault);

}  // namespace tolvan_exporter
