// Fuzzes what an XML-RPC request body goes through in tolvan-sim's server, through the
// function the server itself calls: the XML screen (declarations, nesting, well-formedness)
// reading the call into values (ranges, types), dispatch through the registry to the
// device's "setGripper" and "getStatus" or to the introspection methods, and the answer or
// fault written back; then the client's reading of that answer, and of the input itself as
// an answer. Every input must be answered with a methodResponse that the client reads
// back; a crash, a sanitizer report or a hang is a finding. The plainest texts, which the
// screen reads without expat, must read as expat reads them: verdict and handler events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bound_device.h"
#include "tolvan_support/xml_screen.h"
#include "tolvan_wire/xmlrpc_codec.h"

namespace {

constexpr std::size_t MAX_DEPTH = 64;

// The screen's events as a flat list; pieces of one run of text joined, as a reader joins
// them.
class Events final : public tolvan_support::XmlHandler {
 public:
  void startElement(const char* name, const char** attributes) override {
    list.push_back(std::string("<") + name);
    for (const char** a = attributes; *a != nullptr; ++a) list.push_back(std::string("@") + *a);
  }
  void endElement(const char* name) override { list.push_back(std::string("/") + name); }
  void text(const char* data, std::size_t size) override {
    if (!list.empty() && list.back().front() == '"') {
      list.back().append(data, size);
    } else {
      list.push_back("\"" + std::string(data, size));
    }
  }
  std::vector<std::string> list;
};

// Traps when the reading without the parser differs from the parser's.
void checkPlainReading(const std::string& text, std::size_t max_depth) {
  if (!tolvan_support::readsWithoutParser(text, max_depth)) return;
  Events plain;
  Events parsed;
  const auto a = tolvan_support::screenXml(text, max_depth, &plain);
  const auto b = tolvan_support::screenXmlParsed(text, max_depth, &parsed);
  if (a.verdict != b.verdict || a.reason != b.reason || a.line != b.line ||
      plain.list != parsed.list) {
    __builtin_trap();
  }
}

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
  checkPlainReading(body, MAX_DEPTH);
  checkPlainReading(body, 2);  // also where the depth limit is near
  return 0;
}
