// The simulator's own remote methods, "sim.*", in the process's tq3_xmlrpc registry.
//
//   sim.setPartPresent(bool) -> true        a part under the cup or not
//   sim.setInputPresent(bool) -> true       drop or restore the gripped input's record
//   sim.setLeak(fraction) -> true           a leak: the hold level drops to 24 V x (1 -
//                                           fraction); from 0.5 on it never reaches 12 V
//   sim.setWear(per_grip) -> true           fit a cup that wears: grip k after this call
//                                           rises (1 + per_grip x k) times slower
//   sim.slipPart() -> true                  the held part slips off: the input falls with
//                                           the grip still on (the part is gone)
//   sim.getVacuum() -> {leak, wear: double, grips_on_cup: int, rise_ms: double}
//                                           the settings above; rise_ms is the next grip's
//                                           time to 12 V (-1: never)
//   sim.failOutput(name, bool) -> true      refuse writes to "power", "grip" or "release"
//   sim.getOutputs() -> {power, grip, release: bool}
//   sim.getInput() -> double                the configured generation's gripped input
//   sim.getPayload(), sim.getToolLoad() -> {mass, x, y, z, xx, yy, zz, xy, xz, yz: double}
//   sim.getEvents() -> [{kind, plux, class, instance, code, message, timestamp}]
//   sim.hardwareReady() -> true             publish HWReady
//   sim.restartHardware() -> true           outputs dropped, tool load forgotten, HWReady
//   sim.getSimState() -> {part_present, input_present, refuse_power, refuse_grip,
//                         refuse_release: bool}   what the controls above last set
//   sim.getHistory(seconds) -> [{t, input, power, grip, release}]
//                                           the board sampled every 20 ms, at most 60 s back;
//                                           t in seconds since the epoch, input nil while
//                                           its record is dropped
// Every method is safe to call from several server threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

class SimControls;
class SignalHistory;

/// Registers the methods above for one controller; withdraws exactly those on destruction
/// (waiting for calls in flight). Samples the board for sim.getHistory for a minute after
/// each sim.* call; an unwatched controller is not woken for it.
class SimMethods {
 public:
  explicit SimMethods(SimControls& controls);
  ~SimMethods();
  SimMethods(const SimMethods&) = delete;
  SimMethods& operator=(const SimMethods&) = delete;

 private:
  using Value = tq3_xmlrpc::Value;
  using Params = tq3_xmlrpc::Params;
  // One per method above, as it answers a call.
  Value setPartPresent(const Params& p);
  Value setInputPresent(const Params& p);
  Value setLeak(const Params& p);
  Value setWear(const Params& p);
  Value slipPart(const Params& p);
  Value getVacuum(const Params& p);
  Value failOutput(const Params& p);
  Value getSimState(const Params& p);
  Value getOutputs(const Params& p);
  Value getInput(const Params& p);
  Value getPayload(const Params& p);
  Value getToolLoad(const Params& p);
  Value getEvents(const Params& p);
  Value hardwareReady(const Params& p);
  Value restartHardware(const Params& p);
  Value getHistory(const Params& p);

  SimControls& controls_;
  std::unique_ptr<SignalHistory> history_;
  // Refused outputs by name, as sim.failOutput last set them; the board has no getter.
  std::mutex refused_mutex_;
  std::map<std::string, bool> refused_{{"power", false}, {"grip", false}, {"release", false}};
  std::vector<std::pair<std::string, boost::shared_ptr<tq3_xmlrpc::Method>>> registered_;
};

}  // namespace tolvan_sim
