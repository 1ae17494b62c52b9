/*
 * Keeps two constant tables: the signatures and help text of each described method, looked up by
 * name through findMethodDoc(), and the names of the introspection methods. Each is built on its
 * first use and not changed afterwards, so readers need no lock and may keep the pointers and
 * references they get for as long as the program runs. The tables only describe: an entry here
 * does not make a method callable, and its key has to match the name under which the method is
 * called.
 */
#include "tolvan_wire/method_docs.h"

#include <map>

namespace tolvan_sim {
namespace {

// Each entry is a name, a list of signatures and a help text. A signature starts with the result
// type, so a method without parameters still has one, such as {"struct"} for getStatus. A method
// that accepts several forms lists each: getTrace takes its seconds as a double or an int and so
// has two signatures, and sim.getHistory has a third for its second parameter.
const std::map<std::string, MethodDoc>& docs() {
  // Adjacent string literals are joined without a separator, so a piece of help text that
  // continues on the next line has to end with its own space. The help is meant to be one line, so
  // it takes no line break. A map keeps one entry per key: a second one under the same name would
  // be lost without any error.
  static const std::map<std::string, MethodDoc> table = {
      // The device's methods.
      {"setGripper",
       {{{"int", "boolean"}},
        "Posts a grip (true) or release (false) without waiting: 1 posted, 0 device not "
        "activated, -1 failed."}},
      {"getStatus",
       {{{"struct"}},
        "The gripper status: {success, status (0 idle or inactive, 1 gripped, 2 no part, 3 "
        "released), activated, mounted}, or {success: 0} when it cannot be read."}},
      {"getGripStatistics",
       {{{"struct"}},
        "The monitor's grip quality: {success (0: no monitor here), grips, releases, "
        "parts_lost, grips_without_vacuum, build_up_ms_last, build_up_ms_p50, "
        "build_up_ms_p95, release_ms_last, input_volts, releases_without_drop, "
        "hold_volts_last, hold_volts_p50}; -1 for a time not measured."}},
      {"getIncidents",
       {{{"struct"}},
        "The incidents kept: {success, found, dropped, incidents: [{id, reason (part_lost, "
        "no_vacuum, stuck_part), time (s since the epoch)}]}, oldest first."}},
      {"getIncidentTrace",
       {{{"struct", "int"}},
        "An incident's trace, 2 s before to 1 s after it: {id, reason, time, period_ms, "
        "rows: [{t_ms, readings, volts, status, grip, release, action, request}]}."}},
      {"getTrace",
       {{{"struct", "double"}, {"struct", "int"}},
        "The last seconds (above 0, at most 30) of the monitor's readings: {success, "
        "period_ms, rows} as in getIncidentTrace, t_ms counted from now."}},
      // The simulator's methods.
      {"sim.setPartPresent",
       {{{"boolean", "boolean"}}, "Puts a part under the cup or takes it away."}},
      {"sim.setInputPresent",
       {{{"boolean", "boolean"}},
        "Drops (false) or restores (true) the gripped input's I/O record."}},
      {"sim.setLeak",
       {{{"boolean", "double"}, {"boolean", "int"}},
        "A leak: the hold level becomes 24 V x (1 - FRACTION), 0 to 1; from 0.5 on the "
        "input never reaches 12 V."}},
      {"sim.setWear",
       {{{"boolean", "double"}, {"boolean", "int"}},
        "Fits a cup that wears by PER_GRIP: grip k from now rises (1 + PER_GRIP x k) times "
        "slower; 0 is a cup that never wears."}},
      {"sim.slipPart",
       {{{"boolean"}}, "The held part slips off the cup: the input falls with the grip on."}},
      {"sim.getVacuum",
       {{{"struct"}},
        "The vacuum's settings: {leak, wear, grips_on_cup, rise_ms (the next grip's time to "
        "12 V from 0, -1: never)}."}},
      {"sim.failOutput",
       {{{"boolean", "string", "boolean"}},
        "Makes the board refuse (true) or accept again (false) writes to \"power\", \"grip\" "
        "or \"release\"."}},
      {"sim.getSimState",
       {{{"struct"}},
        "The simulation's controls: {part_present, input_present} and refuse_power, "
        "refuse_grip, refuse_release once set."}},
      {"sim.getHistory",
       {{{"array", "double"}, {"array", "int"}, {"array", "double", "double"}},
        "The board's samples of the last SECONDS (at most 60), oldest first: {t, input (nil "
        "while dropped), power, grip, release}, every 20 ms while they move, at the ends of a "
        "still stretch, and a fresh one at each call; a second parameter T keeps only those "
        "after T."}},
      {"sim.getOutputs", {{{"struct"}}, "The outputs as {power, grip, release} booleans."}},
      {"sim.getInput",
       {{{"double"}}, "The gripped input's value; a fault while its record is dropped."}},
      {"sim.getPayload",
       {{{"struct"}}, "The payload variable as {mass, x, y, z, xx, yy, zz, xy, xz, yz}."}},
      {"sim.getToolLoad",
       {{{"struct"}}, "The tool-load variable as {mass, x, y, z, xx, yy, zz, xy, xz, yz}."}},
      {"sim.getEvents",
       {{{"array"}, {"struct", "int"}},
        "The newest 1,000 Error and Exception records the device published, oldest first; "
        "with a parameter NEXT, {events from number NEXT on, dropped, next}."}},
      {"sim.hardwareReady", {{{"boolean"}}, "Publishes the hardware-ready signal."}},
      {"sim.restartHardware",
       {{{"boolean"}},
        "A board power loss: outputs dropped, tool load reset to the zero load, then "
        "hardware ready."}},
      // The server's own.
      {"system.listMethods", {{{"array"}}, "The names of every method this server answers."}},
      {"system.methodSignature",
       {{{"array", "string"}},
        "The signatures of a method: result type first, then parameter types."}},
      {"system.methodHelp", {{{"string", "string"}}, "A one-line description of a method."}},
      {"system.methodExist", {{{"boolean", "string"}}, "Whether this server answers a method."}},
  };
  return table;
}

}  // namespace

// The name has to match exactly, case and prefix included. Null means that the method has no
// description, not that it does not exist. The result points into the static table and must not be
// deleted.
const MethodDoc* findMethodDoc(const std::string& name) {
  const auto& table = docs();
  // Uses find() because the table is const, and because a lookup of an unknown name must not add
  // an empty entry.
  const auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

// The order is kept by hand, as nothing sorts the list at run time: a new name has to go in at its
// alphabetical place. It also needs an entry in docs(), as these four have, or findMethodDoc()
// returns null for it.
const std::vector<std::string>& systemMethodNames() {
  static const std::vector<std::string> names = {"system.listMethods", "system.methodExist",
                                                 "system.methodHelp", "system.methodSignature"};
  return names;
}

}  // namespace tolvan_sim
