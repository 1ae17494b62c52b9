/*
 * Prints the gripper state that a controller shares with other processes, one log line per value
 * or load. It attaches to the load, status, action and counter records first and reads them only
 * if all four were found, so a partial set yields error lines and exit code 1 rather than half a
 * report.
 */
#include <array>
#include <exception>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "device_commands.h"
#include "load_list.h"
#include "log.h"
#include "subcommands.h"
#include "tolvan_gripper/records.h"
#include "tolvan_gripper/shared_memory.h"

namespace tolvan_sim {
namespace {

namespace vtg = vomu_tolvan_gripper;

// Turns a failed attach into a log line and false, so the caller can go on to the next record.
// Exceptions other than Boost.Interprocess ones pass through.
template <typename T>
bool attach(vtg::SharedMemoryObject<T>& object) {
  try {
    object.attach();
    return true;
  } catch (const boost::interprocess::interprocess_exception& e) {
    logLine("inspect: " + object.name() + ": " + e.what());
    return false;
  }
}

}  // namespace

int runInspect() {
  vtg::SharedMemoryObject<vtg::LoadRecord> load(vtg::recordName(vtg::LOAD_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::StatusRecord> status(vtg::recordName(vtg::STATUS_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::ActionRecord> action(vtg::recordName(vtg::ACTION_RECORD_SUFFIX));
  vtg::SharedMemoryObject<vtg::CounterRecord> counter(vtg::recordName(vtg::COUNTER_RECORD_SUFFIX));
  // Each one is tried, so that every missing record is reported.
  const bool load_found = attach(load);
  const bool status_found = attach(status);
  const bool action_found = attach(action);
  const bool counter_found = attach(counter);
  if (!(load_found && status_found && action_found && counter_found)) {
    logLine("inspect: no shared gripper state (no controller running?)");
    return 1;
  }
  try {
    // A single get() supplies all ten numbers, so the printed load comes from one copy.
    const vtg::LoadData data = load.getData()->get();
    // The order must match LOAD_FIELD_NAMES, because the loop below pairs label and value by index
    // alone.
    const LoadValues payload = {data.mass, data.x,  data.y,  data.z,  data.xx,
                                data.yy,   data.zz, data.xy, data.xz, data.yz};
    logLine("status: " + statusName(status.getData()->get()));
    logLine("action: " + actionName(action.getData()->get()));
    logLine("request_increment: " + std::to_string(counter.getData()->get()));
    std::string line = "payload:";
    for (std::size_t i = 0; i < payload.size(); ++i) {
      line += std::string(" ") + LOAD_FIELD_NAMES[i] + "=" + formatNumber(payload[i]);
    }
    logLine(line);
  } catch (const std::exception& e) {
    logLine(std::string("inspect: reading the records failed: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace tolvan_sim
