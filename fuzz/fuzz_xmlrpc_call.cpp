// Fuzzes what an XML-RPC request body goes through in tolvan-sim's server, through the
// function the server itself calls: the screen (declarations, nesting), the <i8> guard,
// xmlrpc-c's parse, dispatch through the registry to the device's "setGripper" and
// "getStatus" or to the introspection methods, and the answer or fault written back.
// Every input must be answered with a methodResponse; a crash, a sanitizer report or a
// hang is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bound_device.h"
#include "transport/xmlrpc_codec.h"

namespace {

constexpr std::size_t MAX_DEPTH = 64;
constexpr std::size_t MAX_BODY = std::size_t{512} * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = [] {
    tolvan_sim::limitXmlrpcParser(MAX_DEPTH, MAX_BODY);
    return true;
  }();
  static fuzz::BoundDevice bound;
  (void)limited;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string answer = tolvan_sim::answerXmlRpc(body, MAX_DEPTH);
  if (answer.find("<methodResponse>") == std::string::npos) __builtin_trap();
  return 0;
}
