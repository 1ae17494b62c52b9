// The cheapest I/O service the controller's reading interface allows: a refresh that does
// nothing, and records served as owning handles through a virtual call. Reference for the
// monitor cycle; defined in its own file so that no caller can see through the calls.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tq3rc_api/io_data.h"

namespace vomu_tolvan_gripper::bench {

class FloorBoard : public tq3rc_api::IOData {
 public:
  /// `n` float records, values 1.0, the last one with id `last_id` and value 0.0.
  FloorBoard(std::int64_t n, tq3rc_api::DUID last_id);

  tq3rc_api::CmdResult txGPIO(const tq3rc_api::CmdTXGPIOParams& params,
                              const tq3rc_api::GPIOFloat* float_outputs, std::uint32_t float_count,
                              const tq3rc_api::GPIOInt64* int_outputs, std::uint32_t int_count,
                              std::uint32_t reserved_a, std::uint32_t reserved_b) override;
  std::int32_t getGPIOFloatCount(int target) override;
  /// A copy of the stored handle: one reference-count increment.
  boost::shared_ptr<const tq3rc_api::GPIOFloat> getGPIOFloat(std::int32_t index,
                                                             int target) override;
  int refresh(int flags) override;

 private:
  std::vector<boost::shared_ptr<const tq3rc_api::GPIOFloat>> records_;
};

}  // namespace vomu_tolvan_gripper::bench
