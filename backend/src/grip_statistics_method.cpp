/*
 * Answers a remote query by copying one snapshot of the device's grip figures into a struct keyed
 * by name, narrowing counters to 32 bits on the way.
 */
#include "grip_statistics_method.h"

#include <cstdint>
#include <limits>

#include "tolvan_gripper/tolvan_gripper.h"

namespace vomu_tolvan_gripper {

namespace {

// XML-RPC's int is 32 bits; a counter that outgrows it stays at the largest value.
tq3_xmlrpc::Value::Int clampedInt(std::int64_t count) {
  constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
  // Compared in 64 bits before the cast, so a count of 3000000000 is sent as 2147483647 instead of
  // wrapping to a negative number.
  return tq3_xmlrpc::Value::Int(static_cast<std::int32_t>(count < largest ? count : largest));
}

}  // namespace

tq3_xmlrpc::Value GetGripStatisticsMethod::execute(const tq3_xmlrpc::Params& /*a_params*/) {
  using tq3_xmlrpc::Value;
  // One local copy feeds every figure below; the cycling flag is a separate, later read, so the
  // monitor may start or stop in between.
  const GripStatisticsSnapshot s = device_->gripStatistics();
  Value::Struct values;
  values["success"] = Value(Value::Int(device_->monitorCycling() ? 1 : 0));
  values["grips"] = Value(clampedInt(s.grips));
  values["releases"] = Value(clampedInt(s.releases));
  values["parts_lost"] = Value(clampedInt(s.parts_lost));
  values["grips_without_vacuum"] = Value(clampedInt(s.grips_without_vacuum));
  // Measurements skip the clamp, so a -1 placeholder reaches the caller unchanged.
  values["build_up_ms_last"] = Value(s.build_up_ms_last);
  values["build_up_ms_p50"] = Value(s.build_up_ms_p50);
  values["build_up_ms_p95"] = Value(s.build_up_ms_p95);
  values["release_ms_last"] = Value(s.release_ms_last);
  values["input_volts"] = Value(s.input_volts);
  values["releases_without_drop"] = Value(clampedInt(s.releases_without_drop));
  values["hold_volts_last"] = Value(s.hold_volts_last);
  values["hold_volts_p50"] = Value(s.hold_volts_p50);
  return Value(values);
}

}  // namespace vomu_tolvan_gripper
