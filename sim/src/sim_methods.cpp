/*
 * Exposes the simulated controller to XML-RPC callers as a table of methods named `sim.*`. The
 * constructor wraps each table row's lambda in a method object and adds it to the process-wide
 * registry; the destructor takes the same objects out again. The lambdas act on the controller
 * through a reference, so the controller must outlive the registrations. Failures leave a lambda
 * as exceptions, not as return values.
 */
#include "sim_methods.h"

#include <functional>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "controller.h"
#include "log.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Params;
using tq3_xmlrpc::Value;

// Adapts a function to the Method interface, so that a table row needs no class of its own. What
// the body throws passes through execute to its caller.
class FunctionMethod : public tq3_xmlrpc::Method {
 public:
  explicit FunctionMethod(std::function<Value(const Params&)> body) : body_(std::move(body)) {}
  Value execute(const Params& params) override { return body_(params); }

 private:
  std::function<Value(const Params&)> body_;
};

Value loadStruct(const LoadValues& values) {
  Value::Struct members;
  for (std::size_t i = 0; i < values.size(); ++i) {
    members.emplace(LOAD_FIELD_NAMES[i], Value(values[i]));
  }
  return Value(std::move(members));
}

Value eventStruct(const EventEntry& entry) {
  Value::Struct members;
  members.emplace("kind", Value(entry.kind));
  members.emplace("plux", Value(entry.plux));
  members.emplace("class", Value(entry.cls));
  members.emplace("instance", Value(entry.instance));
  // An XML-RPC int has 32 bits, so a larger code goes out as an I8 instead of being cut:
  // 2147483647 is still sent as Int, 2147483648 as I8.
  const bool fits = entry.code >= INT32_MIN && entry.code <= INT32_MAX;
  members.emplace("code", fits ? Value(Value::Int(static_cast<std::int32_t>(entry.code)))
                               : Value(Value::I8(entry.code)));
  members.emplace("message", Value(entry.message));
  members.emplace("timestamp", Value(entry.timestamp));
  return Value(std::move(members));
}

// A failed publish would leave the caller believing the device was told.
Value published(const tq3_program_api::CmdResult<void*>& result) {
  if (!result.ok()) throw std::runtime_error("publishing HWReady failed: " + result.message_);
  return Value(true);
}

}  // namespace

SimMethods::SimMethods(Controller& controller) {
  Controller& c = controller;
  // Maps the names callers use to the port ids of the configured generation. An unknown name
  // throws before any output is touched.
  const auto output_id = [&c](const std::string& name) {
    if (name == "power") return c.ports().power;
    if (name == "grip") return c.ports().suction;
    if (name == "release") return c.ports().release;
    throw tq3_xmlrpc::ParamError("unknown output '" + name + "' (power, grip or release)");
  };
  const std::vector<std::pair<std::string, std::function<Value(const Params&)>>> methods = {
      {"sim.setPartPresent",
       [&c](const Params& p) {
         const bool present = p.getBool(0);
         c.model().setPartPresent(present, VacuumModel::Clock::now());
         return Value(true);
       }},
      {"sim.setInputPresent",
       [&c](const Params& p) {
         // The model only notes the flag here; its next update removes or restores the record.
         // While the record is absent, `sim.getInput` throws.
         c.model().setInputPresent(p.getBool(0));
         return Value(true);
       }},
      {"sim.failOutput",
       [&c, output_id](const Params& p) {
         const auto id = output_id(p.getString(0));
         c.board().refuseWrites(id, p.getBool(1));
         return Value(true);
       }},
      {"sim.getOutputs",
       [&c](const Params&) {
         Value::Struct members;
         members.emplace("power", Value(c.board().isOn(c.ports().power)));
         members.emplace("grip", Value(c.board().isOn(c.ports().suction)));
         members.emplace("release", Value(c.board().isOn(c.ports().release)));
         return Value(std::move(members));
       }},
      {"sim.getInput",
       [&c](const Params&) {
         const auto value = c.board().input(c.ports().gripped_input);
         // A missing record is an error rather than 0, which a caller could not tell from a cup
         // without vacuum.
         if (!value) throw std::runtime_error("the gripped input has no record");
         return Value(*value);
       }},
      {"sim.getPayload", [&c](const Params&) { return loadStruct(c.payload()); }},
      {"sim.getToolLoad", [&c](const Params&) { return loadStruct(c.toolLoad()); }},
      {"sim.getEvents",
       [&c](const Params&) {
         Value::Array entries;
         for (const auto& entry : c.events()) entries.push_back(eventStruct(entry));
         return Value(std::move(entries));
       }},
      {"sim.hardwareReady", [&c](const Params&) { return published(c.publishHWReady()); }},
      {"sim.restartHardware", [&c](const Params&) { return published(c.restartHardware()); }},
  };
  auto& registry = tq3_xmlrpc::Registry::instance();
  for (const auto& method : methods) {
    auto instance = boost::make_shared<FunctionMethod>(method.second);
    registry.add(method.first, instance);
    // Both name and instance are kept, since the destructor needs the pair to remove the entry.
    registered_.emplace_back(method.first, instance);
  }
}

SimMethods::~SimMethods() {
  auto& registry = tq3_xmlrpc::Registry::instance();
  for (const auto& method : registered_) registry.remove(method.first, method.second.get());
}

std::vector<std::string> SimMethods::names() const {
  std::vector<std::string> names;
  for (const auto& method : registered_) names.push_back(method.first);
  return names;
}

}  // namespace tolvan_sim
