// Text from outside (argument files, the plug-in's event messages) made fit for XML-RPC,
// whose strings must be valid UTF-8.
#pragma once

#include <string>

namespace tolvan_sim {

/// `text` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD
/// (overlong forms, surrogates and code points past U+10FFFF count as invalid); valid
/// text comes back unchanged. *replaced, if given, is set to whether anything was.
std::string validUtf8(const std::string& text, bool* replaced = nullptr);

}  // namespace tolvan_sim
