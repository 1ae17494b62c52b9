// The remote method "getGripStatistics": the monitor's grip-quality figures for a front end
// or an exporter.
#pragma once

#include "tq3_xmlrpc/xmlrpc.h"

namespace vomu_tolvan_gripper {

class TolvanGripperDevice;

/// No parameters. Answers a struct: "success" (1, or 0 where this process's monitor does
/// not run), "grips", "releases", "parts_lost", "grips_without_vacuum" (ints),
/// "build_up_ms_last", "build_up_ms_p50", "build_up_ms_p95", "release_ms_last",
/// "input_volts" (doubles; -1 for a time not measured yet or an input not read),
/// "releases_without_drop" (int), "hold_volts_last", "hold_volts_p50" (doubles, -1 before
/// the first settled grip). The
/// figures are sent also with "success" 0: they are what an earlier run measured. Any
/// thread; takes no lock the monitor or a command waits on. Throws nothing.
class GetGripStatisticsMethod : public tq3_xmlrpc::Method {
 public:
  /// Does not own the device, which withdraws the method before it goes.
  explicit GetGripStatisticsMethod(const TolvanGripperDevice* device) : device_(device) {}
  tq3_xmlrpc::Value execute(const tq3_xmlrpc::Params& a_params) override;

 private:
  const TolvanGripperDevice* device_;
};

}  // namespace vomu_tolvan_gripper
