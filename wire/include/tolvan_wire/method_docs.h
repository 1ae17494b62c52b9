// What the server says about its methods through system.listMethods,
// system.methodSignature and system.methodHelp.
//
// The registry holds methods without any description (the device's remote methods are
// plain tq3_xmlrpc::Method objects), so the descriptions of the methods this controller
// serves live here: the device's two and every sim.* method. A method added to the
// registry without an entry here is still listed, with the signature "undef" and an empty
// help text.
#pragma once

#include <string>
#include <vector>

namespace tolvan_sim {

struct MethodDoc {
  /// Every form the method takes: XML-RPC type names, the result first, then the
  /// parameters.
  std::vector<std::vector<std::string>> signatures;
  /// One line.
  std::string help;
};

/// The description of `name`, or null. Safe on any thread.
const MethodDoc* findMethodDoc(const std::string& name);

/// The introspection methods the server itself answers, sorted.
const std::vector<std::string>& systemMethodNames();

}  // namespace tolvan_sim
