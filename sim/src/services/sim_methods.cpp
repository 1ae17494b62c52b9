/*
 * Answers the sim.* remote calls by translating XML-RPC parameters into calls on SimControls and
 * packing the results back into XML-RPC values. The constructor starts a signal history fed from
 * the board, then registers one wrapper per method name. A call runs through that wrapper, which
 * first marks the history as watched and then runs the member function for that name. Bad
 * parameters and failed actions leave as exceptions, not as return values. The refused-output
 * record has a mutex of its own, and the destructor takes the methods out of the registry before
 * the history they use is destroyed.
 */
#include "services/sim_methods.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include <boost/make_shared.hpp>

#include "common/log.h"
#include "services/signal_history.h"
#include "services/sim_controls.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Params;
using tq3_xmlrpc::Value;

// Lets a plain callable stand in the registry as a method, so the sim.* calls need no class each.
// An exception from the callable passes through execute untouched.
class FunctionMethod : public tq3_xmlrpc::Method {
 public:
  explicit FunctionMethod(std::function<Value(const Params&)> body) : body_(std::move(body)) {}
  Value execute(const Params& params) override { return body_(params); }

 private:
  std::function<Value(const Params&)> body_;
};

Value loadStruct(const LoadValues& values) {
  // The fields in the struct's own (name) order, found once: each member then goes in at
  // the end without a search.
  static const std::array<std::size_t, LOAD_FIELD_NAMES.size()> order = [] {
    std::array<std::size_t, LOAD_FIELD_NAMES.size()> sorted{};
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    // Sorts indices instead of names, so that one index still picks both the name and its value
    // below. Wrapping in string_view makes the comparison go by the characters.
    std::sort(sorted.begin(), sorted.end(), [](std::size_t a, std::size_t b) {
      return std::string_view(LOAD_FIELD_NAMES[a]) < std::string_view(LOAD_FIELD_NAMES[b]);
    });
    return sorted;
  }();
  Value::Struct members;
  for (const std::size_t i : order) {
    // The end hint only pays while the names arrive in ascending order, which is what the sorted
    // index list ensures.
    members.emplace_hint(members.end(), LOAD_FIELD_NAMES[i], Value(values[i]));
  }
  return Value(std::move(members));
}

Value eventStruct(const EventEntry& entry) {
  // Members in name order, each at the end: no search.
  Value::Struct members;
  const auto end = [&members] { return members.end(); };
  // A code within 32 bits goes out as an int, a larger one as an i8: 2147483647 is still an int,
  // 2147483648 is not.
  const bool fits = entry.code >= INT32_MIN && entry.code <= INT32_MAX;
  members.emplace_hint(end(), "class", Value(entry.cls));
  members.emplace_hint(end(), "code",
                       fits ? Value(Value::Int(static_cast<std::int32_t>(entry.code)))
                            : Value(Value::I8(entry.code)));
  members.emplace_hint(end(), "instance", Value(entry.instance));
  members.emplace_hint(end(), "kind", Value(entry.kind));
  members.emplace_hint(end(), "message", Value(entry.message));
  members.emplace_hint(end(), "plux", Value(entry.plux));
  members.emplace_hint(end(), "timestamp", Value(entry.timestamp));
  return Value(std::move(members));
}

Value sampleStruct(const SignalSample& sample) {
  // Members in name order, each at the end: no search.
  Value::Struct members;
  members.emplace_hint(members.end(), "grip", Value(sample.grip));
  // The member is present even while the input record is dropped; it then carries an empty Value,
  // so a reader can tell that from 0 V.
  members.emplace_hint(members.end(), "input", sample.input ? Value(*sample.input) : Value());
  members.emplace_hint(members.end(), "power", Value(sample.power));
  members.emplace_hint(members.end(), "release", Value(sample.release));
  members.emplace_hint(members.end(), "t", Value(sample.time));
  return Value(std::move(members));
}

// A number of seconds, int or double, not negative.
double secondsParameter(const Params& p) {
  // An INT is widened here because callers may send whole seconds, 10 as well as 10.0; other types
  // are left to getDouble. Zero is accepted and gives an empty history.
  const Value& value = p.at(0);
  const double seconds = value.type() == Value::Type::INT ? double(value.asInt()) : p.getDouble(0);
  if (!std::isfinite(seconds) || seconds < 0.0) {
    throw tq3_xmlrpc::ParamError("parameter 0: seconds must be a finite number, not negative");
  }
  return seconds;
}

// A count or sequence number: an int, or an i8 beyond 32 bits; not negative.
std::uint64_t countParameter(const Params& p, std::size_t index) {
  const Value& value = p.at(index);
  // The wire type decides the accessor, mirroring countValue, so that a number handed out as an i8
  // can be sent back as it came.
  const std::int64_t count = value.type() == Value::Type::I8 ? value.asI8() : p.getInt(index);
  if (count < 0) {
    throw tq3_xmlrpc::ParamError("parameter " + std::to_string(index) +
                                 ": a count must not be negative");
  }
  return static_cast<std::uint64_t>(count);
}

Value countValue(std::uint64_t count) {
  if (count <= static_cast<std::uint64_t>(INT32_MAX)) {
    return Value(Value::Int(static_cast<std::int32_t>(count)));
  }
  return Value(Value::I8(static_cast<std::int64_t>(count)));
}

// A time in seconds since the epoch, int or double.
double timeParameter(const Params& p, std::size_t index) {
  const Value& value = p.at(index);
  const double seconds =
      value.type() == Value::Type::INT ? double(value.asInt()) : p.getDouble(index);
  // Unlike a duration, a time may be negative: it merely lies before the samples and so filters
  // none out.
  if (!std::isfinite(seconds)) {
    throw tq3_xmlrpc::ParamError("parameter " + std::to_string(index) +
                                 ": a time must be a finite number");
  }
  return seconds;
}

// A number, int or double; the model checks its range and says what it accepts.
double fractionParameter(const Params& p) {
  const Value& value = p.at(0);
  const double number = value.type() == Value::Type::INT ? double(value.asInt()) : p.getDouble(0);
  // Stops NaN and infinity here, while a finite value such as -0.5 goes on to the model, which
  // throws std::invalid_argument for it.
  if (!std::isfinite(number)) throw tq3_xmlrpc::ParamError("parameter 0: not a finite number");
  return number;
}

// At this pace a signal that keeps moving gives about 50 samples a second, some 3000 over the
// whole span.
constexpr std::chrono::milliseconds HISTORY_PERIOD{20};
// Must stay below the history's MIN_GAP of 2 ms, or the margin getHistory adds could skip a sample
// the caller has not seen.
constexpr double SAME_SAMPLE_S = 0.001;
// Serves both as the stretch of samples kept and as the time sampling goes on after the last call,
// so a request for 300 seconds gets at most 60.
constexpr std::chrono::seconds HISTORY_SPAN{60};

// A failed publish would leave the caller believing the device was told.
Value published(const tq3_program_api::CmdResult<void*>& result) {
  if (!result.ok()) throw std::runtime_error("publishing HWReady failed: " + result.message_);
  return Value(true);
}

// The board's state now, one sample of the history.
SignalSample sampleBoard(SimControls& c) {
  SignalSample sample;
  // Wall-clock time, as clients need a time since the epoch. If that clock is set back, the
  // history drops samples until it has passed the newest one kept.
  sample.time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  sample.input = c.board().input(c.ports().gripped_input);
  sample.power = c.board().isOn(c.ports().power);
  sample.grip = c.board().isOn(c.ports().suction);
  sample.release = c.board().isOn(c.ports().release);
  return sample;
}

// The port of an output by the name sim.failOutput takes.
tq3rc_api::DUID outputPort(SimControls& c, const std::string& name) {
  // The public name "grip" stands for the suction port. Going through ports() keeps the names the
  // same for both robot generations.
  if (name == "power") return c.ports().power;
  if (name == "grip") return c.ports().suction;
  if (name == "release") return c.ports().release;
  throw tq3_xmlrpc::ParamError("unknown output '" + name + "' (power, grip or release)");
}

}  // namespace

// The history must exist before the first method is registered, since the wrappers use it at once.
// Its sampling thread and the listener hook keep a reference to the controls, which therefore have
// to outlive this object, and the model must already be there when it is constructed.
SimMethods::SimMethods(SimControls& controls) : controls_(controls) {
  history_ = std::make_unique<SignalHistory>(
      [&controls] { return sampleBoard(controls); }, HISTORY_PERIOD, HISTORY_SPAN,
      // A still signal is sampled again when the model steps; the model tells.
      [&controls](std::function<void()> changed) {
        // For an output write the listener runs under the board's lock. That works because
        // changed() takes only the history's lock, and the history never reads the board while
        // holding that one. The history passes null here on destruction to end the notices.
        controls.model().setChangeListener(std::move(changed));
      });
  using Body = Value (SimMethods::*)(const Params&);
  // Static, as member pointers are tied to no object; the wrapper supplies the instance.
  static const std::pair<const char*, Body> METHODS[] = {
      {"sim.setPartPresent", &SimMethods::setPartPresent},
      {"sim.setInputPresent", &SimMethods::setInputPresent},
      {"sim.setLeak", &SimMethods::setLeak},
      {"sim.setWear", &SimMethods::setWear},
      {"sim.slipPart", &SimMethods::slipPart},
      {"sim.stickPart", &SimMethods::stickPart},
      {"sim.getVacuum", &SimMethods::getVacuum},
      {"sim.failOutput", &SimMethods::failOutput},
      {"sim.getSimState", &SimMethods::getSimState},
      {"sim.getOutputs", &SimMethods::getOutputs},
      {"sim.getInput", &SimMethods::getInput},
      {"sim.getPayload", &SimMethods::getPayload},
      {"sim.getToolLoad", &SimMethods::getToolLoad},
      {"sim.getEvents", &SimMethods::getEvents},
      {"sim.hardwareReady", &SimMethods::hardwareReady},
      {"sim.restartHardware", &SimMethods::restartHardware},
      {"sim.getHistory", &SimMethods::getHistory},
  };
  auto& registry = tq3_xmlrpc::Registry::instance();
  for (const auto& [name, body] : METHODS) {
    // A client of the simulator is someone watching: keep the history sampled for it.
    auto instance = boost::make_shared<FunctionMethod>([this, body = body](const Params& p) {
      history_->watch();
      return (this->*body)(p);
    });
    registry.add(name, instance);
    // The destructor needs the instance as well as the name, because it removes each entry by
    // both.
    registered_.emplace_back(name, instance);
  }
}

Value SimMethods::setPartPresent(const Params& p) {
  const bool present = p.getBool(0);
  controls_.model().setPartPresent(present, VacuumModel::Clock::now());
  return Value(true);
}

Value SimMethods::setInputPresent(const Params& p) {
  controls_.model().setInputPresent(p.getBool(0));
  return Value(true);
}

Value SimMethods::setLeak(const Params& p) {
  // The hold level becomes 24 V * (1 - fraction): 0.25 leaves 18 V and still grips, while 0.5
  // leaves 12 V, which only equals the threshold and never crosses it.
  controls_.model().setLeak(fractionParameter(p), VacuumModel::Clock::now());
  return Value(true);
}

Value SimMethods::setWear(const Params& p) {
  // Counts as fitting a new cup, so the grip count starts again even if the value is unchanged.
  // With 0.1, the first grip rises at the normal pace and the fourth with 1.3 times the time
  // constant.
  controls_.model().setWear(fractionParameter(p));
  return Value(true);
}

Value SimMethods::slipPart(const Params&) {
  // The part is gone afterwards, so a new grip holds nothing until sim.setPartPresent puts one
  // back.
  controls_.model().slipPart(VacuumModel::Clock::now());
  return Value(true);
}

Value SimMethods::stickPart(const Params& p) {
  // A call without a parameter means true; the size test comes first so that getBool is not asked
  // for a parameter that is not there.
  const bool stuck = p.size() == 0 || p.getBool(0);
  controls_.model().stickPart(stuck, VacuumModel::Clock::now());
  return Value(true);
}

Value SimMethods::getVacuum(const Params&) {
  SimControls& c = controls_;
  const auto rise = c.model().nextRiseTime();
  const std::int64_t grips = c.model().gripsOnCup();
  Value::Struct members;
  members.emplace("leak", Value(c.model().leak()));
  members.emplace("wear", Value(c.model().wear()));
  // Clamped before the narrowing cast, so a count beyond 32 bits reads 2147483647 instead of
  // wrapping.
  members.emplace("grips_on_cup", Value(Value::Int(static_cast<std::int32_t>(std::min<std::int64_t>(
                                      grips, std::numeric_limits<std::int32_t>::max())))));
  // -1 tells that the next grip would never reach the threshold, for example with a leak of 0.5 or
  // more.
  members.emplace("rise_ms", Value(rise ? rise->count() : -1.0));
  return Value(std::move(members));
}

Value SimMethods::failOutput(const Params& p) {
  const std::string name = p.getString(0);
  const auto id = outputPort(controls_, name);
  const bool refuse = p.getBool(1);
  // Both parameters are read before this point, so a bad one changes nothing. The lock spans the
  // board call and the record, so two calls racing on one output cannot leave them disagreeing.
  std::lock_guard<std::mutex> lock(refused_mutex_);
  controls_.board().refuseWrites(id, refuse);
  refused_[name] = refuse;
  return Value(true);
}

Value SimMethods::getSimState(const Params&) {
  SimControls& c = controls_;
  Value::Struct members;
  members.emplace("part_present", Value(c.model().partPresent()));
  members.emplace("input_present", Value(c.model().inputPresent()));
  members.emplace("part_stuck", Value(c.model().partStuck()));
  const ActivationOutcome activation = c.activation();
  members.emplace("activation", Value(std::string(activation.name())));
  members.emplace("activation_error", Value(activation.error));
  std::lock_guard<std::mutex> lock(refused_mutex_);
  // Only outputs that sim.failOutput has named appear here; one that was refused and then restored
  // stays listed as false.
  for (const auto& output : refused_) {
    members.emplace("refuse_" + output.first, Value(output.second));
  }
  return Value(std::move(members));
}

Value SimMethods::getOutputs(const Params&) {
  SimControls& c = controls_;
  Value::Struct members;
  members.emplace("power", Value(c.board().isOn(c.ports().power)));
  members.emplace("grip", Value(c.board().isOn(c.ports().suction)));
  members.emplace("release", Value(c.board().isOn(c.ports().release)));
  return Value(std::move(members));
}

Value SimMethods::getInput(const Params&) {
  const auto value = controls_.board().input(controls_.ports().gripped_input);
  // An error rather than a number, so that a dropped record is not mistaken for 0 V.
  if (!value) throw std::runtime_error("the gripped input has no record");
  return Value(*value);
}

Value SimMethods::getPayload(const Params&) { return loadStruct(controls_.payload()); }

Value SimMethods::getToolLoad(const Params&) { return loadStruct(controls_.toolLoad()); }

Value SimMethods::getEvents(const Params& p) {
  // Without a parameter: the kept events as a plain array, as before there was one.
  const EventLog log = controls_.events(p.size() == 0 ? 0 : countParameter(p, 0));
  Value::Array entries;
  entries.reserve(log.entries.size());
  for (const auto& entry : log.entries) entries.push_back(eventStruct(entry));
  if (p.size() == 0) return Value(std::move(entries));
  Value::Struct answer;
  answer.emplace("events", Value(std::move(entries)));
  answer.emplace("dropped", countValue(log.dropped));
  answer.emplace("next", countValue(log.next));
  return Value(std::move(answer));
}

Value SimMethods::hardwareReady(const Params&) { return published(controls_.publishHWReady()); }

Value SimMethods::restartHardware(const Params&) { return published(controls_.restartHardware()); }

Value SimMethods::getHistory(const Params& p) {
  SignalHistory& history = *history_;
  // A second parameter, the time of the newest sample the caller has, asks only for
  // the samples after it. That time went through a decimal text and back, so the
  // same sample may now read a little later: samples are a period apart, a margin of a
  // millisecond tells them apart.
  const double after = p.size() > 1 ? timeParameter(p, 1) + SAME_SAMPLE_S : -HUGE_VAL;
  Value::Array samples;
  // The seconds count back from the newest sample, not from the time of the call.
  for (const auto& sample : history.last(secondsParameter(p), after)) {
    samples.push_back(sampleStruct(sample));
  }
  return Value(std::move(samples));
}

// Runs before the members are destroyed, so the names leave the registry while the history the
// wrappers point to still exists.
SimMethods::~SimMethods() {
  auto& registry = tq3_xmlrpc::Registry::instance();
  for (const auto& method : registered_) registry.remove(method.first, method.second.get());
}

}  // namespace tolvan_sim
