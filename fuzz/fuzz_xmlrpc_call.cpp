// Fuzzes what an XML-RPC request body goes through in tolvan-sim's server, through the
// function the server itself calls: the XML screen (declarations, nesting, well-formedness)
// reading the call into values (ranges, types), dispatch through the registry to the
// device's "setGripper" and "getStatus" or to the introspection methods, and the answer or
// fault written back; then the client's reading of that answer, and of the input itself as
// an answer. Every input must be answered with a methodResponse that the client reads
// back; a crash, a sanitizer report or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bound_device.h"
#include "transport/xmlrpc_codec.h"

namespace {

constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::BoundDevice bound;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string answer = tolvan_sim::answerXmlRpc(body, MAX_DEPTH);
  if (answer.find("<methodResponse>") == std::string::npos) __builtin_trap();
  // What the server writes, the client reads: a result, or a fault it reports as none.
  const bool fault = answer.find("<fault>") != std::string::npos;
  if (tolvan_sim::decodeResponse(answer, MAX_DEPTH).has_value() == fault) __builtin_trap();
  (void)tolvan_sim::decodeResponse(body, MAX_DEPTH);
  return 0;
}
