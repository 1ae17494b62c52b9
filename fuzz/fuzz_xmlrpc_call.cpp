// Fuzzes the remote-call path: the bytes are an XML-RPC request body, parsed by xmlrpc-c
// as a transport does, converted to the host's values and dispatched through the
// process-wide registry, where the device's "setGripper" and "getStatus" answer. Method
// names other than the device's are mapped onto them, so every input reaches one of them.
// Faults and refusals are fine; a crash, a sanitizer report or a hang is not.
//
// The device is bound to the four shared records, which this process creates: run it in a
// private /dev/shm (scripts/fuzz.sh does).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_xmlrpc/xmlrpc.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

using tq3_xmlrpc::Value;

/// The host's value for an xmlrpc-c value; types the host does not know become nil.
Value toHost(const xmlrpc_c::value& value, int depth = 0) {
  if (depth > 64) return Value();
  switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT:
      return Value(Value::Int(xmlrpc_c::value_int(value).cvalue()));
    case xmlrpc_c::value::TYPE_I8:
      return Value(Value::I8(xmlrpc_c::value_i8(value).cvalue()));
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return Value(xmlrpc_c::value_boolean(value).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE:
      return Value(xmlrpc_c::value_double(value).cvalue());
    case xmlrpc_c::value::TYPE_STRING:
      return Value(xmlrpc_c::value_string(value).cvalue());
    case xmlrpc_c::value::TYPE_ARRAY: {
      Value::Array items;
      for (const auto& item : xmlrpc_c::value_array(value).vectorValueValue()) {
        items.push_back(toHost(item, depth + 1));
      }
      return Value(std::move(items));
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      Value::Struct members;
      for (const auto& member : xmlrpc_c::value_struct(value).cvalue()) {
        members[member.first] = toHost(member.second, depth + 1);
      }
      return Value(std::move(members));
    }
    default:
      return Value();
  }
}

/// A device in the state a bound client process has: records created and mapped, commands
/// accepted, no monitor (the posted actions simply wait).
struct BoundDevice {
  BoundDevice()
      : api(tq3_program_api::ProgramInterface::make(
            boost::make_shared<tq3rc_api::SimulatedToolBoard>())),
        device(api,
               tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "fuzz")) {
    device.onCreate();
    device.onBind();
  }
  ~BoundDevice() { device.onDestroy(); }
  boost::shared_ptr<tq3_program_api::ProgramInterface> api;
  vomu_tolvan_gripper::TolvanGripperDevice device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BoundDevice bound;
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string name;
  xmlrpc_c::paramList params;
  if (!tq3_xmlrpc::requestIsSafeToParse(body)) return 0;  // the transport answers a fault
  try {
    xmlrpc_c::xml::parseCall(body, &name, &params);
  } catch (const girerr::error&) {
    return 0;  // the transport answers a fault
  }
  std::vector<Value> values;
  for (unsigned i = 0; i < params.size(); ++i) values.push_back(toHost(params[i]));
  if (name != "setGripper" && name != "getStatus") {
    name = name.size() % 2 == 0 ? "setGripper" : "getStatus";
  }
  try {
    (void)tq3_xmlrpc::Registry::instance().dispatch(name, tq3_xmlrpc::Params(values));
  } catch (const tq3_xmlrpc::ParamError&) {
    // a parameter of the wrong type: the transport answers a fault
  }
  return 0;
}
